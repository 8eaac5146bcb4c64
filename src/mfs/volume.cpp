#include "mfs/volume.h"

#include <algorithm>
#include <iostream>
#include <new>

#include "disk/sector_io.h"
#include "mfs/checksum.h"
#include "mfs/sysinfo.h"
#include "platform/drive_io.h"
#include "platform/prompt.h"

namespace drovik {
namespace {

constexpr const char* kOpenTitle = kVolumeOpenTitle;
constexpr const char* kDevPrefix = "/dev/hd";
constexpr std::size_t kDevPrefixLength = 7;
constexpr std::size_t kDevlistCopyMax = 132;
constexpr const char* kMarriedWarning =
    "Warning!\nYour A drive is married to B drive but only A drive is selected.";

// Frees what an open builds. The error slot is left alone: only a successful earlier open has
// its slot cleared here (see release_volume_lists).
void clear_volume_lists(VolumeContext& ctx) {
    ctx.partitions.clear();
    ctx.segments32.clear();
    ctx.segments64.clear();
    ctx.zone_maps.clear();
    ctx.devlist = {};
    ctx.devlist_count = 0;
}

// The raw device-list text of the context's super header, cut to the field width.
std::string devlist_text(const VolumeContext& ctx) {
    std::string text = ctx.is_64bit ? ctx.super64.devlist() : ctx.super32.devlist();
    if (text.size() > kDevlistCopyMax) {
        text.resize(kDevlistCopyMax);
    }
    return text;
}

bool has_dev_prefix(std::string_view name) {
    return name.starts_with(kDevPrefix);
}

// Drive letter of a device name ("/dev/hda10" -> 'a'); the caller checked the prefix.
char drive_letter(std::string_view name) {
    return name.size() > kDevPrefixLength ? name[kDevPrefixLength] : '\0';
}

// The partition number of a device name: the leading decimal digits of its ninth and (when the
// name is longer than nine characters) tenth characters; 0 when there is none.
std::int32_t partition_number(std::string_view name) {
    std::int32_t value = 0;
    const std::size_t last = name.size() > 9 ? 10 : 9;
    for (std::size_t i = 8; i < last && i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            break;
        }
        value = value * 10 + (name[i] - '0');
    }
    return value;
}

// The device names separated by white space, in order.
std::vector<std::string_view> devlist_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n')) {
            ++p;
        }
        std::size_t end = p;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') {
            ++end;
        }
        if (end > p) {
            words.push_back(text.substr(p, end - p));
        }
        p = end;
    }
    return words;
}

// The open never leaves a drive open behind it, whatever its outcome.
void close_both(VolumeContext& ctx) {
    ctx.handle_a.close();
    ctx.handle_b.close();
}

int fail(VolumeContext& ctx, int number, const char* message) {
    ctx.error.set(kOpenTitle, number, message);
    close_both(ctx);
    return -1;
}

int fail_silently(VolumeContext& ctx) {
    close_both(ctx);
    return -1;
}

// Variant-specific view of a zone-map image.
struct ZoneMapView {
    std::uint64_t map_start;
    std::uint64_t backup_map_start;
    std::uint32_t map_size;
    std::uint64_t next_map_start;
    std::uint64_t next_backup;
    std::uint32_t next_map_size;
    std::uint32_t type;
    std::uint64_t zone_size;
    std::uint64_t free;
};

template <typename Header>
ZoneMapView view_of(const Header& h) {
    return {h.map_start(),
            h.backup_map_start(),
            h.map_size(),
            h.next_map_start(),
            h.next_backup_map_start(),
            h.next_map_size(),
            h.type(),
            h.zone_size(),
            h.free()};
}

ZoneMapView view_of(const ZoneMapRecord& r, bool is64) {
    return is64 ? view_of(r.h64) : view_of(r.h32);
}

// True when a run of `length` sectors at volume sector s lies inside one segment, which is what
// the segment map will read, and inside the drive that segment lies on. A length read from the
// drive is checked here before anything is allocated for it; the segment's own size comes from
// the partition map and may be forged, the size of the drive may not.
bool run_fits(const VolumeContext& ctx, std::uint64_t s, std::uint64_t length) {
    if (length == 0) {
        return false;
    }
    std::uint64_t physical_end = 0;
    int drive = 0;
    if (ctx.is_64bit) {
        const auto* seg = find_segment(ctx.segments64, s);
        if (!seg || s + length > seg->first + seg->size) {
            return false;
        }
        physical_end = seg->physical_start + (s - seg->first) + length;
        drive = seg->drive;
    } else {
        if (s > 0xFFFFFFFFu) {
            return false;
        }
        const auto* seg = find_segment(ctx.segments32, static_cast<std::uint32_t>(s));
        if (!seg || s + length > std::uint64_t{seg->first} + seg->size) {
            return false;
        }
        physical_end = std::uint64_t{seg->physical_start} + (s - seg->first) + length;
        drive = seg->drive;
    }
    // The handle the segment map reads this segment through.
    const DriveHandle& handle = drive == 1 ? ctx.handle_b : ctx.handle_a;
    return handle.valid() && physical_end <= drive_size_sectors(handle);
}

