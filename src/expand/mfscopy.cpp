// Carrying out a copy plan: bootpages, partition maps, the OS partitions, the MFS application
// partitions, the recorded runs of the media regions, and the rebuilt super header; then the copy
// is flushed and opened to prove it reads.

#include "expand/mfscopy.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "backup/swap.h"
#include "disk/byte_order.h"
#include "expand/drive_b_map.h"
#include "expand/mfscopy_internal.h"
#include "mfs/checksum.h"
#include "mfs/volume.h"
#include "mfs/volume_run_io.h"
#include "platform/clock.h"

namespace drovik {
namespace {

// Every copy failure, the failed open of the copy included, is reported under this number.
constexpr int kErrorNumber = 4;
// Used when the copy finished but some sectors or inode slots could not be read.
constexpr int kUnreadableNumber = 5;
constexpr const char* kWriteFailed = "Cannot write to the new Drive!";
// Media progress moves on only each time another 2000 inode slots have been passed.
constexpr std::uint32_t kReportEverySlots = 2000;
// unreadable_text lists at most this many ranges, and then gives a count of the rest.
constexpr std::size_t kListedRanges = 10;

// Any drive number other than 0 is shown as B.
const char* drive_letter(int drive) {
    return drive == 0 ? "A" : "B";
}

// Runs one CopyPlan from start to finish: it opens the source and destination drives, creates the
// destination context in request.destination, writes the bootpages, maps, OS partitions, MFS
// partitions and media runs, then builds the segments and header and reopens the copy. It holds
// references to the request, plan, source and sink, so these must outlive it. State such as
// percent_, total_ and stopped_ is never reset, so each Copier serves one run.
class Copier {
  public:
    Copier(CopyRequest& request, const VolumeContext& src, const ProgressSink& sink)
        : request_(request), plan_(request.plan), src_(src), sink_(sink), sources_(src) {}

