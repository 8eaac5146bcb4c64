#pragma once
// Transaction-log clean-up for a volume that gives up the part of itself from a volume sector
// on: log entries that point there must not be replayed by the recorder.
//
// Log sector (512 bytes, big-endian): 0 stamp, 4 checksum (MFS checksum, word 1), 8 bytes at the
// start of the record area that finish an entry begun in the previous sector, 12 bytes of the
// record area in use (at most 496), 16 the record area. Entries lie back to back, each a u16
// length followed by that many bytes; the entry kind is the u32 at entry offset 20. An entry may
// run on into the record area of the sector of the next stamp.

#include <array>
#include <cstdint>
#include <vector>

#include "disk/byte_order.h"
#include "mfs/volume_context.h"

namespace drovik {

struct LogSector {
    std::uint32_t stamp = 0;
    std::array<std::uint8_t, kSectorSize> bytes{};  // normal byte order
    bool changed = false;                           // edited: store its checksum and write it
};

struct LogCleanupStats {
    int entries_removed = 0;  // map updates removed whole
    int entries_trimmed = 0;  // stream-inode updates that lost run pairs
    int pairs_removed = 0;
    int sectors_changed = 0;
};

// Reads the log from the header's log stamp on, through the held drive A handle, while each
// sector carries its stamp and a valid checksum (at most log size sectors). Empty on a volume
// without a log (64-bit volumes, or a log size of 0). A sector that cannot be read ends the
// sequence too, and sets `unreadable` when given: the log may go on past it.
std::vector<LogSector> read_log_sequence(VolumeContext& ctx, bool* unreadable = nullptr);

// Removes or trims, in memory, the entries that refer to volume sectors at or beyond `limit`:
// a map update (kind 0, length at least 42) whose first sector (entry offset 32) is at or beyond
// it is removed whole; a stream-inode update (kind 1, length at least 78 and at least its run-list
// length + 78, type byte at entry offset 68 equal to 2, at least one run pair) loses every pair
// whose sector is at or beyond it, and its block count (entry offset 52) and used-block count (60)
// are lowered in units of its block size (56). Entries of length 25 or less are left alone.
// An entry that runs on into the next sector is put together from both, and written back into
// both. A sector whose used count exceeds 496 is passed over. Changed sectors are marked, their
// record areas closed up, tails zeroed, used counts lowered and checksums stored.
LogCleanupStats clean_log_sectors(std::vector<LogSector>& sectors, std::uint32_t limit);

// The volume sector of the log sector of `stamp` (32-bit volumes with a log only).
std::uint32_t log_sector_location(const VolumeContext& ctx, std::uint32_t stamp);

}  // namespace drovik
