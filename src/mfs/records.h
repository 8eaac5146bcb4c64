#pragma once
// MFS on-disk records kept as byte images in disk order, with big-endian accessors:
// the super header and the zone-map header in their 32-bit and 64-bit variants, the zone-map
// bitmaps, and the zone-map record kept per map while a volume is open.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "disk/byte_order.h"

namespace drovik {

inline constexpr std::uint32_t kMagic32 = 0xABBAFEED;
inline constexpr std::uint32_t kMagic64 = 0xEBBAFEED;

// Checksum coverage and field word indexes.
inline constexpr std::size_t kSuperChecksumWord = 2;
inline constexpr std::size_t kZoneMapChecksumWord32 = 10;
inline constexpr std::size_t kZoneMapChecksumWord64 = 24;
inline constexpr std::size_t kInodeChecksumWord = 12;
inline constexpr std::size_t kLogChecksumWord = 1;

// Zone types.
inline constexpr std::uint32_t ztInode = 0;
inline constexpr std::uint32_t ztApplication = 1;
inline constexpr std::uint32_t ztMedia = 2;

// End markers of the zone-map chain in the next_backup_map_start field.
inline constexpr std::uint32_t kChainEndAAAA = 0xAAAAAAAA;
inline constexpr std::uint32_t kChainEndDEAD = 0xDEADBEEF;

#define DROVIK_U32(name, off)                                                \
    std::uint32_t name() const { return get_be32(&bytes[off]); }             \
    void set_##name(std::uint32_t v) { put_be32(&bytes[off], v); }
#define DROVIK_U64(name, off)                                                \
    std::uint64_t name() const { return get_be64(&bytes[off]); }             \
    void set_##name(std::uint64_t v) { put_be64(&bytes[off], v); }

struct SuperHeader32 {
    static constexpr std::size_t kSize = 232;
    static constexpr std::size_t kDevlistOffset = 36;
    static constexpr std::size_t kDevlistSize = 128;
    std::array<std::uint8_t, kSize> bytes{};

    DROVIK_U32(state, 0)
    DROVIK_U32(magic, 4)
    DROVIK_U32(checksum, 8)
    DROVIK_U32(total_secs, 164)
    DROVIK_U32(log_start, 172)
    DROVIK_U32(log_size, 176)
    DROVIK_U32(log_stamp, 180)
    DROVIK_U32(zonemap_ptr, 196)
    DROVIK_U32(backup_zonemap, 200)
    DROVIK_U32(zonemap_length, 204)
    std::string devlist() const { return get_text(&bytes[kDevlistOffset], kDevlistSize); }
    void set_devlist(const std::string& v) { put_text(&bytes[kDevlistOffset], kDevlistSize, v); }
};

struct SuperHeader64 {
    static constexpr std::size_t kSize = 280;
    static constexpr std::size_t kDevlistOffset = 36;
    static constexpr std::size_t kDevlistSize = 132;
    std::array<std::uint8_t, kSize> bytes{};

    DROVIK_U32(state, 0)
    DROVIK_U32(magic, 4)
    DROVIK_U32(checksum, 8)
    DROVIK_U64(total_secs, 168)
    DROVIK_U64(zonemap_ptr, 208)
    DROVIK_U64(backup_zonemap, 216)
    DROVIK_U64(zonemap_length, 224)
    std::string devlist() const { return get_text(&bytes[kDevlistOffset], kDevlistSize); }
    void set_devlist(const std::string& v) { put_text(&bytes[kDevlistOffset], kDevlistSize, v); }
};

struct ZoneMapHeader32 {
    static constexpr std::size_t kSize = 72;
    std::array<std::uint8_t, kSize> bytes{};

