#include "backup/backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/copy_raw.h"
#include "backup/stream.h"
#include "backup/tbk_format.h"
#include "disk/byte_order.h"
#include "mfs/inode.h"
#include "mfs/volume.h"
#include "platform/drive_io.h"
#include "platform/prompt.h"

namespace drovik {
namespace {

constexpr const char* kWriteError = "Error wrting to target file.  Backup failed!";
// A stop request (the sink returned -1): the partial file is removed like any failed run's.
constexpr const char* kStopped = "Backup stopped.";
constexpr const char* kMediaText = "Backing up media partitions";
constexpr std::uint32_t kInodeReportEvery = 5000;
constexpr std::uint32_t kDefaultFsidLimit = 9999;
// A zone kept in the media section is split into records of at most this many sectors.
constexpr std::uint64_t kZonePieceSectors = 65536;

// The fields of a zone map the boundary rules look at, whichever variant.
struct MapView {
    std::uint32_t type = 0;
    std::uint64_t map_start = 0;
    std::uint64_t zone_first = 0;
    std::uint64_t zone_last = 0;
};

std::vector<MapView> map_views(const VolumeContext& ctx) {
    std::vector<MapView> maps;
    for (const ZoneMapRecord& r : ctx.zone_maps) {
        if (ctx.is_64bit) {
            maps.push_back(
                {r.h64.type(), r.h64.map_start(), r.h64.zone_first(), r.h64.zone_last()});
        } else {
            maps.push_back(
                {r.h32.type(), r.h32.map_start(), r.h32.zone_first(), r.h32.zone_last()});
        }
    }
    return maps;
}

// One segment of either chain, seen the same way.
struct SegmentView {
    const void* identity = nullptr;  // the segment itself, to tell whether two sectors share one
    std::uint64_t physical_start = 0;
    std::uint64_t first = 0;
    std::uint64_t rounded = 0;
    int partition = 0;
    int drive = 0;
};

SegmentView segment_of(const VolumeContext& ctx, std::uint64_t s) {
    SegmentView v;
    if (ctx.is_64bit) {
        if (const VolumeSegment64* seg = find_segment(ctx.segments64, s)) {
            v = {
                seg,       seg->physical_start, seg->first, rounded_size(seg->size), seg->partition,
                seg->drive};
        }
    } else if (s <= 0xFFFFFFFFu) {
        if (const VolumeSegment32* seg =
                find_segment(ctx.segments32, static_cast<std::uint32_t>(s))) {
            v = {
                seg,       seg->physical_start, seg->first, rounded_size(seg->size), seg->partition,
                seg->drive};
        }
    }
    return v;
}

bool same_segment(const VolumeContext& ctx, std::uint64_t a, std::uint64_t b) {
    const void* sa = segment_of(ctx, a).identity;
    return sa != nullptr && sa == segment_of(ctx, b).identity;
}

struct Boundary {
    std::optional<int> partition;
    std::uint64_t retain_limit = 0;
};

Boundary boundary_32(const VolumeContext& ctx) {
    Boundary b;
    std::optional<MapView> inode, app, media;
    for (const MapView& m : map_views(ctx)) {
        std::optional<MapView>* kept = m.type == ztInode         ? &inode
                                       : m.type == ztApplication ? &app
                                       : m.type == ztMedia       ? &media
                                                                 : nullptr;
        if (kept == nullptr) {
            continue;
        }
        if (!*kept || m.map_start > (*kept)->map_start) {
            *kept = m;
        }
        if (inode && app && media && same_segment(ctx, inode->map_start, app->map_start) &&
            same_segment(ctx, inode->map_start, media->map_start)) {
            const SegmentView seg = segment_of(ctx, media->zone_first);
            b.partition =
                seg.identity != nullptr ? std::optional<int>(seg.partition) : std::nullopt;
            b.retain_limit = media->zone_last;
        }
    }
    return b;
}

Boundary boundary_64(const VolumeContext& ctx) {
    Boundary b;
    const std::vector<MapView> maps = map_views(ctx);
    // retain_limit: every inode or media map at which the highest of each lie in one segment.
    {
        std::optional<std::uint64_t> inode, media;
        for (const MapView& m : maps) {
            std::optional<std::uint64_t>* kept = m.type == ztInode   ? &inode
                                                 : m.type == ztMedia ? &media
                                                                     : nullptr;
            if (kept == nullptr) {
                continue;
            }
            if (!*kept || m.map_start > **kept) {
                *kept = m.map_start;
            }
            if (same_segment(ctx, inode.value_or(0), media.value_or(0))) {
                b.retain_limit = m.zone_last;
            }
        }
    }
    // boundary_partition: the first such map from the second map on, once an inode map is kept.
    std::optional<std::uint64_t> inode, media;
    for (std::size_t i = 1; i < maps.size(); ++i) {
        const MapView& m = maps[i];
        std::optional<std::uint64_t>* kept = m.type == ztInode   ? &inode
                                             : m.type == ztMedia ? &media
                                                                 : nullptr;
        if (kept == nullptr) {
            continue;
        }
        if (!*kept || m.map_start > **kept) {
            *kept = m.map_start;
        }
        if (!inode) {
            continue;
        }
        if (same_segment(ctx, *inode, media.value_or(0))) {
            const SegmentView seg = segment_of(ctx, m.zone_last);
            if (seg.identity != nullptr) {
                b.partition = seg.partition;
            }
            break;
        }
    }
    return b;
}

Boundary find_boundary(const VolumeContext& ctx) {
    return ctx.is_64bit ? boundary_64(ctx) : boundary_32(ctx);
}

TbkTime local_time_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    TbkTime out;
    out.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    out.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    out.day_of_week = static_cast<std::uint16_t>(local.tm_wday);
    out.day = static_cast<std::uint16_t>(local.tm_mday);
    out.hour = static_cast<std::uint16_t>(local.tm_hour);
    out.minute = static_cast<std::uint16_t>(local.tm_min);
    out.second = static_cast<std::uint16_t>(local.tm_sec);
    out.milliseconds = static_cast<std::uint16_t>(ms);
    return out;
}

std::string with_number(const char* format, long long n) {
    char text[128];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

// One run of backup_drive: the open handles, the file being written and its running state.
struct BackupRun {
    BackupRun(VolumeContext& context, const ProgressSink& progress, const std::string& path,
              const BackupOptions& chosen)
        : ctx(context),
          sink(progress),
          options(chosen),
          target_path(path),
          partial_path(partial_backup_path(path)) {}

    VolumeContext& ctx;
    const ProgressSink& sink;
    BackupOptions options;
    std::string target_path;
    std::string partial_path;
    DriveHandle file;
    std::uint64_t length = 0;
    float percent = 0;
    TbkHeader header;
    std::vector<TbkPartitionRecord> os_records;
    std::vector<TbkPartitionRecord> mfs_records;
    std::uint64_t required_sectors = 1;
    std::uint32_t var_sectors = 0;
    std::uint32_t media_count = 0;
    std::uint32_t last_media_inode = 0;
    std::uint64_t retain = 0;
    // Inode and application zones found inside skipped media regions: (first volume sector,
    // sectors), stored ahead of the streams' runs.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zone_runs;
    bool write_failed = false;  // the last failed run failed on the file, not the drive
    // Inodes whose sector could not be read: the media pass goes on without them, and the final
    // message names them, so the user knows which recordings' media may be missing.
    std::vector<std::uint32_t> unreadable_inodes;

    int fail(const std::string& text) {
        report(sink, text, ProgressKind::Error, static_cast<int>(percent));
        return -1;
    }

    bool append(std::span<const std::uint8_t> data) {
        if (seek_to_byte(file, length) != length || !write_drive(file, data)) {
            return false;
        }
        length += data.size();
        return true;
    }

    bool rewrite_record(std::uint64_t records_at, std::size_t index,
                        const TbkPartitionRecord& record) {
        return write_at(file, records_at + kTbkPartitionRecordSize * index, record.bytes) &&
               seek_to_byte(file, length) == length;
    }

    const DriveHandle& drive_handle(int drive) const {
        return drive == 0 ? ctx.handle_a : ctx.handle_b;
    }

    // Compresses one partition onto the end of the file and rewrites its record.
    int store_stream(TbkPartitionRecord& record, std::uint64_t records_at, std::size_t index) {
        percent += static_cast<float>(
            std::max<std::uint64_t>(1, record.sector_count() * 100 / required_sectors));
        if (report(sink, with_number("Partition %d", record.number()), ProgressKind::Progress,
                   static_cast<int>(percent)) == -1) {
            return fail(kStopped);
        }
        const DriveHandle& drive = drive_handle(static_cast<int>(record.drive()));
        const std::uint64_t at = record.start_sector() * kSectorSize;
        if (!drive || seek_to_byte(drive, at) != at || seek_to_byte(file, length) != length) {
            return fail(
                with_number("Error backing up partition %d.  Backup failed!", record.number()));
        }
        const std::uint64_t result =
            deflate_partition(drive, file, record.sector_count() * kSectorSize,
                              options.best ? Compression::best : Compression::fast);
        if (stream_failed(result)) {
            return fail(
                with_number("Error backing up partition %d.  Backup failed!", record.number()));
        }
        length += result;
        if (result != 0) {
            record.set_start_sector(0);
            record.set_stream_bytes(result);
            if (!rewrite_record(records_at, index, record)) {
                return fail(kWriteError);
            }
        }
        return 1;
    }

    // The volume sectors [first, end) of the MFS record's partition when it is a media region:
    // the first zone map whose zone starts in the segment that starts at the record's start
    // sector is a media map. None for any other partition.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> media_region_span(
        const TbkPartitionRecord& record) const {
        auto check =
            [&](const auto& chain) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
            for (const auto& seg : chain) {
                if (seg.physical_start != record.start_sector() ||
                    seg.drive != static_cast<int>(record.drive())) {
                    continue;
                }
                const std::uint64_t first = seg.first;
                const std::uint64_t end = first + rounded_size(seg.size);
                for (const MapView& m : map_views(ctx)) {
                    if (m.zone_first >= first && m.zone_first < end) {
                        if (m.type != ztMedia) {
                            return std::nullopt;
                        }
                        return std::pair{first, end};
                    }
                }
                return std::nullopt;
            }
            return std::nullopt;
        };
        return ctx.is_64bit ? check(ctx.segments64) : check(ctx.segments32);
    }