    int run() {
        if (!sources_.open()) {
            return refuse("Cannot open the source drive!");
        }
        DriveHandle dest_a = open_drive(request_.options.dest_a, DriveAccess::read_write);
        DriveHandle dest_b;
        // A negative dest_b means there is no drive B destination.
        if (request_.options.dest_b >= 0) {
            dest_b = open_drive(request_.options.dest_b, DriveAccess::read_write);
        }
        if (!dest_a.valid() || (request_.options.dest_b >= 0 && !dest_b.valid())) {
            // This uses refuse rather than fail because no destination context exists yet, so only
            // the sink hears of the problem.
            return refuse("Cannot open the destination drive!");
        }
        // The destination takes the source's byte order, width, super headers and model. Its
        // segment lists start empty and are filled after the data is copied. Setting
        // request_.destination before any write lets the caller read the error slot even when the
        // copy fails.
        auto dest = std::make_unique<VolumeContext>();
        dest->drive_a = request_.options.dest_a;
        dest->drive_b = request_.options.dest_b;
        dest->handle_a = std::move(dest_a);
        dest->handle_b = std::move(dest_b);
        dest->byte_swapped = src_.byte_swapped;
        dest->is_64bit = src_.is_64bit;
        dest->super32 = src_.super32;
        dest->super64 = src_.super64;
        dest->model = src_.model;
        dest->software = src_.software;
        request_.destination = std::move(dest);
        VolumeContext& d = *request_.destination;

        progress("Processing...");
        // total_ sums every layout entry, including those that are not copied, and step_percent
        // takes its shares from this sum.
        for (const LayoutEntry& e : plan_.entries) {
            total_ += static_cast<double>(e.size);
        }
        // The steps run in order and stop at the first failure. Each step has already filled the
        // error slot and told the sink.
        if (!write_bootpages(d) || !write_maps(d) || !copy_os_partitions(d) ||
            !copy_mfs_partitions(d) || !copy_media(d)) {
            d.handle_a.close();
            d.handle_b.close();
            return -1;
        }
        progress("Cleaning up!");
        // The segments must exist before finish_copied_volume, which computes the header's total
        // and device list from them.
        build_segments(d);
        if (finish_copied_volume(d) != 1) {
            d.handle_a.close();
            d.handle_b.close();
            return fail(d, kWriteFailed + std::string(" (the volume header)"));
        }
        if (!flush_drive(d.handle_a) || (d.handle_b.valid() && !flush_drive(d.handle_b))) {
            return fail(d, "Cannot flush the new Drive!");
        }
        const bool closed =
            close_checked(d.handle_a) && (!d.handle_b.valid() || close_checked(d.handle_b));
        if (!closed) {
            return fail(d, "Cannot flush the new Drive!");
        }
        // The copy must open as a volume before it counts as done. A zone map the open cannot
        // read ends its chain with a warning only, so the chain must also read back at least as
        // far as the source's did.
        release_volume_lists(d);
        // An error left by the open is kept. Only when the open set none is the generic message
        // used.
        if (mfs_initialize(d) != 1 || d.opened == 0) {
            if (d.error.empty()) {
                d.error.set(kCopyTitle, kErrorNumber, "The new drive does not open as a volume!");
            }
            report(sink_, d.error.message, ProgressKind::Error, percent());
            return -1;
        }
        // The copy fails if its zone map chain reads back shorter than the source's. For example,
        // 5 source maps against 4 on the copy fails.
        if (d.zone_maps.size() < src_.zone_maps.size()) {
            std::string text = "The new drive does not open as a volume!";
            if (!d.error.empty()) {
                text += " (" + d.error.message + ")";
            }
            d.error.set(kCopyTitle, kErrorNumber, text);
            report(sink_, text, ProgressKind::Error, percent());
            return -1;
        }
        // Clears the warnings the successful open may have left.
        d.error.clear();
        // Unreadable data still makes the result -1, even though the sink is told the copy
        // finished at 100%.
        if (!request_.unreadable.empty() || !plan_.unreadable_inode_slots.empty()) {
            const std::string text = unreadable_text();
            d.error.set(kCopyTitle, kUnreadableNumber, text);
            report(sink_, text, ProgressKind::Error, percent());
            report(sink_, "Copied, with unreadable sectors!", ProgressKind::Finished, 100);
            return -1;
        }
        report(sink_, "All Done!", ProgressKind::Finished, 100);
        return plan_.success_result();
    }

  private:
    // The percentage is truncated to a whole number for the sink.
    int percent() const { return static_cast<int>(percent_); }

    // A -1 answer from the sink only sets stopped_. The copy ends at the next stop_if_asked check.
    void progress(const std::string& text) {
        if (report(sink_, text, ProgressKind::Progress, percent()) == -1) {
            stopped_ = true;
        }
    }

    // A stop request (the sink returned -1) ends the copy at the next partition or media block;
    // what was written so far does not make a usable drive, and the error slot says so.
    bool stop_if_asked(VolumeContext& d) {
        if (!stopped_) {
            return false;
        }
        fail(d, "Mfscopy was stopped. The destination drive is not usable.");
        return true;
    }

    // Unlike fail, refuse does not touch any context's error slot.
    int refuse(const std::string& message) {
        report(sink_, message, ProgressKind::Error, percent());
        return -1;
    }

    int fail(VolumeContext& d, const std::string& message) {
        d.error.set(kCopyTitle, kErrorNumber, message);
        report(sink_, message, ProgressKind::Error, percent());
        return -1;
    }

    // `sector` is the destination sector. The message is built in a 160-byte buffer.
    bool write_failed(VolumeContext& d, int drive, std::uint64_t sector) {
        char text[160];
        std::snprintf(text, sizeof text, "%s (destination drive %s, sector %" PRIu64 ")",
                      kWriteFailed, drive_letter(drive), sector);
        fail(d, text);
        return false;
    }

    const DriveHandle& dest_handle(VolumeContext& d, int drive) {
        return drive == 0 ? d.handle_a : d.handle_b;
    }

