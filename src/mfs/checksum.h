#pragma once
// The MFS checksum: a CRC-32 (reflected polynomial 0xEDB88320, initial value 0, no final
// inversion) over a record whose own 32-bit checksum field, at word index k, is read as the bytes
// DE AD F0 0D. The stored value therefore never influences the result.

#include <cstdint>
#include <span>

namespace drovik {

std::uint32_t mfs_checksum(std::span<const std::uint8_t> data, std::size_t k);

// True when the big-endian field at word k equals the computed checksum. A field that does not
// fit inside the data never verifies.
bool mfs_checksum_verify(std::span<const std::uint8_t> data, std::size_t k);

// Computes the checksum and stores it big-endian at word k (nothing when the field does not fit).
void mfs_checksum_store(std::span<std::uint8_t> data, std::size_t k);

}  // namespace drovik