    // A media region is listed by its size only, but inode and application zones may lie in it
    // too (64-bit volumes keep their second inode zone at the end of the first media region).
    // Their sectors are kept as media runs of inode 0, so that a restore writes them back where
    // they were and the volume it gives has all its inodes. The whole region belongs to the
    // restored volume, so a zone counts even where it lies beyond retain_limit (which on 64-bit
    // volumes may end with a media zone cut from the region before the inode zone behind it).
    void note_zones_in_media_region(std::uint64_t first, std::uint64_t end) {
        for (const MapView& m : map_views(ctx)) {
            if (m.type == ztMedia || m.zone_first < first || m.zone_first >= end ||
                m.zone_last < m.zone_first) {
                continue;
            }
            const std::uint64_t last = std::min(m.zone_last, end - 1);
            zone_runs.emplace_back(m.zone_first, last - m.zone_first + 1);
        }
    }

    // Appends one media record and the run's raw sectors, read through the volume's segments.
    // not_mapped when the run lies on no segment (nothing is written); failed when the drive
    // cannot be read or the file written (write_failed tells which).
    enum class RunResult { stored, not_mapped, failed };
    RunResult store_run(std::uint32_t inode, std::uint64_t volume_sector, std::uint32_t sectors) {
        const SegmentView where = segment_of(ctx, volume_sector);
        if (where.identity == nullptr) {
            return RunResult::not_mapped;
        }
        const std::uint64_t physical = where.physical_start + volume_sector - where.first;
        if (physical == 0) {
            return RunResult::not_mapped;
        }
        TbkMediaRecord record;
        record.set_inode(inode);
        record.set_sector_count(sectors);
        record.set_volume_sector(volume_sector);
        if (!append(record.bytes)) {
            write_failed = true;
            return RunResult::failed;
        }
        const DriveHandle& drive = drive_handle(where.drive);
        const std::uint64_t bytes = std::uint64_t{sectors} * kSectorSize;
        const std::uint64_t copied =
            drive && seek_to_byte(drive, physical * kSectorSize) == physical * kSectorSize
                ? copy_raw_to_file(drive, file, bytes, false)
                : kCopyFailed;
        if (copied != bytes) {
            // A short copy would shift every later record of the file.
            return RunResult::failed;
        }
        length += bytes;
        ++media_count;
        return RunResult::stored;
    }

