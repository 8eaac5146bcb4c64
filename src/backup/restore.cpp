// Carrying out a restore plan: bootpage, partition map, streams, media runs, then the clean-up of
// the new volume and its final open.

#include "backup/restore.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "backup/backup.h"
#include "backup/copy_raw.h"
#include "backup/restore_cleanup.h"
#include "backup/stream.h"
#include "backup/swap.h"
#include "layout/partition_map.h"
#include "mfs/checksum.h"
#include "mfs/records.h"
#include "mfs/volume.h"
#include "mfs/zone_chain.h"
#include "platform/drive_io.h"

namespace drovik {
namespace {

constexpr const char* kWriteError = "Error writing to target drive! Restore failed!";
constexpr const char* kNotUsable = " New drive is not usable.";
constexpr const char* kMediaText = "Restoring Media Partitions";
constexpr std::uint64_t kMapAreaEnd = 64;  // the map partition holds sectors 1 to 63
constexpr std::size_t kFirstMfsIndex = 9;  // partition 10's index in the table

std::string with_number(const char* pattern, long long n) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, n);
    return text;
}

// One run of a plan: the progress sink with its stop request, and the handles.
struct RestoreRun {
    RestoreRun(VolumeContext& context, const RestorePlan& p, const ProgressSink& s)
        : target(context), plan(p), sink(s) {}

    VolumeContext& target;
    const RestorePlan& plan;
    const ProgressSink& sink;
    DriveHandle drive;
    DriveHandle file;
    float percent = 0;
    bool written = false;  // the first write to drive A has been attempted
    bool stopped = false;

    int fail(const std::string& text) {
        report(sink, text, ProgressKind::Error, static_cast<int>(percent));
        return -1;
    }
    int fail_unusable(const std::string& text) { return fail(text + kNotUsable); }

    // Reports progress; false on a stop request.
    bool progress(const std::string& text) {
        if (report(sink, text, ProgressKind::Progress, static_cast<int>(percent)) == -1) {
            stopped = true;
            return false;
        }
        return true;
    }
    int stop() {
        return fail(written ? std::string("Restore stopped!") + kNotUsable
                            : "Restore stopped! Nothing was written.");
    }

    void advance(std::uint64_t bytes) {
        if (plan.header.file_sectors() > 0) {
            percent += static_cast<float>(bytes / kSectorSize) * 100.0f /
                       static_cast<float>(plan.header.file_sectors());
        }
    }

    // The drives and the file must be as they were planned.
    int open() {
        drive = open_drive(plan.drive_a, DriveAccess::read_write);
        if (!drive) {
            return fail("Error accessing target drive! Restore failed!");
        }
        if (plan.drive_b >= 0) {
            const DriveHandle b = open_drive(plan.drive_b, DriveAccess::read_only);
            if (!b) {
                return fail("Error accessing target B drive! Restore failed!");
            }
            if (drive_size_sectors(b) != plan.drive_b_sectors) {
                return fail(
                    "Target B drive has changed since the restore was planned! Restore "
                    "failed!");
            }
        }
        if (drive_size_sectors(drive) != plan.drive_a_sectors) {
            return fail("Target drive has changed since the restore was planned! Restore failed!");
        }
        file = open_file_for_reading(plan.backup_path);
        if (!file) {
            return fail("Error reading backup file! Restore failed!");
        }
        TbkHeader header;
        if (drive_size_bytes(file) != plan.file_bytes ||
            read_at(file, 0, header.bytes) != static_cast<std::int64_t>(kTbkHeaderSize) ||
            header.bytes != plan.header.bytes) {
            return fail("Backup file has changed since the restore was planned! Restore failed!");
        }
        return 1;
    }

