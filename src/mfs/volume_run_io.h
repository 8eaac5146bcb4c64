#pragma once
// Runs of volume sectors read and written through the handle of the drive their segment lies on,
// for both volume variants. Operations that edit a few records of an open volume (zone maps, log
// sectors, super headers) use these after opening the handles they need.

#include <cstdint>
#include <optional>
#include <span>

#include "mfs/volume_context.h"

namespace drovik {

// Where a run of volume sectors lies: the segment's drive (0 = A, 1 = B) and the physical sector
// of its start.
struct PhysicalPlace {
    int drive = 0;
    std::uint64_t sector = 0;
};

// The place of n sectors at volume sector s; none when no segment holds s or the run crosses the
// end (unrounded size) of its segment.
std::optional<PhysicalPlace> locate_volume_run(const VolumeContext& ctx, std::uint64_t s,
                                               std::uint64_t n);

// Reads image.size() / 512 sectors at volume sector s through ctx.handle_a or ctx.handle_b by the
// segment's drive. 32-bit volumes come back in normal byte order (un-swapped per segment); 64-bit
// ones as they lie. Returns 1, or -1 when the run is unmapped, its handle is not open, it ends
// past the end of its drive, or the read fails or comes up short.
int read_volume_run(const VolumeContext& ctx, std::uint64_t s, std::span<std::uint8_t> image);

// Writes the image (a whole number of sectors, already in disk byte order: the caller swaps)
// at volume sector s through the held handle of the segment's drive, which must be open
// read-write. Returns 1, or -1 when the run is unmapped, the handle is absent or read-only, the
// run ends past the end of its drive, or the write fails.
int write_volume_run(const VolumeContext& ctx, std::uint64_t s,
                     std::span<const std::uint8_t> image);

}  // namespace drovik
