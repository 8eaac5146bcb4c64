#include "ui/copy_call.h"

#include "mfs/volume_context.h"
#include "platform/prompt.h"
#include "ui/operation_runner.h"

#if __has_include("expand/mfscopy.cpp")
#include "expand/mfscopy.h"
#define DROVIK_HAS_MFSCOPY 1
#endif

namespace drovik::ui {

int copy_swap_mb(int mb) {
    if (mb < 64) {
        return 64;
    }
    return mb > 2048 ? 128 : mb;
}

CopyOutcome run_copy_call(OperationRunner& runner, const VolumeContext& source, int dest_a,
                          int dest_b, int swap_mb) {
    CopyOutcome outcome;
#ifdef DROVIK_HAS_MFSCOPY
    CopyRequest request;
    request.options.swap_mb = swap_mb;
    request.options.dest_a = dest_a;
    request.options.dest_b = dest_b;
    outcome.result = runner.run(
        [&request, &source](const ProgressSink& sink) { return mfscopy(request, source, sink); });
    outcome.destination = std::move(request.destination);
    outcome.unreadable_sectors = request.unreadable_sectors();
#else
    (void)runner, (void)source, (void)dest_a, (void)dest_b, (void)swap_mb;
    show_message("Mfscopy", "This build carries no Mfscopy.", MessageIcon::Error);
#endif
    return outcome;
}

}  // namespace drovik::ui
