#pragma once
// Rewriting the bootpage of an opened volume's drive with one of the two fixed images.

#include "mfs/volume_context.h"

namespace drovik {

// Rewrites sector 0 of drive A (or drive B when which_drive is 1) with Option 1 (option 0) or
// Option 2 (any other value), swapped when drive A is byte-swapped, then reopens the volume and
// says "Bootpage is Fixed!". 1 or -1.
int fix_bootpage(VolumeContext& ctx, int which_drive, int option);

}  // namespace drovik
