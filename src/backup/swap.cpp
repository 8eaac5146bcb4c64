#include "backup/swap.h"

#include <algorithm>
#include <cstring>

#include "disk/byte_order.h"
#include "platform/prompt.h"

namespace drovik {

namespace {

constexpr std::size_t kSignatureOffset = 4086;
constexpr std::size_t kVersionOffset = 1024;
constexpr std::size_t kLastPageOffset = 1028;

void put_signature(std::array<std::uint8_t, kSwapPageBytes>& page, const char (&text)[11]) {
    std::memcpy(page.data() + kSignatureOffset, text, 10);
}

void fix_swap_failed(const char* caption) {
    show_message(caption, "MFS fix swap failed!", MessageIcon::Error);
}

}  // namespace

std::array<std::uint8_t, kSwapPageBytes> swap_signature_page(std::uint64_t sectors) {
    std::array<std::uint8_t, kSwapPageBytes> page{};
    const std::uint64_t pages = sectors / kSwapPageSectors;
    if (pages > kOldSwapMaxPages) {
        // The header's last-page field is 32 bits wide.
        const std::uint64_t last = std::min<std::uint64_t>(pages - 1, 0xFFFFFFFFu);
        put_be32(&page[kVersionOffset], 1);
        put_be32(&page[kLastPageOffset], static_cast<std::uint32_t>(last));
        put_be32(&page[kLastPageOffset + 4], 0);  // no bad pages
        put_signature(page, "SWAPSPACE2");
        return page;
    }
    // Old version: bit i of the page marks page i as usable; page 0 holds the signature.
    const std::uint64_t marked = std::min(pages, kOldSwapMarkedPages);
    std::fill_n(page.begin(), static_cast<std::size_t>(marked / 8), std::uint8_t{0xFF});
    if (marked % 8 != 0) {
        page[static_cast<std::size_t>(marked / 8)] =
            static_cast<std::uint8_t>((1u << (marked % 8)) - 1);
    }
    page[0] &= 0xFE;
    put_signature(page, "SWAP-SPACE");
    return page;
}

int write_swap_signature(const DriveHandle& drive, std::uint64_t start, std::uint64_t sectors,
                         bool byte_swapped) {
    if (!drive.valid()) {
        return -1;
    }
    // The page must lie inside the partition and on the drive: on a smaller partition it would
    // overwrite whatever follows, and on an image file a write past the end would grow it.
    if (sectors < kSwapPageSectors || start > drive_size_sectors(drive) ||
        drive_size_sectors(drive) - start < kSwapPageSectors) {
        return -1;
    }
    auto page = swap_signature_page(sectors);
    if (byte_swapped) {
        swap_bytes16(page);
    }
    return write_at(drive, start * kSectorSize, page) ? 1 : -1;
}

const PartitionRecord* swap_partition(const VolumeContext& ctx) {
    // Only drive A's records: the swap fix writes to drive A.
    for (const PartitionRecord& p : ctx.partitions.records) {
        if (p.drive == 0 && p.entry.type() == "Swap") {
            return &p;
        }
    }
    return nullptr;
}

int fix_swap(const VolumeContext* ctx) {
    if (ctx == nullptr) {
        fix_swap_failed("Drovik");
        return -1;
    }
    const PartitionRecord* swap = swap_partition(*ctx);
    if (swap == nullptr) {
        show_message("Drovik", "Not a valid swap partition. MFS fix swap failed!",
                     MessageIcon::Error);
        return -1;
    }
    // Opened for writing only now that there is something to write.
    DriveHandle drive = open_drive(ctx->drive_a, DriveAccess::read_write);
    if (!drive) {
        fix_swap_failed("Drovik");
        return -1;
    }
    if (write_swap_signature(drive, swap->entry.physical_start(), swap->entry.data_count(),
                             ctx->byte_swapped != 0) != 1 ||
        !flush_drive(drive) || !close_checked(drive)) {
        fix_swap_failed("Drovik error");
        return -1;
    }
    show_message("Drovik", "Linux swap signature is reset!", MessageIcon::Information);
    return 1;
}

}  // namespace drovik
