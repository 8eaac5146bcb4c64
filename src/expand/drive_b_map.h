#pragma once
// The fresh layout of a new drive B: a bootpage and a two-entry partition map whose free entry
// covers the rest of the drive.

#include <array>
#include <cstdint>
#include <string>

#include "layout/partition_map.h"
#include "mfs/volume_context.h"

namespace drovik {

inline constexpr std::uint32_t kFreshMapSectors = 63;
inline constexpr std::uint32_t kFreshFreeStart = 64;

// True when the model string names a recorder that sees drive B as /dev/hdc.
bool model_uses_hdc(const std::string& model);

// The two entries of a fresh drive-B map for a drive of `drive_sectors` sectors. The free entry
// runs from sector 64 to the end of the drive (drive sectors - 64), never past it, and is capped
// at the largest size the 32-bit field holds.
std::array<PartitionRecord, 2> fresh_drive_b_records(std::uint64_t drive_sectors);

// The fresh bootpage image of drive B, in normal byte order.
std::array<std::uint8_t, kSectorSize> fresh_drive_b_bootpage(const std::string& model);

// Writes the fresh bootpage and the two entries to drive B (swapped when drive A is byte-swapped),
// checks every write and flushes. Returns 1, or -1 when drive B cannot be opened, a write fails
// or no drive B is set.
int init_drive_b_map(VolumeContext& ctx);

}  // namespace drovik
