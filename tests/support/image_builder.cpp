// Entry point of the image builder and the layout queries tests use.
#include "support/image_builder.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/image_builder_internal.h"

namespace drovik::testimg {

// Scans the partitions linearly by their number field rather than indexing, so the trailing
// "Extra" entry is found too; the pointer refers into the partitions vector and stays valid only
// while that vector is unchanged, and it is nullptr when no partition has that number.
const PartitionFact* DriveLayout::find(int number) const {
    for (const PartitionFact& p : partitions)
        if (p.number == number)
            return &p;
    return nullptr;
}

// A volume sector belongs to the first segment whose range [first_volume_sector,
// first_volume_sector + rounded_sectors) holds it, and it maps to the same offset from that
// segment's physical_start. For example, with first_volume_sector 1024 and physical_start 5000,
// volume sector 1034 gives drive s.drive, sector 5010. The unrounded tail of a partition past
// rounded_sectors maps nowhere.
std::optional<std::pair<int, std::uint64_t>> ImageLayout::volume_to_physical(
    std::uint64_t vs) const {
    for (const SegmentFact& s : segments)
        if (vs >= s.first_volume_sector && vs < s.first_volume_sector + s.rounded_sectors)
            return std::make_pair(s.drive, s.physical_start + (vs - s.first_volume_sector));
    return std::nullopt;
}

// Each slot takes two sectors. With a second inode zone, the first half of the slots lies from
// kFirstInodeSector and the rest from second_inode_zone_first. With inode_count 2048, slot 1023
// gives 1122 + 2046 = 3168 and slot 1024 gives second_inode_zone_first itself. Without a second
// zone, every slot counts from 1122.
std::uint64_t ImageLayout::inode_volume_sector(std::uint32_t slot) const {
    const std::uint32_t h = second_inode_zone_first != 0 ? inode_count / 2 : inode_count;
    return slot < h ? kFirstInodeSector + 2ull * slot : second_inode_zone_first + 2ull * (slot - h);
}

// Linear search by fsid; the first match wins and nullptr means no inode was recorded for it.
const InodeFact* ImageLayout::inode(std::uint32_t fsid) const {
    for (const InodeFact& f : inodes)
        if (f.fsid == fsid)
            return &f;
    return nullptr;
}

// Exact string match; since unnamed inodes carry an empty path, asking for "" returns the first
// unnamed one.
const InodeFact* ImageLayout::inode_at(const std::string& path) const {
    for (const InodeFact& f : inodes)
        if (f.path == path)
            return &f;
    return nullptr;
}

// Turns a volume sector into an image path and a byte offset (physical sector times 512, so
// physical 5010 gives 2565120). It throws both for an unmapped sector and for a sector on drive B
// when no B image file was written.
std::pair<std::string, std::uint64_t> ImageLayout::locate(std::uint64_t vs) const {
    auto where = volume_to_physical(vs);
    if (!where)
        throw std::runtime_error("volume sector outside the volume");
    if (where->first == 1 && !has_b_image)
        throw std::runtime_error("volume sector on the unwritten drive B");
    return {where->first == 0 ? path_a : path_b, where->second * 512};
}

namespace {

// Builds the image with fill_sectors cleared, so that build_drive_images takes its normal path
// instead of coming back here. The returned recipe then gets fill_sectors back, and the content is
// written straight into the finished A image file.
ImageLayout build_filled(const ImageRecipe& recipe, const std::string& path_a,
                         const std::string& path_b) {
    ImageRecipe plain = recipe;
    plain.fill_sectors = 0;
    ImageLayout layout = build_drive_images(plain, path_a, path_b);
    layout.recipe.fill_sectors = recipe.fill_sectors;
    // Root 2 (partition 7) goes with active boot partition 6 (Kernel 2); any other choice fills
    // Root 1 (partition 4). The fill is clamped to the partition's size.
    const int root = recipe.active_boot == 6 ? 7 : 4;
    const PartitionFact* p = layout.a.find(root);
    if (p == nullptr)
        throw std::runtime_error("no root partition to fill");
    fill_realistic(path_a, p->start, std::min(recipe.fill_sectors, p->sectors), recipe.swapped);
    return layout;
}

}  // namespace

ImageLayout build_drive_images(const ImageRecipe& recipe, const std::string& path_a,
                               const std::string& path_b) {
    ImageLayout layout;
    layout.recipe = recipe;
    // The requested fill is rounded up to a multiple of 1024 and kept when it exceeds
    // root_sectors; for example, a fill of 70000 gives 70656, which beats 65536. The layout
    // started here is dropped in favour of the one build_filled returns.
    if (recipe.fill_sectors > 0) {
        // The active root partition grows to hold the benchmark content.
        layout.recipe.root_sectors = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(recipe.root_sectors, (recipe.fill_sectors + 1023) / 1024 * 1024));
        return build_filled(layout.recipe, path_a, path_b);
    }
    layout.path_a = path_a;
    layout.path_b = path_b;
    // A B image exists only for a married recipe that asks for it; a married volume without one
    // still has layout.b planned.
    layout.has_b_image = recipe.married && recipe.write_drive_b;
    if (layout.has_b_image && path_b.empty())
        throw std::runtime_error("a married pair needs a drive B path");