    // The image is taken by value so that swapping it never changes the caller's buffer, such as
    // the source bootpage. The source's swap flag is used, and the destination shares it.
    bool write_sector(VolumeContext& d, int drive, std::uint64_t sector,
                      std::array<std::uint8_t, kSectorSize> image) {
        if (src_.byte_swapped) {
            swap_bytes16(image);
        }
        if (!write_at(dest_handle(d, drive), sector * kSectorSize, image)) {
            return write_failed(d, drive, sector);
        }
        ++request_.sectors_written;
        return true;
    }

    bool write_bootpages(VolumeContext& d) {
        // Drive A gets the source bootpage, while drive B, when present, gets a fresh bootpage
        // made for the source model.
        if (!write_sector(d, 0, 0, src_.bootpage)) {
            return false;
        }
        return request_.options.dest_b < 0 ||
               write_sector(d, 1, 0, fresh_drive_b_bootpage(src_.model));
    }

    // Map entries are numbered from sector 1 separately on each drive. They follow the plan's
    // entries, then the fresh drive B map entry, then the extra free entries. Each one carries the
    // plan's entry count for its drive.
    bool write_maps(VolumeContext& d) {
        int written[2] = {0, 0};
        auto put = [&](int drive, std::uint64_t start, std::uint64_t size, const std::string& name,
                       const std::string& type) {
            const std::uint32_t count = drive == 0 ? plan_.map_count_a : plan_.map_count_b;
            const PartitionEntry entry =
                PartitionEntry::make(count, static_cast<std::uint32_t>(start),
                                     static_cast<std::uint32_t>(size), name, type);
            return write_sector(d, drive, static_cast<std::uint64_t>(++written[drive]),
                                entry.to_sector());
        };
        for (const LayoutEntry& e : plan_.entries) {
            if (!put(e.drive, e.start, e.size, e.name, e.type)) {
                return false;
            }
        }
        // A fresh drive B map describes itself: start 1, kFreshMapSectors long.
        if (plan_.fresh_drive_b && !put(1, 1, kFreshMapSectors, "Apple", "Apple_partition_map")) {
            return false;
        }
        if (plan_.extra_a &&
            !put(0, plan_.extra_a->start, plan_.extra_a->size, "Extra", "Apple_Free")) {
            return false;
        }
        if (plan_.extra_b &&
            !put(1, plan_.extra_b->start, plan_.extra_b->size, "Extra", "Apple_Free")) {
            return false;
        }
        // The rest of each map partition is cleared, so that no entry of an older map lingers
        // behind the new one.
        const std::array<std::uint8_t, kSectorSize> zeros{};
        for (int drive = 0; drive < 2; ++drive) {
            // When there is no drive B destination, only drive A's map is cleared.
            if (drive == 1 && request_.options.dest_b < 0) {
                break;
            }
            // Clears the sectors from just after the last written entry through kFreshMapSectors.
            // For example, 12 entries on a drive leave sectors 13 and up zeroed.
            for (std::uint64_t s = static_cast<std::uint64_t>(written[drive]) + 1;
                 s <= kFreshMapSectors; ++s) {
                if (!write_sector(d, drive, s, zeros)) {
                    return false;
                }
            }
        }
        return true;
    }

    // Before each copied partition the bar moves on by the partition's share of the layout.
    void step_percent(const LayoutEntry& e) {
        // For example, with a total of 1000 and an entry size of 50, the share is 5 and the bar
        // moves 5 points. Every copied partition moves it at least 1 point, the bar is capped at
        // 100, and it is floored to a whole number.
        const double share = total_ > 0 ? static_cast<double>(e.size) * 100.0 / total_ : 0;
        percent_ += std::max(1.0, share);
        percent_ = std::min(percent_, 100.0);
        percent_ = static_cast<double>(static_cast<int>(percent_));
    }

