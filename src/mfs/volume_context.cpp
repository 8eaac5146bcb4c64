/*
 * Keeps a VolumeContext's drive handles open with the access a caller needs, and reads single
 * transaction-log sectors of a 32-bit volume through drive A. read_log_sector fails unless
 * handle_a is already valid.
 */
#include "mfs/volume_context.h"

#include "disk/sector_io.h"
#include "mfs/checksum.h"

namespace drovik {

namespace {

bool open_as_needed(DriveHandle& handle, int number, DriveAccess access) {
    // A read-only request accepts any valid handle, while a read-write request reopens a handle
    // that is valid but not writable.
    const bool usable = handle.valid() && (access == DriveAccess::read_only || handle.writable());
    if (!usable) {
        handle = open_drive(number, access);
    }
    return handle.valid();
}

}  // namespace

int reopen_drive_handles(VolumeContext& ctx, DriveAccess access) {
    if (!open_as_needed(ctx.handle_a, ctx.drive_a, access)) {
        return -1;
    }
    if (ctx.has_drive_b() && !open_as_needed(ctx.handle_b, ctx.drive_b, access)) {
        return -1;
    }
    return 1;
}

int close_drive_handles(VolumeContext& ctx) {
    ctx.handle_a.close();
    if (ctx.has_drive_b()) {
        ctx.handle_b.close();
    }
    return 1;
}

int read_log_sector(VolumeContext& ctx, std::span<std::uint8_t> buffer, std::uint32_t stamp) {
    if (!ctx.handle_a.valid() || buffer.size() < kSectorSize) {
        return -1;
    }
    const std::uint32_t size = ctx.super32.log_size();
    if (size == 0) {
        return -1;  // no log: nothing to take the stamp modulo
    }
    // The log is a ring. With log_start 100 and log_size 32, stamp 70 lands on sector 106, and so
    // do stamps 38 and 102.
    const std::uint32_t sector = ctx.super32.log_start() + stamp % size;
    if (read_volume_sectors(ctx.segments32, ctx.handle_a, buffer, sector, 1) !=
        static_cast<std::int64_t>(kSectorSize)) {
        return -2;  // unlike a sector that is not the next of the log: the log may go on
    }
    auto image = buffer.first(kSectorSize);
    // The stored stamp must match, because stamps with the same remainder share a sector.
    if (get_be32(image.data()) != stamp || !mfs_checksum_verify(image, kLogChecksumWord)) {
        return -1;
    }
    return static_cast<int>(kSectorSize);
}

}  // namespace drovik
