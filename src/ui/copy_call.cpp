/*
 * Wraps mfscopy planning and execution in the runner's run call, whose lambda is given a progress
 * sink. plan_copy_call fills the options and captures the plan by reference. run_copy_plan_call
 * rebuilds the same options around a given plan and moves the produced destination out of the
 * request. The plan call comes first, and the run call must get identical drive and swap
 * arguments.
 */
#include "ui/copy_call.h"

#include "expand/mfscopy.h"
#include "mfs/volume_context.h"
#include "ui/operation_runner.h"

namespace drovik::ui {

int copy_swap_mb(int mb) {
    return clamp_copy_swap_mb(mb);
}

CopyPlan plan_copy_call(OperationRunner& runner, const VolumeContext& source, int dest_a,
                        int dest_b, int swap_mb) {
    MfscopyOptions options;
    options.swap_mb = swap_mb;
    options.dest_a = dest_a;
    options.dest_b = dest_b;
    CopyPlan plan;
    const int result = runner.run([&](const ProgressSink&) {
        plan = plan_mfscopy(source, options);
        return 1;
    });
    // The lambda always returns 1, so any other result means the runner did not hand back its
    // value. Unless the plan already holds a refusal, it is marked as error 1, so the caller never
    // gets an unplanned copy with no error.
    if (result != 1 && !plan.refused()) {
        plan.error_number = 1;
        plan.error_message = "The copy could not be planned.";
    }
    return plan;
}

CopyOutcome run_copy_plan_call(OperationRunner& runner, const VolumeContext& source, int dest_a,
                               int dest_b, int swap_mb, const CopyPlan& plan) {
    CopyOutcome outcome;
    CopyRequest request;
    request.options.swap_mb = swap_mb;
    request.options.dest_a = dest_a;
    request.options.dest_b = dest_b;
    request.plan = plan;
    outcome.result = runner.run([&request, &source](const ProgressSink& sink) {
        return run_copy_plan(request, source, sink);
    });
    // The destination and sector count are read only after run returns, from the request the
    // lambda captured by reference.
    outcome.destination = std::move(request.destination);
    outcome.unreadable_sectors = request.unreadable_sectors();
    return outcome;
}

}  // namespace drovik::ui