    bool copy(VolumeContext& d, int source_drive, std::uint64_t from, int dest_drive,
              std::uint64_t to, std::uint64_t count, const std::string& area, std::int64_t inode) {
        // copy_sectors appends any unreadable ranges it finds. The ranges added by this call are
        // labelled with the area and, when it is not negative, the inode. failed_at names the
        // destination sector reported on a write failure.
        const std::size_t before = request_.unreadable.size();
        std::uint64_t failed_at = 0;
        if (copy_sectors(sources_.handle(source_drive), from, dest_handle(d, dest_drive), to, count,
                         source_drive, request_.unreadable, failed_at, buffers_) != 1) {
            return write_failed(d, dest_drive, failed_at);
        }
        request_.sectors_written += count;
        for (std::size_t i = before; i < request_.unreadable.size(); ++i) {
            UnreadableRange& r = request_.unreadable[i];
            r.area = area;
            if (inode >= 0) {
                r.inodes.push_back(static_cast<std::uint32_t>(inode));
            }
        }
        return true;
    }

    bool copy_os_partitions(VolumeContext& d) {
        for (const LayoutEntry& e : plan_.entries) {
            // Only drive A partitions 2 through 9 are handled here. The MFS partitions are copied
            // through the plan's segments.
            if (e.drive != 0 || e.number < 2 || e.number > 9) {
                continue;
            }
            // A swap partition is not copied. Only its signature is written, and it counts
            // kSwapPageSectors toward the sectors written.
            if (e.action == CopyAction::swap) {
                if (write_swap_signature(d.handle_a, e.start, e.size, src_.byte_swapped != 0) !=
                    1) {
                    return write_failed(d, 0, e.start);
                }
                request_.sectors_written += kSwapPageSectors;
                continue;
            }
            if (e.action != CopyAction::copy) {
                continue;
            }
            step_percent(e);
            progress("Partition " + std::to_string(e.number));
            // The stop check follows the progress report, so the sink's answer to that report
            // takes effect before any data is copied.
            if (stop_if_asked(d)) {
                return false;
            }
            if (!copy(d, 0, e.source_start, 0, e.start, e.size,
                      "Partition " + std::to_string(e.number), -1)) {
                return false;
            }
        }
        return true;
    }

    bool copy_mfs_partitions(VolumeContext& d) {
        for (const CopySegment& seg : plan_.segments) {
            // Segments point into the plan's entries. The source drive may differ from the
            // destination drive, because partitions can move between A and B.
            const LayoutEntry& e = plan_.entries[seg.entry];
            if (e.action != CopyAction::copy) {
                continue;
            }
            step_percent(e);
            progress("Partition " + std::to_string(e.number));
            if (stop_if_asked(d)) {
                return false;
            }
            if (!copy(d, e.source_drive, e.source_start, e.drive, e.start, e.size, seg.source_name,
                      -1)) {
                return false;
            }
        }
        return true;
    }

    void report_time_left(std::uint32_t done, std::uint32_t slots, std::uint64_t start_ms) {
        const std::uint64_t elapsed = (tick_count_ms() - start_ms) / 1000;
        // For example, 100 s spent on 2000 of 10000 slots gives 10000*100/2000-100 = 400 s, shown
        // as "0:06:40". When done is 0, the time left is 0.
        const std::uint64_t left = done == 0 ? 0 : std::uint64_t{slots} * elapsed / done - elapsed;
        char text[32];
        std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(left / 3600),
                      static_cast<int>(left / 60 % 60), static_cast<int>(left % 60));
        report(sink_, text, ProgressKind::TimeLeft, percent());
    }

