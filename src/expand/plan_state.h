#pragma once
// What the expansion planner knows of a volume, copied from an opened context so that a plan can
// follow one pair with the next (drive A's pair, then drive B's) without writing anything.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "expand/expansion_plan.h"

namespace drovik {

struct PlanMap {
    std::uint32_t type = 0;
    std::uint64_t map_start = 0;
    std::uint64_t backup_map_start = 0;
    std::uint32_t map_size = 0;
    std::uint64_t zone_first = 0;
    std::uint64_t zone_last = 0;
};

struct PlanState {
    PartitionList partitions;
    std::vector<VolumeSegment64> segments;  // both variants, in volume order
    std::string devlist;
    int devlist_names = 0;
    std::uint64_t total_secs = 0;
    std::vector<PlanMap> maps;  // chain order
    bool is64 = false;
    std::string model;

    static PlanState from(const VolumeContext& ctx);

    std::optional<PlanMap> last_media_map() const;
    // Index of the segment holding volume sector s.
    std::optional<std::size_t> segment_holding(std::uint64_t s) const;
    // Drive B's records replaced by a fresh map.
    void replace_drive_b(const std::array<PartitionRecord, 2>& fresh);
    // The volume as it is once `pair` is written.
    void apply(const PartitionPairPlan& pair);
};

// The partition records of `list` as they are once `pair` is written: the free record reused
// (or a new application record after the drive's last), then the media record after it.
void apply_pair_records(PartitionList& list, const PartitionPairPlan& pair);

// The partition records of `list` as they are once the force expansion `force` is written: the
// grown partition renamed and resized, the free record after it dropped when the plan says so,
// drive A's count (in the list and in every drive-A entry) as it will be.
void apply_force_records(PartitionList& list, const ForceExpandPlan& force);

}  // namespace drovik