    // The zones noted in skipped media regions, first in the media section: they belong to no
    // stream and carry inode 0, so they come before the records of every other inode.
    int store_zone_runs() {
        for (const auto& [first, sectors] : zone_runs) {
            for (std::uint64_t done = 0; done < sectors;) {
                const std::uint32_t piece = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(sectors - done, kZonePieceSectors));
                if (store_run(0, first + done, piece) != RunResult::stored) {
                    return fail(write_failed ? kWriteError
                                             : with_number("Error reading inode zone at volume "
                                                           "sector %lld.  Backup failed!",
                                                           static_cast<long long>(first + done)));
                }
                done += piece;
            }
        }
        return 1;
    }

    int media_pass() {
        const std::uint32_t count = inode_count(ctx);
        const float start = percent;
        const bool swapped = ctx.byte_swapped != 0;
        const std::uint32_t limit = ctx.loop_set != 0 ? ctx.loop_set : kDefaultFsidLimit;
        for (std::uint32_t n = 0; n < count; ++n) {
            if (n != 0 && n % kInodeReportEvery == 0 &&
                report(sink, kMediaText, ProgressKind::Progress,
                       static_cast<int>(start + (100.0f - start) * static_cast<float>(n) /
                                                    static_cast<float>(count))) == -1) {
                return fail(kStopped);
            }
            const auto sector = inode_sector(ctx, n);
            if (!sector) {
                continue;
            }
            const SegmentView seg = segment_of(ctx, *sector);
            if (seg.identity == nullptr || !drive_handle(seg.drive)) {
                continue;
            }
            Inode inode;
            const std::uint64_t at = (seg.physical_start + *sector - seg.first) * kSectorSize;
            if (read_at(drive_handle(seg.drive), at, inode.bytes) !=
                static_cast<std::int64_t>(kSectorSize)) {
                unreadable_inodes.push_back(n);  // passed over, and named at the end
                continue;
            }
            if (swapped) {
                swap_bytes16(inode.bytes);
            }
            if (inode.refcount() == 0 || inode.inode() != n || inode.type() != tyStream ||
                inode.numblocks() < 1 || (!swapped && inode.fsid() > limit)) {
                continue;
            }
            last_media_inode = n;
            std::uint32_t remaining = inode.blocksused() * inode.blocksize() / 512;
            for (const DataRun& run : inode_data_runs(inode, ctx.is_64bit != 0)) {
                if (remaining == 0) {
                    break;
                }
                const std::uint32_t sectors = std::min(run.count, remaining);
                if (run.first > retain) {
                    continue;
                }
                const RunResult stored = store_run(n, run.first, sectors);
                if (stored == RunResult::not_mapped) {
                    continue;
                }
                if (stored == RunResult::failed) {
                    return fail(
                        write_failed
                            ? kWriteError
                            : with_number("Error reading media inode %d.  Backup failed!", n));
                }
                remaining -= sectors;
            }
        }
        return 1;
    }

    int run() {
        // Step 4: a married volume whose drive-B partitions come before drive-A ones needs B.
        if (devlist_mentions_drive_b(ctx) == 0 && devlist_a_after_b(ctx) != 0 &&
            !ctx.has_drive_b()) {
            return fail("You must attach your Tivo B drive to backup properly. Backup failed!");
        }
        if (parse_devlist(ctx) != 1) {
            return fail("Not a Tivo Drive. Backup failed!");
        }
        report(sink, "Processing...", ProgressKind::Progress, 0);
        const Boundary boundary = find_boundary(ctx);
        if (!boundary.partition) {
            return fail("Error reading zonemap!");
        }
        if (*boundary.partition < 11) {
            return fail("Backup failed!");
        }
        retain = boundary.retain_limit;

        header.set_magic();
        header.set_model(ctx.model);
        header.set_software(ctx.software);
        header.set_byte_swapped(ctx.byte_swapped != 0 ? 1 : 0);
        header.set_is_64bit(ctx.is_64bit != 0 ? 1 : 0);
        if (!append(header.bytes)) {
            return fail(kWriteError);
        }
        std::array<std::uint8_t, kSectorSize> bootpage{};
        if (read_at(ctx.handle_a, 0, bootpage) != static_cast<std::int64_t>(kSectorSize)) {
            return fail("Error reading bootpage!");
        }
        if (!append(bootpage)) {
            return fail(kWriteError);
        }
        const std::uint64_t os_records_at = length;

        // OS records: the active set of positions 2-7; /var counts by size only, swap not at all.
        const int active = ctx.bootpage[2];
        for (const PartitionRecord& p : ctx.partitions.records) {
            if (p.drive != 0 || p.number < 1 || p.number > 9) {
                continue;
            }
            const std::string type = p.entry.type();
            if (type == "Apple_partition_map" || type == "Apple_Free" || p.number == 8) {
                continue;
            }
            required_sectors += p.entry.block_count();
            if ((active == 3 && p.number >= 5 && p.number <= 7) ||
                (active == 6 && p.number >= 2 && p.number <= 4)) {
                continue;
            }
            if (p.number == 9) {
                var_sectors = p.entry.block_count();
                continue;
            }
            os_records.push_back(TbkPartitionRecord::make(static_cast<std::uint32_t>(p.number), 0,
                                                          p.entry.physical_start(),
                                                          p.entry.block_count()));
            if (!append(os_records.back().bytes)) {
                return fail(kWriteError);
            }
        }

        // MFS records: the devlist entries of the retained volume.
        const std::uint64_t mfs_records_at = length;
        for (int i = 0; i < ctx.devlist_count; ++i) {
            const DevlistEntry& e = ctx.devlist[static_cast<std::size_t>(i)];
            if (e.partition > *boundary.partition) {
                break;
            }
            const PartitionRecord* p = find_partition(ctx.partitions, e.drive, e.partition);
            if (p == nullptr) {
                return fail("Non-standard partition map found. Backup failed!");
            }
            required_sectors += p->entry.block_count();
            mfs_records.push_back(TbkPartitionRecord::make(
                static_cast<std::uint32_t>(10 + i), static_cast<std::uint32_t>(e.drive),
                p->entry.physical_start(), p->entry.block_count()));
            if (!append(mfs_records.back().bytes)) {
                return fail(kWriteError);
            }
        }

        const std::uint64_t os_data_at = length;
        for (std::size_t i = 0; i < os_records.size(); ++i) {
            if (store_stream(os_records[i], os_records_at, i) != 1) {
                return -1;
            }
        }
        const std::uint64_t mfs_data_at = length;
        for (std::size_t i = 0; i < mfs_records.size(); ++i) {
            if (const auto span = media_region_span(mfs_records[i])) {
                note_zones_in_media_region(span->first, span->second);
                continue;  // listed with its size only
            }
            if (store_stream(mfs_records[i], mfs_records_at, i) != 1) {
                return -1;
            }
        }

        if (report(sink, kMediaText, ProgressKind::Progress, static_cast<int>(percent)) == -1) {
            return fail(kStopped);
        }
        const std::uint64_t media_at = length;
        if (store_zone_runs() != 1 || media_pass() != 1) {
            return -1;
        }

        header.set_finished_at(local_time_now());
        header.set_os_count(static_cast<std::uint32_t>(os_records.size()));
        header.set_mfs_count(static_cast<std::uint32_t>(mfs_records.size()));
        header.set_last_media_inode(last_media_inode);
        header.set_media_count(media_count);
        header.set_var_sectors(var_sectors);
        header.set_required_sectors(required_sectors);
        header.set_file_sectors(length / kSectorSize);
        header.set_os_records_at(os_records_at);
        header.set_mfs_records_at(mfs_records_at);
        header.set_media_at(media_at);
        header.set_os_data_at(os_data_at);
        header.set_mfs_data_at(mfs_data_at);
        if (!write_at(file, 0, header.bytes) || !flush_drive(file) || !close_checked(file) ||
            !rename_file(partial_path, target_path)) {
            return fail(kWriteError);
        }
        return 1;
    }
};