enum class ChainResult { kDone, kFailed };

// What an open reads: everything, or only the volume's structure (see mfs_initialize_structure).
enum class OpenScope { kFull, kStructure };

// Reads the zone-map chain from the super header. A read that fails or is refused ends the chain
// with a warning; a map without its own addresses fails the open. In a structure open a map
// that lies inside the volume and cannot be read fails the open too.
ChainResult read_zone_chain(VolumeContext& ctx, OpenScope scope) {
    const bool is64 = ctx.is_64bit != 0;
    std::uint64_t sector = is64 ? ctx.super64.zonemap_ptr() : ctx.super32.zonemap_ptr();
    std::uint64_t backup = is64 ? ctx.super64.backup_zonemap() : ctx.super32.backup_zonemap();
    std::uint32_t length = is64 ? static_cast<std::uint32_t>(ctx.super64.zonemap_length())
                                : ctx.super32.zonemap_length();
    const std::size_t header_size = is64 ? ZoneMapHeader64::kSize : ZoneMapHeader32::kSize;
    const std::size_t checksum_word = is64 ? kZoneMapChecksumWord64 : kZoneMapChecksumWord32;

    for (int count = 0; count < kMaxZoneMaps; ++count) {
        if (sector == 0 || backup == kChainEndAAAA || backup == kChainEndDEAD) {
            break;
        }
        std::vector<std::uint8_t> image;
        int ok = 0;
        const bool fits = run_fits(ctx, sector, length);
        if (fits) {
            image.resize(std::size_t{length} * kSectorSize);
            ok = is64 ? read_volume_sectors_ab(ctx.segments64, ctx.handle_a, ctx.handle_b, image,
                                               sector, length)
                      : read_volume_sectors_ab(ctx.segments32, ctx.handle_a, ctx.handle_b, image,
                                               static_cast<std::uint32_t>(sector), length);
        }
        if (ok != 1 && fits && scope == OpenScope::kStructure) {
            fail(ctx, 9, "Error reading from zonemap!");
            return ChainResult::kFailed;
        }
        if (ok != 1) {
            const int married = devlist_mentions_drive_b(ctx);
            ctx.error.set(kOpenTitle, 9,
                          married == 0 || married == -1 ? kMarriedWarning
                                                        : "Warning! Error reading from zonemap!");
            return ChainResult::kDone;
        }
        ZoneMapRecord record;
        if (is64) {
            record.h64 = record_from<ZoneMapHeader64>(image);
        } else {
            record.h32 = record_from<ZoneMapHeader32>(image);
        }
        const ZoneMapView map = view_of(record, is64);
        if (map.map_start == 0 && map.backup_map_start == 0) {
            fail(ctx, 9, "Error reading from zonemap!");
            return ChainResult::kFailed;
        }
        if (!ctx.skip_checksums && map.map_size < kUnverifiedZoneMapSize) {
            // A map claiming more sectors than were read cannot be verified: it counts as a
            // mismatch rather than reading past the image.
            const std::size_t covered = std::size_t{map.map_size} * kSectorSize;
            const bool verified =
                covered >= header_size && covered <= image.size() &&
                mfs_checksum_verify(std::span(image).first(covered), checksum_word);
            if (!verified) {
                ctx.error.set(kOpenTitle, 9, "Warning!  Zone MAP CRC does not match!");
            }
        }
        if (map.type == ztMedia) {
            ctx.media_sectors += map.zone_size;
            ctx.media_free += map.free;
        } else if (map.type == ztInode) {
            ctx.inode_sectors += static_cast<std::uint32_t>(map.zone_size);
        }
        ctx.zone_maps.push_back(record);
        sector = map.next_map_start;
        backup = map.next_backup;
        length = map.next_map_size;
    }
    return ChainResult::kDone;
}