    bool copy_media(VolumeContext& d) {
        constexpr const char* kMediaText = "MFS Media Partitions";
        const double p0 = percent_;
        progress(kMediaText);
        const std::uint64_t start_ms = tick_count_ms();
        // At least 1, so that the percentage division never divides by zero.
        const std::uint32_t slots = std::max<std::uint32_t>(1, src_.inode_sectors / 2);
        std::uint32_t reported = 0;
        for (const CopyRun& run : plan_.media_runs) {
            // Runs with a negative inode, or one below 2000, never move the bar. For example, with
            // p0 40, reaching block 4000 of 10000 slots gives 40+60*0.4 = 64.
            if (run.inode >= static_cast<std::int64_t>(kReportEverySlots)) {
                const auto y = static_cast<std::uint32_t>(run.inode);
                const std::uint32_t block = y / kReportEverySlots * kReportEverySlots;
                if (block > reported) {
                    reported = block;
                    percent_ = p0 + (100.0 - p0) * block / slots;
                    percent_ = static_cast<double>(static_cast<int>(percent_));
                    progress(kMediaText);
                    report_time_left(block, slots, start_ms);
                }
            }
            // The stop check runs before every media run, not only when progress is reported.
            if (stop_if_asked(d)) {
                return false;
            }
            if (!copy(d, run.source_drive, run.source_sector, run.dest_drive, run.dest_sector,
                      run.count, "MFS media", run.inode)) {
                return false;
            }
        }
        return true;
    }

    void build_segments(VolumeContext& d) {
        // The segments follow the plan's order, and each records the first volume sector of its
        // entry's partition.
        for (const CopySegment& seg : plan_.segments) {
            const LayoutEntry& e = plan_.entries[seg.entry];
            if (d.is_64bit) {
                d.segments64.push_back(
                    {e.start, e.size, seg.first, e.number, e.drive, d.byte_swapped});
            } else {
                d.segments32.push_back(
                    {static_cast<std::uint32_t>(e.start), static_cast<std::uint32_t>(e.size),
                     static_cast<std::uint32_t>(seg.first), e.number, e.drive, d.byte_swapped});
            }
        }
    }

    std::string unreadable_text() const {
        // The text gives the total sector count, then up to 10 ranges. The first range follows ":"
        // and the others ";". With 12 ranges, 10 are listed and then "; and 2 more ranges".
        std::uint64_t sectors = 0;
        for (const UnreadableRange& r : request_.unreadable) {
            sectors += r.count;
        }
        std::string text =
            std::to_string(sectors) + " sectors could not be read and were written as zeros";
        std::size_t listed = 0;
        for (const UnreadableRange& r : request_.unreadable) {
            if (listed++ == kListedRanges) {
                text += "; and " + std::to_string(request_.unreadable.size() - kListedRanges) +
                        " more ranges";
                break;
            }
            char line[128];
            std::snprintf(line, sizeof line, "%s drive %s sectors %" PRIu64 "-%" PRIu64 " (%s",
                          listed == 1 ? ":" : ";", drive_letter(r.drive), r.sector,
                          r.sector + r.count - 1, r.area.c_str());
            text += line;
            if (!r.inodes.empty()) {
                text += ", inode";
                for (std::uint32_t n : r.inodes) {
                    text += " " + std::to_string(n);
                }
            }
            text += ")";
        }
        // Inode slots the plan could not read are counted separately, because their recordings
        // were skipped rather than zero-filled.
        if (!plan_.unreadable_inode_slots.empty()) {
            text += ". " + std::to_string(plan_.unreadable_inode_slots.size()) +
                    " inode slots could not be read; recordings they hold were not copied";
        }
        return text + ".";
    }

    CopyRequest& request_;
    const CopyPlan& plan_;
    const VolumeContext& src_;
    const ProgressSink& sink_;
    bool stopped_ = false;
    CopySources sources_;
    CopyBuffers buffers_;
    double total_ = 0;
    double percent_ = 0;
};

}  // namespace

// The sources open read-only, and drive B is opened only when the source volume has one.
bool CopySources::open() {
    a_ = open_drive(src_.drive_a, DriveAccess::read_only);
    if (src_.has_drive_b()) {
        b_ = open_drive(src_.drive_b, DriveAccess::read_only);
    }
    return a_.valid() && (!src_.has_drive_b() || b_.valid());
}

int CopySources::read_volume_sector(std::uint64_t s,
                                    std::array<std::uint8_t, kSectorSize>& out) const {
    return read_volume_run(s, out);
}

