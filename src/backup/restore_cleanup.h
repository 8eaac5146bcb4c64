#pragma once
// The clean-up after a restore has written the stored data: the new drive's volume is cut back to
// what the backup kept. Each step reports failure by its result; the restore turns a failure into
// an error saying the drive is not usable.

#include <cstdint>
#include <vector>

#include "mfs/volume_context.h"
#include "platform/drive_io.h"

namespace drovik {

// Writes zeros over `sectors` sectors from sector `start` of `drive`, in pieces of at most 1024
// sectors. Returns 1, or -1 for a zero count, an invalid handle or a failed write.
int zero_partition(const DriveHandle& drive, std::uint64_t start, std::uint64_t sectors);

// On an opened volume: when boundary_partition is 11 or more, sets the device list to
// "/dev/hda10 /dev/hda11 ... /dev/hdaN" (N = boundary_partition) and total_secs to the rounded
// sizes of the first N - 9 segments, stores the checksum and writes the header at volume sector 0
// and in the last sector of the first segment (the rest of the sector kept). Drive A's handle must
// be open read-write. Returns 1 when written, 0 when there was nothing to do, -1 on failure.
int rewrite_devlist(VolumeContext& ctx);

// On an opened volume: for each listed inode (each once) that is a stream whose own number
// matches and that has data runs, removes every run whose start or last sector lies beyond
// `limit`, shifting the later runs down; numblocks shrinks and blocksused becomes 0. A changed
// inode gets its checksum and is written to both of its copies. Inodes whose checksum does not
// verify, and numbers the volume does not have, are passed over. Returns 1, or -1 when an inode
// cannot be read or written.
int trim_media_inodes(VolumeContext& ctx, const std::vector<std::uint32_t>& inodes,
                      std::uint64_t limit);

}  // namespace drovik
