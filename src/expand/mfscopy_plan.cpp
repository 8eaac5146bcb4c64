// Planning a copy: the destination layout, the volume's segments on it and the list of recorded
// runs, computed from the opened source and the destination sizes before anything is written.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "disk/byte_order.h"
#include "expand/drive_b_map.h"
#include "expand/expansion_plan.h"
#include "expand/mfscopy.h"
#include "expand/mfscopy_internal.h"
#include "mfs/inode.h"
#include "mfs/zone_chain.h"
#include "platform/drive_table.h"

namespace drovik {
namespace {

// Every refusal stores this number in error_number, and refused() only tests it against 0, so any
// nonzero value would refuse equally.
constexpr int kRefusalNumber = 4;
// The largest value a 32-bit partition-map field can hold. It bounds each entry's start plus size,
// the size of an "Extra" entry and the total sectors of a 32-bit volume.
constexpr std::uint64_t kMapField = 0xFFFFFFFFu;
// The map takes sectors 1 to 63 with one entry per sector, so a drive's map can list at most 63
// entries.
constexpr int kLastMapSector = 63;

// One row of the fixed names and types, which are indexed by map position minus one.
struct TableRow {
    const char* name;
    const char* type;
};

// Names and types of drive A's entries by position.
constexpr TableRow kDriveARows[] = {
    {"Apple", "Apple_partition_map"},
    {"Bootstrap 1", "Image"},
    {"Kernel 1", "Image"},
    {"Root 1", "Ext2"},
    {"Bootstrap 2", "Image"},
    {"Kernel 2", "Image"},
    {"Root 2", "Ext2"},
    {"Linux swap", "Swap"},
    {"/var", "Ext2"},
    {"MFS application region", "MFS"},
    {"MFS media region", "MFS"},
    {"MFS application region 2", "MFS"},
    {"MFS media region 2", "MFS"},
    {"MFS App by Drovik", "MFS"},
    {"MFS Media by Drovik", "MFS"},
};
// These are 1-based entry numbers on drive A. Entries 2 to 9 are copied whole, except entry 8,
// which gets a fresh swap. Entries 11 and 13 are the media regions, which are moved to the front
// of the layout.
constexpr int kSwapNumber = 8;
constexpr int kLastOsNumber = 9;
constexpr int kMediaNumber = 11;
constexpr int kMedia2Number = 13;

// Free records are skipped when the used records are collected, and a free record may not be named
// by the device list.
bool is_free(const PartitionRecord& r) {
    return r.entry.type() == "Apple_Free";
}

// The plan is taken by value, so fields already filled before the refusal (combine_mode, the
// devlist, the entries) stay in the returned plan.
CopyPlan refuse(CopyPlan plan, std::string message) {
    plan.error_number = kRefusalNumber;
    plan.error_message = std::move(message);
    return plan;
}

// Formats a sector count for the too-small messages through PRIu64, so it does not depend on the
// width of std::uint64_t.
std::string sectors_text(std::uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, n);
    return text;
}

// True when two drive-table numbers name the same file or device.
bool same_drive(int x, int y) {
    // A negative number names no drive. Two unused slots, such as a source without B and no
    // destination B, therefore never count as the same drive.
    if (x < 0 || y < 0) {
        return false;
    }
    if (x == y) {
        return true;
    }
    // Equal numbers are caught above. Different numbers are compared by path, and
    // filesystem::equivalent also catches two spellings of one file. Its error_code overload
    // returns false instead of throwing when a path cannot be checked.
    const auto px = drive_path(x);
    const auto py = drive_path(y);
    if (!px || !py) {
        return false;
    }
    std::error_code ec;
    return *px == *py || std::filesystem::equivalent(*px, *py, ec);
}

// The non-free records of one drive in map order; false when a free record lies before a used
// one, which would renumber the partitions the device list names.
bool used_records(const VolumeContext& src, int drive, std::vector<const PartitionRecord*>& out) {
    // Only the first count_a + count_b records are map entries. A negative count_b counts as 0.
    const auto& records = src.partitions.records;
    const std::size_t listed = static_cast<std::size_t>(src.partitions.count_a) +
                               static_cast<std::size_t>(std::max(0, src.partitions.count_b));
    bool seen_free = false;
    for (std::size_t i = 0; i < records.size() && i < listed; ++i) {
        const PartitionRecord& r = records[i];
        if (r.drive != drive) {
            continue;
        }
        if (is_free(r)) {
            seen_free = true;
            continue;
        }
        // Used records must be numbered 1, 2, 3, ... in map order, and none may follow a free one.
        // For example, used records 1, 2, 4 fail at record 4, because out.size() + 1 is 3.
        if (seen_free || r.number != static_cast<int>(out.size()) + 1) {
            return false;
        }
        out.push_back(&r);
    }
    return true;
}

// Returns null when the partition is not one of the volume's segments; action_of then marks its
// entry none.
const DevlistEntry* devlist_name(const CopyPlan& plan, int drive, int number) {
    for (const DevlistEntry& e : plan.devlist) {
        if (e.drive == drive && e.partition == number) {
            return &e;
        }
    }
    return nullptr;
}

// Reads the source's stream inodes and lists the runs that lie in media regions.
void plan_media_runs(const VolumeContext& src, CopyPlan& plan, const CopySources& sources) {
    // The runs are clamped to media segments by destination entry. Sources are read through
    // CopySources, so the source context is not touched.
    const bool is64 = src.is_64bit != 0;
    // The destination segment holding volume sector s whose entry is a media region.
    auto media_segment = [&](std::uint64_t s) -> const CopySegment* {
        // Returns null both when s lies in a non-media segment and when it lies in no segment.
        // Runs there are therefore not listed here, because whole-copied entries already cover
        // them.
        for (const CopySegment& seg : plan.segments) {
            if (s >= seg.first && s < seg.first + seg.size) {
                return plan.entries[seg.entry].action == CopyAction::media ? &seg : nullptr;
            }
        }
        return nullptr;
    };
    // Adds the part of [s, s + n) that lies in one media segment, clamped to it.
    auto add_run = [&](std::uint64_t s, std::uint64_t n, std::int64_t inode) {
        const CopySegment* seg = media_segment(s);
        if (seg == nullptr || n == 0) {
            return;
        }
        const LayoutEntry& e = plan.entries[seg->entry];
        const std::uint64_t offset = s - seg->first;
        // The run is cut at the segment's end, and the rest is dropped, not carried into the next
        // segment. For example, with first=1000, size=500, s=1400 and n=300, offset is 400 and
        // count is 100.
        const std::uint64_t count = std::min(n, seg->size - offset);
        // Volume offsets map to the same offset within the source record and within the
        // destination entry, since the segment keeps its volume sectors.
        const std::uint64_t from = e.source_start + offset;
        const std::uint64_t to = e.start + offset;
        // A run that would start at physical sector 0 of either drive is not listed.
        if (from == 0 || to == 0) {
            return;
        }
        plan.media_runs.push_back({e.source_drive, from, e.drive, to, count, inode});
        plan.media_sectors += count;
    };
    // Zone maps and the inode and application zones that lie in a media region travel with it.
    for (const ZoneExtent& z : zone_extents(src)) {
        // Both copies of each zone map are listed, as are the zones of any non-media type. Media
        // zones themselves move only where inode runs cover them.
        add_run(z.map_start, z.map_size, -1);
        add_run(z.backup_map_start, z.map_size, -1);
        if (z.type != ztMedia && z.zone_last >= z.zone_first) {
            add_run(z.zone_first, z.zone_last - z.zone_first + 1, -1);
        }
    }
    // Inode slots lie two sectors apart: they are read a piece at a time, and one by one only
    // where a piece cannot be read.
    constexpr std::uint32_t kSlotsPerPiece = 256;
    const std::uint32_t slots = inode_count(src);
    std::vector<std::uint8_t> piece(std::size_t{kSlotsPerPiece} * 2 * kSectorSize);
    Inode inode;
    for (std::uint32_t y0 = 0; y0 < slots;) {
        const auto s0 = inode_sector(src, y0);
        // The piece grows while each next slot lies exactly two sectors after the previous one. It
        // stops at a gap, an unmapped slot, the piece limit or the last slot, and holds at least
        // one slot.
        std::uint32_t n = 1;
        while (s0 && n < kSlotsPerPiece && y0 + n < slots &&
               inode_sector(src, y0 + n) == *s0 + 2 * std::uint64_t{n}) {
            ++n;
        }
        // One run read covers the whole piece. Only the first sector of each two-sector slot is
        // taken into the inode.
        const bool whole =
            s0 && sources.read_volume_run(
                      *s0, std::span(piece.data(), std::size_t{n} * 2 * kSectorSize)) == 1;
        for (std::uint32_t y = y0; y < y0 + n; ++y) {
            if (whole) {
                std::copy_n(piece.begin() + std::ptrdiff_t{y - y0} * 2 * kSectorSize, kSectorSize,
                            inode.bytes.begin());
            } else {
                // After a failed piece read, each slot is retried alone. A slot that still fails
                // is recorded as unreadable, and its recordings are left out of media_runs.
                const auto sector = inode_sector(src, y);
                if (!sector || sources.read_volume_sector(*sector, inode.bytes) != 1) {
                    plan.unreadable_inode_slots.push_back(y);
                    continue;
                }
            }
            // A slot is skipped when it is unused (refcount 0), holds another inode's number, is
            // not a stream, or has no blocks. Only recordings add runs.
            if (inode.refcount() == 0 || inode.inode() != y || inode.type() != tyStream ||
                inode.numblocks() < 1) {
                continue;
            }
            for (const DataRun& run : inode_data_runs(inode, is64)) {
                add_run(run.first, run.count, y);
            }
        }
        // The next piece starts right after the slots just handled.
        y0 += n;
    }
}

}  // namespace

