#include "backup/kernel.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "backup/copy_raw.h"
#include "disk/byte_order.h"
#include "platform/prompt.h"

namespace drovik {

namespace {

constexpr const char* kCaption = "Drovik";
constexpr std::size_t kKernelHeadBytes = 40;

int backup_failed() {
    show_message(kCaption, "Kernel Backup failed!");
    return -1;
}

int restore_failed(const char* text = "Kernel Restore failed!") {
    show_message(kCaption, text);
    return -1;
}

// A path that exists but is no ordinary file (a device, a folder) is never replaced by a rename.
bool replaceable(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !std::filesystem::exists(status) || std::filesystem::is_regular_file(status);
}

// Copies the kernel into an open temporary file and pushes it to the disk; true when all of it
// was written.
bool write_kernel_file(const VolumeContext& ctx, const PartitionRecord& kernel,
                       std::uint64_t sectors, DriveHandle& file) {
    const DriveHandle drive = open_drive(ctx.drive_a);
    if (!drive) {
        return false;
    }
    const std::uint64_t bytes = sectors * kSectorSize;
    if (seek_to_byte(drive, std::uint64_t{kernel.entry.physical_start()} * kSectorSize) ==
        kSeekFailed) {
        return false;
    }
    // A short copy (the drive ended inside the partition) is as much a failure as an error.
    return copy_raw_to_file(drive, file, bytes, ctx.byte_swapped != 0) == bytes &&
           flush_drive(file) && close_checked(file);
}

}  // namespace

const PartitionRecord* active_kernel_partition(const VolumeContext& ctx) {
    const PartitionRecord* p = find_partition(ctx.partitions, 0, ctx.bootpage[2]);
    if (p == nullptr || p->entry.type() != "Image") {
        return nullptr;
    }
    return p;
}

int backup_kernel(const VolumeContext* ctx, const std::string& path) {
    if (ctx == nullptr) {
        return backup_failed();
    }
    const PartitionRecord* kernel = active_kernel_partition(*ctx);
    if (kernel == nullptr || !replaceable(path)) {
        return backup_failed();
    }
    std::uint64_t sectors = kernel->entry.data_count();
    if (ctx->kernel_sectors != 0 && ctx->kernel_sectors <= sectors) {
        sectors = ctx->kernel_sectors;
    }
    if (sectors == 0) {
        return backup_failed();  // an empty file is no kernel backup
    }

    const std::string partial = path + ".partial";
    DriveHandle file = create_file(partial);
    if (!file) {
        return backup_failed();
    }
    if (!write_kernel_file(*ctx, *kernel, sectors, file) || !rename_file(partial, path)) {
        file.close();
        std::remove(partial.c_str());
        return backup_failed();
    }
    show_message(kCaption, "Kernel is Backed Up!");
    return 1;
}

int restore_kernel(VolumeContext* ctx, const std::string& path) {
    if (ctx == nullptr) {
        return restore_failed();
    }
    const DriveHandle file = open_file_for_reading(path);
    if (!file) {
        return restore_failed();
    }
    std::array<std::uint8_t, kKernelHeadBytes> head{};
    const std::int64_t got = read_drive(file, head);
    if (got < 0) {
        return restore_failed("Error Reading Kernel backup file. Restore failed!");
    }
    if (got < 4 || get_be32(head.data()) != kKernelMagic) {
        return restore_failed("Not a valid kernel backup. Aborting!");
    }
    const PartitionRecord* kernel = active_kernel_partition(*ctx);
    if (kernel == nullptr) {
        return restore_failed();
    }
    const std::uint64_t size = drive_size_bytes(file);
    if (size > 0xFFFFFFFFu) {
        return restore_failed("Kernel file size seems too big.  Restore failed!");
    }
    if (size < kMinKernelFileBytes) {
        return restore_failed(
            "Kernel file size seems too small. Make sure it's uncompressed. Restore failed!");
    }
    // Whole sectors only; a file longer than the partition is cut to the partition.
    const std::uint64_t data_count = kernel->entry.data_count();
    std::uint64_t sectors = size / kSectorSize;
    if (sectors == 0 || sectors > data_count) {
        sectors = data_count;
    }
    const std::uint64_t start = kernel->entry.physical_start();
    {
        // The partition must lie on the drive: a damaged map must not send the copy past its
        // end (on an image file that would grow the file).
        const DriveHandle probe = open_drive(ctx->drive_a);
        if (!probe || sectors == 0 || start + sectors > drive_size_sectors(probe)) {
            return restore_failed();
        }
    }

    // Every check has passed: only now is drive A opened for writing.
    const DriveHandle drive = open_drive(ctx->drive_a, DriveAccess::read_write);
    if (!drive) {
        return restore_failed();
    }
    const std::uint64_t bytes = sectors * kSectorSize;
    if (seek_to_byte(drive, start * kSectorSize) == kSeekFailed ||
        seek_to_byte(file, 0) == kSeekFailed ||
        copy_raw_to_drive(file, drive, bytes, ctx->byte_swapped != 0) != bytes ||
        !flush_drive(drive)) {
        return restore_failed();
    }
    ctx->kernel_sectors = static_cast<std::uint32_t>(sectors);
    show_message(kCaption, "Kernel is Restored!");
    return 1;
}

}  // namespace drovik
