/*
 * Sizes, builds and writes a new media zone map at the end of a volume's zone-map chain.
 * plan_media_zone turns a sector range into whole chunks and a map size. build_media_zone_map lays
 * out a header, an array of bitmap addresses and one free-space bitmap per level. link_zone_map
 * points the previous last map at the new one. append_media_zone runs these in order: read the
 * last map, build, link, optionally byte-swap, write both copies of each map, then flush.
 */
#include "expand/zone_map.h"

#include <algorithm>

#include "disk/sector_io.h"
#include "mfs/checksum.h"

namespace drovik {
namespace {

// Every word of a fresh map starts as this pattern; the header and bitmaps then overwrite their
// parts.
constexpr std::uint32_t kFillWord = 0xAAAAAAAA;

std::size_t header_size(bool is64) {
    return is64 ? ZoneMapHeader64::kSize : ZoneMapHeader32::kSize;
}

std::size_t checksum_word(bool is64) {
    return is64 ? kZoneMapChecksumWord64 : kZoneMapChecksumWord32;
}

// Bytes from one bitmap block to the next: one spare word after every bitmap of 8 bits or more.
std::size_t bitmap_stride(std::uint32_t bits) {
    // For example, 4 bits step 20 bytes and 8 bits step 24, though each still holds one data word.
    return 16 + 4 * ((std::size_t{bits} + 57) / 32);
}

template <typename Segment>
bool write_run(const std::vector<Segment>& chain, const VolumeContext& ctx,
               const std::vector<std::uint8_t>& buffer, std::uint64_t s, std::uint32_t n) {
    const Segment* seg = nullptr;
    for (const auto& candidate : chain) {
        // The first segment whose rounded span holds s is used. The run must still end inside the
        // segment's actual size, or nothing is written.
        if (s >= candidate.first && s - candidate.first < rounded_size(candidate.size)) {
            seg = &candidate;
            break;
        }
    }
    const std::size_t bytes = std::size_t{n} * kSectorSize;
    if (!seg || n == 0 || buffer.size() < bytes ||
        s + n > static_cast<std::uint64_t>(seg->first) + seg->size) {
        return false;
    }
    const DriveHandle& handle = seg->drive == 1 ? ctx.handle_b : ctx.handle_a;
    if (!handle.valid()) {
        return false;
    }
    // For example, first 1000 at physical 5000 puts sector 1010 at physical sector 5010. Only the
    // first n sectors of the buffer are written.
    const std::uint64_t offset =
        (static_cast<std::uint64_t>(seg->physical_start) + (s - seg->first)) * kSectorSize;
    return write_at(handle, offset, std::span(buffer).first(bytes));
}

}  // namespace

// Smallest n with 2^n >= chunks, for example 5 gives 3 and 9 gives 4. The 64-bit shift keeps
// chunks near 2^32 from overflowing.
std::uint32_t zone_order(std::uint32_t chunks) {
    if (chunks <= 1) {
        return 0;
    }
    std::uint32_t n = 1;
    while ((std::uint64_t{1} << n) < chunks) {
        ++n;
    }
    return n;
}

std::uint64_t zone_map_bytes(std::uint32_t chunks, bool is64) {
    const std::uint32_t n = zone_order(chunks);
    // Each level adds a 4-byte address and a 16-byte bitmap header, plus its data words. For
    // chunks 5, n is 3 and the data words come to 4+8+8+8, so a 64-bit map needs 112+80+28 = 220
    // bytes.
    std::uint64_t bytes = (is64 ? 112u : 76u) + 20ull * (n + 1);
    for (std::uint32_t k = 0; k <= n; ++k) {
        bytes += 4 * (((std::uint64_t{1} << k) + 62) / 32);
    }
    return bytes;
}

std::uint32_t zone_map_sectors(std::uint32_t chunks, bool is64) {
    return static_cast<std::uint32_t>((zone_map_bytes(chunks, is64) + kSectorSize - 1) /
                                      kSectorSize);
}

MediaZonePlan plan_media_zone(std::uint64_t map_start, std::uint64_t backup_map_start,
                              std::uint64_t zone_first, std::uint64_t size, std::uint32_t min_chunk,
                              bool is64) {
    MediaZonePlan z;
    z.map_start = map_start;
    z.backup_map_start = backup_map_start;
    z.zone_first = zone_first;
    z.min_chunk = min_chunk;
    // Any tail shorter than min_chunk is left out: size 10000 with min_chunk 2048 gives 4 chunks
    // and a zone_size of 8192. A min_chunk of 0 yields 0 chunks, which append_media_zone rejects.
    z.chunks = min_chunk == 0 ? 0 : static_cast<std::uint32_t>(size / min_chunk);
    // A 32-bit product, as the header's zone_size field is read by the recorder.
    z.zone_size = static_cast<std::uint32_t>(z.chunks * min_chunk);
    z.map_sectors = zone_map_sectors(z.chunks, is64);
    return z;
}

std::uint32_t zone_map_base(const std::vector<std::uint8_t>& image, bool is64) {
    const std::size_t header = header_size(is64);
    if (image.size() < header + 4) {
        return 0;
    }
    // num_bitmap is the header's last word and the first array entry addresses the first bitmap.
    // Backing off the header and array therefore gives the address of the map's first byte, or 0
    // if the image is too short.
    const std::uint32_t num_bitmap = get_be32(&image[header - 4]);
    const std::uint32_t first_address = get_be32(&image[header]);
    return first_address - static_cast<std::uint32_t>(header) - 4 * num_bitmap;
}

std::vector<std::uint8_t> build_media_zone_map(const MediaZonePlan& zone, std::uint32_t base,
                                               bool is64) {
    std::vector<std::uint8_t> map(std::size_t{zone.map_sectors} * kSectorSize);
    for (std::size_t i = 0; i + 4 <= map.size(); i += 4) {
        put_be32(&map[i], kFillWord);
    }
    const std::uint32_t n = zone_order(zone.chunks);
    const std::uint32_t num_bitmap = n + 1;
    const std::uint64_t zone_last = zone.zone_first + zone.zone_size - 1;
    // A new map ends the chain (all next fields zero) and reports its whole zone free. For 32 bits
    // the casts narrow values that append_media_zone has already checked against 32 bits.
    if (is64) {
        ZoneMapHeader64 h;
        h.set_map_start(zone.map_start);
        h.set_backup_map_start(zone.backup_map_start);
        h.set_next_map_start(0);
        h.set_next_backup_map_start(0);
        h.set_next_zone_size(0);
        h.set_zone_first(zone.zone_first);
        h.set_zone_last(zone_last);
        h.set_zone_size(zone.zone_size);
        h.set_free(zone.zone_size);
        h.set_next_map_size(0);
        h.set_map_size(zone.map_sectors);
        h.set_min_chunk(zone.min_chunk);
        h.set_next_min_chunk(0);
        h.set_logstamp(0);
        h.set_type(ztMedia);
        h.set_checksum(0xDEADF00D);
        h.set_zero(0);
        h.set_num_bitmap(num_bitmap);
        std::copy(h.bytes.begin(), h.bytes.end(), map.begin());
    } else {
        ZoneMapHeader32 h;
        h.set_map_start(static_cast<std::uint32_t>(zone.map_start));
        h.set_backup_map_start(static_cast<std::uint32_t>(zone.backup_map_start));
        h.set_map_size(zone.map_sectors);
        h.set_next_map_start(0);
        h.set_next_backup_map_start(0);
        h.set_next_map_size(0);
        h.set_next_zone_size(0);
        h.set_next_min_chunk(0);
        h.set_type(ztMedia);
        h.set_logstamp(0);
        h.set_checksum(0xDEADF00D);
        h.set_zone_first(static_cast<std::uint32_t>(zone.zone_first));
        h.set_zone_last(static_cast<std::uint32_t>(zone_last));
        h.set_zone_size(static_cast<std::uint32_t>(zone.zone_size));
        h.set_min_chunk(zone.min_chunk);
        h.set_free(static_cast<std::uint32_t>(zone.zone_size));
        h.set_zero(0);
        h.set_num_bitmap(num_bitmap);
        std::copy(h.bytes.begin(), h.bytes.end(), map.begin());
    }

    // Bitmap i covers blocks of 2^i chunks. Taking the chunk count's binary digits from the
    // lowest, an odd count at level i leaves its last block free there: together the set bits
    // cover exactly chunks 0 .. chunks - 1.
    const std::size_t array_at = header_size(is64);
    std::size_t offset = array_at + 4ull * num_bitmap;
    std::uint32_t count = zone.chunks;
    // Bitmaps run from the largest count of bits down to 1. For chunks 5 (n 3): level 0 sees 5 and
    // sets bit 4, level 1 sees 2 and sets none, level 2 sees 1 and sets bit 0, covering chunks
    // 0–3, and level 3 sees 0.
    for (std::uint32_t i = 0; i <= n; ++i) {
        const std::uint32_t bits = std::uint32_t{1} << (n - i);
        const std::uint32_t ints = (bits + 31) / 32;
        // Array entry i holds base plus bitmap i's byte offset, the same address space
        // zone_map_base reverses.
        put_be32(&map[array_at + 4ull * i], base + static_cast<std::uint32_t>(offset));
        put_be32(&map[offset], bits);
        put_be32(&map[offset + 12], ints);
        std::fill_n(map.begin() + static_cast<std::ptrdiff_t>(offset + 16), 4 * std::size_t{ints},
                    std::uint8_t{0});
        ZoneBitmap bitmap(std::span<std::uint8_t>(map).subspan(offset, 16 + 4 * std::size_t{ints}));
        if (count % 2 == 1) {
            bitmap.set_free(1);
            bitmap.set_last(count - 1);
            bitmap.set_free_bit(count - 1, true);
        } else {
            bitmap.set_free(0);
            bitmap.set_last(0);
        }
        count /= 2;
        offset += bitmap_stride(bits);
    }
    // The checksum goes in last, after every field it covers is set.
    mfs_checksum_store(map, checksum_word(is64));
    return map;
}

// Only the next-map fields of the previous header change, and the checksum is recomputed. This
// runs before any byte swap, so the sum is over unswapped bytes.
void link_zone_map(std::vector<std::uint8_t>& previous, const MediaZonePlan& zone, bool is64) {
    if (is64) {
        auto h = record_from<ZoneMapHeader64>(previous);
        h.set_next_map_start(zone.map_start);
        h.set_next_backup_map_start(zone.backup_map_start);
        h.set_next_map_size(zone.map_sectors);
        h.set_next_zone_size(zone.zone_size);
        h.set_next_min_chunk(zone.min_chunk);
        std::copy(h.bytes.begin(), h.bytes.end(), previous.begin());
    } else {
        auto h = record_from<ZoneMapHeader32>(previous);
        h.set_next_map_start(static_cast<std::uint32_t>(zone.map_start));
        h.set_next_backup_map_start(static_cast<std::uint32_t>(zone.backup_map_start));
        h.set_next_map_size(zone.map_sectors);
        h.set_next_zone_size(static_cast<std::uint32_t>(zone.zone_size));
        h.set_next_min_chunk(zone.min_chunk);
        std::copy(h.bytes.begin(), h.bytes.end(), previous.begin());
    }
    mfs_checksum_store(previous, checksum_word(is64));
}

bool write_volume_run(const VolumeContext& ctx, const std::vector<std::uint8_t>& buffer,
                      std::uint64_t s, std::uint32_t n) {
    return ctx.is_64bit ? write_run(ctx.segments64, ctx, buffer, s, n)
                        : write_run(ctx.segments32, ctx, buffer, s, n);
}

bool flush_context_drives(const VolumeContext& ctx) {
    bool ok = true;
    if (ctx.handle_a.valid()) {
        // The flush is called before reading ok, so drive B is still flushed after drive A fails.
        ok = flush_drive(ctx.handle_a) && ok;
    }
    if (ctx.has_drive_b() && ctx.handle_b.valid()) {
        ok = flush_drive(ctx.handle_b) && ok;
    }
    return ok;
}

int append_media_zone(VolumeContext& ctx, std::uint64_t map_start, std::uint64_t backup_map_start,
                      std::uint64_t zone_first, std::uint64_t size, std::uint32_t min_chunk) {
    const bool is64 = ctx.is_64bit != 0;
    const MediaZonePlan zone =
        plan_media_zone(map_start, backup_map_start, zone_first, size, min_chunk, is64);
    // Any failure returns -1 and success returns 0.
    if (ctx.zone_maps.empty() || zone.chunks == 0) {
        return -1;
    }
    if (!is64 && (map_start > 0xFFFFFFFFu || backup_map_start > 0xFFFFFFFFu ||
                  zone_first + zone.zone_size - 1 > 0xFFFFFFFFu)) {
        return -1;  // a 32-bit volume cannot name these sectors
    }
    const ZoneMapRecord& last = ctx.zone_maps.back();
    const std::uint64_t last_start = is64 ? last.h64.map_start() : last.h32.map_start();
    const std::uint64_t last_backup =
        is64 ? last.h64.backup_map_start() : last.h32.backup_map_start();
    const std::uint32_t last_size = is64 ? last.h64.map_size() : last.h32.map_size();
    // Capping last_size at the map size for the largest possible chunk count bounds the read
    // buffer allocated below.
    if (last_size == 0 || last_size > zone_map_sectors(0xFFFFFFFFu, is64)) {
        return -1;
    }

    // From here on every return first closes the handles opened read-write.
    if (reopen_drive_handles(ctx, DriveAccess::read_write) != 1) {
        close_drive_handles(ctx);
        return -1;
    }
    std::vector<std::uint8_t> previous(std::size_t{last_size} * kSectorSize);
    const int read =
        is64 ? read_volume_sectors_ab(ctx.segments64, ctx.handle_a, ctx.handle_b, previous,
                                      last_start, last_size)
             : read_volume_sectors_ab(ctx.segments32, ctx.handle_a, ctx.handle_b, previous,
                                      static_cast<std::uint32_t>(last_start), last_size);
    if (read != 1) {
        close_drive_handles(ctx);
        return -1;
    }

    // The new map's addresses start past the previous map's bytes plus kZoneAddressGap.
    const std::uint32_t base = zone_map_base(previous, is64) + 512u * last_size +
                               kZoneAddressGap;  // wraps as the recorder's 32-bit addresses do
    std::vector<std::uint8_t> fresh = build_media_zone_map(zone, base, is64);
    link_zone_map(previous, zone, is64);
    if (!is64 && ctx.byte_swapped) {
        swap_bytes16(fresh);
        swap_bytes16(previous);
    }

    // The && chain stops at the first failed write, so later copies and the flush are skipped. The
    // fresh map goes to its primary and backup sites, then the relinked previous map to both of
    // its own.
    const bool written = write_volume_run(ctx, fresh, zone.map_start, zone.map_sectors) &&
                         write_volume_run(ctx, fresh, zone.backup_map_start, zone.map_sectors) &&
                         write_volume_run(ctx, previous, last_start, last_size) &&
                         write_volume_run(ctx, previous, last_backup, last_size) &&
                         flush_context_drives(ctx);
    close_drive_handles(ctx);
    return written ? 0 : -1;
}

}  // namespace drovik
