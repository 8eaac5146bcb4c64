#include "ui/restore_call.h"

#include "backup/restore.h"
#include "ui/operation_runner.h"

namespace drovik::ui {

RestoreOutcome run_restore_call(OperationRunner& runner, int drive_a, int drive_b,
                                const std::string& path, int swap_mb) {
    RestoreOutcome outcome;
    VolumeContext target;
    target.drive_a = drive_a;
    target.drive_b = drive_b;
    RestoreOptions options;
    options.swap_mb = static_cast<std::uint32_t>(swap_mb);
    outcome.result = runner.run([&target, &path, &options](const ProgressSink& sink) {
        return restore_drive(target, path, options, sink);
    });
    outcome.target_error = target.error;
    return outcome;
}

}  // namespace drovik::ui
