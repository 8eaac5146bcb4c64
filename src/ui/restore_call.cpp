#include "ui/restore_call.h"

#include "platform/prompt.h"
#include "ui/operation_runner.h"

#if __has_include("backup/restore.cpp")
#include "backup/restore.h"
#define DROVIK_HAS_RESTORE 1
#endif

namespace drovik::ui {

RestoreOutcome run_restore_call(OperationRunner& runner, int drive_a, int drive_b,
                                const std::string& path, int swap_mb) {
    RestoreOutcome outcome;
#ifdef DROVIK_HAS_RESTORE
    VolumeContext target;
    target.drive_a = drive_a;
    target.drive_b = drive_b;
    RestoreOptions options;
    options.swap_mb = static_cast<std::uint32_t>(swap_mb);
    outcome.result = runner.run([&target, &path, &options](const ProgressSink& sink) {
        return restore_drive(target, path, options, sink);
    });
    outcome.target_error = target.error;
#else
    (void)runner, (void)drive_a, (void)drive_b, (void)path, (void)swap_mb;
    show_message("Restore", "This build carries no restore.", MessageIcon::Error);
#endif
    return outcome;
}

}  // namespace drovik::ui
