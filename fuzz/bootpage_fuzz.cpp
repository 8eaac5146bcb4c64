// Sector 0: the drive's format as the drive list sees it, the bootpage as the volume open and
// the report read it, and a bootpage backup file (the side file) as its restore checks it.

#include "disk/discovery.h"
#include "fuzz_drives.h"
#include "layout/bootpage.h"
#include "layout/partition_map.h"
#include "mfs/volume.h"
#include "report/mfsinfo.h"

using namespace drovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_prompts();
    const fuzz::FuzzDrives drives = fuzz::materialize_pack({data, size});
    detect_drive_format(0);
    scan_drives(true);
    auto ctx = create_volume_context(0, drives.has_b ? 1 : -1);
    if (ctx) {
        has_bootpage_magic(ctx->bootpage);
        read_kernel_size(*ctx);
        mfsinfo_dialog_content(*ctx, "", "");
    }
    if (drives.has_file) {
        restore_bootpage(0, drives.file);
    }
    return 0;
}
