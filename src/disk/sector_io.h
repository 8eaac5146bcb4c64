#pragma once
// Runs of volume sectors read and written through the segment map.
//
// Common rules: n = 0 returns 0 and touches nothing; a start sector that no segment holds, or a
// run past first + size (unrounded) of its segment, is refused with -1 before any seek, so a run
// never crosses a segment boundary; a buffer smaller than n x 512 bytes is refused with -1.
// A failed seek fails the transfer instead of acting at the old position.

#include <cstdint>
#include <span>

#include "disk/segments.h"
#include "platform/drive_io.h"

namespace drovik {

// Reads through `handle`; returns the number of bytes read. The 32-bit form swaps the whole
// buffer after reading when the segment's byte-swapped flag is set; the 64-bit form never swaps.
std::int64_t read_volume_sectors(const SegmentChain32& chain, const DriveHandle& handle,
                                 std::span<std::uint8_t> buffer, std::uint32_t s, std::uint32_t n);
std::int64_t read_volume_sectors(const SegmentChain64& chain, const DriveHandle& handle,
                                 std::span<std::uint8_t> buffer, std::uint64_t s, std::uint32_t n);

// Reads through handle_a or handle_b by the segment's drive; returns 1 on success, 0 on failure.
// Swapping as read_volume_sectors.
int read_volume_sectors_ab(const SegmentChain32& chain, const DriveHandle& handle_a,
                           const DriveHandle& handle_b, std::span<std::uint8_t> buffer,
                           std::uint32_t s, std::uint32_t n);
int read_volume_sectors_ab(const SegmentChain64& chain, const DriveHandle& handle_a,
                           const DriveHandle& handle_b, std::span<std::uint8_t> buffer,
                           std::uint64_t s, std::uint32_t n);

// Writes through `handle`; returns 1 on success, 0 on failure. Never swaps: callers writing to a
// byte-swapped drive swap the buffer first.
int write_volume_sectors(const SegmentChain32& chain, const DriveHandle& handle,
                         std::span<const std::uint8_t> buffer, std::uint32_t s, std::uint32_t n);

// Writes through handle_a or handle_b by the segment's drive; 1 on success, 0 on failure.
// The 64-bit form takes a 32-bit start sector and returns -1 when the chosen handle is absent.
int write_volume_sectors_ab(const SegmentChain32& chain, const DriveHandle& handle_a,
                            const DriveHandle& handle_b, std::span<const std::uint8_t> buffer,
                            std::uint32_t s, std::uint32_t n);
int write_volume_sectors_ab(const SegmentChain64& chain, const DriveHandle& handle_a,
                            const DriveHandle& handle_b, std::span<const std::uint8_t> buffer,
                            std::uint32_t s, std::uint32_t n);

}  // namespace drovik