// A value below the minimum is raised to it, but a value above the maximum falls back to the
// default, not to the maximum. A value in range passes unchanged.
int clamp_copy_swap_mb(int mb) {
    if (mb < kMinSwapMb) {
        return kMinSwapMb;
    }
    return mb > kMaxSwapMb ? kDefaultSwapMb : mb;
}

// The numbers in the pairs are ignored. The names depend only on the order of drives: for example,
// drives A, A, B give "/dev/hda10 /dev/hda11 /dev/hdb2".
std::string copied_devlist(const std::vector<std::pair<int, int>>& drives_numbers,
                           const std::string& model) {
    std::string devlist;
    int next_a = 10;
    int next_b = 2;
    // model_uses_hdc decides whether drive B's names use hdc instead of hdb.
    const char b_letter = model_uses_hdc(model) ? 'c' : 'b';
    for (const auto& [drive, number] : drives_numbers) {
        (void)number;
        char name[24];
        if (drive == 0) {
            std::snprintf(name, sizeof name, "/dev/hda%d", next_a++);
        } else {
            std::snprintf(name, sizeof name, "/dev/hd%c%d", b_letter, next_b++);
        }
        if (!devlist.empty()) {
            devlist += ' ';
        }
        devlist += name;
    }
    return devlist;
}

