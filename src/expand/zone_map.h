#pragma once
// Zone creation: a new, entirely free media zone map laid out in memory and appended to the end
// of a volume's zone-map chain, in both volume variants.

#include <cstdint>
#include <vector>

#include "mfs/volume_context.h"

namespace drovik {

inline constexpr std::uint32_t kZoneAddressGap = 520;  // between the memory images of two maps

// Order n of a zone of `chunks` chunks: 0 for at most one chunk, else the smallest n >= 1 with
// 2^n >= chunks. The map holds n + 1 bitmaps.
std::uint32_t zone_order(std::uint32_t chunks);

// Bytes a map of `chunks` chunks needs: header, address array and every bitmap at its stride.
std::uint64_t zone_map_bytes(std::uint32_t chunks, bool is64);

// Sectors of such a map: zone_map_bytes rounded up to whole sectors.
std::uint32_t zone_map_sectors(std::uint32_t chunks, bool is64);

// Where a new media zone and its two map copies go, in volume sectors.
struct MediaZonePlan {
    std::uint64_t map_start = 0;
    std::uint64_t backup_map_start = 0;
    std::uint64_t zone_first = 0;
    std::uint64_t zone_size = 0;  // chunks x min(chunk)
    std::uint32_t min_chunk = 0;
    std::uint32_t chunks = 0;
    std::uint32_t map_sectors = 0;
};

// Plans the zone for `size` sectors: chunks = size / min(chunk) (taken as 32 bits), the size
// rounded down to whole chunks, and the map's sector count.
MediaZonePlan plan_media_zone(std::uint64_t map_start, std::uint64_t backup_map_start,
                              std::uint64_t zone_first, std::uint64_t size, std::uint32_t min_chunk,
                              bool is64);

// The base address of the memory image of a map (first bitmap address less the header and the
// address array), read from its image in normal byte order.
std::uint32_t zone_map_base(const std::vector<std::uint8_t>& image, bool is64);

// Builds the image of a new free media zone map (normal byte order, checksum stored) whose
// memory image starts at `base`.
std::vector<std::uint8_t> build_media_zone_map(const MediaZonePlan& zone, std::uint32_t base,
                                               bool is64);

// Points the previous last map at the new one and restores its checksum.
void link_zone_map(std::vector<std::uint8_t>& previous, const MediaZonePlan& zone, bool is64);

// Appends a free media zone after the last map of the context's chain: reads that map, builds the
// new one, links them, and writes the new map (primary, backup) and then the previous one
// (primary, backup), through read-write handles, checking every write and flushing. The
// in-memory chain is not updated. Returns 0 on success, -1 when a drive cannot be opened, the
// chain is empty, a read or a write fails, or a place does not fit the volume's variant.
int append_media_zone(VolumeContext& ctx, std::uint64_t map_start, std::uint64_t backup_map_start,
                      std::uint64_t zone_first, std::uint64_t size, std::uint32_t min_chunk);

// Writes `buffer` (n sectors) at volume sector s through the context's segment map and handles,
// at the full width of s. Returns true when every byte was written.
bool write_volume_run(const VolumeContext& ctx, const std::vector<std::uint8_t>& buffer,
                      std::uint64_t s, std::uint32_t n);

// Flushes the context's open handles. True when every flush succeeded.
bool flush_context_drives(const VolumeContext& ctx);

}  // namespace drovik
