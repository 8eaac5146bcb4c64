#pragma once
// The active kernel partition of drive A saved to and written back from a kernel backup file
// (.tak): the partition's first sectors in the recorder's own byte order, nothing else.

#include <cstdint>
#include <string>

#include "mfs/volume_context.h"

namespace drovik {

// The first four bytes of a kernel image, read as a big-endian number.
inline constexpr std::uint32_t kKernelMagic = 0x0052504F;
// A kernel image is never smaller than this; a smaller file is most likely compressed.
inline constexpr std::uint64_t kMinKernelFileBytes = 1048576;

// The record of drive A whose type is exactly "Image" and whose number is the active boot
// partition of drive A's bootpage; nullptr when there is none.
const PartitionRecord* active_kernel_partition(const VolumeContext& ctx);

// Saves the active kernel partition of drive A (kernel_sectors sectors when known and not above
// the partition's data count, else the whole data count) to `path`, un-swapped on a byte-swapped
// drive. The file is written beside `path` as `path`.partial and renamed into place once it is
// complete and flushed, so a failed run neither leaves a file that looks like a backup nor
// destroys an older one. Reports "Kernel is Backed Up!" or "Kernel Backup failed!" (caption
// "Drovik"). Returns 1 or -1.
int backup_kernel(const VolumeContext* ctx, const std::string& path);

// Writes a kernel backup file (or an uncompressed kernel image) into the active kernel partition
// of drive A: the whole sectors of the file, at most the partition's data count, swapped on a
// byte-swapped drive. Every check is made before the drive is opened for writing; on success
// ctx->kernel_sectors holds the number of sectors written. Reports through message boxes with
// caption "Drovik". Returns 1 or -1.
int restore_kernel(VolumeContext* ctx, const std::string& path);

}  // namespace drovik