// The checks run in order: destinations, distinct drives, an opened source, map shape, layout,
// segments, device list, destination sizes and map limits. Only at the end is the source opened to
// read inodes, so a refusal that comes earlier reads no source sector.
CopyPlan plan_mfscopy(const VolumeContext& src, const MfscopyOptions& options) {
    CopyPlan plan;
    // A married source needs a destination B. The combine mode is taken from drive A's map count:
    // below 13 gives 11, 13 to 14 gives 13, and 15 or more gives 15. For example, count_a = 14
    // gives 13.
    if (src.has_drive_b() && options.dest_b < 0) {
        const int count = src.partitions.count_a;
        plan.combine_mode = count < 13 ? 11 : (count < 15 ? 13 : 15);
        return refuse(plan, kCombineRefusal);
    }
    if (options.dest_a < 0) {
        return refuse(plan, "Please select source and destination drives!");
    }
    // All six pairs among the two source drives and two destinations are compared, so a
    // destination equal to a source or to the other destination is refused.
    const int drives[] = {src.drive_a, src.drive_b, options.dest_a, options.dest_b};
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            if (same_drive(drives[i], drives[j])) {
                return refuse(plan, "Please select different drives!");
            }
        }
    }
    if (src.opened == 0 || src.devlist_count < 1) {
        return refuse(plan, "Not a Tivo Drive. Backup failed!");
    }
    // At most kMaxDevlistEntries names are taken, even if devlist_count is larger.
    for (int i = 0; i < src.devlist_count && i < kMaxDevlistEntries; ++i) {
        plan.devlist.push_back(src.devlist[static_cast<std::size_t>(i)]);
    }
    const bool is64 = src.is_64bit != 0;
    const bool with_b = options.dest_b >= 0;

    std::vector<const PartitionRecord*> recs_a;
    std::vector<const PartitionRecord*> recs_b;
    if (!used_records(src, 0, recs_a) || (src.has_drive_b() && !used_records(src, 1, recs_b))) {
        return refuse(plan,
                      "The partition map of the source has free space between partitions; "
                      "it cannot be laid out on the new drives.");
    }
    // Drive A must have at least 11 used records so that media region 11 exists, and its first
    // record must be the map.
    if (recs_a.size() <= static_cast<std::size_t>(kMediaNumber) - 1 ||
        recs_a[0]->entry.type() != "Apple_partition_map") {
        return refuse(plan, "Not a Tivo Drive. Backup failed!");
    }
    if (src.has_drive_b() && (recs_b.empty() || recs_b[0]->entry.type() != "Apple_partition_map")) {
        return refuse(plan, "The partition map of source drive B cannot be read.");
    }
    // A drive B is laid out by the table only behind six drive-A names (partitions 10 to 15);
    // any other married source is laid out drive by drive. Both give drive B its map at 1-63
    // and its partitions in order from 64.
    int names_before_b = 0;
    // This counts the drive-A names that come before the first non-A name in the device list.
    for (const DevlistEntry& e : plan.devlist) {
        if (e.drive != 0) {
            break;
        }
        ++names_before_b;
    }
    plan.drive_by_drive = src.has_drive_b() && names_before_b != 6;

    // Drive A: the media regions right behind the map (13 first, then 11), everything else
    // after them in map order.
    const std::uint64_t size11 = recs_a[kMediaNumber - 1]->entry.block_count();
    // A source with fewer than 13 records has no second media region, and a size of 0 places
    // region 11 right at kFreshFreeStart.
    const std::uint64_t size13 = recs_a.size() >= static_cast<std::size_t>(kMedia2Number)
                                     ? recs_a[kMedia2Number - 1]->entry.block_count()
                                     : 0;
    // There are 2048 sectors of 512 bytes in 1 MiB. For example, 128 MB gives 262144 sectors.
    plan.swap_sectors = static_cast<std::uint64_t>(options.swap_mb) * 2048;
    // Everything not placed as a media region starts after both media regions.
    plan.next_a = kFreshFreeStart + size11 + size13;
    auto action_of = [&](int drive, const PartitionRecord& r) {
        const int number = r.number;
        if (drive == 0 && number == kSwapNumber) {
            return CopyAction::swap;
        }
        // Entries 2 to 9 of drive A are always copied whole, whether the device list names them or
        // not.
        if (drive == 0 && number <= kLastOsNumber) {
            return CopyAction::copy;
        }
        if (devlist_name(plan, drive, number) == nullptr) {
            return CopyAction::none;
        }
        // A volume partition is a media region only when the zone at its physical start is a media
        // zone. Any other named partition is copied whole.
        return zone_type_at(src, drive, r.entry.physical_start()) == static_cast<int>(ztMedia)
                   ? CopyAction::media
                   : CopyAction::copy;
    };
    {
        // The map entry gets the fresh map size at sector 1 whatever the source map's size, and
        // its records are written entry by entry.
        LayoutEntry map;
        map.number = 1;
        map.start = 1;
        map.size = kFreshMapSectors;
        map.name = kDriveARows[0].name;
        map.type = kDriveARows[0].type;
        map.action = CopyAction::map;
        map.source_number = 1;
        map.source_start = recs_a[0]->entry.physical_start();
        plan.entries.push_back(map);
    }
    for (std::size_t k = 1; k < recs_a.size(); ++k) {
        const PartitionRecord& r = *recs_a[k];
        LayoutEntry e;
        e.number = static_cast<int>(k) + 1;
        e.drive = 0;
        // Positions beyond the fixed table keep the source record's own name and type.
        if (k < std::size(kDriveARows)) {
            e.name = kDriveARows[k].name;
            e.type = kDriveARows[k].type;
        } else {
            e.name = r.entry.name();
            e.type = r.entry.type();
        }
        // Only entry 8 takes the chosen swap size, so the layout after it shifts by the difference
        // from the source's swap.
        e.size = e.number == kSwapNumber ? plan.swap_sectors : r.entry.block_count();
        e.action = action_of(0, r);
        e.source_drive = 0;
        e.source_number = r.number;
        e.source_start = r.entry.physical_start();
        // With kFreshFreeStart F, size13 = 1000 and size11 = 5000, region 13 lies at F, region 11
        // at F+1000, and entry 2 at F+6000.
        if (e.number == kMediaNumber) {
            e.start = kFreshFreeStart + size13;
        } else if (e.number == kMedia2Number) {
            e.start = kFreshFreeStart;
        } else {
            e.start = plan.next_a;
            plan.next_a += e.size;
        }
        plan.entries.push_back(e);
    }
    // Drive B: its map entry at 1-63, then source B's partitions in order from sector 64.
    if (with_b) {
        plan.next_b = kFreshFreeStart;
        // A source without drive B gives destination B the fresh layout. No entries are listed for
        // it here.
        plan.fresh_drive_b = recs_b.empty();
        if (!recs_b.empty()) {
            LayoutEntry map;
            map.number = 1;
            map.drive = 1;
            map.start = 1;
            map.size = kFreshMapSectors;
            map.name = "Apple";
            map.type = "Apple_partition_map";
            map.action = CopyAction::map;
            map.source_drive = 1;
            map.source_number = 1;
            plan.entries.push_back(map);
        }
        for (std::size_t k = 1; k < recs_b.size(); ++k) {
            const PartitionRecord& r = *recs_b[k];
            LayoutEntry e;
            e.number = static_cast<int>(k) + 1;
            e.drive = 1;
            // On drive B, even-numbered entries are named as application regions and odd ones as
            // media regions, with no check of the source's names.
            e.name = e.number % 2 == 0 ? kAppPartitionName : kMediaPartitionName;
            e.type = "MFS";
            e.size = r.entry.block_count();
            e.start = plan.next_b;
            plan.next_b += e.size;
            e.action = action_of(1, r);
            e.source_drive = 1;
            e.source_number = r.number;
            e.source_start = r.entry.physical_start();
            plan.entries.push_back(e);
        }
    }

    // The volume's segments: devlist name i on the entry of the same drive and number, at the
    // volume sectors it has on the source.
    std::uint64_t v = 0;
    std::vector<std::pair<int, int>> placed;
    for (const DevlistEntry& name : plan.devlist) {
        const PartitionRecord* r = find_partition(src.partitions, name.drive, name.partition);
        std::size_t index = plan.entries.size();
        for (std::size_t i = 0; i < plan.entries.size(); ++i) {
            const LayoutEntry& e = plan.entries[i];
            // Map entries (number 1) are never matched. If several entries match, the last one is
            // kept.
            if (e.drive == name.drive && e.number == name.partition && e.number > 1) {
                index = i;
            }
        }
        if (r == nullptr || index == plan.entries.size() || is_free(*r)) {
            return refuse(plan, "The device list of the source names " + name.name +
                                    ", which cannot be laid out on the new drives.");
        }
        // The destination describes the partition by its block count; the volume counts its
        // data count. Both must give the same number of volume sectors.
        if (rounded_size(r->entry.block_count()) != rounded_size(r->entry.data_count())) {
            return refuse(plan, "Partition " + name.name +
                                    " of the source has a data count that differs from its size.");
        }
        const LayoutEntry& e = plan.entries[index];
        // The destination name is filled in below, once the whole device list has been rebuilt.
        plan.segments.push_back({index, v, e.size, name.name, ""});
        placed.emplace_back(e.drive, e.number);
        v += rounded_size(r->entry.data_count());
    }
    plan.devlist_after = copied_devlist(placed, src.model);
    plan.total_secs_after = v;
    // The rebuilt device list numbers drive A's segments from 10 and drive B's from 2 in order:
    // it must name the partitions the segments lie on.
    {
        // The rebuilt list has one space-separated name per segment, in order, and each name is
        // given to the segment at the same position.
        std::size_t at = 0;
        for (CopySegment& seg : plan.segments) {
            const std::size_t end = plan.devlist_after.find(' ', at);
            seg.name = plan.devlist_after.substr(at, end == std::string::npos ? end : end - at);
            at = end == std::string::npos ? plan.devlist_after.size() : end + 1;
            const LayoutEntry& e = plan.entries[seg.entry];
            // The number after the 8-character "/dev/hdX" prefix must equal the entry's number.
            // For example, if a source lists drive A's partition 12 first, it would become
            // "/dev/hda10" on entry 12, and the copy is refused.
            if (std::atoi(seg.name.c_str() + 8) != e.number) {
                return refuse(
                    plan, "The device list of the source (" +
                              std::string(is64 ? src.super64.devlist() : src.super32.devlist()) +
                              ") cannot be rebuilt for the new drives.");
            }
        }
    }
    // The rebuilt list must be strictly shorter than the super header's field, which leaves room
    // for a terminating byte.
    const std::size_t devlist_room =
        is64 ? SuperHeader64::kDevlistSize : SuperHeader32::kDevlistSize;
    // A 32-bit volume's total sector count must fit the 32-bit limit.
    if (plan.devlist_after.size() >= devlist_room || (!is64 && v > kMapField)) {
        return refuse(plan, "The device list of the source cannot be rebuilt for the new drives.");
    }

    // Destination sizes and what fits.
    plan.dest_a_sectors = drive_size_sectors(open_drive_for_query(options.dest_a));
    if (with_b) {
        plan.dest_b_sectors = drive_size_sectors(open_drive_for_query(options.dest_b));
    }
    if (plan.dest_a_sectors == 0 || (with_b && plan.dest_b_sectors == 0)) {
        return refuse(plan, "Cannot open the destination drive!");
    }
    if (plan.next_a > plan.dest_a_sectors) {
        return refuse(plan, "Destination drive A is too small: the copy needs " +
                                sectors_text(plan.next_a) + " sectors, the drive has " +
                                sectors_text(plan.dest_a_sectors) + ".");
    }
    if (with_b && plan.next_b > plan.dest_b_sectors) {
        return refuse(plan, "Destination drive B is too small: the copy needs " +
                                sectors_text(plan.next_b) + " sectors, the drive has " +
                                sectors_text(plan.dest_b_sectors) + ".");
    }
    // Each entry must end within 2^32 sectors and have a size that fits the map's size field.
    for (const LayoutEntry& e : plan.entries) {
        if (e.start + e.size > kMapField + 1 || e.size > kMapField) {
            return refuse(plan,
                          "Partition " + std::to_string(e.number) +
                              " of the copy would lie beyond the reach of the partition map.");
        }
    }
    std::uint32_t count_a = 0;
    std::uint32_t count_b = 0;
    for (const LayoutEntry& e : plan.entries) {
        (e.drive == 0 ? count_a : count_b) += 1;
    }
    // The "Extra" entry is added only when more than one sector lies beyond the layout. For
    // example, dest 10000 with next_a 9000 gives start 9000 and size 999, capped at kMapField.
    if (plan.dest_a_sectors > plan.next_a + 1) {
        plan.extra_a =
            ExtraEntry{plan.next_a, std::min(plan.dest_a_sectors - plan.next_a - 1, kMapField)};
        ++count_a;
    }
    // The fresh drive-B map always has two entries: the map and one free entry.
    if (plan.fresh_drive_b) {
        const auto fresh = fresh_drive_b_records(plan.dest_b_sectors);
        plan.extra_b = ExtraEntry{fresh[1].entry.physical_start(), fresh[1].entry.block_count()};
        count_b = 2;
    } else if (with_b && plan.dest_b_sectors > plan.next_b + 1) {
        plan.extra_b =
            ExtraEntry{plan.next_b, std::min(plan.dest_b_sectors - plan.next_b - 1, kMapField)};
        ++count_b;
    }
    // A start beyond the 32-bit field cannot be written, so that "Extra" entry is dropped and not
    // counted.
    if (plan.extra_a && plan.extra_a->start > kMapField) {
        plan.extra_a.reset();
        --count_a;
    }
    if (count_a > kLastMapSector || count_b > kLastMapSector) {
        return refuse(plan, "The partition map of the copy would not fit in 63 sectors.");
    }
    plan.map_count_a = count_a;
    plan.map_count_b = count_b;
    // next_b and dest_b_sectors are 0 without a destination B, so the spare is then drive A's
    // alone.
    plan.spare_sectors = plan.dest_a_sectors + plan.dest_b_sectors - plan.next_a - plan.next_b;

    // Only whole copies are counted here. Swap, map and "none" entries move no source data, and
    // media sectors are counted by plan_media_runs.
    for (const LayoutEntry& e : plan.entries) {
        if (e.action == CopyAction::copy) {
            plan.partition_sectors += e.size;
        }
    }
    // The source drives are opened read-only, and only now, to read the inode slots.
    CopySources sources(src);
    if (!sources.open()) {
        return refuse(plan, "Cannot open the source drive!");
    }
    plan_media_runs(src, plan, sources);
    return plan;
}

