#pragma once
// The truncated backup of an opened recorder volume: drive A's bootpage, the active OS set, the
// MFS application regions of the retained volume as zlib streams, and the raw data runs of the
// system's stream inodes.

#include <cstdint>
#include <optional>
#include <string>

#include "mfs/volume_context.h"
#include "platform/progress.h"

namespace drovik {

// The retained volume is what a backup keeps: volume sectors up to retain_limit, held by the MFS
// partitions numbered up to boundary_partition. Expansions added later (further application and
// media pairs, drive-B partitions) lie beyond it.
//
// 32-bit volumes: along the zone-map chain, keep the inode, application and media map with the
// highest map_start; whenever all three are kept and lie in one segment, the media map's zone
// gives both values (its partition and its zone_last). The last such map wins.
// 64-bit volumes: retain_limit is the zone_last of the last inode or media map at which the
// highest inode and media maps lie in one segment; boundary_partition is the partition holding
// the zone_last of the first such map from the chain's second map on, once an inode map is kept.
std::optional<int> boundary_partition(const VolumeContext& ctx);
std::uint64_t retain_limit(const VolumeContext& ctx);

// How a backup compresses its partition streams. Both choices write standard zlib streams that
// every reader restores.
struct BackupOptions {
    // false: the fast engine, at the speed of the disk, for a file about a tenth larger.
    // true: zlib at its default level in 16 KiB chunks, for the smallest file.
    bool best = false;
};

// Writes the backup of `ctx` to `path`. The drives are opened read-only. The file is written as
// `path` + ".partial", flushed, and renamed to `path` only when everything has been stored; a
// failed run removes the partial file and leaves an older file of that name untouched. Progress
// and error texts go to `sink`; a failed open of drive B goes to the context's error slot.
// Returns 1 on success, -1 on failure.
int backup_drive(VolumeContext& ctx, const std::string& path, const ProgressSink& sink,
                 const BackupOptions& options = {});

// The name the backup is written under until it has succeeded.
std::string partial_backup_path(const std::string& path);

}  // namespace drovik
