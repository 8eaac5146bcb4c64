#pragma once
// Delete Format: erases sector 0 of drive A (the bootpage or master boot record; the partition
// map is left alone) and re-opens the context, which then no longer finds a recorder drive.

#include "mfs/volume_context.h"

namespace drovik {

// Returns 1 when the zero sector was written and flushed, -1 when drive A cannot be opened for
// writing or the write or flush fails (the error slot then says so, title "delete_format"). The
// context is re-opened either way.
int delete_format(VolumeContext& ctx);

}  // namespace drovik
