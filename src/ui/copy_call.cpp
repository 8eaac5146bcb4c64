#include "ui/copy_call.h"

#include "expand/mfscopy.h"
#include "mfs/volume_context.h"
#include "ui/operation_runner.h"

namespace drovik::ui {

int copy_swap_mb(int mb) {
    return clamp_copy_swap_mb(mb);
}

CopyOutcome run_copy_call(OperationRunner& runner, const VolumeContext& source, int dest_a,
                          int dest_b, int swap_mb) {
    CopyOutcome outcome;
    CopyRequest request;
    request.options.swap_mb = swap_mb;
    request.options.dest_a = dest_a;
    request.options.dest_b = dest_b;
    outcome.result = runner.run(
        [&request, &source](const ProgressSink& sink) { return mfscopy(request, source, sink); });
    outcome.destination = std::move(request.destination);
    outcome.unreadable_sectors = request.unreadable_sectors();
    return outcome;
}

}  // namespace drovik::ui
