#pragma once
// Opening an MFS volume: bootpage, partition maps, super header, device list, segment map,
// zone-map chain and the facts read from the MFS database, all kept in one VolumeContext.

#include <memory>

#include "mfs/volume_context.h"

namespace drovik {

inline constexpr int kMaxZoneMaps = 50;
// The title the volume open stores its errors and warnings under.
inline constexpr const char* kVolumeOpenTitle = "mfs_initialize";
inline constexpr std::uint32_t kUnverifiedZoneMapSize = 8192;

// Creates a context for drive A and drive B (-1 for none) and runs mfs_initialize on it.
// Returns the context whatever the open's outcome; none (after the message "Out of Memory!",
// caption "Drovik error") only when memory runs out.
std::unique_ptr<VolumeContext> create_volume_context(int drive_a, int drive_b);

// Opens (or reopens) the volume. Returns 1 on success (possibly with a warning in the error
// slot), -1 on failure (the error slot tells why, except for a drive that carries no recorder
// bootpage, an unknown super header magic or an unusable device list, which leave it unchanged).
int mfs_initialize(VolumeContext& ctx);

// The open of mfs_initialize for an operation that rewrites the volume's own structure: the
// partition maps, super header, segments and zone-map chain, nothing else (no kernel header, no
// model, software or loop set: they stay empty and 0). A zone map that lies inside the volume
// but cannot be read fails this open (error 9, "Error reading from zonemap!"), since whatever
// follows it in the chain would be unknown; a map outside the volume ends the chain with the
// usual warning.
int mfs_initialize_structure(VolumeContext& ctx);

// Frees the partition records, segments and zone-map records, clears the error slot and the
// opened flag.
void release_volume_lists(VolumeContext& ctx);

// Fills ctx.devlist from the super header of the context's variant. Returns 1, or -1 when the
// list holds no space or a name does not start with "/dev/hd".
int parse_devlist(VolumeContext& ctx);

// 0 when some device-list name lies on drive letter 'b' or 'c' (the volume is married to a
// drive B), 1 when none does, -1 when a name does not start with "/dev/hd".
int devlist_mentions_drive_b(const VolumeContext& ctx);

// 1 when a name on drive 'a' follows a name on drive 'b' or 'c', 0 otherwise, -1 on a name that
// does not start with "/dev/hd".
int devlist_a_after_b(const VolumeContext& ctx);

// Sets ctx.kernel_sectors from the header of the active kernel partition, read through handle A
// (opened for the call when the context holds none).
void read_kernel_size(VolumeContext& ctx);

}  // namespace drovik
