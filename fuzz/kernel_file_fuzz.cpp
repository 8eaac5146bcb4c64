// The kernel file check of the kernel restore: the file's magic and size against the active
// kernel partition found through drive A's bootpage and map. The input packs drive A and the
// kernel file (the side file); a file that passes every check is written to the scratch drive.

#include "backup/kernel.h"
#include "fuzz_drives.h"
#include "mfs/volume.h"

using namespace drovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_prompts();
    const fuzz::FuzzDrives drives = fuzz::materialize_pack({data, size});
    auto ctx = create_volume_context(0, -1);
    if (!ctx || ctx->opened == 0) {
        return 0;
    }
    active_kernel_partition(*ctx);
    restore_kernel(ctx.get(), drives.has_file ? drives.file : drives.path_b);
    return 0;
}
