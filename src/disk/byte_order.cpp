/*
 * Helpers on raw drive images: the 16-bit swap for byte-swapped drives and fixed-width text
 * fields.
 */
#include "disk/byte_order.h"

#include <algorithm>
#include <cstring>

namespace drovik {

void swap_bytes16(std::uint8_t* buffer, std::size_t length) {
    std::size_t i = 0;
    // Four bytes at a time: a b c d becomes b a d c.
    for (; i + 4 <= length; i += 4) {
        std::swap(buffer[i], buffer[i + 1]);
        std::swap(buffer[i + 2], buffer[i + 3]);
    }
    // Two or three bytes remain: swap the pair; length 7 swaps bytes 4 and 5 and leaves byte 6.
    if (i + 2 <= length) {
        std::swap(buffer[i], buffer[i + 1]);
    }
}

std::string get_text(const std::uint8_t* p, std::size_t width) {
    const void* end = std::memchr(p, 0, width);
    std::size_t len = end ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - p) : width;
    return std::string(reinterpret_cast<const char*>(p), len);
}

void put_text(std::uint8_t* p, std::size_t width, const std::string& text) {
    std::memset(p, 0, width);
    if (width == 0) {
        return;
    }
    // At most width - 1 bytes, so a NUL always ends the field: width 8 keeps 7 characters.
    std::memcpy(p, text.data(), std::min(text.size(), width - 1));
}

}  // namespace drovik
