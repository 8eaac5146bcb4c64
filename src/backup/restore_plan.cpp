// Planning a restore: everything read from the backup file and the target drive sizes, laid out
// and checked before the first write.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "backup/restore.h"
#include "backup/tbk_format.h"
#include "platform/drive_io.h"

namespace drovik {
namespace {

// Builds a restore plan from the backup file and the target drive sizes, so that every check runs
// before anything is written. plan_restore opens the drives read-only to learn their sizes, reads
// the header and index, and checks record numbering, stored data and sector counts. It then runs
// two size checks around lay_out, which fills plan.table with the new partition map. From that
// table it derives the volume segments and the OS and MFS streams with their file offsets, and
// plan_media then maps each media record onto those segments. Every failure goes through refuse,
// and describe_restore_plan prints either the refusal or the checked layout; kMax32 bounds the
// map's 32-bit fields.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// Partition 1, the map itself, starts at sector 1 and spans these 63 sectors, so it ends just
// before kFirstAfterMap.
constexpr std::uint64_t kMapSectors = 63;
constexpr std::uint64_t kFirstAfterMap = 64;
// MFS record i becomes partition 10 + i, so it sits at table index 9 + i.
constexpr int kFirstMfsNumber = 10;
constexpr std::uint32_t kMinMfsRecords = 2;

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    // snprintf cuts any message longer than 255 characters and still ends it with a terminator.
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// Moves the caller's plan out with its error set, so it only appears as `return refuse(plan,
// ...)`, after which the local plan is never used.
RestorePlan refuse(RestorePlan& plan, std::string text) {
    plan.error = std::move(text);
    return std::move(plan);
}

// The first letter in capitals, unless the text starts with a field name.
std::string capitalised(std::string text) {
    // With no space, word is npos and the whole text counts as the first word. "partition 10 has
    // no stored data" becomes "Partition 10 …", while a first word containing an underscore is
    // left lowercase.
    const std::size_t word = text.find(' ');
    if (text.substr(0, word).find('_') != std::string::npos) {
        return text;
    }
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

std::string invalid_file(const std::string& problem) {
    return "Not a valid backup file! " + capitalised(problem) + ".";
}

// 3 records of one set (2, 3, 4 or 5, 6, 7) or 6 records numbered 2 to 7, in order.
bool os_numbers_ok(const std::vector<TbkPartitionRecord>& records) {
    // Six records must be numbered exactly 2 to 7 in order, and three must be 2, 3, 4 or 5, 6, 7.
    // For example, 5, 6, 7 passes, but 3, 4, 5 fails because its first number is neither 2 nor 5.
    if (records.size() == 6) {
        for (std::size_t i = 0; i < 6; ++i) {
            if (records[i].number() != 2 + i) {
                return false;
            }
        }
        return true;
    }
    if (records.size() != 3) {
        return false;
    }
    const std::uint32_t first = records[0].number();
    return (first == 2 || first == 5) && records[1].number() == first + 1 &&
           records[2].number() == first + 2;
}

// The first region of each kind has no suffix, so the second media region is named "MFS media
// region 2".
std::string mfs_name(bool media, int ordinal) {
    std::string name = media ? "MFS media region" : "MFS application region";
    if (ordinal > 1) {
        name += " " + std::to_string(ordinal);
    }
    return name;
}

// Lays out the new map. The media regions sit right behind the map, in descending number; the
// OS sets, swap and /var follow; the application regions come after /var in ascending number.
void lay_out(RestorePlan& plan, const std::vector<TbkPartitionRecord>& os,
             const std::vector<TbkPartitionRecord>& mfs) {
    // There are nine fixed entries (the map, six OS partitions, swap and /var) plus one per MFS
    // record. Entry k holds number k + 1, so entry(n) indexes n - 1.
    const std::size_t entries = 9 + mfs.size();
    plan.table.assign(entries, RestorePartition{});
    for (std::size_t k = 0; k < entries; ++k) {
        plan.table[k].number = static_cast<int>(k + 1);
    }
    auto entry = [&](int number) -> RestorePartition& {
        return plan.table[static_cast<std::size_t>(number - 1)];
    };

    // Media regions: the highest number first, the first at sector 64.
    std::uint64_t at = kFirstAfterMap;
    // Counts i down from the last record, and `i-- > 0` stops at zero without unsigned wraparound.
    // Records with stream data are application regions and are skipped. For example, with 10 app,
    // 11 media and 12 media, partition 12 lands at sector 64 and 11 directly after it.
    for (std::size_t i = mfs.size(); i-- > 0;) {
        if (mfs[i].stream_bytes() != 0) {
            continue;
        }
        // This loop sets only the start and size; the name and type are filled in by the last
        // loop.
        RestorePartition& p = entry(kFirstMfsNumber + static_cast<int>(i));
        p.start = at;
        p.size = mfs[i].sector_count();
        at += p.size;
    }

    static const char* const kOsNames[6] = {"Bootstrap 1", "Kernel 1", "Root 1",
                                            "Bootstrap 2", "Kernel 2", "Root 2"};
    static const char* const kOsTypes[3] = {"Image", "Image", "Ext2"};
    auto place = [&](int number, const std::string& name, const std::string& type,
                     std::uint64_t size) {
        RestorePartition& p = entry(number);
        p.name = name;
        p.type = type;
        p.start = at;
        p.size = size;
        at += size;
    };
    // At this point `at` already lies past the map and every media region, so the OS partitions
    // follow them.
    entry(1) = {1, "Apple", "Apple_partition_map", 1, kMapSectors};
    for (int k = 0; k < 6; ++k) {
        // Both sets take the sizes of the stored set; with both sets stored, each its own.
        const std::size_t record = os.size() == 6 ? static_cast<std::size_t>(k) : k % 3;
        place(2 + k, kOsNames[k], kOsTypes[k % 3], os[record].sector_count());
    }
    // plan_restore has already raised swap_mb to at least kMinSwapMb.
    place(8, "Linux swap", "Swap", std::uint64_t{plan.swap_mb} * kSectorsPerMb);
    const std::uint64_t var = plan.header.var_sectors();
    std::uint64_t var_size = std::uint64_t{plan.var_mb} * kSectorsPerMb;
    // A /var size in the header that is nonzero and within kMaxVarSectors replaces var_mb. var_mb
    // then becomes the whole number of MB, rounded down, while the layout uses the exact sector
    // count.
    if (var > 0 && var <= kMaxVarSectors) {
        plan.var_mb = static_cast<std::uint32_t>(var / kSectorsPerMb);
        var_size = var;
    }
    place(9, "/var", "Ext2", var_size);

    int apps = 0;
    int medias = 0;
    for (std::size_t i = 0; i < mfs.size(); ++i) {
        const bool media = mfs[i].stream_bytes() == 0;
        const int number = kFirstMfsNumber + static_cast<int>(i);
        // Media and application ordinals count separately, in ascending record order.
        const std::string name = mfs_name(media, media ? ++medias : ++apps);
        if (media) {
            entry(number).name = name;
            entry(number).type = "MFS";
        } else {
            place(number, name, "MFS", mfs[i].sector_count());
        }
    }
    // layout_end is one past the last sector used, which the final application region, or /var if
    // there is none, ends.
    plan.layout_end = at;
}

// Walks the media records from media_at to the end of the file and maps each run onto the new
// segments. An empty string when every run fits.
std::string plan_media(RestorePlan& plan, const DriveHandle& file) {
    // Each media record is followed directly by sector_count × kSectorSize data bytes, and the
    // next record starts right after that data.
    std::uint64_t at = plan.header.media_at();
    const std::uint32_t count = plan.header.media_count();
    plan.media_runs.clear();
    // The reservation is capped at 2^20, so a large header count cannot force a huge allocation up
    // front; push_back still grows the vector as needed.
    plan.media_runs.reserve(std::min<std::uint32_t>(count, 1u << 20));
    for (std::uint32_t i = 0; i < count; ++i) {
        TbkMediaRecord record;
        // file_bytes is tested against the record size before it is subtracted, so neither bound
        // check can underflow.
        if (plan.file_bytes < kTbkMediaRecordSize || at > plan.file_bytes - kTbkMediaRecordSize ||
            read_at(file, at, record.bytes) != static_cast<std::int64_t>(kTbkMediaRecordSize)) {
            return invalid_file(format("media record %u lies past the end of the file", i));
        }
        const std::uint64_t data_at = at + kTbkMediaRecordSize;
        // The sector count is widened to 64 bits before the multiply.
        const std::uint64_t bytes = std::uint64_t{record.sector_count()} * kSectorSize;
        // Here data_at never exceeds file_bytes, because `at` was at most file_bytes minus the
        // record size.
        if (bytes > plan.file_bytes - data_at) {
            return invalid_file(
                format("the data of media record %u runs past the end of the file", i));
        }
        at = data_at + bytes;
        if (record.sector_count() == 0) {
            continue;  // nothing to copy
        }
        // The whole run must lie inside one segment: a run crossing the end of a media region
        // would overwrite the partition after it.
        const std::uint64_t vs = record.volume_sector();
        const VolumeSegment64* seg = find_segment(plan.segments, vs);
        // A run fits when its count is no more than the segment's end (first + rounded size) minus
        // vs. For example, with first 0, rounded size 1000 and vs 990, ten sectors pass and eleven
        // fail. Such a run is refused with a write error, not the invalid-file text.
        if (seg == nullptr || record.sector_count() > seg->first + rounded_size(seg->size) - vs) {
            return format("Error writing media inode %u", i);
        }
        // The destination is physical_start plus the offset of vs within its segment.
        plan.media_runs.push_back({i, record.inode(), vs, record.sector_count(), data_at,
                                   seg->physical_start + vs - seg->first});
    }
    // The last record's data must end exactly at the end of the file; any trailing bytes refuse
    // the plan.
    if (at != plan.file_bytes) {
        return invalid_file(
            format("%" PRIu64 " bytes follow the last media record", plan.file_bytes - at));
    }
    return {};
}

}  // namespace

RestorePlan plan_restore(const VolumeContext& target, const std::string& backup_path,
                         const RestoreOptions& options) {
    RestorePlan plan;
    plan.backup_path = backup_path;
    plan.drive_a = target.drive_a;
    // -1 marks that there is no drive B, and later code tests drive_b >= 0.
    plan.drive_b = target.has_drive_b() ? target.drive_b : -1;
    plan.swap_mb = std::max(options.swap_mb, kMinSwapMb);

    {
        // The drive handles are scoped, so each drive is closed once its size is read.
        const DriveHandle a = open_drive(plan.drive_a, DriveAccess::read_only);
        if (!a) {
            return refuse(plan, "Error accessing target drive! Restore failed!");
        }
        plan.drive_a_sectors = drive_size_sectors(a);
    }
    if (plan.drive_b >= 0) {
        const DriveHandle b = open_drive(plan.drive_b, DriveAccess::read_only);
        if (!b) {
            return refuse(plan, "Error accessing target B drive! Restore failed!");
        }
        plan.drive_b_sectors = drive_size_sectors(b);
    }

    const DriveHandle file = open_file_for_reading(backup_path);
    if (!file) {
        return refuse(plan, "Error reading backup file! Restore failed!");
    }
    // The size check comes first, so a file shorter than the header is refused rather than
    // half-read.
    plan.file_bytes = drive_size_bytes(file);
    if (plan.file_bytes < kTbkHeaderSize ||
        read_at(file, 0, plan.header.bytes) != static_cast<std::int64_t>(kTbkHeaderSize)) {
        return refuse(plan, "Error reading backup file! Restore failed!");
    }
    if (!plan.header.magic_ok()) {
        return refuse(plan, "Not a valid backup file!");
    }
    // A file too short to reach the OS records is refused before the index is parsed.
    if (plan.file_bytes < kTbkOsRecordsAt) {
        return refuse(plan, "Error reading bootpage!");
    }
    std::string problem;
    const std::optional<TbkIndex> index = read_tbk_index(file, problem);
    if (!index) {
        return refuse(plan, invalid_file(problem));
    }
    plan.bootpage = index->bootpage;
    plan.byte_swapped = plan.header.byte_swapped() != 0;
    plan.is_64bit = plan.header.is_64bit() != 0;
    const std::vector<TbkPartitionRecord>& os = index->os_records;
    const std::vector<TbkPartitionRecord>& mfs = index->mfs_records;

    if (!os_numbers_ok(os)) {
        // The count in this message comes from the header's os_count, not from os.size().
        return refuse(plan, invalid_file(format(
                                "%u OS partition records, not one set (2 to 4 or 5 to 7) or both",
                                plan.header.os_count())));
    }
    if (mfs.size() < kMinMfsRecords) {
        return refuse(plan, invalid_file(format("%u MFS partition records, at least 2 needed",
                                                plan.header.mfs_count())));
    }
    for (std::size_t i = 0; i < mfs.size(); ++i) {
        // This numbering check is what lets the stream and segment loops index the table at 9 + i.
        if (mfs[i].number() != kFirstMfsNumber + i) {
            return refuse(plan, invalid_file(format("MFS record %zu is numbered %u, not %zu", i,
                                                    mfs[i].number(), kFirstMfsNumber + i)));
        }
    }
    // Every OS partition needs a stored stream, whereas MFS media regions carry none.
    for (const TbkPartitionRecord& r : os) {
        if (r.stream_bytes() == 0) {
            return refuse(plan,
                          invalid_file(format("partition %u has no stored data", r.number())));
        }
    }
    // The first application region holds the volume's header: without its data nothing opens.
    if (mfs[0].stream_bytes() == 0) {
        return refuse(plan, invalid_file("partition 10 has no stored data"));
    }
    for (const auto* list : {&os, &mfs}) {
        for (const TbkPartitionRecord& r : *list) {
            // Refusing zero and anything above 32 bits keeps each partition size within what a map
            // entry holds.
            if (r.sector_count() == 0 || r.sector_count() > kMax32) {
                return refuse(plan, invalid_file(format("partition %u has %" PRIu64 " sectors",
                                                        r.number(), r.sector_count())));
            }
        }
    }

    // First size check: what the backup needs, with the new swap, against both drives.
    const std::uint64_t swap_sectors = std::uint64_t{plan.swap_mb} * kSectorsPerMb;
    const std::uint64_t required = plan.header.required_sectors();
    // The sum saturates at the maximum instead of wrapping, so a huge required_sectors is refused
    // by the check below.
    plan.needed_sectors =
        required > ~std::uint64_t{0} - swap_sectors ? ~std::uint64_t{0} : required + swap_sectors;
    const std::uint64_t available = plan.drive_a_sectors + plan.drive_b_sectors;
    if (plan.needed_sectors > available) {
        return refuse(
            plan, format("Destination drive is too small. You need %" PRIu64 " sectors at least.",
                         plan.needed_sectors));
    }
    // Spare space across both drives, which describe_restore_plan reports together with whether
    // expansion is offered.
    plan.spare_sectors = available - plan.needed_sectors;

    lay_out(plan, os, mfs);
    // Second size check: the layout on drive A.
    if (plan.layout_end > plan.drive_a_sectors) {
        return refuse(plan,
                      format("New drive is too small! sectors: %" PRId64 "  required: %" PRId64
                             " (%" PRId64 ")",
                             static_cast<std::int64_t>(plan.drive_a_sectors),
                             static_cast<std::int64_t>(plan.layout_end),
                             static_cast<std::int64_t>(plan.layout_end - plan.drive_a_sectors)));
    }
    // Map entries hold 32-bit starts and sizes.
    if (plan.layout_end > kMax32) {
        return refuse(plan, format("The new partition map cannot address %" PRIu64
                                   " sectors. Restore failed!",
                                   plan.layout_end));
    }

    // Any room left on drive A after the layout becomes one Apple_Free entry that follows the
    // table.
    const bool extra = plan.drive_a_sectors > plan.layout_end;
    plan.map_entries = static_cast<std::uint32_t>(plan.table.size() + (extra ? 1 : 0));
    if (extra) {
        // A drive beyond 2^32 sectors gets the largest size the field holds, not a wrapped one.
        const std::uint64_t rest = plan.drive_a_sectors - plan.layout_end - 1;
        plan.extra = RestorePartition{static_cast<int>(plan.table.size() + 1), "Extra",
                                      "Apple_Free", plan.layout_end, std::min(rest, kMax32)};
    }

    // The volume's segments: every entry from partition 10 on, in map order.
    std::uint64_t first = 0;
    for (const RestorePartition& p : plan.table) {
        if (p.number < kFirstMfsNumber) {
            continue;
        }
        plan.segments.push_back({p.start, p.size, first, p.number, 0, plan.byte_swapped ? 1 : 0});
        first += rounded_size(p.size);
    }

    // The streams, where they come from and where they go.
    std::uint64_t offset = plan.header.os_data_at();
    for (const TbkPartitionRecord& r : os) {
        // os_numbers_ok keeps r.number() within 2 to 7, so the index is 1 to 6.
        const RestorePartition& p = plan.table[r.number() - 1];
        plan.streams.push_back(
            {static_cast<int>(r.number()), true, offset, r.stream_bytes(), p.start, p.size});
        offset += r.stream_bytes();
    }
    for (std::size_t i = 0; i < mfs.size(); ++i) {
        if (mfs[i].stream_bytes() == 0) {
            continue;
        }
        const RestorePartition& p = plan.table[kFirstMfsNumber - 1 + i];
        plan.streams.push_back({p.number, false, offset, mfs[i].stream_bytes(), p.start, p.size});
        offset += mfs[i].stream_bytes();
    }

    // This must run after the segments are built, because plan_media resolves volume sectors
    // through them.
    const std::string media_problem = plan_media(plan, file);
    if (!media_problem.empty()) {
        return refuse(plan, media_problem);
    }
    return plan;
}

std::string describe_restore_plan(const RestorePlan& plan) {
    std::ostringstream out;
    // A refused plan prints only its error.
    if (plan.refused()) {
        out << "Refused: " << plan.error << "\n";
        return out.str();
    }
    out << "Restore of " << plan.backup_path << " (" << (plan.is_64bit ? "64-bit" : "32-bit")
        << " volume" << (plan.byte_swapped ? ", byte-swapped" : "") << ")\n";
    out << "Model " << plan.header.model() << ", software " << plan.header.software() << "\n";
    out << "Drive A: " << plan.drive_a_sectors << " sectors";
    if (plan.drive_b >= 0) {
        out << "; drive B: " << plan.drive_b_sectors << " sectors";
    }
    out << "\n";
    out << "Swap " << plan.swap_mb << " MB, /var " << plan.var_mb << " MB\n";
    out << "Checked: needed " << plan.needed_sectors << " sectors (backup "
        << plan.header.required_sectors() << " + swap "
        << std::uint64_t{plan.swap_mb} * kSectorsPerMb << ") of "
        << plan.drive_a_sectors + plan.drive_b_sectors << " available; layout ends at sector "
        << plan.layout_end << " of " << plan.drive_a_sectors << " on drive A\n";
    out << "Partition map (" << plan.map_entries << " entries):\n";
    // Rows are formatted into this 160-byte buffer, and snprintf cuts any overlong name.
    char line[160];
    auto row = [&](const RestorePartition& p) {
        std::snprintf(line, sizeof line, "%3d  %-26s %-20s %12" PRIu64 " %12" PRIu64 "\n", p.number,
                      p.name.c_str(), p.type.c_str(), p.start, p.size);
        out << line;
    };
    std::snprintf(line, sizeof line, "%3s  %-26s %-20s %12s %12s\n", "#", "Name", "Type", "Start",
                  "Size");
    out << line;
    for (const RestorePartition& p : plan.table) {
        row(p);
    }
    if (plan.extra) {
        row(*plan.extra);
    }
    out << "Streams: " << plan.streams.size() << ", media runs: " << plan.media_runs.size() << "\n";
    out << "Spare capacity: " << plan.spare_sectors << " sectors"
        << (plan.offers_expansion() ? " (expansion will be offered)" : "") << "\n";
    return out.str();
}

}  // namespace drovik
