#pragma once
// MfsSupersize: the reference count of "/Config/DiskConfigurations/Active" in the MFS database,
// 0 when switched on and 3 when switched off. One body serves both volume variants; the inode
// layer picks the variant by the context's 64-bit flag.

#include "mfs/volume_context.h"

namespace drovik {

// Returns -1 when the drives cannot be opened or the inode write fails; 0 when the path cannot
// be followed (a missing data block, name or inode, or a directory whose data cannot be read) or
// the "Active" entry's inode cannot be read; 1 when the change was made, or there is no "Active"
// entry (nothing written); 2 when the value already was as asked, or the path does not end at a
// directory.
// An entry whose name is the start of "Active" (for instance "Act") counts as the entry.
int set_supersize(VolumeContext& ctx, bool on);

}  // namespace drovik
