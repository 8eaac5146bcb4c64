#pragma once
// The Linux swap signature of the recorder's swap partition.

#include <array>
#include <cstdint>

#include "mfs/volume_context.h"
#include "platform/drive_io.h"

namespace drovik {

inline constexpr std::size_t kSwapPageBytes = 4096;
inline constexpr std::uint64_t kSwapPageSectors = kSwapPageBytes / kSectorSize;
// Up to this many pages a partition gets the old signature (a bitmap of usable pages).
inline constexpr std::uint64_t kOldSwapMaxPages = 32768;
// The old signature's bitmap marks at most this many pages.
inline constexpr std::uint64_t kOldSwapMarkedPages = 32688;

// The signature page of a swap partition of `sectors` sectors, in normal byte order: the new
// version ("SWAPSPACE2", version 1, last page) above 32768 pages of 8 sectors, else the old
// version ("SWAP-SPACE" and the page bitmap).
std::array<std::uint8_t, kSwapPageBytes> swap_signature_page(std::uint64_t sectors);

// Writes the signature page at sector `start` of the drive, every 16-bit word exchanged when
// `byte_swapped`. Returns 1, or -1 for an invalid handle, a partition too small to hold the
// page (fewer than 8 sectors), a page that would lie past the end of the drive, or a failed
// write.
int write_swap_signature(const DriveHandle& drive, std::uint64_t start, std::uint64_t sectors,
                         bool byte_swapped);

// The first record of drive A whose type is exactly "Swap"; nullptr when there is none.
const PartitionRecord* swap_partition(const VolumeContext& ctx);

// Re-creates the swap signature of drive A's swap partition and flushes the drive. Reports
// "Linux swap signature is reset!" or why it failed. Returns 1 or -1.
int fix_swap(const VolumeContext* ctx);

}  // namespace drovik
