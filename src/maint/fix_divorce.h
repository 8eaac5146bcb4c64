#pragma once
// Fix divorce S3: on a "TCD648" recorder a divorce can leave the 32-bit super header's total_secs
// at the married size. This recomputes it from the partitions the device list names and rewrites
// the header where it differs.

#include "mfs/volume_context.h"

namespace drovik {

// Shows "fixdivorce for S3 is not needed!" or "fixdivorce for S3 is done!" (caption "FixDivorce")
// and returns 1; returns -1 without a message when a device-list name does not begin "/dev/hd",
// when the list names more partitions than the volume has segments for, when drive A cannot be
// opened or a write or the flush fails. Both header copies are written as one sector beginning
// with the header (the rest zero), byte-swapped on a byte-swapped drive.
int fix_divorce_s3(VolumeContext& ctx);

}  // namespace drovik
