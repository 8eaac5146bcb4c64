/*
 * Turns an opened volume's zone maps into variant-free extents, finds the zone type of a segment,
 * and ends the zone-map chain at a volume limit. Ending the chain has two steps.
 * plan_zone_chain_cut reads the first map that links beyond the limit and builds its edited image
 * without writing. write_zone_chain_cut then stores that image at both map copies and refreshes
 * the cached record. cut_zone_chain runs the two steps in order, reopening the handles read-write
 * only after a plan exists.
 */
#include "mfs/zone_chain.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "disk/byte_order.h"
#include "mfs/checksum.h"
#include "mfs/records.h"
#include "mfs/volume_run_io.h"

namespace drovik {
namespace {

// Offsets of the link fields a cut clears.
constexpr std::size_t kLinkFields32[] = {12, 20, 24, 28};
// On 64-bit maps the whole byte range from 16 up to 40 is zeroed, as well as the two 32-bit fields
// at 72 and 84.
constexpr std::size_t kLinkBytes64Begin = 16;
constexpr std::size_t kLinkBytes64End = 40;
constexpr std::size_t kLinkFields64[] = {72, 84};

// True when [start, start + size) ends at or before limit. For example, start 100 with size 5 fits
// limit 104 but not limit 103. Testing start first keeps limit - start from wrapping.
bool lies_at_or_below(std::uint64_t start, std::uint32_t size, std::uint64_t limit) {
    return start <= limit && size <= limit - start + 1;
}

}  // namespace

std::vector<ZoneExtent> zone_extents(const VolumeContext& ctx) {
    std::vector<ZoneExtent> zones;
    zones.reserve(ctx.zone_maps.size());
    for (const ZoneMapRecord& r : ctx.zone_maps) {
        if (ctx.is_64bit) {
            zones.push_back({r.h64.type(), r.h64.map_start(), r.h64.backup_map_start(),
                             r.h64.map_size(), r.h64.zone_first(), r.h64.zone_last()});
        } else {
            zones.push_back({r.h32.type(), r.h32.map_start(), r.h32.backup_map_start(),
                             r.h32.map_size(), r.h32.zone_first(), r.h32.zone_last()});
        }
    }
    return zones;
}

int zone_type_at(const VolumeContext& ctx, int drive, std::uint64_t physical_start) {
    // The segment's volume sectors: [first, first + size).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
    auto find = [&](const auto& chain) {
        for (const auto& seg : chain) {
            if (seg.drive == drive && seg.physical_start == physical_start) {
                span = {std::uint64_t{seg.first}, std::uint64_t{seg.first} + seg.size};
                return;
            }
        }
    };
    if (ctx.is_64bit) {
        find(ctx.segments64);
    } else {
        find(ctx.segments32);
    }
    if (!span) {
        return -1;
    }
    for (const ZoneExtent& zone : zone_extents(ctx)) {
        // A zone counts for the segment when it begins inside it, even if it runs past the
        // segment's end.
        if (zone.zone_first >= span->first && zone.zone_first < span->second) {
            return static_cast<int>(zone.type);
        }
    }
    return -1;
}

int plan_zone_chain_cut(const VolumeContext& ctx, std::uint64_t limit, ZoneChainCut& cut) {
    if (limit == 0) {
        return 0;
    }
    const bool is64 = ctx.is_64bit != 0;
    for (std::size_t i = 0; i < ctx.zone_maps.size(); ++i) {
        const ZoneMapRecord& record = ctx.zone_maps[i];
        const std::uint64_t next = is64 ? record.h64.next_map_start() : record.h32.next_map_start();
        // Maps whose link still points at or below limit are left alone. The first map that points
        // beyond it is cut, and later maps are not examined.
        if (next <= limit) {
            continue;
        }
        const std::uint64_t start = is64 ? record.h64.map_start() : record.h32.map_start();
        const std::uint64_t backup =
            is64 ? record.h64.backup_map_start() : record.h32.backup_map_start();
        const std::uint32_t size = is64 ? record.h64.map_size() : record.h32.map_size();
        // The image must hold a whole header before its fields are edited, and both copies must
        // map to a drive before anything is read.
        const std::size_t header = is64 ? ZoneMapHeader64::kSize : ZoneMapHeader32::kSize;
        // The map stays in the volume, so both its copies must too: a cut never writes into the
        // part that is given up. The run must also exist on its drive before it is allocated.
        if (size == 0 || std::size_t{size} * kSectorSize < header ||
            !lies_at_or_below(start, size, limit) || !lies_at_or_below(backup, size, limit) ||
            !locate_volume_run(ctx, start, size) || !locate_volume_run(ctx, backup, size)) {
            return -1;
        }
        std::vector<std::uint8_t> image(std::size_t{size} * kSectorSize);
        // read_volume_run returns 32-bit maps in normal byte order, so the offsets below apply
        // unswapped.
        if (read_volume_run(ctx, start, image) != 1) {
            return -1;
        }
        if (is64) {
            std::fill(image.begin() + kLinkBytes64Begin, image.begin() + kLinkBytes64End, 0);
            for (std::size_t at : kLinkFields64) {
                put_be32(&image[at], 0);
            }
            // The checksum is computed over the edited image, after the links are cleared.
            mfs_checksum_store(image, kZoneMapChecksumWord64);
        } else {
            for (std::size_t at : kLinkFields32) {
                put_be32(&image[at], 0);
            }
            mfs_checksum_store(image, kZoneMapChecksumWord32);
            // write_volume_run writes bytes exactly as given, so the image is put back into disk
            // byte order here.
            if (ctx.byte_swapped) {
                swap_bytes16(image);
            }
        }
        cut.map_index = i;
        cut.map_start = start;
        cut.backup_map_start = backup;
        cut.image = std::move(image);
        return 1;
    }
    return 0;
}

// If the backup write fails after the primary write succeeded, the result is -1 with the primary
// copy already changed and the record left as it was.
int write_zone_chain_cut(VolumeContext& ctx, const ZoneChainCut& cut) {
    if (write_volume_run(ctx, cut.map_start, cut.image) != 1 ||
        write_volume_run(ctx, cut.backup_map_start, cut.image) != 1) {
        return -1;
    }
    if (cut.map_index < ctx.zone_maps.size()) {
        // Keep the open volume's record in step with the drive.
        std::vector<std::uint8_t> normal = cut.image;
        ZoneMapRecord& record = ctx.zone_maps[cut.map_index];
        if (ctx.is_64bit) {
            record.h64 = record_from<ZoneMapHeader64>(normal);
        } else {
            if (ctx.byte_swapped) {
                swap_bytes16(normal);
            }
            record.h32 = record_from<ZoneMapHeader32>(normal);
        }
    }
    return 1;
}

int cut_zone_chain(VolumeContext& ctx, std::uint64_t limit) {
    if (limit == 0) {
        return 0;
    }
    // Planning only reads, so read-only handles are enough at first.
    if (reopen_drive_handles(ctx, DriveAccess::read_only) != 1) {
        return -1;
    }
    ZoneChainCut cut;
    const int planned = plan_zone_chain_cut(ctx, limit, cut);
    if (planned != 1) {
        return planned;
    }
    // Write access is requested only after a plan exists, so a failed or empty plan never opens
    // the drives for writing.
    if (reopen_drive_handles(ctx, DriveAccess::read_write) != 1) {
        return -1;
    }
    return write_zone_chain_cut(ctx, cut);
}

}  // namespace drovik