    int write_layout() {
        written = true;
        if (!write_at(drive, 0, plan.bootpage)) {
            return fail(kWriteError);
        }
        auto write_entry = [&](const RestorePartition& p) {
            const PartitionEntry entry =
                PartitionEntry::make(plan.map_entries, static_cast<std::uint32_t>(p.start),
                                     static_cast<std::uint32_t>(p.size), p.name, p.type);
            std::array<std::uint8_t, kSectorSize> sector = entry.to_sector();
            if (plan.byte_swapped) {
                swap_bytes16(sector);
            }
            return write_at(drive, static_cast<std::uint64_t>(p.number) * kSectorSize, sector);
        };
        for (const RestorePartition& p : plan.table) {
            if (!write_entry(p)) {
                return fail(kWriteError);
            }
        }
        std::uint64_t next = plan.table.size() + 1;
        if (plan.extra) {
            if (!write_entry(*plan.extra)) {
                return fail(kWriteError);
            }
            ++next;
        }
        // Entries of an older map behind the new one would only confuse a reader: the rest of
        // the map partition is cleared.
        if (next < kMapAreaEnd && zero_partition(drive, next, kMapAreaEnd - next) != 1) {
            return fail(kWriteError);
        }
        return 1;
    }

    int write_streams() {
        // Stop requests from inside a stream come through this sink.
        const ProgressSink watched = [this](const std::string& text, ProgressKind kind, int pc) {
            const int answer = report(sink, text, kind, pc);
            if (answer == -1) {
                stopped = true;
            }
            return answer;
        };
        for (const RestoreStream& s : plan.streams) {
            const std::string text = with_number("Partition %d", s.number);
            if (!progress(text)) {
                return stop();
            }
            const std::uint64_t at = s.target_start * kSectorSize;
            if (seek_to_byte(file, s.file_offset) != s.file_offset ||
                seek_to_byte(drive, at) != at) {
                return fail_unusable(with_number("Error restoring partition %d!", s.number));
            }
            const std::uint64_t result =
                inflate_partition(file, drive, s.stream_bytes, watched, plan.header.file_sectors(),
                                  percent, s.target_sectors * kSectorSize, text);
            if (stopped) {
                return stop();
            }
            if (result == kStreamFailed) {
                return fail_unusable(with_number("Error restoring partition %d!", s.number));
            }
        }
        return 1;
    }

    int write_media() {
        for (const RestoreMediaRun& run : plan.media_runs) {
            if (!progress(kMediaText)) {
                return stop();
            }
            const std::uint64_t bytes = std::uint64_t{run.sector_count} * kSectorSize;
            const std::uint64_t at = run.physical_sector * kSectorSize;
            if (seek_to_byte(file, run.data_at) != run.data_at || seek_to_byte(drive, at) != at ||
                copy_raw_to_drive(file, drive, bytes, false) != bytes) {
                return fail_unusable(with_number("Error writing media inode %d!", run.index));
            }
            percent += static_cast<float>(run.sector_count) * 100.0f /
                       static_cast<float>(plan.header.file_sectors());
        }
        return 1;
    }

    // The restored header still names the source's partitions, expansions and drive-B ones
    // included; on the new drive those numbers are the "Extra" entry or nothing, and an open
    // would follow the zone maps into them. Before the volume is opened its device list names the
    // restored partitions, which hold the same volume sectors in the same order.
    int name_restored_partitions(const DriveHandle& handle) {
        const RestorePartition& first = plan.table[kFirstMfsIndex];
        std::array<std::uint8_t, kSectorSize> raw{};
        if (read_at(handle, first.start * kSectorSize, raw) !=
            static_cast<std::int64_t>(kSectorSize)) {
            return fail_unusable("Error opening the restored volume!");
        }
        std::string devlist = "/dev/hda10";
        for (std::size_t n = 1; n < plan.segments.size(); ++n) {
            devlist += " /dev/hda" + std::to_string(kFirstMfsIndex + 1 + n);
        }
        std::uint64_t total = 0;
        for (const VolumeSegment64& seg : plan.segments) {
            total += rounded_size(seg.size);
        }
        std::array<std::uint8_t, kSectorSize> normal = raw;
        if (plan.byte_swapped) {
            swap_bytes16(normal);
        }
        std::array<std::uint8_t, kSectorSize> image{};
        const std::uint32_t magic = get_be32(&normal[4]);
        if (magic == kMagic32 && !plan.is_64bit && total <= 0xFFFFFFFFu &&
            devlist.size() < SuperHeader32::kDevlistSize) {
            SuperHeader32 header = record_from<SuperHeader32>(normal);
            header.set_devlist(devlist);
            header.set_total_secs(static_cast<std::uint32_t>(total));
            mfs_checksum_store(header.bytes, kSuperChecksumWord);
            image = normal;
            std::copy(header.bytes.begin(), header.bytes.end(), image.begin());
            if (plan.byte_swapped) {
                swap_bytes16(image);
            }
        } else if (magic == kMagic64 && plan.is_64bit &&
                   devlist.size() < SuperHeader64::kDevlistSize) {
            // 64-bit headers are used as they lie on the drive.
            SuperHeader64 header = record_from<SuperHeader64>(raw);
            header.set_devlist(devlist);
            header.set_total_secs(total);
            mfs_checksum_store(header.bytes, kSuperChecksumWord);
            image = raw;
            std::copy(header.bytes.begin(), header.bytes.end(), image.begin());
        } else {
            return fail_unusable("Error opening the restored volume!");
        }
        const std::uint64_t copy_at = first.start + rounded_size(first.size) - 1;
        if (!write_at(handle, first.start * kSectorSize, image) ||
            !write_at(handle, copy_at * kSectorSize, image) || !flush_drive(handle)) {
            return fail_unusable("Error writing the MFS device list!");
        }
        return 1;
    }