// "The inode sectors of inodes 12, 57 could not be read: ..." with at most ten numbers.
std::string unreadable_inodes_text(const std::vector<std::uint32_t>& inodes) {
    std::string list;
    const std::size_t shown = std::min<std::size_t>(inodes.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) {
        list += (i == 0 ? "" : ", ") + std::to_string(inodes[i]);
    }
    if (inodes.size() > shown) {
        list += " and " + std::to_string(inodes.size() - shown) + " more";
    }
    return "The sectors of inodes " + list +
           " could not be read; the media of any recording they hold is not in the backup.";
}

}  // namespace

std::optional<int> boundary_partition(const VolumeContext& ctx) {
    return find_boundary(ctx).partition;
}

std::uint64_t retain_limit(const VolumeContext& ctx) {
    return find_boundary(ctx).retain_limit;
}

std::string partial_backup_path(const std::string& path) {
    return path + ".partial";
}

int backup_drive(VolumeContext& ctx, const std::string& path, const ProgressSink& sink,
                 const BackupOptions& options) {
    close_drive_handles(ctx);
    ctx.handle_a = open_drive(ctx.drive_a, DriveAccess::read_only);
    if (!ctx.handle_a) {
        return -1;
    }
    if (ctx.has_drive_b()) {
        ctx.handle_b = open_drive(ctx.drive_b, DriveAccess::read_only);
        if (!ctx.handle_b) {
            ctx.error.set("Backup", 4, "rror Reading Tio B drive. Backup failed!!");
            close_drive_handles(ctx);
            return -1;
        }
    }
    // Only an ordinary file (or none) may stand under the name the backup replaces.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        close_drive_handles(ctx);
        return -1;
    }
    BackupRun run(ctx, sink, path, options);
    run.file = create_file(run.partial_path);
    if (!run.file) {
        close_drive_handles(ctx);
        return -1;
    }
    const int result = run.run();
    close_drive_handles(ctx);
    if (result != 1) {
        run.file.close();
        std::filesystem::remove(run.partial_path, ec);
        return -1;
    }
    if (run.unreadable_inodes.empty()) {
        report(sink, "All Done!", ProgressKind::Finished, 100);
        return 1;
    }
    const std::string missing = unreadable_inodes_text(run.unreadable_inodes);
    show_message("Backup", missing, MessageIcon::Warning);
    report(sink, "All Done! " + missing, ProgressKind::Finished, 100);
    return 1;
}

}  // namespace drovik
