/*
 * Carries out expansion plans on an opened volume: run_expansion_plan sends a plan to the
 * force-expansion or the Mfsadd runner, and each runner replays a plan made by plan_mfsadd or
 * plan_force_expand. Each planned pair is written in a fixed order: check that the records still
 * match the plan, append the in-memory segments, write the new media zone, rewrite the super
 * header and its copy, then update and write the partition map. Every failure goes through fail,
 * which fills ctx.error under the title "mfsadd" and returns -1. Mfsadd reopens the volume after
 * each drive A pair and once more at the end.
 */
#include "expand/mfsadd.h"

#include <algorithm>

#include "disk/sector_io.h"
#include "expand/drive_b_map.h"
#include "expand/plan_state.h"
#include "mfs/checksum.h"
#include "mfs/volume.h"
#include "platform/prompt.h"

namespace drovik {
namespace {

// Shared by the super header and partition map write failures, both reported as number 26.
constexpr const char* kAccessError = "Error accessing TiVo drive!";

// Returns -1 so that callers can end with `return fail(...)` in one step.
int fail(VolumeContext& ctx, int number, const std::string& message) {
    ctx.error.set(kExpandTitle, number, message);
    return -1;
}

// Rewrites the super header with a new sector count (and device list) at volume sector 0 and in
// its copy in the last sector of the first segment, keeping the rest of the sector as it is.
int write_super_header(VolumeContext& ctx, std::uint64_t total_secs, const std::string* devlist) {
    // The in-memory header gets its new values and a fresh checksum before any drive is opened, so
    // ctx keeps the new values even when a later step fails.
    const bool is64 = ctx.is_64bit != 0;
    if (is64) {
        ctx.super64.set_total_secs(total_secs);
        if (devlist) {
            ctx.super64.set_devlist(*devlist);
        }
        mfs_checksum_store(ctx.super64.bytes, kSuperChecksumWord);
    } else {
        // The 32-bit header keeps the sector count in 32 bits, so the count is narrowed here.
        ctx.super32.set_total_secs(static_cast<std::uint32_t>(total_secs));
        if (devlist) {
            ctx.super32.set_devlist(*devlist);
        }
        mfs_checksum_store(ctx.super32.bytes, kSuperChecksumWord);
    }
    // The handles are reopened read-write for these writes, and every exit after this point closes
    // them again.
    if (reopen_drive_handles(ctx, DriveAccess::read_write) != 1) {
        close_drive_handles(ctx);
        return -1;
    }
    // A whole sector is read first so that the bytes past the header's length are written back
    // unchanged.
    std::vector<std::uint8_t> sector(kSectorSize);
    // Volume sector 0 is found through the segment list, which maps it to drive A or drive B.
    const int read = is64 ? read_volume_sectors_ab(ctx.segments64, ctx.handle_a, ctx.handle_b,
                                                   sector, std::uint64_t{0}, 1)
                          : read_volume_sectors_ab(ctx.segments32, ctx.handle_a, ctx.handle_b,
                                                   sector, std::uint32_t{0}, 1);
    if (read != 1) {
        close_drive_handles(ctx);
        return -1;
    }
    if (is64) {
        std::copy(ctx.super64.bytes.begin(), ctx.super64.bytes.end(), sector.begin());
    } else {
        std::copy(ctx.super32.bytes.begin(), ctx.super32.bytes.end(), sector.begin());
        // Only the 32-bit layout is put back into the drive's swapped 16-bit word order. The
        // 64-bit path writes its bytes as they are.
        if (ctx.byte_swapped) {
            swap_bytes16(sector);
        }
    }
    // The copy sits in the last sector of segment 0. For example, a first segment that ends at
    // volume sector 1024 puts the copy at 1023.
    const std::uint64_t copy_at = is64 ? segment_end(ctx.segments64, 0) - 1
                                       : std::uint64_t{segment_end(ctx.segments32, 0)} - 1;
    // The conditions short-circuit: the copy is not written when the primary write fails, and the
    // flush runs only after both writes succeed.
    const bool ok = write_volume_run(ctx, sector, 0, 1) &&
                    write_volume_run(ctx, sector, copy_at, 1) && flush_context_drives(ctx);
    close_drive_handles(ctx);
    return ok ? 1 : -1;
}

// Adds one segment after the existing ones, so volume numbering continues from `first`. It goes
// into the 32- or 64-bit list and carries the context's byte_swapped flag.
void append_segment(VolumeContext& ctx, std::uint64_t physical_start, std::uint64_t size,
                    std::uint64_t first, int partition, int drive) {
    if (ctx.is_64bit) {
        ctx.segments64.push_back({physical_start, size, first, partition, drive, ctx.byte_swapped});
    } else {
        ctx.segments32.push_back(
            {static_cast<std::uint32_t>(physical_start), static_cast<std::uint32_t>(size),
             static_cast<std::uint32_t>(first), partition, drive, ctx.byte_swapped});
    }
}

// When the plan has no force part, it was refused, and the plan's own error is reported with
// nothing written.
int run_force_expand(VolumeContext& ctx, const ExpansionPlan& plan) {
    if (!plan.force) {
        return fail(ctx, plan.error_number, plan.error_message);
    }
    const ForceExpandPlan& f = *plan.force;
    // The grown segment is widened in memory before the zone is written, so the segment list
    // covers the zone's sectors. An index past the end of the list leaves the segments as they
    // are.
    if (ctx.is_64bit) {
        if (f.segment_index < ctx.segments64.size()) {
            ctx.segments64[f.segment_index].size += f.zone.zone_size;
        }
    } else if (f.segment_index < ctx.segments32.size()) {
        ctx.segments32[f.segment_index].size += static_cast<std::uint32_t>(f.zone.zone_size);
    }
    // Unlike the other steps, append_media_zone reports success as 0.
    if (append_media_zone(ctx, f.zone.map_start, f.zone.backup_map_start, f.zone.zone_first,
                          f.zone.zone_size, f.zone.min_chunk) != 0) {
        return fail(ctx, 7, "Error creating new zone!");
    }
    // The device list is passed as nullptr because no partition is added, so the list stays as it
    // is.
    if (write_super_header(ctx, f.total_secs_after, nullptr) != 1) {
        return fail(ctx, 7, "Error creating new zone!");
    }
    // The in-memory records are updated first, and then drive A's map (drive 0) is written from
    // them.
    apply_force_records(ctx.partitions, f);
    if (write_partition_map(ctx, 0) != 1) {
        return fail(ctx, 7, "Error creating new zone!");
    }
    return 1;
}

// A plan counts as refused only when it has an error and no pairs. An error together with pairs
// means drive B failed after drive A's pairs were planned, so those pairs are still written.
int run_mfsadd(VolumeContext& ctx, const ExpansionPlan& plan) {
    if (plan.refused()) {
        return fail(ctx, plan.error_number, plan.error_message);
    }
    // Drive B gets its fresh map, and the volume is reopened, before any pair is written.
    if (plan.init_drive_b) {
        if (init_drive_b_map(ctx) != 1 || mfs_initialize(ctx) != 1) {
            return fail(ctx, 1, "Cannot add space to Tivo B drive!");
        }
    }
    for (const PartitionPairPlan& pair : plan.pairs) {
        if (write_partition_pair(ctx, pair) != 1) {
            return pair.drive == 0 ? fail(ctx, 24, "Could not add extra space on Tivo A drive!")
                                   : fail(ctx, 25, "Could not add extra space on Tivo B drive!");
        }
        // Reopening after a drive A pair makes later pairs work against a context that includes
        // A's new segments and zone.
        if (pair.drive == 0 && mfs_initialize(ctx) != 1) {
            return fail(ctx, 1, "Cannot add space to Tivo A drive!");
        }
    }
    // This is the late error: drive A's pairs stay on disk and the run still ends with -1.
    if (plan.error_number != 0) {
        return fail(ctx, plan.error_number, plan.error_message);
    }
    // The final reopen checks that the expanded volume reads before success is shown.
    if (mfs_initialize(ctx) != 1) {
        return fail(ctx, 26, "Something went wrong with mfadd!");
    }
    show_message("Mfsadd", "Mfsadd is done!", MessageIcon::Information);
    return 1;
}

}  // namespace

// This guards against records that changed after planning. When the free record is reused, the
// application partition takes its slot, so the count must equal app_number (4 records with the 4th
// free gives app 4). Otherwise the pair is appended, so app_number must be count+1 (4 records
// gives app 5).
int write_partition_pair(VolumeContext& ctx, const PartitionPairPlan& pair) {
    // The plan was made for the records as they are now: the drive's count and free entry.
    const int count = pair.drive == 0 ? ctx.partitions.count_a : ctx.partitions.count_b;
    const PartitionRecord* free = find_partition(ctx.partitions, pair.drive, pair.app_number);
    if (pair.reuses_free_record
            ? (count != pair.app_number || !free || free->entry.type() != "Apple_Free")
            : count + 1 != pair.app_number) {
        return fail(ctx, 24, "Zone Maps are not not in right order.  Mfsadd failed!");
    }
    // The application partition takes kAppPartitionSectors (2048) sectors at `start`. The media
    // segment follows at start+2048, and its volume sectors continue directly after the
    // application partition's.
    append_segment(ctx, pair.start, kAppPartitionSectors, pair.first_volume_sector, pair.app_number,
                   pair.drive);
    append_segment(ctx, std::uint64_t{pair.start} + kAppPartitionSectors, pair.zone.zone_size,
                   pair.first_volume_sector + kAppPartitionSectors, pair.media_number, pair.drive);
    // The zone is written before the header and the map, so a failure here leaves those two on
    // disk as they were, though the segments were already appended in ctx.
    if (append_media_zone(ctx, pair.zone.map_start, pair.zone.backup_map_start,
                          pair.zone.zone_first, pair.zone.zone_size, pair.zone.min_chunk) != 0) {
        return fail(ctx, 25, "Error creating new zone!");
    }
    // The header receives both the new sector count and a device list that includes the new
    // partitions.
    if (write_super_header(ctx, pair.total_secs_after, &pair.devlist_after) != 1) {
        return fail(ctx, 26, kAccessError);
    }
    apply_pair_records(ctx.partitions, pair);
    if (write_partition_map(ctx, pair.drive) != 1) {
        return fail(ctx, 26, kAccessError);
    }
    return 1;
}

// Plans and writes one pair in a single call. A planning refusal puts its number and message into
// the error slot.
int add_partition_pair(VolumeContext& ctx, std::uint64_t free,
                       std::optional<std::size_t> free_record, int drive) {
    int number = 0;
    std::string message;
    const auto pair = plan_partition_pair(ctx, free, free_record, drive, number, message);
    if (!pair) {
        return fail(ctx, number, message);
    }
    return write_partition_pair(ctx, *pair);
}

// When drive B is asked for but absent, the function returns -1 without setting the error slot.
int write_partition_map(VolumeContext& ctx, int drive) {
    if (drive == 1 && !ctx.has_drive_b()) {
        return -1;
    }
    DriveHandle handle =
        open_drive(drive == 0 ? ctx.drive_a : ctx.drive_b, DriveAccess::read_write);
    if (!handle.valid()) {
        return -1;
    }
    const int count = drive == 0 ? ctx.partitions.count_a : ctx.partitions.count_b;
    // Records are renumbered 1, 2, … in list order. Those past the drive's count get a number but
    // are not written. For example, with a count of 3 and four drive A records, sectors 1-3 are
    // written and the fourth record becomes number 4 and is skipped.
    int n = 0;
    for (PartitionRecord& r : ctx.partitions.records) {
        if (r.drive != drive) {
            continue;
        }
        r.number = ++n;
        if (n > count) {
            continue;
        }
        // Every entry carries the drive's total map entry count.
        r.entry.set_map_entries(static_cast<std::uint32_t>(count));
        auto sector = r.entry.to_sector();
        if (ctx.byte_swapped) {
            swap_bytes16(sector);
        }
        // Record n goes to sector n, which keeps sector 0, the bootpage, untouched.
        if (!write_at(handle, std::uint64_t(n) * kSectorSize, sector)) {
            return -1;
        }
    }
    if (!flush_drive(handle) || !close_checked(handle)) {
        return -1;
    }
    return 1;
}

int run_expansion_plan(VolumeContext& ctx, const ExpansionPlan& plan) {
    return plan.kind == ExpansionKind::force_expand ? run_force_expand(ctx, plan)
                                                    : run_mfsadd(ctx, plan);
}

// Plans and runs at once, so the plan always matches the current context.
int mfsadd(VolumeContext& ctx) {
    return run_mfsadd(ctx, plan_mfsadd(ctx));
}

int force_expand(VolumeContext& ctx) {
    return run_force_expand(ctx, plan_force_expand(ctx));
}

// The TCD652 check applies only on the force path, and its 0 result leaves the error slot unset.
int expand_after_copy(VolumeContext& ctx) {
    if (choose_expansion(ctx) == ExpansionKind::force_expand) {
        if (ctx.model.starts_with("TCD652")) {
            show_message("Mfsadd", "Sorry! You have no more partitions left.",
                         MessageIcon::Information);
            return 0;
        }
        return force_expand(ctx);
    }
    return mfsadd(ctx);
}

}  // namespace drovik
