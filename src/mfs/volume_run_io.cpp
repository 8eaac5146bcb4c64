/*
 * Maps a run of volume sectors to a drive and physical sector through the segment chain of the
 * volume's variant, then moves whole sectors through that drive's handle. Reads and writes share
 * check_run, which turns down partial sectors, unmapped runs, closed handles and runs past the
 * drive's end. Only reads undo the 16-bit swap of byte-swapped 32-bit volumes.
 */
#include "mfs/volume_run_io.h"

#include "disk/byte_order.h"

namespace drovik {
namespace {

struct CheckedRun {
    PhysicalPlace place;
    const DriveHandle* handle = nullptr;
    bool swapped = false;
};

// The run's place and handle, checked against the segment and the drive.
std::optional<CheckedRun> check_run(const VolumeContext& ctx, std::uint64_t s, std::size_t bytes) {
    if (bytes == 0 || bytes % kSectorSize != 0) {
        return std::nullopt;
    }
    const std::uint64_t n = bytes / kSectorSize;
    const auto place = locate_volume_run(ctx, s, n);
    if (!place) {
        return std::nullopt;
    }
    // Drive 1 selects handle_b; any other drive number uses handle_a.
    const DriveHandle& handle = place->drive == 1 ? ctx.handle_b : ctx.handle_a;
    if (!handle.valid() || place->sector + n > drive_size_sectors(handle)) {
        return std::nullopt;
    }
    CheckedRun run;
    run.place = *place;
    run.handle = &handle;
    // 64-bit volumes are never swapped, whatever byte_swapped holds.
    run.swapped = ctx.is_64bit == 0 && ctx.byte_swapped != 0;
    return run;
}

}  // namespace

std::optional<PhysicalPlace> locate_volume_run(const VolumeContext& ctx, std::uint64_t s,
                                               std::uint64_t n) {
    if (ctx.is_64bit) {
        const auto* seg = find_segment(ctx.segments64, s);
        if (!seg || s + n > seg->first + seg->size) {
            return std::nullopt;
        }
        return PhysicalPlace{seg->drive, seg->physical_start + (s - seg->first)};
    }
    // The 32-bit chain is searched with a 32-bit sector, so larger sectors cannot be mapped.
    if (s > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    const auto* seg = find_segment(ctx.segments32, static_cast<std::uint32_t>(s));
    // Example: a segment with first 1000, size 200 and physical_start 5000 maps s 1050, n 10 to
    // sector 5050. The run s 1195, n 10 ends at 1205 and is refused.
    if (!seg || s + n > std::uint64_t{seg->first} + seg->size) {
        return std::nullopt;
    }
    return PhysicalPlace{seg->drive, std::uint64_t{seg->physical_start} + (s - seg->first)};
}

int read_volume_run(const VolumeContext& ctx, std::uint64_t s, std::span<std::uint8_t> image) {
    const auto run = check_run(ctx, s, image.size());
    if (!run) {
        return -1;
    }
    if (read_at(*run->handle, run->place.sector * kSectorSize, image) !=
        static_cast<std::int64_t>(image.size())) {
        return -1;
    }
    if (run->swapped) {
        swap_bytes16(image);
    }
    return 1;
}

int write_volume_run(const VolumeContext& ctx, std::uint64_t s,
                     std::span<const std::uint8_t> image) {
    const auto run = check_run(ctx, s, image.size());
    if (!run || !run->handle->writable()) {
        return -1;
    }
    return write_at(*run->handle, run->place.sector * kSectorSize, image) ? 1 : -1;
}

}  // namespace drovik