std::string describe_copy_plan(const CopyPlan& plan) {
    std::string text;
    char line[256];
    // A refused plan prints only its reason, without a layout.
    if (plan.refused()) {
        return "Refused: " + plan.error_message + "\n";
    }
    text += "Destination layout";
    text += plan.drive_by_drive ? " (drive B laid out on its own):\n" : ":\n";
    std::snprintf(line, sizeof line, "%-5s %4s  %-26s %-20s %12s %12s  %s\n", "Drive", "No", "Name",
                  "Type", "Start", "Sectors", "Content");
    text += line;
    // Maps each action to the word shown in the plan's content column.
    auto content = [](CopyAction a) {
        switch (a) {
            case CopyAction::map:
                return "partition map";
            case CopyAction::copy:
                return "copied";
            case CopyAction::swap:
                return "fresh swap signature";
            case CopyAction::media:
                return "recordings only";
            case CopyAction::none:
                break;
        }
        return "not copied";
    };
    for (const LayoutEntry& e : plan.entries) {
        std::snprintf(line, sizeof line, "%-5s %4d  %-26s %-20s %12" PRIu64 " %12" PRIu64 "  %s\n",
                      e.drive == 0 ? "A" : "B", e.number, e.name.c_str(), e.type.c_str(), e.start,
                      e.size, content(e.action));
        text += line;
    }
    // The "Extra" entry is the last entry in its map, so its number is the map's entry count.
    auto extra_line = [&](const char* drive, const std::optional<ExtraEntry>& x, std::uint32_t n) {
        if (x) {
            std::snprintf(line, sizeof line,
                          "%-5s %4u  %-26s %-20s %12" PRIu64 " %12" PRIu64 "  %s\n", drive, n,
                          "Extra", "Apple_Free", x->start, x->size, "free space");
            text += line;
        }
    };
    extra_line("A", plan.extra_a, plan.map_count_a);
    // A fresh drive B has no layout entries, so its map row is printed here, and its free entry is
    // printed as entry 2 from map_count_b.
    if (plan.fresh_drive_b) {
        std::snprintf(line, sizeof line, "%-5s %4d  %-26s %-20s %12d %12u  %s\n", "B", 1, "Apple",
                      "Apple_partition_map", 1, kFreshMapSectors, "partition map");
        text += line;
    }
    extra_line("B", plan.extra_b, plan.map_count_b);
    std::snprintf(line, sizeof line, "Device list: %s\nVolume sectors: %" PRIu64 "\n",
                  plan.devlist_after.c_str(), plan.total_secs_after);
    text += line;
    std::snprintf(line, sizeof line,
                  "Bytes to copy: %" PRIu64 " (partitions %" PRIu64 ", recorded runs %" PRIu64
                  ")\n",
                  plan.bytes_to_copy(), plan.partition_sectors * kSectorSize,
                  plan.media_sectors * kSectorSize);
    text += line;
    // The note appears exactly when mfscopy would return 2 for this plan.
    std::snprintf(line, sizeof line, "Spare capacity: %" PRIu64 " sectors%s\n", plan.spare_sectors,
                  plan.success_result() == 2 ? " (enough to expand the copy)" : "");
    text += line;
    // These slots are reported because any recordings they hold are missing from the runs to copy.
    if (!plan.unreadable_inode_slots.empty()) {
        std::snprintf(line, sizeof line, "Unreadable inode slots: %zu\n",
                      plan.unreadable_inode_slots.size());
        text += line;
    }
    return text;
}

}  // namespace drovik
