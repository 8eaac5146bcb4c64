#pragma once
// Edits of the zone-map chain shared by the operations that shorten a volume (restore, Mfssplit).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mfs/volume_context.h"

namespace drovik {

// One zone of the chain, whichever variant: its type, its map's two copies and its sectors.
struct ZoneExtent {
    std::uint32_t type = 0;
    std::uint64_t map_start = 0;
    std::uint64_t backup_map_start = 0;
    std::uint32_t map_size = 0;
    std::uint64_t zone_first = 0;
    std::uint64_t zone_last = 0;
};

// The zones of an opened volume in chain order.
std::vector<ZoneExtent> zone_extents(const VolumeContext& ctx);

// The type of the first zone in chain order whose zone_first lies in the segment of `drive`
// (0 = A, 1 = B) that starts at physical sector `physical_start`; -1 when no segment starts there
// or no zone begins in it.
int zone_type_at(const VolumeContext& ctx, int drive, std::uint64_t physical_start);

// The end of a zone-map chain, planned before anything is written: the image of the map that
// loses its link to the next map, and the two places it is written to.
struct ZoneChainCut {
    std::size_t map_index = 0;  // its index in ctx.zone_maps (chain order)
    std::uint64_t map_start = 0;
    std::uint64_t backup_map_start = 0;
    // map_size sectors in disk byte order (swapped on byte-swapped 32-bit volumes), link fields
    // cleared and the MFS checksum stored.
    std::vector<std::uint8_t> image;
};

// Plans the end of the chain at `limit`, the last volume sector that stays in the volume: the
// first map in chain order whose next_map_start lies beyond `limit` is read (map_size sectors at
// map_start, through the held handles) and its link cleared. 32-bit maps lose next_map_start,
// next_map_size, next_zone_size and next_min_chunk (next_backup_map_start stays); 64-bit maps
// lose next_map_start, next_backup_map_start, next_zone_size, next_map_size and next_min_chunk.
// Returns 1 with `cut` filled; 0 when `limit` is 0 or no map links beyond it (nothing to cut);
// -1 when that map or its backup does not lie wholly at or below `limit`, or cannot be read.
int plan_zone_chain_cut(const VolumeContext& ctx, std::uint64_t limit, ZoneChainCut& cut);

// Writes a planned cut at map_start and then at backup_map_start through the held handles, which
// must be open read-write, and updates the map's record in ctx.zone_maps. Returns 1, or -1 at the
// first write that fails. Does not flush.
int write_zone_chain_cut(VolumeContext& ctx, const ZoneChainCut& cut);

// Plans and writes the end of the chain at `limit` (see plan_zone_chain_cut). The context's drive
// handles are opened as needed, read-write for the write, and left open for the caller to flush
// and close. Returns 1 when a map was cut, 0 when there was nothing to cut, -1 on failure
// (nothing written when the failure comes before the first write).
int cut_zone_chain(VolumeContext& ctx, std::uint64_t limit);

}  // namespace drovik