void build_segments(VolumeContext& ctx) {
    // The running volume sector is kept in 32 bits in both variants, as the volume is laid out.
    std::uint32_t v = 0;
    for (int i = 0; i < ctx.devlist_count; ++i) {
        const DevlistEntry& d = ctx.devlist[static_cast<std::size_t>(i)];
        const PartitionRecord* p = find_partition(ctx.partitions, d.drive, d.partition);
        if (!p) {
            continue;
        }
        const std::uint32_t size = p->entry.data_count();
        if (ctx.is_64bit) {
            ctx.segments64.push_back(
                {p->entry.physical_start(), size, v, p->number, p->drive, ctx.byte_swapped});
        } else {
            ctx.segments32.push_back(
                {p->entry.physical_start(), size, v, p->number, p->drive, ctx.byte_swapped});
        }
        v += static_cast<std::uint32_t>(rounded_size(size));
    }
}

int open_volume(VolumeContext& ctx, OpenScope scope) {
    ctx.inode_sectors = 0;
    ctx.media_sectors = 0;
    ctx.media_free = 0;
    // 0 means "not known" to the kernel backup; a value from an earlier open must not survive
    // when this open cannot read the kernel header.
    ctx.kernel_sectors = 0;
    if (ctx.opened) {
        release_volume_lists(ctx);
    } else {
        // A failed earlier open leaves what it had read; start from empty lists all the same.
        clear_volume_lists(ctx);
    }
    ctx.model.clear();
    ctx.software.clear();

    ctx.handle_a = open_drive(ctx.drive_a);
    if (!ctx.handle_a.valid()) {
        return fail(ctx, 4, "Cannot open a Tivo Drive!");
    }
    if (ctx.has_drive_b()) {
        ctx.handle_b = open_drive(ctx.drive_b);
        if (!ctx.handle_b.valid()) {
            return fail(ctx, 4, "Cannot open a Tivo Drive!");
        }
    }

    std::array<std::uint8_t, kSectorSize> sector{};
    if (read_at(ctx.handle_a, 0, sector) != static_cast<std::int64_t>(kSectorSize)) {
        return fail(ctx, 5, "Cannot read from a Tivo Drive!");
    }
    ctx.bootpage = sector;
    if (sector[0] == 0x14 && sector[1] == 0x92) {
        ctx.byte_swapped = 0;
    } else if (sector[0] == 0x92 && sector[1] == 0x14) {
        ctx.byte_swapped = 1;
        swap_bytes16(ctx.bootpage);
    } else {
        return fail_silently(ctx);  // not a recorder drive
    }

    std::uint32_t mfs_start = 1;
    if (read_partition_map(ctx.handle_a, ctx.handle_b, ctx.drive_b, ctx.byte_swapped != 0,
                           ctx.partitions, ctx.error, mfs_start) < 0) {
        return fail_silently(ctx);  // the map reader stored its error
    }

    if (read_at(ctx.handle_a, std::uint64_t{mfs_start} * kSectorSize, sector) !=
        static_cast<std::int64_t>(kSectorSize)) {
        return fail(ctx, 8, "Cannot read Tivo super header!");
    }
    ctx.super32 = record_from<SuperHeader32>(sector);
    if (ctx.byte_swapped) {
        swap_bytes16(ctx.super32.bytes);
    }
    const std::uint32_t magic = ctx.super32.magic();
    if (magic == kMagic32) {
        ctx.is_64bit = 0;
        ctx.super64 = {};
    } else if (magic == kMagic64) {
        // The 64-bit header is kept as it lies on the drive: 64-bit reads never swap.
        ctx.super32 = {};
        ctx.super64 = record_from<SuperHeader64>(sector);
        ctx.is_64bit = 1;
    } else {
        return fail_silently(ctx);  // no MFS volume here
    }

    if (!ctx.skip_checksums) {
        const bool ok = ctx.is_64bit ? mfs_checksum_verify(ctx.super64.bytes, kSuperChecksumWord)
                                     : mfs_checksum_verify(ctx.super32.bytes, kSuperChecksumWord);
        if (!ok) {
            std::cerr << "Warning! SuperBlock CRC error.\n";
        }
    }

    if (parse_devlist(ctx) < 0) {
        return fail_silently(ctx);
    }
    build_segments(ctx);

    if (read_zone_chain(ctx, scope) == ChainResult::kFailed) {
        return -1;  // handles already closed
    }

    if (scope == OpenScope::kFull) {
        read_kernel_size(ctx);

        ctx.loop_set = read_loop_set(ctx);
        if (read_software_version(ctx) < 1) {
            ctx.software = "unknown";
        }
        if (read_model(ctx) < 1) {
            ctx.model = "not set in MFS";
        }
    }

    close_both(ctx);
    ctx.opened = 1;
    ctx.skip_checksums = 0;
    return 1;
}

}  // namespace

