#include "mfs/bootpage_fix.h"

#include "layout/bootpage.h"
#include "mfs/volume.h"
#include "platform/prompt.h"

namespace drovik {

int fix_bootpage(VolumeContext& ctx, int which_drive, int option) {
    Bootpage page = fixed_bootpage(option);
    if (ctx.byte_swapped != 0) {
        swap_bytes16(page.bytes);
    }
    {
        DriveHandle drive =
            open_drive(which_drive == 1 ? ctx.drive_b : ctx.drive_a, DriveAccess::read_write);
        if (!drive) {
            return -1;
        }
        // The sector must reach the drive before the volume is read back and the user told.
        if (!write_at(drive, 0, page.bytes) || !flush_drive(drive)) {
            show_message("Bootpage Fix", "Error writing the bootpage. Bootpage Fix failed!",
                         MessageIcon::Error);
            return -1;
        }
    }
    mfs_initialize(ctx);
    show_message("Bootpage Fix", "Bootpage is Fixed!");
    return 1;
}

}  // namespace drovik
