/*
 * Keeps the planner's own copy of a volume and moves it forward one planned change at a time,
 * without writing to disk. PlanState::from copies the partitions, segments, device list, sector
 * total and zone-map chain out of a VolumeContext. It widens 32-bit segments and map headers into
 * the 64-bit shapes so later code handles one form. apply adds a pair's records, two segments and
 * a media map, so the next pair is planned against the state the first leaves. Both record editors
 * finish by writing the drive's new record count into every entry on that drive.
 */
#include "expand/plan_state.h"

#include <algorithm>

namespace drovik {

PlanState PlanState::from(const VolumeContext& ctx) {
    PlanState state;
    state.is64 = ctx.is_64bit != 0;
    state.model = ctx.model;
    state.partitions = ctx.partitions;
    if (state.is64) {
        state.segments = ctx.segments64;
        state.devlist = ctx.super64.devlist();
        state.total_secs = ctx.super64.total_secs();
    } else {
        // Fields are copied by position into VolumeSegment64, so their order must match that
        // struct's members: physical start, size, first volume sector, partition, drive, swapped.
        for (const VolumeSegment32& s : ctx.segments32) {
            state.segments.push_back(
                {s.physical_start, s.size, s.first, s.partition, s.drive, s.swapped});
        }
        state.devlist = ctx.super32.devlist();
        state.total_secs = ctx.super32.total_secs();
    }
    state.devlist_names = ctx.devlist_count;
    // One PlanMap per record, in the context's chain order; last_media_map depends on that order.
    for (const ZoneMapRecord& r : ctx.zone_maps) {
        PlanMap m;
        if (state.is64) {
            m = {r.h64.type(),     r.h64.map_start(),  r.h64.backup_map_start(),
                 r.h64.map_size(), r.h64.zone_first(), r.h64.zone_last()};
        } else {
            m = {r.h32.type(),     r.h32.map_start(),  r.h32.backup_map_start(),
                 r.h32.map_size(), r.h32.zone_first(), r.h32.zone_last()};
        }
        state.maps.push_back(m);
    }
    return state;
}

// Searches backwards, so the media map furthest along the chain is returned; an empty chain or one
// without a media map gives nullopt.
std::optional<PlanMap> PlanState::last_media_map() const {
    for (auto it = maps.rbegin(); it != maps.rend(); ++it) {
        if (it->type == ztMedia) {
            return *it;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> PlanState::segment_holding(std::uint64_t s) const {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const VolumeSegment64& seg = segments[i];
        // Testing s >= first before subtracting keeps the unsigned difference from wrapping; for
        // example, first 1000 with a rounded size of 500 holds sectors 1000 to 1499.
        if (s >= seg.first && s - seg.first < rounded_size(seg.size)) {
            return i;
        }
    }
    return std::nullopt;
}

void PlanState::replace_drive_b(const std::array<PartitionRecord, 2>& fresh) {
    auto& records = partitions.records;
    // Every drive-1 record is dropped, whatever their number, and the two fresh records go after
    // everything else.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const PartitionRecord& r) { return r.drive == 1; }),
                  records.end());
    records.insert(records.end(), fresh.begin(), fresh.end());
    partitions.count_b = 2;
}

void apply_pair_records(PartitionList& list, const PartitionPairPlan& pair) {
    auto& records = list.records;
    const int drive = pair.drive;
    std::size_t app_at = 0;
    if (pair.reuses_free_record) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            // Keeps the last record matching both drive and app_number, then rewrites that entry
            // in place rather than adding one.
            if (records[i].drive == drive && records[i].number == pair.app_number) {
                app_at = i;
            }
        }
        PartitionEntry& e = records[app_at].entry;
        e.set_block_count(kAppPartitionSectors);
        e.set_data_count(kAppPartitionSectors);
        e.set_type("MFS");
        e.set_name(kAppPartitionName);
    } else {
        // After the drive's last record.
        std::size_t after = 0;
        // With drives [0, 0, 1, 1], after ends at 2 for drive 0 and at 4 for drive 1: one past the
        // last record on this drive or a lower one.
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].drive == drive) {
                after = i + 1;
            } else if (records[i].drive < drive) {
                after = i + 1;
            }
        }
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(after),
                       PartitionRecord{PartitionEntry::make(0, pair.start, kAppPartitionSectors,
                                                            kAppPartitionName, "MFS"),
                                       drive, pair.app_number});
        app_at = after;
    }
    // The media record always lands directly after the application record. It starts
    // kAppPartitionSectors further on, and the zone size is narrowed to the entry's 32-bit field.
    records.insert(
        records.begin() + static_cast<std::ptrdiff_t>(app_at + 1),
        PartitionRecord{PartitionEntry::make(0, pair.start + kAppPartitionSectors,
                                             static_cast<std::uint32_t>(pair.zone.zone_size),
                                             kMediaPartitionName, "MFS"),
                        drive, pair.media_number});
    (drive == 0 ? list.count_a : list.count_b) = pair.count_after;
    for (PartitionRecord& r : records) {
        if (r.drive == drive) {
            r.entry.set_map_entries(static_cast<std::uint32_t>(pair.count_after));
        }
    }
}

void PlanState::apply(const PartitionPairPlan& pair) {
    apply_pair_records(partitions, pair);
    // Both new segments take the first segment's swapped flag, which is false when there are none.
    // They lie back to back physically and in volume sectors.
    const bool swapped = !segments.empty() && segments.front().swapped != 0;
    segments.push_back({pair.start, kAppPartitionSectors, pair.first_volume_sector, pair.app_number,
                        pair.drive, swapped});
    segments.push_back({std::uint64_t{pair.start} + kAppPartitionSectors, pair.zone.zone_size,
                        pair.first_volume_sector + kAppPartitionSectors, pair.media_number,
                        pair.drive, swapped});
    devlist = pair.devlist_after;
    devlist_names += 2;
    total_secs = pair.total_secs_after;
    // zone_last is inclusive: a zone starting at 1000 with 500 sectors ends at 1499.
    maps.push_back({ztMedia, pair.zone.map_start, pair.zone.backup_map_start, pair.zone.map_sectors,
                    pair.zone.zone_first, pair.zone.zone_first + pair.zone.zone_size - 1});
}

void apply_force_records(PartitionList& list, const ForceExpandPlan& force) {
    auto& records = list.records;
    for (std::size_t i = 0; i < records.size(); ++i) {
        PartitionRecord& r = records[i];
        // Only the first drive-0 record with grown_number is changed. count_a and the drive-0 map
        // entries are set even when no record matched.
        if (r.drive != 0 || r.number != force.grown_number) {
            continue;
        }
        r.entry.set_block_count(force.new_size);
        r.entry.set_data_count(force.new_size);
        r.entry.set_name(kExpandedPartitionName);
        if (force.drops_free_record && i + 1 < records.size() && records[i + 1].drive == 0) {
            records.erase(records.begin() + static_cast<std::ptrdiff_t>(i + 1));
        }
        break;
    }
    list.count_a = force.count_after;
    for (PartitionRecord& r : records) {
        if (r.drive == 0) {
            r.entry.set_map_entries(static_cast<std::uint32_t>(force.count_after));
        }
    }
}

}  // namespace drovik