    DROVIK_U32(map_start, 0)
    DROVIK_U32(backup_map_start, 4)
    DROVIK_U32(map_size, 8)
    DROVIK_U32(next_map_start, 12)
    DROVIK_U32(next_backup_map_start, 16)
    DROVIK_U32(next_map_size, 20)
    DROVIK_U32(next_zone_size, 24)
    DROVIK_U32(next_min_chunk, 28)
    DROVIK_U32(type, 32)
    DROVIK_U32(logstamp, 36)
    DROVIK_U32(checksum, 40)
    DROVIK_U32(zone_first, 44)
    DROVIK_U32(zone_last, 48)
    DROVIK_U32(zone_size, 52)
    DROVIK_U32(min_chunk, 56)
    DROVIK_U32(free, 60)
    DROVIK_U32(zero, 64)
    DROVIK_U32(num_bitmap, 68)
};

struct ZoneMapHeader64 {
    static constexpr std::size_t kSize = 108;
    std::array<std::uint8_t, kSize> bytes{};

    DROVIK_U64(map_start, 0)
    DROVIK_U64(backup_map_start, 8)
    DROVIK_U64(next_map_start, 16)
    DROVIK_U64(next_backup_map_start, 24)
    DROVIK_U64(next_zone_size, 32)
    DROVIK_U64(zone_first, 40)
    DROVIK_U64(zone_last, 48)
    DROVIK_U64(zone_size, 56)
    DROVIK_U64(free, 64)
    DROVIK_U32(next_map_size, 72)
    DROVIK_U32(map_size, 76)
    DROVIK_U32(min_chunk, 80)
    DROVIK_U32(next_min_chunk, 84)
    DROVIK_U32(logstamp, 88)
    DROVIK_U32(type, 92)
    DROVIK_U32(checksum, 96)
    DROVIK_U32(zero, 100)
    DROVIK_U32(num_bitmap, 104)
};

#undef DROVIK_U32
#undef DROVIK_U64

// Copies the first T::kSize bytes of `data` into a record (zero-filled when data is shorter).
template <typename T>
T record_from(std::span<const std::uint8_t> data) {
    T record;
    for (std::size_t i = 0; i < T::kSize && i < data.size(); ++i) {
        record.bytes[i] = data[i];
    }
    return record;
}

// One zone map of an open volume: the header of its variant; the other half stays zero.
struct ZoneMapRecord {
    ZoneMapHeader32 h32;
    ZoneMapHeader64 h64;
};

// A bitmap inside a zone-map image: words bits, free, last, ints, then the bit words.
// A set bit j (mask 1 << (31 - j % 32) of word j / 32) means block j is free.
class ZoneBitmap {
public:
    explicit ZoneBitmap(std::span<std::uint8_t> words) : words_(words) {}

    std::uint32_t bits() const { return word(0); }
    std::uint32_t free() const { return word(1); }
    std::uint32_t last() const { return word(2); }
    std::uint32_t ints() const { return word(3); }
    void set_bits(std::uint32_t v) { set_word(0, v); }
    void set_free(std::uint32_t v) { set_word(1, v); }
    void set_last(std::uint32_t v) { set_word(2, v); }
    void set_ints(std::uint32_t v) { set_word(3, v); }

    // Bit j; blocks outside the bitmap read as not free and cannot be set.
    bool is_free(std::uint32_t j) const;
    bool set_free_bit(std::uint32_t j, bool free_block);

    std::size_t size_bytes() const { return words_.size(); }

private:
    std::uint32_t word(std::size_t i) const { return 4 * i + 4 <= words_.size() ? get_be32(&words_[4 * i]) : 0; }
    void set_word(std::size_t i, std::uint32_t v) {
        if (4 * i + 4 <= words_.size()) {
            put_be32(&words_[4 * i], v);
        }
    }
    std::span<std::uint8_t> words_;
};

// Offset of the bitmap address array in a zone-map image.
inline std::size_t bitmap_array_offset(bool is64) {
    return is64 ? ZoneMapHeader64::kSize : ZoneMapHeader32::kSize;
}

// Bitmap i of a zone-map image (num_bitmap read from the image), checked against the image:
// its start lies (address[i] - address[0]) bytes after the address array, and it must hold its
// four header words and `ints` bit words. None when anything falls outside.
std::optional<ZoneBitmap> zone_bitmap(std::span<std::uint8_t> map_image, bool is64, std::uint32_t i);

}  // namespace drovik
