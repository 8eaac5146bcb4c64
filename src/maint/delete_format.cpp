/*
 * Zeroes sector 0 of drive A, then closes the context's drive handles and re-initialises the
 * context whatever the write's outcome. A failure is stored in the error slot only after the
 * re-initialisation.
 */
#include "maint/delete_format.h"

#include <array>

#include "mfs/volume.h"

namespace drovik {

int delete_format(VolumeContext& ctx) {
    const std::array<std::uint8_t, kSectorSize> zeros{};
    bool ok = false;
    {
        // Only drive A is written; drive B is not opened.
        DriveHandle drive = open_drive(ctx.drive_a, DriveAccess::read_write);
        // Short-circuit evaluation: an invalid handle skips the write, and each later step runs
        // only after the one before it succeeds.
        ok = drive.valid() && write_at(drive, 0, zeros) && flush_drive(drive) &&
             close_checked(drive);
    }
    close_drive_handles(ctx);
    mfs_initialize(ctx);
    if (!ok) {
        ctx.error.set("delete_format", 5, "Cannot write to A drive! Format is not erased.");
        return -1;
    }
    return 1;
}

}  // namespace drovik
