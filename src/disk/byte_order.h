#pragma once
// Big-endian field access on byte images, and the 16-bit swap of byte-swapped drives.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace drovik {

inline constexpr std::size_t kSectorSize = 512;

// Exchanges the two bytes of each complete 16-bit pair in the first `length` bytes;
// an odd last byte stays. Applying it twice restores the buffer.
void swap_bytes16(std::uint8_t* buffer, std::size_t length);
inline void swap_bytes16(std::span<std::uint8_t> buffer) {
    swap_bytes16(buffer.data(), buffer.size());
}

inline std::uint16_t get_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
// 64-bit fields are stored as two big-endian halves, high half first.
inline std::uint64_t get_be64(const std::uint8_t* p) {
    return (std::uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

// A NUL-terminated text field of at most `width` bytes (no terminator needed at full width).
std::string get_text(const std::uint8_t* p, std::size_t width);
// Stores `text` in a field of `width` bytes, cut to width - 1 and NUL-padded.
void put_text(std::uint8_t* p, std::size_t width, const std::string& text);

}  // namespace drovik