std::unique_ptr<VolumeContext> create_volume_context(int drive_a, int drive_b) {
    std::unique_ptr<VolumeContext> ctx;
    try {
        ctx = std::make_unique<VolumeContext>();
    } catch (const std::bad_alloc&) {
        show_message("Drovik error", "Out of Memory!", MessageIcon::Error);
        return nullptr;
    }
    ctx->drive_a = drive_a;
    ctx->drive_b = drive_b;
    ctx->error.clear();
    ctx->skip_checksums = 0;
    mfs_initialize(*ctx);
    return ctx;
}

int mfs_initialize(VolumeContext& ctx) {
    try {
        return open_volume(ctx, OpenScope::kFull);
    } catch (const std::bad_alloc&) {
        return fail(ctx, 9, "Out of memory!");
    }
}

int mfs_initialize_structure(VolumeContext& ctx) {
    try {
        return open_volume(ctx, OpenScope::kStructure);
    } catch (const std::bad_alloc&) {
        return fail(ctx, 9, "Out of memory!");
    }
}

void release_volume_lists(VolumeContext& ctx) {
    clear_volume_lists(ctx);
    ctx.error.clear();
    ctx.opened = 0;
}

int parse_devlist(VolumeContext& ctx) {
    ctx.devlist = {};
    ctx.devlist_count = 0;
    const std::string text = devlist_text(ctx);
    if (text.find(' ') == std::string::npos) {
        return -1;
    }
    // Names are separated by single spaces; a trailing space ends the list.
    std::vector<std::string_view> names;
    std::string_view rest(text);
    while (true) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            names.push_back(rest);
            break;
        }
        names.push_back(rest.substr(0, space));
        rest.remove_prefix(space + 1);
        if (rest.empty()) {
            break;
        }
    }
    int count = 0;
    for (std::string_view full : names) {
        if (count >= kMaxDevlistEntries) {
            break;
        }
        const std::string_view name = full.substr(0, kDevlistNameMax);
        if (!has_dev_prefix(name)) {
            ctx.devlist_count = count;
            return -1;
        }
        DevlistEntry& e = ctx.devlist[static_cast<std::size_t>(count)];
        e.name = std::string(name);
        e.drive = drive_letter(name) == 'a' ? 0 : 1;
        e.partition = partition_number(name);
        ++count;
    }
    ctx.devlist_count = count;
    return 1;
}

int devlist_mentions_drive_b(const VolumeContext& ctx) {
    const std::string text = devlist_text(ctx);
    for (std::string_view name : devlist_words(text)) {
        if (!has_dev_prefix(name)) {
            return -1;
        }
        const char letter = drive_letter(name);
        if (letter == 'b' || letter == 'c') {
            return 0;
        }
    }
    return 1;
}

int devlist_a_after_b(const VolumeContext& ctx) {
    const std::string text = devlist_text(ctx);
    bool seen_b = false;
    for (std::string_view name : devlist_words(text)) {
        if (!has_dev_prefix(name)) {
            return -1;
        }
        const char letter = drive_letter(name);
        if (letter == 'b' || letter == 'c') {
            seen_b = true;
        } else if (letter == 'a' && seen_b) {
            return 1;
        }
    }
    return 0;
}

void read_kernel_size(VolumeContext& ctx) {
    if (ctx.partitions.count_a < 2) {
        return;
    }
    const int active = ctx.bootpage[2];
    if (active >= ctx.partitions.count_a) {
        return;
    }
    const PartitionRecord* p = find_partition(ctx.partitions, 0, active);
    if (!p) {
        return;
    }
    DriveHandle own;
    const DriveHandle* handle = &ctx.handle_a;
    if (!handle->valid()) {
        own = open_drive(ctx.drive_a);
        handle = &own;
    }
    std::array<std::uint8_t, kSectorSize> header{};
    if (read_at(*handle, std::uint64_t{p->entry.physical_start()} * kSectorSize, header) !=
        static_cast<std::int64_t>(kSectorSize)) {
        ctx.error.set(kOpenTitle, 12, "Cannot read kernel header!");
        return;
    }
    if (ctx.byte_swapped) {
        swap_bytes16(header);
    }
    const std::uint64_t sectors = std::uint64_t{get_be32(&header[8])} + 1;
    ctx.kernel_sectors =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, p->entry.block_count()));
}

}  // namespace drovik
