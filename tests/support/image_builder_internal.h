// Pieces shared by the image builder's source files; not for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/image_builder.h"

namespace drovik::testimg::detail {

using Bytes = std::vector<std::uint8_t>;

void be16(Bytes& b, std::size_t off, std::uint16_t v);
void be32(Bytes& b, std::size_t off, std::uint32_t v);
void be64(Bytes& b, std::size_t off, std::uint64_t v);
void put_text(Bytes& b, std::size_t off, const std::string& s, std::size_t field);

std::uint64_t round_down_1024(std::uint64_t v);
std::uint64_t round_up_1024(std::uint64_t v);

// Deterministic, partly compressible sector content.
Bytes pattern_sector(std::uint32_t seed, std::uint64_t index);

// Sector-aligned pieces of an image, kept in write order; later pieces win.
struct Extent {
    int drive = 0;
    std::uint64_t sector = 0;
    Bytes bytes;  // a whole number of sectors, normal byte order
};

struct Sink {
    std::vector<Extent> extents;
    void put(int drive, std::uint64_t sector, Bytes bytes);
};

// Creates a sparse file of `sectors` sectors and writes drive `drive`'s
// extents into it, swapped when `swapped`.
void flush_image(const std::string& path, std::uint64_t sectors, const Sink& sink, int drive,
                 bool swapped);

// Partition maps, bootpages, OS content and swap of both drives.
void write_drive_structures(const ImageRecipe& recipe, const ImageLayout& layout, Sink& sink);
// Lays out both drives' partitions; the MFS application region sizes come
// from the volume plan.
void plan_partitions(const ImageRecipe& recipe, std::uint64_t app, std::uint64_t media,
                     std::uint64_t app2, std::uint64_t media2, std::uint64_t b_app,
                     std::uint64_t b_media, ImageLayout& layout);

struct VolumeSizes {
    std::uint64_t app = 0, media = 0, app2 = 0, media2 = 0, b_app = 0, b_media = 0;
};
// Data counts of the MFS partitions, resolving the automatic sizes.
VolumeSizes resolve_volume_sizes(const ImageRecipe& recipe);
// Writes the whole MFS volume and fills the volume facts of the layout.
void build_volume(const ImageRecipe& recipe, ImageLayout& layout, Sink& sink);

}  // namespace drovik::testimg::detail
