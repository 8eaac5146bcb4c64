/*
 * Locates the bitmaps inside a zone-map image and reads or flips their block bits. zone_bitmap
 * bounds-checks every offset it takes from the image before it returns a ZoneBitmap view over
 * those bytes, so the bit accessors only check the block index and the word's position.
 */
#include "mfs/records.h"

namespace drovik {

bool ZoneBitmap::is_free(std::uint32_t j) const {
    if (j >= bits()) {
        return false;
    }
    // The bit words follow the four header words, so block 40 sits in word 5 under mask 1 << 23.
    const std::size_t w = 4 + j / 32;
    if (4 * w + 4 > words_.size()) {
        return false;
    }
    return (word(w) & (1u << (31 - j % 32))) != 0;
}

bool ZoneBitmap::set_free_bit(std::uint32_t j, bool free_block) {
    if (j >= bits()) {
        return false;
    }
    const std::size_t w = 4 + j / 32;
    if (4 * w + 4 > words_.size()) {
        return false;
    }
    const std::uint32_t mask = 1u << (31 - j % 32);
    set_word(w, free_block ? (word(w) | mask) : (word(w) & ~mask));
    return true;
}

std::optional<ZoneBitmap> zone_bitmap(std::span<std::uint8_t> map_image, bool is64, std::uint32_t i) {
    const std::size_t array_at = bitmap_array_offset(is64);
    if (map_image.size() < array_at) {
        return std::nullopt;
    }
    const std::uint32_t count = get_be32(&map_image[array_at - 4]);
    if (i >= count) {
        return std::nullopt;
    }
    const std::uint64_t array_end = array_at + 4ull * count;
    if (array_end > map_image.size()) {
        return std::nullopt;
    }
    const std::uint32_t base = get_be32(&map_image[array_at]);
    const std::uint32_t addr = get_be32(&map_image[array_at + 4ull * i]);
    if (addr < base) {
        return std::nullopt;
    }
    // Addresses count from the first one, so base 0x1000 and address 0x1040 put the bitmap 0x40
    // bytes past the address array.
    const std::uint64_t start = array_end + (addr - base);
    if (start + 16 > map_image.size()) {
        return std::nullopt;
    }
    const std::uint32_t ints = get_be32(&map_image[start + 12]);
    const std::uint64_t length = 16 + 4ull * ints;
    if (start + length > map_image.size()) {
        return std::nullopt;
    }
    return ZoneBitmap(map_image.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)));
}

}  // namespace drovik
