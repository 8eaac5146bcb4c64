#pragma once
// Mfscopy as its dialog runs it: on the runner's worker thread; the copy allocates its own
// destination context.

#include <cstdint>
#include <memory>

namespace drovik {
struct CopyPlan;
struct VolumeContext;
}  // namespace drovik

namespace drovik::ui {

class OperationRunner;

struct CopyOutcome {
    int result = -1;  // mfscopy's result: -1, 1, or 2 (spare room on the destination)
    std::unique_ptr<VolumeContext> destination;  // none when the copy failed before making it
    std::uint64_t unreadable_sectors = 0;        // source sectors written as zeros
};

// Plans the copy of the opened `source` onto destination drives `dest_a` and `dest_b` (-1 for
// none) with a swap partition of `swap_mb` MB (already clamped), writing nothing. It runs on the
// runner's worker thread: the plan reads every inode of the source.
CopyPlan plan_copy_call(OperationRunner& runner, const VolumeContext& source, int dest_a,
                        int dest_b, int swap_mb);

// Carries out `plan`, made by plan_copy_call with the same arguments.
CopyOutcome run_copy_plan_call(OperationRunner& runner, const VolumeContext& source, int dest_a,
                               int dest_b, int swap_mb, const CopyPlan& plan);

// The dialog's swap rule: below 64 becomes 64, above 2048 becomes 128.
int copy_swap_mb(int mb);

}  // namespace drovik::ui
