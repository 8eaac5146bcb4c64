/*
 * Checks a backup file by re-reading it section by section, in the order read_tbk_index laid out.
 * verify_backup opens the file, gets a checked index, opens the source drives read-only when a
 * volume is given, and hands everything to a Verifier. The Verifier walks the OS and then the MFS
 * records. It inflates each stored stream and, when the source partition is found, compares the
 * output with the drive while inflating; records without a stream are checked as listed regions.
 * It then walks the media records from media_at. Findings go into result.checked or
 * result.problems; a faulty partition record does not stop the walk.
 */
#include "backup/verify.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "backup/copy_raw.h"
#include "backup/stream.h"
#include "backup/tbk_format.h"
#include "disk/byte_order.h"
#include "layout/partition_map.h"
#include "platform/drive_io.h"

namespace drovik {
namespace {

// Texts longer than 255 characters are cut off, since snprintf always stays within the buffer.
template <typename... Args>
std::string format(const char* f, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, f, args...);
    return text;
}

// The source partition of a record: OS records name drive A's map position, MFS records the
// index of their devlist entry (number - 10).
const PartitionRecord* source_partition(const VolumeContext& ctx, const TbkPartitionRecord& r,
                                        bool mfs) {
    if (!mfs) {
        return find_partition(ctx.partitions, 0, static_cast<int>(r.number()));
    }
    // The explicit number < 10 test is needed because this unsigned subtraction wraps for such
    // numbers; e.g. number 12 gives devlist index 2.
    const std::uint32_t index = r.number() - 10;
    if (r.number() < 10 || index >= static_cast<std::uint32_t>(ctx.devlist_count)) {
        return nullptr;
    }
    const DevlistEntry& e = ctx.devlist[index];
    return find_partition(ctx.partitions, e.drive, e.partition);
}

// Holds references to the caller's file, index and result, so it must not outlive verify_backup;
// drive_a and drive_b stay empty when no source is given.
struct Verifier {
    const DriveHandle& file;
    const TbkIndex& index;
    VolumeContext* source;
    VerifyResult& result;
    DriveHandle drive_a;
    DriveHandle drive_b;

    // Any drive number other than 0 selects drive B.
    const DriveHandle& drive(int n) const { return n == 0 ? drive_a : drive_b; }

    void problem(const std::string& text) { result.problems.push_back(text); }

    // Inflates the stream of one record from `at`, compares it with its partition when the
    // source is known, and returns the offset after it.
    void check_stream(const TbkPartitionRecord& r, bool mfs, std::uint64_t at) {
        const std::string name = format("partition %u", r.number());
        // A stored partition's start_sector is cleared to 0; a non-zero value is reported, but the
        // stream is still checked.
        if (r.start_sector() != 0) {
            problem(name + ": a record with a stream keeps its start_sector");
        }
        const PartitionRecord* part = nullptr;
        const DriveHandle* handle = nullptr;
        if (source != nullptr) {
            part = source_partition(*source, r, mfs);
            if (part == nullptr) {
                problem(name + ": the source drives have no such partition");
            } else {
                handle = &drive(part->drive);
                if (part->entry.block_count() != r.sector_count()) {
                    problem(name + format(": %" PRIu64 " sectors in the file, %u on the drive",
                                          r.sector_count(), part->entry.block_count()));
                }
                // physical_start is in 512-byte sectors; after this seek, each read_drive in the
                // output callback continues sequentially through the partition.
                const std::uint64_t start = std::uint64_t{part->entry.physical_start()} * 512;
                if (!*handle || seek_to_byte(*handle, start) != start) {
                    problem(name + ": the source partition cannot be read");
                    // Without a handle the stream is still inflated and measured, just not
                    // compared.
                    handle = nullptr;
                }
            }
        }
        // `at` is the running sum of the earlier stream lengths, starting from os_data_at.
        if (seek_to_byte(file, at) != at) {
            problem(name + ": the stream cannot be read");
            return;
        }
        std::uint64_t total = 0;
        std::optional<std::uint64_t> mismatch;
        std::vector<std::uint8_t> disk;
        InflateCallbacks callbacks;
        // Called for each inflated chunk; total grows with every chunk, so it ends as the full
        // inflated length even after a mismatch has stopped the comparison.
        callbacks.output = [&](std::span<const std::uint8_t> data) {
            if (handle != nullptr && !mismatch) {
                disk.resize(data.size());
                const std::int64_t got = read_drive(*handle, disk);
                // A failed read counts as zero bytes read, which makes the chunk a mismatch at its
                // first byte.
                const std::size_t have = got < 0 ? 0 : static_cast<std::size_t>(got);
                const auto diff = std::mismatch(
                    data.begin(), data.begin() + static_cast<std::ptrdiff_t>(have), disk.begin());
                if (have < data.size() ||
                    diff.first != data.begin() + static_cast<std::ptrdiff_t>(have)) {
                    // total is where this chunk starts in the partition; e.g. a chunk at 65536
                    // that first differs at its byte 10 reports 65546, and a short read with equal
                    // bytes reports the first missing byte.
                    mismatch = total + static_cast<std::uint64_t>(diff.first - data.begin());
                }
            }
            total += data.size();
            // Returning true keeps inflation going after a mismatch; only the first mismatch is
            // kept.
            return true;
        };
        if (!inflate_stream(file, r.stream_bytes(), callbacks)) {
            problem(name + format(": the stream of %" PRIu64
                                  " bytes is damaged or incomplete (inflated %" PRIu64
                                  " bytes before the fault)",
                                  r.stream_bytes(), total));
            return;
        }
        // e.g. a record of 2048 sectors must inflate to exactly 1048576 bytes.
        if (total != r.sector_count() * 512) {
            problem(name + format(": the stream inflates to %" PRIu64
                                  " bytes, the record says %" PRIu64 " sectors",
                                  total, r.sector_count()));
        }
        if (mismatch) {
            problem(name + format(": differs from the drive at byte %" PRIu64 " of the partition",
                                  *mismatch));
        }
        // "equal to the drive" is added only when a comparison ran and found no difference.
        result.checked.push_back(
            format("stream of partition %u: %" PRIu64 " bytes inflate to %" PRIu64 " sectors%s",
                   r.number(), r.stream_bytes(), total / 512,
                   handle != nullptr && !mismatch ? ", equal to the drive" : ""));
    }

