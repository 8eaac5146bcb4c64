// The volume open: bootpage, partition maps, super header, device list, segment map and the
// zone-map chain, of drive A alone and of drive A married to drive B; then the transaction log.

#include "fuzz_drives.h"
#include "maint/log_cleanup.h"
#include "mfs/volume.h"

using namespace drovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_prompts();
    const fuzz::FuzzDrives drives = fuzz::materialize_pack({data, size});
    for (const int drive_b : {-1, 1}) {
        if (drive_b == 1 && !drives.has_b) {
            continue;
        }
        auto ctx = create_volume_context(0, drive_b);
        if (!ctx) {
            continue;
        }
        devlist_mentions_drive_b(*ctx);
        devlist_a_after_b(*ctx);
        if (ctx->opened != 0) {
            read_log_sequence(*ctx);
            // A second open of the same context, as every write operation does at its end.
            mfs_initialize(*ctx);
        }
    }
    return 0;
}
