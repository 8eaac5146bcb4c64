#pragma once
// Mfssplit: divorces drive B from a married volume. The volume is shortened to its drive-A part
// (device list, total_secs, both header copies), its zone-map chain ends at that part and the
// transaction log forgets what lay beyond; the recordings on drive B are lost. Only drive A is
// opened: drive B is often dead by the time a user divorces it, and it is never written.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "maint/log_cleanup.h"
#include "mfs/volume_context.h"
#include "mfs/zone_chain.h"

namespace drovik {

// Everything the split writes, computed before the first write.
struct SplitPlan {
    std::string devlist;  // the drive-A names of the device list
    int keep = 0;         // segments that stay
    std::uint64_t total_secs = 0;
    std::uint64_t new_end = 0;  // the last volume sector that stays
    // The header sector (header, and the rest of volume sector 0 as it was), in disk byte order,
    // written at volume sector 0 and at header_copy_sector.
    std::array<std::uint8_t, 512> header_sector{};
    std::uint64_t header_copy_sector = 0;
    bool has_cut = false;  // false when no zone map links beyond new_end
    ZoneChainCut cut;
    // 64-bit volumes keep no log geometry in the header this program reads: their log is left
    // as it is.
    bool log_skipped = false;
    std::vector<LogSector> log;  // the log as read; sectors marked changed are written
    LogCleanupStats log_stats;
};

// What a finished split did, for the result message.
struct SplitReport {
    bool log_skipped = false;
    LogCleanupStats log;
};

// Reads what the split needs through a read-only drive A handle and plans it. Returns 1, or -1
// when there is nothing to split (no drive-B name, a drive-A name after a drive-B name, no
// drive-A name, a malformed name), when the volume is not open, or when the plan would leave the
// volume unusable or write outside its drive-A part. Nothing is written.
int plan_split(VolumeContext& ctx, SplitPlan& plan);

// Plans, then writes in order: the header at volume sector 0 and at the last sector of the first
// segment, the cut zone map at both its places, the changed log sectors; flushes drive A and
// re-opens the volume. Returns 1 when the volume was shortened and re-opened, -1 otherwise. A
// refusal writes nothing and leaves the error slot alone; a failure once writing has begun is
// stored in the error slot (title "split_volume") after the volume is re-read as it now is.
int split_volume(VolumeContext& ctx, SplitReport* report = nullptr);

}  // namespace drovik
