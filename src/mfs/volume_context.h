#pragma once
// The record of one opened drive pair, and the handle helpers that work on it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disk/error_slot.h"
#include "disk/segments.h"
#include "layout/partition_map.h"
#include "mfs/records.h"
#include "platform/drive_io.h"

namespace drovik {

inline constexpr int kMaxDevlistEntries = 12;
inline constexpr std::size_t kDevlistNameMax = 11;
inline constexpr std::size_t kModelFieldSize = 32;
inline constexpr std::size_t kSoftwareFieldSize = 56;

struct DevlistEntry {
    std::string name;  // at most 11 characters, e.g. "/dev/hda10"
    std::int32_t drive = 0;
    std::int32_t partition = 0;
};

struct VolumeContext {
    std::array<std::uint8_t, kSectorSize> bootpage{};  // drive A's sector 0, normal byte order
    PartitionList partitions;
    SegmentChain32 segments32;
    SegmentChain64 segments64;
    std::array<DevlistEntry, kMaxDevlistEntries> devlist{};
    SuperHeader32 super32;                 // all zero on a 64-bit volume
    SuperHeader64 super64;                 // filled only on a 64-bit volume
    std::vector<ZoneMapRecord> zone_maps;  // in chain order
    std::int32_t devlist_count = 0;
    std::int32_t byte_swapped = 0;
    std::int32_t opened = 0;
    std::int32_t skip_checksums = 0;
    std::int32_t is_64bit = 0;
    std::int32_t drive_a = -1;
    std::int32_t drive_b = -1;  // -1 when none
    DriveHandle handle_a;
    DriveHandle handle_b;
    std::uint32_t inode_sectors = 0;
    std::uint64_t media_sectors = 0;
    std::uint64_t media_free = 0;
    std::uint32_t kernel_sectors = 0;
    std::uint32_t loop_set = 0;
    std::string model;     // at most 31 characters
    std::string software;  // at most 55 characters
    ErrorSlot error;

    bool has_drive_b() const { return drive_b >= 0; }
};

// Opens drive A when its handle is not valid, then drive B (when a drive B is set) the same way.
// Asked for read-write, a handle that is open read-only is reopened read-write.
// Returns 1, or -1 when an open fails.
int reopen_drive_handles(VolumeContext& ctx, DriveAccess access = DriveAccess::read_only);

// Closes the drive A handle and, when a drive B is set, the drive B handle. Returns 1.
int close_drive_handles(VolumeContext& ctx);

// Reads the transaction-log sector of `stamp` (32-bit volumes) into `buffer` (512 bytes) through
// the open drive A handle. Returns 512 when the sector was read, carries that stamp and its
// checksum verifies; otherwise -1.
int read_log_sector(VolumeContext& ctx, std::span<std::uint8_t> buffer, std::uint32_t stamp);

}  // namespace drovik