    detail::VolumeSizes sizes = detail::resolve_volume_sizes(recipe);
    detail::plan_partitions(recipe, sizes.app, sizes.media, sizes.app2, sizes.media2, sizes.b_app,
                            sizes.b_media, layout);
    detail::Sink sink;
    detail::build_volume(recipe, layout, sink);
    detail::write_drive_structures(recipe, layout, sink);
    layout.software = recipe.with_software ? recipe.software : "unknown";
    layout.model = recipe.with_model ? recipe.model : "not set in MFS";
    layout.loop_set = recipe.with_loop_set ? recipe.loop_set : 0;

    // Drive index 0 selects what the sink holds for A and 1 what it holds for B; each file is
    // sized to its drive's total_sectors.
    detail::flush_image(path_a, layout.a.total_sectors, sink, 0, recipe.swapped);
    if (layout.has_b_image)
        detail::flush_image(path_b, layout.b.total_sectors, sink, 1, recipe.swapped);
    return layout;
}

std::string describe(const ImageLayout& l) {
    std::ostringstream o;
    auto drive = [&](const char* name, const DriveLayout& d) {
        o << name << ": " << d.total_sectors << " sectors\n";
        for (const PartitionFact& p : d.partitions)
            o << "  " << p.number << "  start " << p.start << "  sectors " << p.sectors << "  "
              << p.name << " (" << p.type << ")\n";
    };
    drive("drive A", l.a);
    // For a married recipe drive B is always listed, labelled when its image was not written.
    if (l.recipe.married)
        drive(l.has_b_image ? "drive B" : "drive B (not written)", l.b);
    o << "volume: " << (l.recipe.is64 ? "64-bit" : "32-bit")
      << (l.recipe.swapped ? ", byte-swapped" : "") << ", devlist \"" << l.devlist
      << "\", total_secs " << l.total_secs << ", super copy at " << l.super_copy_volume_sector
      << "\n";
    for (const SegmentFact& s : l.segments)
        o << "  segment " << s.name << "  volume " << s.first_volume_sector << "+"
          << s.rounded_sectors << "  physical " << s.physical_start << "\n";
    for (std::size_t i = 0; i < l.zones.size(); ++i) {
        const ZoneFact& z = l.zones[i];
        o << "  map " << i << "  type " << z.type << "  at " << z.map_start << " (backup "
          << z.backup_map_start << ", " << z.map_size << " sectors)  zone " << z.zone_first << "-"
          << z.zone_last << "  chunk " << z.min_chunk << "  free " << z.free << "\n";
    }
    o << "inodes: " << l.inode_count << " (" << l.inode_sectors << " sectors), media "
      << l.media_sectors << " sectors, " << l.media_free << " free\n";
    for (const InodeFact& f : l.inodes)
        o << "  fsid " << f.fsid << "  slot " << f.slot << "  sector " << f.volume_sector
          << "  type " << int{f.type} << (f.chained ? "  chained" : "") << "  " << f.path << "\n";
    o << "software " << l.software << ", model " << l.model << ", loop set " << l.loop_set
      << ", kernel " << l.kernel_sectors << " sectors\n";
    // The log line is skipped when log_size is 0.
    if (l.log_size)
        o << "log at " << l.log_start << " (" << l.log_size << " sectors), stamp " << l.log_stamp
          << "\n";
    return o.str();
}

}  // namespace drovik::testimg
