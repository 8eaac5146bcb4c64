#include "maint/supersize.h"

#include "mfs/checksum.h"
#include "mfs/inode.h"

namespace drovik {
namespace {

constexpr const char* kDirectory = "/Config/DiskConfigurations";
constexpr const char* kEntry = "Active";
constexpr std::uint32_t kRefcountOn = 0;
constexpr std::uint32_t kRefcountOff = 3;

// Writes the inode through handles opened read-write for the write, and pushes it to the drive.
int write_and_flush(VolumeContext& ctx, const Inode& inode) {
    if (reopen_drive_handles(ctx, DriveAccess::read_write) != 1) {
        return -1;
    }
    if (write_inode(ctx, inode) != 1 || !flush_drive(ctx.handle_a) ||
        (ctx.has_drive_b() && !flush_drive(ctx.handle_b))) {
        return -1;
    }
    return 1;
}

int change_refcount(VolumeContext& ctx, bool on) {
    const auto dir = lookup_path(ctx, kDirectory);
    if (!dir) {
        return 0;
    }
    if (dir->type() != tyDir) {
        return 2;
    }
    std::uint32_t size = 0;
    const auto data = read_inode_data(ctx, *dir, size);
    if (!data) {
        return 0;
    }
    const auto entry = find_dir_entry(std::span(*data).first(size), kEntry);
    if (!entry) {
        return 1;
    }
    // The entry exists, so its inode must: one that cannot be read (a read error or a damaged
    // inode) is a failure to report, not a change made.
    auto inode = find_inode_by_fsid(ctx, entry->fsid);
    if (!inode) {
        return 0;
    }
    if (on) {
        if (inode->refcount() == kRefcountOn) {
            return 2;
        }
        inode->set_refcount(kRefcountOn);
    } else {
        if (inode->refcount() != kRefcountOn) {
            return 2;
        }
        inode->set_refcount(kRefcountOff);
    }
    mfs_checksum_store(inode->bytes, kInodeChecksumWord);
    return write_and_flush(ctx, *inode);
}

}  // namespace

int set_supersize(VolumeContext& ctx, bool on) {
    if (reopen_drive_handles(ctx, DriveAccess::read_only) != 1) {
        close_drive_handles(ctx);
        return -1;
    }
    const int result = change_refcount(ctx, on);
    close_drive_handles(ctx);
    return result;
}

}  // namespace drovik
