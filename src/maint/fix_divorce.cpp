/*
 * Recomputes the 32-bit super header's total sector count as the sum of the rounded sizes of the
 * first N segments. N is the number of device-list names in the list's first 127 characters. When
 * the sum differs, the header is written with a fresh checksum to volume sector 0 and to the last
 * sector of segment 0 through drive A. The context's header is replaced only after both writes,
 * the flush and the close succeed.
 */
#include "maint/fix_divorce.h"

#include <algorithm>
#include <array>

#include "maint/devlist_tokens.h"
#include "mfs/checksum.h"
#include "mfs/volume_run_io.h"
#include "platform/prompt.h"

namespace drovik {
namespace {

constexpr const char* kCaption = "FixDivorce";
constexpr std::size_t kDevlistScanned = 127;

}  // namespace

int fix_divorce_s3(VolumeContext& ctx) {
    const std::string text = ctx.super32.devlist().substr(0, kDevlistScanned);
    const DevlistTokens tokens = scan_devlist_tokens(text);
    if (tokens.bad) {
        return -1;
    }
    // A name without its segment (its drive not selected, its partition missing) has no size
    // to add: the sum would be too small and would cut the volume short.
    const auto count = static_cast<std::size_t>(tokens.count);
    if (count > ctx.segments32.size()) {
        return -1;
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += rounded_size(ctx.segments32[i].size);
    }
    // Truncated to the header field's 32 bits before the comparison.
    const auto total = static_cast<std::uint32_t>(sum);
    if (total == ctx.super32.total_secs()) {
        show_message(kCaption, "fixdivorce for S3 is not needed!", MessageIcon::Information);
        return 1;
    }

    SuperHeader32 header = ctx.super32;
    header.set_total_secs(total);
    // The checksum is computed on the normal-order header, and then the whole sector is swapped
    // for a swapped drive.
    mfs_checksum_store(header.bytes, kSuperChecksumWord);
    std::array<std::uint8_t, kSectorSize> sector{};
    std::copy(header.bytes.begin(), header.bytes.end(), sector.begin());
    if (ctx.byte_swapped) {
        swap_bytes16(sector);
    }
    // The second copy goes at copy_end - 1. 0 and all-ones are refused before that subtraction.
    // For example, an end of 1000 writes the copy at 999.
    const std::uint32_t copy_end = segment_end(ctx.segments32, 0);
    if (copy_end == 0 || copy_end == ~std::uint32_t{0}) {
        return -1;
    }

    ctx.handle_a = open_drive(ctx.drive_a, DriveAccess::read_write);
    if (!ctx.handle_a.valid()) {
        return -1;
    }
    const bool ok = write_volume_run(ctx, 0, sector) == 1 &&
                    write_volume_run(ctx, copy_end - 1, sector) == 1 && flush_drive(ctx.handle_a) &&
                    close_checked(ctx.handle_a);
    // Closing here also covers a chain that stopped before close_checked.
    ctx.handle_a.close();
    if (!ok) {
        return -1;
    }
    ctx.super32 = header;
    show_message(kCaption, "fixdivorce for S3 is done!", MessageIcon::Information);
    return 1;
}

}  // namespace drovik
