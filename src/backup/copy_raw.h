#pragma once
// Raw byte copies between a drive and a file: media runs and kernel images. Both handles are
// positioned by the caller; the copy goes on from where they stand.

#include <cstdint>

#include "platform/drive_io.h"

namespace drovik {

inline constexpr std::uint64_t kCopyFailed = ~std::uint64_t{0};
inline constexpr std::size_t kRawPieceBytes = 524288;

// Drive to file: copies exactly `bytes` in 512 KiB pieces, exchanging the bytes of every 16-bit
// word first when `swap` is set. A zero count returns 0. Returns the bytes written, which is less
// than asked only when the drive ended early, or kCopyFailed on a read or write error.
std::uint64_t copy_raw_to_file(const DriveHandle& drive, const DriveHandle& file,
                               std::uint64_t bytes, bool swap);

// File to drive: reads up to `bytes` in 512 KiB pieces and writes each rounded up to whole
// sectors (the padding zero), swapping first when `swap` is set; stops early at the end of the
// file. A zero count returns kCopyFailed. Returns the bytes written or kCopyFailed on an error.
std::uint64_t copy_raw_to_drive(const DriveHandle& file, const DriveHandle& drive,
                                std::uint64_t bytes, bool swap);

}  // namespace drovik