// Only whole sectors of `out` are read, and an empty run fails. locate_volume_run must place the
// entire run on one drive, otherwise the read returns -1.
int CopySources::read_volume_run(std::uint64_t s, std::span<std::uint8_t> out) const {
    const std::uint64_t n = out.size() / kSectorSize;
    const auto place = n == 0 ? std::nullopt : locate_volume_run(src_, s, n);
    if (!place) {
        return -1;
    }
    const std::size_t bytes = static_cast<std::size_t>(n * kSectorSize);
    if (read_at(handle(place->drive), place->sector * kSectorSize, out.first(bytes)) !=
        static_cast<std::int64_t>(bytes)) {
        return -1;
    }
    // Swapping applies only to a byte-swapped 32-bit volume.
    if (src_.byte_swapped && !src_.is_64bit) {
        swap_bytes16(out.first(bytes));
    }
    return 1;
}

std::uint64_t CopyRequest::unreadable_sectors() const {
    std::uint64_t n = 0;
    for (const UnreadableRange& r : unreadable) {
        n += r.count;
    }
    return n;
}

// The sector count is the sum of rounded_size over every segment, and the device list is made from
// each segment's drive and partition in chain order. A volume with no segments fails.
int finish_copied_volume(VolumeContext& dest) {
    const bool is64 = dest.is_64bit != 0;
    std::vector<std::pair<int, int>> placed;
    std::uint64_t total = 0;
    auto walk = [&](const auto& chain) {
        for (const auto& seg : chain) {
            placed.emplace_back(seg.drive, seg.partition);
            total += rounded_size(seg.size);
        }
    };
    if (is64) {
        walk(dest.segments64);
    } else {
        walk(dest.segments32);
    }
    if (placed.empty()) {
        return -1;
    }
    const std::string devlist = copied_devlist(placed, dest.model);
    std::array<std::uint8_t, kSectorSize> sector{};
    // Sector 0 is read so that the bytes past the header are kept. The header is then written
    // there and to the last sector of the first segment.
    if (read_volume_run(dest, 0, sector) != 1) {
        return -1;
    }
    if (is64) {
        dest.super64.set_devlist(devlist);
        dest.super64.set_total_secs(total);
        mfs_checksum_store(dest.super64.bytes, kSuperChecksumWord);
        std::copy(dest.super64.bytes.begin(), dest.super64.bytes.end(), sector.begin());
    } else {
        dest.super32.set_devlist(devlist);
        dest.super32.set_total_secs(static_cast<std::uint32_t>(total));
        mfs_checksum_store(dest.super32.bytes, kSuperChecksumWord);
        std::copy(dest.super32.bytes.begin(), dest.super32.bytes.end(), sector.begin());
        if (dest.byte_swapped) {
            swap_bytes16(sector);
        }
    }
    const std::uint64_t copy_at = is64 ? segment_end(dest.segments64, 0) - 1
                                       : std::uint64_t{segment_end(dest.segments32, 0)} - 1;
    if (write_volume_run(dest, 0, sector) != 1 || write_volume_run(dest, copy_at, sector) != 1) {
        return -1;
    }
    return 1;
}

// Resets the request's results, plans the copy from the source, and then runs the plan.
int mfscopy(CopyRequest& request, const VolumeContext& source, const ProgressSink& sink) {
    request.destination.reset();
    request.unreadable.clear();
    request.sectors_written = 0;
    request.plan = plan_mfscopy(source, request.options);
    return run_copy_plan(request, source, sink);
}

// The reset is repeated here because this can also be called with a plan made earlier. A refused
// plan is reported at 0% and creates no destination.
int run_copy_plan(CopyRequest& request, const VolumeContext& source, const ProgressSink& sink) {
    request.destination.reset();
    request.unreadable.clear();
    request.sectors_written = 0;
    if (request.plan.refused()) {
        report(sink, request.plan.error_message, ProgressKind::Error, 0);
        return -1;
    }
    Copier copier(request, source, sink);
    return copier.run();
}

}  // namespace drovik
