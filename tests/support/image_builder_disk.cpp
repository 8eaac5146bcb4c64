// Drive-level structures of the synthetic images: partition maps, bootpages,
// the OS partitions' content, kernel headers and the swap signature.
#include <stdexcept>

#include "support/image_builder_internal.h"

namespace drovik::testimg::detail {

namespace {

// One partition to lay out: its map name, its type string and its size in sectors.
struct PartDef {
    const char* name;
    const char* type;
    std::uint64_t sectors;
};

// Places the partitions back to back from sector 1, numbered from 1 in order. For example, the
// 63-sector map sits at 1, a 2048-sector bootstrap at 64, and the next partition at 2112. It
// throws when an explicit drive size is smaller than the partitions. Otherwise the drive ends at
// that size, or at the end of the last entry when the size is 0.
void lay_out(const std::vector<PartDef>& defs, bool extra, std::uint64_t extra_sectors,
             std::uint64_t drive_sectors, DriveLayout& out) {
    out.partitions.clear();
    std::uint64_t next = 1;
    int number = 1;
    for (const PartDef& d : defs) {
        out.partitions.push_back(PartitionFact{number++, d.name, d.type, next, d.sectors});
        next += d.sectors;
    }
    std::uint64_t end = next;
    if (drive_sectors != 0 && drive_sectors < end)
        throw std::runtime_error("drive size is smaller than its partitions");
    if (extra) {
        // With an explicit drive size the free entry takes whatever is left, possibly 0 sectors;
        // without one it takes extra_sectors and the drive grows by that much.
        std::uint64_t free = drive_sectors != 0 ? drive_sectors - end : extra_sectors;
        out.partitions.push_back(PartitionFact{number, "Extra", "Apple_Free", end, free});
        end += free;
    }
    out.total_sectors = drive_sectors != 0 ? drive_sectors : end;
}

// Map entry fields are 32-bit, so a start or size beyond 32 bits throws. The entry records the
// total number of map entries at offset 4, the start at 8, the size at both 12 and 84, and the
// name and type at 16 and 48 (32 bytes each).
Bytes partition_entry(const PartitionFact& p, std::size_t count) {
    if (p.start > 0xFFFFFFFFull || p.sectors > 0xFFFFFFFFull)
        throw std::runtime_error("partition beyond 32-bit sectors: " + p.name);
    Bytes e(512);
    be16(e, 0, 0x504D);
    be32(e, 4, static_cast<std::uint32_t>(count));
    be32(e, 8, static_cast<std::uint32_t>(p.start));
    be32(e, 12, static_cast<std::uint32_t>(p.sectors));
    put_text(e, 16, p.name, 32);
    put_text(e, 48, p.type, 32);
    be32(e, 84, static_cast<std::uint32_t>(p.sectors));
    be32(e, 88, 0x33);
    return e;
}

// One 512-byte sector holding the active and backup partition numbers in bytes 2 and 3, the boot
// parameters in up to 128 bytes at offset 4 and the name in 32 bytes at offset 132.
Bytes bootpage(std::uint8_t active, std::uint8_t backup, const std::string& params,
               const std::string& name) {
    Bytes b(512);
    be16(b, 0, 0x1492);
    b[2] = active;
    b[3] = backup;
    put_text(b, 4, params, 128);
    put_text(b, 132, name, 32);
    return b;
}

// The entry for partition n goes to sector n, since the map partition itself starts at sector 1;
// every entry carries the full entry count, including an "Extra" entry.
void write_map(int drive, const DriveLayout& d, Sink& sink) {
    for (const PartitionFact& p : d.partitions)
        sink.put(drive, static_cast<std::uint64_t>(p.number),
                 partition_entry(p, d.partitions.size()));
}

// Fills the first `count` sectors of a partition with the pattern.
void fill(const PartitionFact& p, std::uint64_t count, Sink& sink) {
    count = std::min(count, p.sectors);
    if (count == 0)
        return;
    Bytes data;
    data.reserve(count * 512);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The seed includes the partition number, so the same sector index gives different content
        // in each partition.
        Bytes s = pattern_sector(0x4F530000u + static_cast<std::uint32_t>(p.number), i);
        data.insert(data.end(), s.begin(), s.end());
    }
    sink.put(0, p.start, std::move(data));
}

// The kernel area is pattern-filled, and then a header sector is put at the partition start with
// four marker bytes and, at byte 8, kernel_sectors - 1 taken from the recipe value before
// clamping.
void write_kernel(const PartitionFact& p, std::uint32_t kernel_sectors, Sink& sink) {
    std::uint64_t count = std::min<std::uint64_t>(kernel_sectors, p.sectors);
    fill(p, count, sink);
    Bytes head = pattern_sector(0x4F530000u + static_cast<std::uint32_t>(p.number), 0);
    head[0] = 0x00;
    head[1] = 0x52;
    head[2] = 0x50;
    head[3] = 0x4F;
    be32(head, 8, kernel_sectors - 1);
    sink.put(0, p.start, std::move(head));
}

Bytes swap_page(SwapStyle style, std::uint64_t sectors) {
    Bytes page(4096);
    // One page per 8 sectors; for example, the default 131072-sector swap gives 16384 pages.
    std::uint64_t pages = sectors / 8;
    // The new style stores 1 at byte 1024 and the last page index (pages - 1) at byte 1028, with
    // its signature at the end of the page.
    if (style == SwapStyle::kNew) {
        be32(page, 1024, 1);
        be32(page, 1028, static_cast<std::uint32_t>(pages - 1));
        put_text(page, 4086, "SWAPSPACE2", 11 + 0);
    } else {
        // The old style sets one bit per usable page, capped at 32688, and then clears bit 0. With
        // 16384 pages, bits 1 to 16383 are set.
        std::uint64_t marked = std::min<std::uint64_t>(pages, 32688);
        for (std::uint64_t i = 0; i < marked; ++i)
            page[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        page[0] &= 0xFE;
        put_text(page, 4086, "SWAP-SPACE", 11);
    }
    return page;
}

}  // namespace

// Drive A gets 11 partitions, or 13 with second_pair, so index 9 is always the first MFS
// application region (mfs_start) and index 7 is swap.
void plan_partitions(const ImageRecipe& recipe, std::uint64_t app, std::uint64_t media,
                     std::uint64_t app2, std::uint64_t media2, std::uint64_t b_app,
                     std::uint64_t b_media, ImageLayout& layout) {
    std::vector<PartDef> a = {
        {"Apple", "Apple_partition_map", 63},
        {"Bootstrap 1", "Image", recipe.bootstrap_sectors},
        {"Kernel 1", "Image", recipe.kernel_part_sectors},
        {"Root 1", "Ext2", recipe.root_sectors},
        {"Bootstrap 2", "Image", recipe.bootstrap_sectors},
        {"Kernel 2", "Image", recipe.kernel_part_sectors},
        {"Root 2", "Ext2", recipe.root_sectors},
        {"Linux swap", "Swap", recipe.swap_sectors},
        {"/var", "Ext2", recipe.var_sectors},
        {"MFS application region", "MFS", app},
        {"MFS media region", "MFS", media},
    };
    if (recipe.second_pair) {
        a.push_back({"MFS application region 2", "MFS", app2});
        a.push_back({"MFS media region 2", "MFS", media2});
    }
    lay_out(a, recipe.extra_free_entry, recipe.extra_free_sectors, recipe.drive_a_sectors, layout.a);
    if (recipe.married) {
        std::vector<PartDef> b = {
            {"Apple", "Apple_partition_map", 63},
            {"MFS application region", "MFS", b_app},
            {"MFS media region", "MFS", b_media},
        };
        lay_out(b, recipe.extra_free_entry_b, recipe.extra_free_sectors, recipe.drive_b_sectors,
                layout.b);
    }
    layout.mfs_start = layout.a.partitions[9].start;
    layout.swap = layout.a.partitions[7];
    const PartitionFact* active = layout.a.find(recipe.active_boot);
    // A kernel size is recorded only when the active boot number names an "Image" partition other
    // than the map, and it is clamped to that partition's size. With the defaults (active 3, 2560
    // sectors, 8192-sector partition) it is 2560; otherwise it is 0.
    layout.kernel_sectors = (active != nullptr && active->type == "Image" && active->number >= 2)
                                ? static_cast<std::uint32_t>(
                                      std::min<std::uint64_t>(recipe.kernel_sectors, active->sectors))
                                : 0;
}

// Drive A gets its bootpage at sector 0 and its map from sector 1. Both kernel partitions get
// headers whichever one is active, and short pattern fills mark the bootstrap, root and /var
// starts; swap gets its page unless the style is kNone.
void write_drive_structures(const ImageRecipe& recipe, const ImageLayout& layout, Sink& sink) {
    sink.put(0, 0,
             bootpage(recipe.active_boot, recipe.backup_boot, recipe.boot_params, recipe.bootpage_name));
    write_map(0, layout.a, sink);
    const auto& p = layout.a.partitions;
    fill(p[1], 64, sink);  // Bootstrap 1
    write_kernel(p[2], recipe.kernel_sectors, sink);
    fill(p[3], 512, sink);  // Root 1
    fill(p[4], 64, sink);   // Bootstrap 2
    write_kernel(p[5], recipe.kernel_sectors, sink);
    fill(p[6], 512, sink);  // Root 2
    fill(p[8], 256, sink);  // /var
    if (recipe.swap_style != SwapStyle::kNone)
        sink.put(0, p[7].start, swap_page(recipe.swap_style, p[7].sectors));

    // Drive B gets only a bootpage and a map. Its default parameters use hdc4 when the model
    // begins with "TCD648" (rfind at 0 is a prefix test) and hdb4 otherwise.
    if (recipe.married) {
        std::string params = recipe.boot_params_b.value_or(
            recipe.model.rfind("TCD648", 0) == 0 ? "root=/dev/hdc4" : "root=/dev/hdb4");
        sink.put(1, 0, bootpage(recipe.active_boot, recipe.backup_boot, params, recipe.bootpage_name));
        write_map(1, layout.b, sink);
    }
}

}  // namespace drovik::testimg::detail
