/*
 * Computes the record checksum byte by byte through a CRC table built at compile time, replacing
 * the field at word k with fixed bytes; the verify and store functions compare with it or write it
 * big-endian.
 */
#include "mfs/checksum.h"

#include <array>

#include "disk/byte_order.h"

namespace drovik {
namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            // Taking the low bit first gives the reflected form; after eight shifts table[i] is
            // the CRC step for byte value i.
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr auto kTable = make_table();
constexpr std::uint8_t kFieldStandIn[4] = {0xDE, 0xAD, 0xF0, 0x0D};

}  // namespace

std::uint32_t mfs_checksum(std::span<const std::uint8_t> data, std::size_t k) {
    std::uint32_t crc = 0;
    // For k = 12, bytes 48 to 51 are replaced.
    const std::size_t field = 4 * k;
    for (std::size_t p = 0; p < data.size(); ++p) {
        std::uint8_t b = (p >= field && p < field + 4) ? kFieldStandIn[p - field] : data[p];
        crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

bool mfs_checksum_verify(std::span<const std::uint8_t> data, std::size_t k) {
    // For 8 bytes of data, k = 1 fits exactly (4 + 4 = 8), while k = 2 needs 12 and fails.
    if (4 * k + 4 > data.size()) {
        return false;
    }
    return get_be32(&data[4 * k]) == mfs_checksum(data, k);
}

void mfs_checksum_store(std::span<std::uint8_t> data, std::size_t k) {
    if (4 * k + 4 > data.size()) {
        return;
    }
    put_be32(&data[4 * k], mfs_checksum(data, k));
}

}  // namespace drovik
