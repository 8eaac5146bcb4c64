#include "maint/split.h"

#include <algorithm>

#include "maint/devlist_tokens.h"
#include "mfs/checksum.h"
#include "mfs/volume.h"
#include "mfs/volume_run_io.h"

namespace drovik {
namespace {

constexpr const char* kTitle = "split_volume";

// The kept segments of either variant: their count and rounded sizes, all on drive A.
template <typename Chain>
bool plan_sizes(const Chain& chain, int keep, SplitPlan& plan) {
    if (keep < 1 || static_cast<std::size_t>(keep) > chain.size()) {
        return false;
    }
    std::uint64_t total = 0;
    for (int i = 0; i < keep; ++i) {
        const auto& seg = chain[static_cast<std::size_t>(i)];
        if (seg.drive != 0) {
            return false;
        }
        total += rounded_size(seg.size);
    }
    const auto& last = chain[static_cast<std::size_t>(keep - 1)];
    const std::uint64_t last_size = rounded_size(last.size);
    if (last_size == 0 || std::uint64_t{last.first} + last_size < 2) {
        return false;
    }
    plan.total_secs = total;
    plan.new_end = std::uint64_t{last.first} + last_size - 1;
    const std::uint64_t first_end = segment_end(chain, 0);
    if (first_end == 0 || first_end > plan.new_end + 1) {
        return false;
    }
    plan.header_copy_sector = first_end - 1;
    return true;
}

// Volume sector 0 with the shortened header laid over it, in disk byte order.
bool plan_header(VolumeContext& ctx, SplitPlan& plan) {
    if (read_volume_run(ctx, 0, plan.header_sector) != 1) {
        ctx.error.set(kTitle, 6, "Cannot read the super header of A drive! Nothing was written.");
        return false;
    }
    if (ctx.is_64bit) {
        SuperHeader64 header = ctx.super64;
        header.set_devlist(plan.devlist);
        header.set_total_secs(plan.total_secs);
        mfs_checksum_store(header.bytes, kSuperChecksumWord);
        std::copy(header.bytes.begin(), header.bytes.end(), plan.header_sector.begin());
        return true;
    }
    if (plan.total_secs > 0xFFFFFFFFu) {
        return false;
    }
    SuperHeader32 header = ctx.super32;
    header.set_devlist(plan.devlist);
    header.set_total_secs(static_cast<std::uint32_t>(plan.total_secs));
    mfs_checksum_store(header.bytes, kSuperChecksumWord);
    std::copy(header.bytes.begin(), header.bytes.end(), plan.header_sector.begin());
    if (ctx.byte_swapped) {
        swap_bytes16(plan.header_sector);
    }
    return true;
}

// The log clean-up, in memory. Its limit is the first volume sector that leaves the volume.
bool plan_log(VolumeContext& ctx, SplitPlan& plan) {
    if (ctx.is_64bit) {
        plan.log_skipped = true;
        return true;
    }
    const std::uint64_t size = ctx.super32.log_size();
    if (size == 0) {
        return true;  // no log to clean
    }
    // The log lies in the part that stays (its first application region); one that does not is
    // not ours to rewrite.
    const std::uint64_t start = ctx.super32.log_start();
    if (start + size - 1 > plan.new_end) {
        return false;
    }
    // A log that cannot be read to its end cannot be cleaned: entries past the unread sector
    // could still name drive B's sectors. Nothing is written then.
    bool unreadable = false;
    plan.log = read_log_sequence(ctx, &unreadable);
    if (unreadable) {
        ctx.error.set(kTitle, 6,
                      "Cannot read the transaction log of A drive! Nothing was written.");
        return false;
    }
    plan.log_stats = clean_log_sectors(plan.log, static_cast<std::uint32_t>(plan.new_end + 1));
    return true;
}

int write_plan(VolumeContext& ctx, const SplitPlan& plan, std::string& failure) {
    if (write_volume_run(ctx, 0, plan.header_sector) != 1 ||
        write_volume_run(ctx, plan.header_copy_sector, plan.header_sector) != 1) {
        failure = "Error writing the super header! The volume may be left half divorced.";
        return -1;
    }
    if (plan.has_cut && write_zone_chain_cut(ctx, plan.cut) != 1) {
        failure = "Error writing the zone map! The volume may be left half divorced.";
        return -1;
    }
    for (const LogSector& s : plan.log) {
        if (!s.changed) {
            continue;
        }
        std::array<std::uint8_t, kSectorSize> image = s.bytes;
        if (ctx.byte_swapped) {
            swap_bytes16(image);
        }
        if (write_volume_run(ctx, log_sector_location(ctx, s.stamp), image) != 1) {
            failure = "Error writing the transaction log! The volume may be left half divorced.";
            return -1;
        }
    }
    if (!flush_drive(ctx.handle_a) || !close_checked(ctx.handle_a)) {
        failure = "Error flushing A drive! The volume may be left half divorced.";
        return -1;
    }
    return 1;
}

}  // namespace

int plan_split(VolumeContext& ctx, SplitPlan& plan) {
    if (!ctx.opened || devlist_mentions_drive_b(ctx) != 0 || devlist_a_after_b(ctx) != 0) {
        return -1;
    }
    const std::string text = ctx.is_64bit ? ctx.super64.devlist() : ctx.super32.devlist();
    const DevlistTokens tokens = scan_devlist_tokens(text);
    if (tokens.bad || tokens.first_b == std::string::npos || tokens.first_b == 0) {
        return -1;
    }
    // The separating space before the first drive-B name becomes the terminator.
    plan.devlist = text.substr(0, tokens.first_b - 1);
    plan.keep = tokens.drive_a_count;
    // The volume open needs at least two names, separated by a space.
    if (plan.devlist.find(' ') == std::string::npos) {
        return -1;
    }
    const bool sized = ctx.is_64bit ? plan_sizes(ctx.segments64, plan.keep, plan)
                                    : plan_sizes(ctx.segments32, plan.keep, plan);
    if (!sized) {
        return -1;
    }

    if (!ctx.handle_a.valid()) {
        ctx.handle_a = open_drive(ctx.drive_a, DriveAccess::read_only);
        if (!ctx.handle_a.valid()) {
            return -1;
        }
    }
    if (!plan_header(ctx, plan)) {
        return -1;
    }
    const int cut = plan_zone_chain_cut(ctx, plan.new_end, plan.cut);
    if (cut < 0) {
        // A zone map that cannot be read, or one that would have to be cut where it lies.
        ctx.error.set(kTitle, 6, "Cannot cut the zone-map chain of A drive! Nothing was written.");
        return -1;
    }
    plan.has_cut = cut == 1;
    return plan_log(ctx, plan) ? 1 : -1;
}

int split_volume(VolumeContext& ctx, SplitReport* report) {
    SplitPlan plan;
    const int planned = plan_split(ctx, plan);
    ctx.handle_a.close();
    if (planned != 1) {
        return -1;
    }

    // Drive B is never opened: only drive A is written.
    ctx.handle_b.close();
    ctx.handle_a = open_drive(ctx.drive_a, DriveAccess::read_write);
    if (!ctx.handle_a.valid()) {
        ctx.error.set(kTitle, 4, "Cannot open a Tivo Drive!");
        return -1;
    }
    std::string failure;
    const int written = write_plan(ctx, plan, failure);
    ctx.handle_a.close();

    release_volume_lists(ctx);
    const int reopened = mfs_initialize(ctx);
    if (written != 1) {
        ctx.error.set(kTitle, 5, failure);
        return -1;
    }
    if (report) {
        report->log_skipped = plan.log_skipped;
        report->log = plan.log_stats;
    }
    return reopened == 1 ? 1 : -1;
}

}  // namespace drovik