    // Handles a record with stream_bytes 0: an OS partition must have a stream, while an MFS
    // record without one is a listed media region, checked only for position and size against the
    // source.
    void check_listed(const TbkPartitionRecord& r, bool mfs) {
        const std::string name = format("partition %u", r.number());
        if (!mfs) {
            problem(name + ": an OS record without a stream");
            return;
        }
        if (source != nullptr) {
            const PartitionRecord* part = source_partition(*source, r, true);
            if (part == nullptr) {
                problem(name + ": the source drives have no such partition");
            } else if (part->entry.physical_start() != r.start_sector() ||
                       part->entry.block_count() != r.sector_count()) {
                problem(name + ": the listed media region does not match the drive's partition");
            }
        }
        result.checked.push_back(
            format("media region %u: %" PRIu64 " sectors listed", r.number(), r.sector_count()));
    }

    // Maps a volume sector through the source's segment table to a drive and a physical sector;
    // e.g. a segment with first 1000 at physical 5000 maps volume sector 1003 to physical 5003.
    bool read_volume(std::uint64_t volume_sector, std::uint64_t offset_sectors,
                     std::span<std::uint8_t> out) {
        const std::uint64_t s = volume_sector + offset_sectors;
        int which = 0;
        std::uint64_t physical = 0;
        if (source->is_64bit) {
            const VolumeSegment64* seg = find_segment(source->segments64, s);
            if (seg == nullptr)
                return false;
            which = seg->drive;
            physical = seg->physical_start + s - seg->first;
        } else {
            // The 32-bit table cannot hold sectors above 2^32 - 1, so such a sector is reported
            // unreadable rather than truncated.
            if (s > 0xFFFFFFFFu)
                return false;
            const VolumeSegment32* seg =
                find_segment(source->segments32, static_cast<std::uint32_t>(s));
            if (seg == nullptr)
                return false;
            which = seg->drive;
            physical = std::uint64_t{seg->physical_start} + s - seg->first;
        }
        const DriveHandle& h = drive(which);
        return h && read_at(h, physical * 512, out) == static_cast<std::int64_t>(out.size());
    }

