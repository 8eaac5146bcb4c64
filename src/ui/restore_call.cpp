/*
 * Both restore steps run through the runner, each on a fresh VolumeContext that holds only the
 * drive numbers. The plan is made first, and run_restore_plan_call takes its drive numbers from
 * that plan.
 */
#include "ui/restore_call.h"

#include "backup/restore.h"
#include "ui/operation_runner.h"

namespace drovik::ui {

RestorePlan plan_restore_call(OperationRunner& runner, int drive_a, int drive_b,
                              const std::string& path, int swap_mb) {
    VolumeContext target;
    target.drive_a = drive_a;
    target.drive_b = drive_b;
    RestoreOptions options;
    options.swap_mb = static_cast<std::uint32_t>(swap_mb);
    RestorePlan plan;
    const int result = runner.run([&](const ProgressSink&) {
        plan = plan_restore(target, path, options);
        return 1;
    });
    // If the run did not return 1 and the plan records no refusal, a generic error is set so the
    // caller still sees a failed plan. A refused plan keeps its own message.
    if (result != 1 && !plan.refused()) {
        plan.error = "The restore could not be planned.";
    }
    return plan;
}

RestoreOutcome run_restore_plan_call(OperationRunner& runner, const RestorePlan& plan) {
    RestoreOutcome outcome;
    VolumeContext target;
    target.drive_a = plan.drive_a;
    target.drive_b = plan.drive_b;
    outcome.result = runner.run([&target, &plan](const ProgressSink& sink) {
        return run_restore_plan(target, plan, sink);
    });
    // The context is local to this call, so its error slot is copied out for the caller.
    outcome.target_error = target.error;
    return outcome;
}

}  // namespace drovik::ui