    // An inode zone inside a media region is held by the backup only when its sectors came as
    // media runs (backups made before zones were kept there have only the region's size). What
    // an older use of the drive left in the sectors no run wrote must not read as inodes of this
    // volume, so those are cleared as they would be on a new drive; the restored ones stay.
    int clear_unstored_inode_zones(VolumeContext& clean) {
        const bool is64 = clean.is_64bit != 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> stored;  // [first, end), sorted
        for (const RestoreMediaRun& run : plan.media_runs) {
            stored.emplace_back(run.volume_sector, run.volume_sector + run.sector_count);
        }
        std::sort(stored.begin(), stored.end());
        for (const ZoneMapRecord& z : clean.zone_maps) {
            if ((is64 ? z.h64.type() : z.h32.type()) != ztInode) {
                continue;
            }
            const std::uint64_t first = is64 ? z.h64.zone_first() : z.h32.zone_first();
            const std::uint64_t size = is64 ? z.h64.zone_size() : z.h32.zone_size();
            const VolumeSegment64* seg = find_segment(plan.segments, first);
            if (seg == nullptr || size == 0) {
                continue;
            }
            const bool streamed = std::any_of(
                plan.streams.begin(), plan.streams.end(),
                [&](const RestoreStream& s) { return !s.is_os && s.number == seg->partition; });
            if (streamed) {
                continue;
            }
            const std::uint64_t end =
                first + std::min(size, seg->first + rounded_size(seg->size) - first);
            // Clears [from, to) of the zone, which lies in one segment.
            auto clear = [&](std::uint64_t from, std::uint64_t to) {
                return from >= to ||
                       zero_partition(clean.handle_a, seg->physical_start + (from - seg->first),
                                      to - from) == 1;
            };
            std::uint64_t at = first;
            for (const auto& [run_first, run_end] : stored) {
                if (run_end <= at || run_first >= end) {
                    continue;
                }
                if (!clear(at, std::min(run_first, end))) {
                    return -1;
                }
                at = std::max(at, std::min(run_end, end));
            }
            if (!clear(at, end)) {
                return -1;
            }
        }
        return 1;
    }