    // Each 24-byte media record is followed directly by its sector_count sectors of data, and the
    // walk must end exactly at the end of the file.
    void check_media() {
        const TbkHeader& h = index.header;
        std::uint64_t at = h.media_at();
        std::uint64_t sectors = 0;
        std::uint32_t equal = 0;
        std::vector<std::uint8_t> from_file(kRawPieceBytes), from_drive(kRawPieceBytes);
        for (std::uint32_t i = 0; i < h.media_count(); ++i) {
            TbkMediaRecord r;
            // The size test comes first, so no read is attempted past the end.
            if (at + kTbkMediaRecordSize > index.file_bytes ||
                read_at(file, at, r.bytes) != static_cast<std::int64_t>(kTbkMediaRecordSize)) {
                problem(format("media record %u lies past the end of the file", i));
                return;
            }
            at += kTbkMediaRecordSize;
            const std::uint64_t bytes = std::uint64_t{r.sector_count()} * 512;
            // Written as a subtraction from the bytes left, since at cannot exceed file_bytes
            // here; this keeps the test from overflowing.
            if (bytes > index.file_bytes - at) {
                problem(
                    format("media record %u (inode %u): %u sectors run past the end of the file", i,
                           r.inode(), r.sector_count()));
                return;
            }
            if (source != nullptr) {
                bool same = true;
                // Compares in pieces of at most kRawPieceBytes with fixed buffers, stopping at the
                // first piece that differs or cannot be read from the source.
                for (std::uint64_t done = 0; done < bytes && same;) {
                    const std::size_t n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(bytes - done, kRawPieceBytes));
                    std::span<std::uint8_t> f(from_file.data(), n), d(from_drive.data(), n);
                    if (read_at(file, at + done, f) != static_cast<std::int64_t>(n)) {
                        problem(format("media record %u cannot be read", i));
                        // A read failure in the file itself ends the media walk, and the summary
                        // line is then not written.
                        return;
                    }
                    if (!read_volume(r.volume_sector(), done / 512, d)) {
                        problem(format("media record %u (inode %u): volume sector %" PRIu64
                                       " cannot be read on the source",
                                       i, r.inode(), r.volume_sector() + done / 512));
                        // An unreadable source only marks this record as unequal; the walk goes on
                        // with the next record.
                        same = false;
                        break;
                    }
                    if (!std::equal(f.begin(), f.end(), d.begin())) {
                        problem(format("media record %u (inode %u, volume sector %" PRIu64
                                       "): differs from the volume",
                                       i, r.inode(), r.volume_sector()));
                        same = false;
                    }
                    done += n;
                }
                equal += same ? 1 : 0;
            }
            at += bytes;
            sectors += r.sector_count();
        }
        // Extra bytes after the last record are reported, and the summary line is still written.
        if (at != index.file_bytes) {
            problem(
                format("%" PRIu64 " bytes follow the last media record", index.file_bytes - at));
        }
        std::string line =
            format("media: %u records, %" PRIu64 " sectors", h.media_count(), sectors);
        if (source != nullptr) {
            line += format(", %u equal to the volume", equal);
        }
        result.checked.push_back(line);
    }

    // The stream offset carries across both loops, OS streams first and then MFS, matching the
    // order read_tbk_index checked.
    void run() {
        const TbkHeader& h = index.header;
        result.checked.push_back(
            format("header: magic, %u OS and %u MFS records, offsets, "
                   "file_sectors %" PRIu64,
                   h.os_count(), h.mfs_count(), h.file_sectors()));
        if (source != nullptr) {
            std::array<std::uint8_t, 512> sector0{};
            // The file keeps sector 0 of drive A as its bootpage; a short read is reported as a
            // difference.
            if (read_at(drive_a, 0, sector0) != 512 ||
                !std::equal(sector0.begin(), sector0.end(), index.bootpage.begin())) {
                problem("the bootpage differs from sector 0 of drive A");
            } else {
                result.checked.push_back("bootpage: equal to sector 0 of drive A");
            }
            // Only zero versus non-zero is compared, so any non-zero flag value counts as set.
            if ((h.byte_swapped() != 0) != (source->byte_swapped != 0) ||
                (h.is_64bit() != 0) != (source->is_64bit != 0)) {
                problem("byte order or volume variant differs from the source volume");
            }
        }
        std::uint64_t at = h.os_data_at();
        for (const TbkPartitionRecord& r : index.os_records) {
            // A record without a stream adds nothing to at, so the offset of the next stream is
            // unchanged.
            if (r.stream_bytes() == 0) {
                check_listed(r, false);
                continue;
            }
            check_stream(r, false, at);
            at += r.stream_bytes();
        }
        for (const TbkPartitionRecord& r : index.mfs_records) {
            if (r.stream_bytes() == 0) {
                check_listed(r, true);
                continue;
            }
            check_stream(r, true, at);
            at += r.stream_bytes();
        }
        check_media();
    }
};

}  // namespace

VerifyResult verify_backup(const std::string& path, VolumeContext* source) {
    VerifyResult result;
    DriveHandle file = open_file_for_reading(path);
    if (!file) {
        result.problems.push_back("cannot open " + path);
        return result;
    }
    std::string problem;
    // A file that fails the index checks yields just that one problem and no checked lines.
    const std::optional<TbkIndex> index = read_tbk_index(file, problem);
    if (!index) {
        result.problems.push_back(problem);
        return result;
    }
    Verifier v{file, *index, source, result, {}, {}};
    if (source != nullptr) {
        v.drive_a = open_drive(source->drive_a, DriveAccess::read_only);
        if (source->has_drive_b()) {
            v.drive_b = open_drive(source->drive_b, DriveAccess::read_only);
        }
        // If any needed drive fails to open, the check ends before anything is compared.
        if (!v.drive_a || (source->has_drive_b() && !v.drive_b)) {
            result.problems.push_back("cannot open the source drives");
            return result;
        }
    }
    v.run();
    return result;
}

}  // namespace drovik
