/*
 * Builds and writes the first sectors of a fresh drive B. The bootpage at sector 0 and the two map
 * entries are composed in normal byte order, and init_drive_b_map swaps each one before its write
 * when drive A is byte-swapped. The entries go to sectors 1 and 2, and the free entry starts at
 * sector 64, right after the 63-sector map entry.
 */
#include "expand/drive_b_map.h"

#include <algorithm>

#include "disk/discovery.h"

namespace drovik {

bool model_uses_hdc(const std::string& model) {
    return model.starts_with("TCD648");
}

std::array<PartitionRecord, 2> fresh_drive_b_records(std::uint64_t drive_sectors) {
    // Example: a 1,000,000-sector drive gives a free entry of 999,936 sectors at sector 64; a
    // drive of 64 sectors or fewer gets a free entry of size 0 instead of a wrapped value.
    const std::uint64_t rest =
        drive_sectors > kFreshFreeStart ? drive_sectors - kFreshFreeStart : 0;
    const auto free_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(rest, 0xFFFFFFFFu));
    return {PartitionRecord{
                PartitionEntry::make(2, 1, kFreshMapSectors, "Apple", "Apple_partition_map"), 1, 1},
            PartitionRecord{
                PartitionEntry::make(2, kFreshFreeStart, free_size, "Extra", "Apple_Free"), 1, 2}};
}

std::array<std::uint8_t, kSectorSize> fresh_drive_b_bootpage(const std::string& model) {
    std::array<std::uint8_t, kSectorSize> page{};
    put_be16(&page[0], 0x1492);
    page[2] = 3;
    page[3] = 6;
    put_text(&page[4], 128, model_uses_hdc(model) ? "root=/dev/hdc4" : "root=/dev/hdb4");
    put_text(&page[132], 32, "unnamed");
    return page;
}

int init_drive_b_map(VolumeContext& ctx) {
    if (!ctx.has_drive_b()) {
        return -1;
    }
    DriveHandle handle = open_drive(ctx.drive_b, DriveAccess::read_write);
    if (!handle.valid()) {
        return -1;
    }
    const std::uint64_t sectors = drive_size_sectors(handle);
    auto bootpage = fresh_drive_b_bootpage(ctx.model);
    if (ctx.byte_swapped) {
        swap_bytes16(bootpage);
    }
    if (!write_at(handle, 0, bootpage)) {
        return -1;
    }
    for (const PartitionRecord& record : fresh_drive_b_records(sectors)) {
        auto sector = record.entry.to_sector();
        if (ctx.byte_swapped) {
            swap_bytes16(sector);
        }
        // Each record goes to the sector matching its number, entry 1 at sector 1 and entry 2 at
        // sector 2.
        if (!write_at(handle, std::uint64_t(record.number) * kSectorSize, sector)) {
            return -1;
        }
    }
    // The flush comes before the checked close, so that a write error reported late still fails
    // the call.
    if (!flush_drive(handle) || !close_checked(handle)) {
        return -1;
    }
    return 1;
}

}  // namespace drovik
