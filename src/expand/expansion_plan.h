#pragma once
// The plan of an expansion: what Mfsadd or force expansion will write, computed from an opened
// volume without writing anything. The operations carry out exactly this plan; --dry-run prints
// it; tests inspect it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "expand/zone_map.h"
#include "mfs/volume_context.h"

namespace drovik {

inline constexpr std::uint64_t kExpandThreshold = 2097152;     // smaller free space is not used
inline constexpr std::uint32_t kAppPartitionSectors = 2048;    // the new application partition
inline constexpr std::uint64_t kLargeZoneSectors = 156250000;  // above: the larger chunk
inline constexpr std::uint32_t kMediaChunk = 8192;
inline constexpr std::uint32_t kLargeMediaChunk = 20480;
inline constexpr int kForceExpandRecords = 15;

inline constexpr const char* kExpandTitle = "mfsadd";
inline constexpr const char* kAppPartitionName = "MFS App by Drovik";
inline constexpr const char* kMediaPartitionName = "MFS Media by Drovik";
inline constexpr const char* kExpandedPartitionName = "MFS Expanded by Drovik";

enum class ExpansionKind { mfsadd, force_expand };

// Force expansion when drive A holds 15 or more records and no drive B is selected.
ExpansionKind choose_expansion(const VolumeContext& ctx);

// min(chunk) of a new media zone of `sectors` sectors.
std::uint32_t media_min_chunk(std::uint64_t sectors);

// 1 + the block counts of the drive's records that are not free space.
std::uint64_t drive_used_sectors(const PartitionList& list, int drive);
// Index in list.records of the drive's first "Apple_Free" record, or none.
std::optional<std::size_t> find_free_record(const PartitionList& list, int drive);
// Index of the drive's last record that is not free space, or none.
std::optional<std::size_t> find_last_record(const PartitionList& list, int drive);

struct DriveSpace {
    bool room = false;
    std::uint64_t free = 0;
    std::optional<std::size_t> free_record;
};
// The free space of a drive of `drive_sectors` sectors as its map describes it.
DriveSpace drive_free_space(const PartitionList& list, int drive, std::uint64_t drive_sectors);

// One application/media partition pair added to one drive.
struct PartitionPairPlan {
    int drive = 0;
    std::uint64_t free = 0;           // free sectors offered
    bool reuses_free_record = false;  // the application partition takes the free entry
    std::uint32_t start = 0;          // physical sector of the application partition
    int app_number = 0;
    int media_number = 0;
    int count_after = 0;  // the drive's record count afterwards
    std::uint64_t first_volume_sector = 0;
    std::uint64_t media_size = 0;  // the space offered to the zone, before chunk rounding
    MediaZonePlan zone;
    std::string devlist_after;
    std::uint64_t total_secs_after = 0;
};

// Growing drive A's last media partition in place.
struct ForceExpandPlan {
    int grown_number = 0;  // the partition that grows
    std::uint32_t new_size = 0;
    bool drops_free_record = false;
    int count_after = 0;
    std::size_t segment_index = 0;
    std::uint64_t free = 0;
    MediaZonePlan zone;
    std::uint64_t total_secs_after = 0;
};

struct ExpansionPlan {
    ExpansionKind kind = ExpansionKind::mfsadd;
    bool init_drive_b = false;  // give drive B a fresh layout first
    std::vector<PartitionPairPlan> pairs;
    std::optional<ForceExpandPlan> force;
    // The error the run ends with: before anything is written when `pairs` is empty, else after
    // them (drive A expanded, drive B too small). 0 when the run succeeds.
    int error_number = 0;
    std::string error_message;

    bool refused() const { return error_number != 0 && pairs.empty(); }
    // Media sectors the plan adds.
    std::uint64_t capacity_gained() const;
};

// Plans the run choose_expansion picks, or the one asked for. Reads drive sizes only.
ExpansionPlan plan_expansion(const VolumeContext& ctx);
ExpansionPlan plan_mfsadd(const VolumeContext& ctx);
ExpansionPlan plan_force_expand(const VolumeContext& ctx);

// Plans one pair on `drive` for `free` sectors over the free record at `free_record` (an index in
// ctx.partitions.records) or after the drive's last record. On a refusal stores its number and
// message in `number`/`message` and returns none.
std::optional<PartitionPairPlan> plan_partition_pair(const VolumeContext& ctx, std::uint64_t free,
                                                     std::optional<std::size_t> free_record,
                                                     int drive, int& number, std::string& message);

// The partition records of both drives as they are once `plan` is written: drive B's fresh map
// when the plan gives it one, each pair's records, the partition force expansion grows. A refused
// plan leaves the records as they are.
PartitionList planned_partitions(const VolumeContext& ctx, const ExpansionPlan& plan);

// The text --dry-run prints.
std::string describe_plan(const ExpansionPlan& plan);

}  // namespace drovik