    // Cuts the new volume back to what the backup kept. Opened on drive A alone: everything is
    // written there, and a drive B given for its size is never read as part of the volume.
    int clean_up() {
        if (!progress("Cleaning Up")) {
            return stop();
        }
        if (!flush_drive(drive)) {
            return fail_unusable("Error writing to target drive!");
        }
        if (name_restored_partitions(drive) != 1) {
            return -1;
        }
        if (!close_checked(drive)) {
            return fail_unusable("Error writing to target drive!");
        }
        // Only the structure is read: the clean-up works from the map, the header and the whole
        // zone-map chain, and a chain cut short by a read error would have it cut the wrong maps.
        VolumeContext clean;
        clean.drive_a = plan.drive_a;
        clean.drive_b = -1;
        clean.skip_checksums = 1;
        if (mfs_initialize_structure(clean) != 1 || clean.opened == 0 ||
            (clean.is_64bit != 0) != plan.is_64bit ||
            (clean.byte_swapped != 0) != plan.byte_swapped) {
            return fail_unusable("Error opening the restored volume!");
        }
        const std::uint64_t retain = retain_limit(clean);
        if (reopen_drive_handles(clean, DriveAccess::read_write) != 1) {
            return fail("Error accessing target drive! Restore failed!");
        }

        const PartitionRecord* swap = swap_partition(clean);
        if (swap == nullptr ||
            write_swap_signature(clean.handle_a, swap->entry.physical_start(),
                                 swap->entry.data_count(), clean.byte_swapped != 0) != 1) {
            return fail_unusable("Error writing swap signature!");
        }
        const PartitionRecord* var = nullptr;
        for (const PartitionRecord& p : clean.partitions.records) {
            if (p.drive == 0 && p.entry.name() == "/var") {
                var = &p;
                break;
            }
        }
        if (var == nullptr || zero_partition(clean.handle_a, var->entry.physical_start(),
                                             var->entry.data_count()) != 1) {
            return fail_unusable("Error clearing /var partition!");
        }
        if (clear_unstored_inode_zones(clean) != 1) {
            return fail_unusable("Error clearing inode zone!");
        }
        if (rewrite_devlist(clean) < 0) {
            return fail_unusable("Error writing the MFS device list!");
        }
        if (cut_zone_chain(clean, retain) < 0) {
            return fail_unusable("Error cutting the zone map chain!");
        }
        std::vector<std::uint32_t> inodes;
        inodes.reserve(plan.media_runs.size());
        for (const RestoreMediaRun& run : plan.media_runs) {
            inodes.push_back(run.inode);
        }
        if (trim_media_inodes(clean, inodes, retain) != 1) {
            return fail_unusable("Error trimming media inodes!");
        }
        if (!flush_drive(clean.handle_a) || !close_checked(clean.handle_a)) {
            return fail_unusable("Error writing to target drive!");
        }
        close_drive_handles(clean);
        return 1;
    }

    // The final open, checksums verified: the header, the zone maps and no warning.
    bool final_open_ok() {
        release_volume_lists(target);
        target.skip_checksums = 0;
        if (mfs_initialize(target) != 1 || target.opened == 0 || !target.error.empty()) {
            return false;
        }
        return target.is_64bit ? mfs_checksum_verify(target.super64.bytes, kSuperChecksumWord)
                               : mfs_checksum_verify(target.super32.bytes, kSuperChecksumWord);
    }

    int run() {
        if (open() != 1) {
            return -1;
        }
        if (!progress("Processing...")) {
            return stop();
        }
        // Header, bootpage and records count as read.
        advance(plan.header.os_data_at());
        int result = write_layout();
        if (result == 1) {
            result = write_streams();
        }
        if (result == 1) {
            result = write_media();
        }
        if (result != 1) {
            // Whatever reached the drive is pushed down to it, though the restore has failed.
            flush_drive(drive);
            return -1;
        }
        if (clean_up() != 1) {
            return -1;
        }
        if (!final_open_ok()) {
            report(sink, "Error! New drive might not be usable in TiVo", ProgressKind::Error,
                   static_cast<int>(percent));
            return 1;
        }
        report(sink, "All Done!", ProgressKind::Finished, 100);
        return plan.offers_expansion() ? 2 : 1;
    }
};

}  // namespace

int run_restore_plan(VolumeContext& target, const RestorePlan& plan, const ProgressSink& sink) {
    if (plan.refused()) {
        report(sink, plan.error, ProgressKind::Error, 0);
        return -1;
    }
    close_drive_handles(target);
    RestoreRun run(target, plan, sink);
    return run.run();
}

int restore_drive(VolumeContext& target, const std::string& backup_path,
                  const RestoreOptions& options, const ProgressSink& sink) {
    const RestorePlan plan = plan_restore(target, backup_path, options);
    return run_restore_plan(target, plan, sink);
}

}  // namespace drovik
