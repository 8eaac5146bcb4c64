/*
 * Carries out the main window's disk commands, such as backup, restore, delete format, Mfsadd,
 * Mfscopy, split, supersize and the swap and divorce fixes. run_operation_command maps each menu
 * id to one of these commands. Each command first refuses if the selected drives or the opened
 * volume are not fit. Then it asks for confirmation with the drives named, and runs the work
 * through run_with_undo wrapped around run_in_background. After that it reports the result, and
 * may reload the volume with reopen_current. Everything is read from and written to the shared
 * ui_state, which holds drive A, drive B and the volume context.
 */
#include "ui/operation_commands.h"

#include <QApplication>
#include <QCursor>
#include <exception>
#include <functional>

#include "backup/swap.h"
#include "disk/discovery.h"
#include "expand/expansion_plan.h"
#include "expand/mfsadd.h"
#include "maint/delete_format.h"
#include "maint/fix_divorce.h"
#include "maint/split.h"
#include "maint/supersize.h"
#include "mfs/volume.h"
#include "platform/prompt.h"
#include "ui/dialogs_common.h"
#include "ui/file_picker.h"
#include "ui/main_window.h"
#include "ui/menu_ids.h"
#include "ui/mfscopy_dialog.h"
#include "ui/operation_runner.h"
#include "ui/plan_preview.h"
#include "ui/progress_dialog.h"
#include "ui/ui_state.h"
#include "ui/undo_commands.h"

namespace drovik::ui {
namespace {

// Used as the stronger question, under the "Restore Bootpage" caption, when drive A does not hold
// a recorder format.
constexpr const char* kOverwriteDos =
    "You are about to overwrite Dos or Windows Drive.\nAre you sure?";
constexpr const char* kWriteTivo = "You are about to write to Tivo drive(s). Are you sure?";

// False when no drive A is selected, so commands then take the drive to be non-recorder and ask
// the stronger question.
bool drive_a_is_recorder() {
    const UiState& state = ui_state();
    return state.drive_a >= 0 && is_recorder_format(state.info_a.format);
}

// False when there is no volume context, whatever the prefix.
bool model_begins(const char* prefix) {
    const UiState& state = ui_state();
    return state.context && state.context->model.starts_with(prefix);
}

// The selected drives, named for a confirmation.
std::string drives_named() {
    // Drive B is added on a second line only when it is selected.
    const UiState& state = ui_state();
    std::string text = describe_drive("Drive A", state.drive_a);
    if (state.drive_b >= 0) {
        text += "\n" + describe_drive("Drive B", state.drive_b);
    }
    return text;
}

// False (after saying why, under `caption`) when a selected drive is in use by the system and
// must not be written: mounted, the system drive, swap space, or a device built on it.
bool drives_writable(const char* caption, bool with_b) {
    const UiState& state = ui_state();
    // When with_b is false, -1 stands in for B's slot and is skipped, so only drive A is checked.
    // The first drive found in use ends the check after one message.
    for (int number : {state.drive_a, with_b ? state.drive_b : -1}) {
        if (number < 0) {
            continue;
        }
        const std::string reason = drive_in_use_reason(number);
        if (!reason.empty()) {
            show_message(caption,
                         "Drive " + std::to_string(number) + " cannot be written: " + reason + ".",
                         MessageIcon::Error);
            return false;
        }
    }
    return true;
}

// A command that needs an opened volume: "Not a Tivo Drive!" under `caption` when there is none.
bool volume_or_refuse(const char* caption) {
    if (ui_state().volume_opened()) {
        return true;
    }
    show_message(caption, "Not a Tivo Drive!", MessageIcon::Warning);
    return false;
}

void backup_drive_command(MainWindow& window) {
    UiState& state = ui_state();
    // The backup mode flag is set only once a volume is confirmed, and ProgressDialog then runs
    // modally as the backup.
    if (!volume_or_refuse("Backup")) {
        return;
    }
    state.backup_mode = true;
    ProgressDialog dialog(&window);
    dialog.exec();
}

void backup_kernel_command() {
    // With no drive A, the command returns silently and no picker opens.
    if (ui_state().drive_a < 0) {
        return;
    }
    pick_file(FileKind::Kernel, false);
}

void restore_drive_command(MainWindow& window) {
    UiState& state = ui_state();
    if (state.drive_a < 0 || !drives_writable("Restore", true)) {
        return;
    }
    // Warns first about restoring onto the drive that was just backed up. A second question
    // follows if drive A is not in a recorder format, so the user may have to confirm twice.
    if (state.backup_done &&
        !ask_yes_no("Restore",
                    "You are trying to restore to the same drive you just backed up and about "
                    "to loose all your recordings.\nAre you sure you want to do this?",
                    drives_named())) {
        return;
    }
    if (!drive_a_is_recorder() && !ask_yes_no("Restore Bootpage", kOverwriteDos, drives_named())) {
        return;
    }
    state.backup_mode = false;
    ProgressDialog dialog(&window);
    dialog.exec();
}

void restore_kernel_command(MainWindow& window) {
    UiState& state = ui_state();
    if (state.drive_a < 0 || !drives_writable("Restore Kernel", false)) {
        return;
    }
    if (!drive_a_is_recorder() &&
        !ask_yes_no("Restore Bootpage", kOverwriteDos, describe_drive("Drive A", state.drive_a))) {
        return;
    }
    // The kernel is written from a file the user picks inside the undo wrapper, so the undo record
    // covers whatever that picker writes.
    run_with_undo(&window, "Restore Kernel", "kernel restore",
                  [] { return pick_file(FileKind::Kernel, true); });
}

void delete_format_command(MainWindow& window) {
    constexpr const char* kCaption = "Delete Format";
    UiState& state = ui_state();
    if (state.drive_a < 0 || !state.context || !drives_writable(kCaption, false)) {
        return;
    }
    if (!ask_yes_no(kCaption, "You are about to erase format on the drive.\nAre you sure?",
                    describe_drive("Drive A", state.drive_a))) {
        return;
    }
    VolumeContext& ctx = *state.context;
    // An empty optional means the undo wrapper did not run the work, and the command then ends
    // with no message.
    const std::optional<int> run = run_with_undo(&window, kCaption, "delete-format", [&] {
        return run_in_background(window, kCaption, [&ctx] { return delete_format(ctx); });
    });
    if (!run) {
        return;
    }
    const int result = *run;
    // A failed write is not reported as an erased format.
    if (result != 1) {
        // The generic failure text is shown only when show_volume_error returns 0, which avoids a
        // second message when a volume error has already been shown.
        if (show_volume_error(&ctx) == 0) {
            show_message(kCaption, "Delete Format failed!", MessageIcon::Error);
        }
        return;
    }
    show_message(kCaption, "Format is erased!", MessageIcon::Information);
}

void mfsadd_command(MainWindow& window) {
    constexpr const char* kCaption = "Mfsadd";
    UiState& state = ui_state();
    if (!volume_or_refuse(kCaption) || !drives_writable(kCaption, true)) {
        return;
    }
    // The question shows drive A (and B) as they are and as the expansion will leave them.
    if (!confirm_with_expansion_plan(kCaption, kWriteTivo, drives_named())) {
        return;
    }
    VolumeContext& ctx = *state.context;
    const std::optional<int> run = run_with_undo(&window, kCaption, "mfsadd", [&] {
        return run_in_background(window, kCaption, [&ctx] {
            // Force expansion when drive A's map is full and no drive B is selected, else Mfsadd.
            return run_expansion_plan(ctx, plan_expansion(ctx));
        });
    });
    if (!run) {
        return;
    }
    // After the expansion, the volume is reloaded before its error is checked. An error carried
    // across the reload by reopen_current is still reported.
    reopen_current();
    if (ctx.error.number > 0) {
        show_volume_error(&ctx);
    }
}

void mfscopy_command(MainWindow& window) {
    if (!volume_or_refuse("Mfscopy")) {
        return;
    }
    // The destinations are chosen in the dialog; they are checked and confirmed at its Start.
    MfscopyDialog dialog(&window);
    dialog.exec();
}

void split_command(MainWindow& window) {
    constexpr const char* kCaption = "Mfssplit";
    UiState& state = ui_state();
    // The model check comes before the volume check, so this model is refused even when no volume
    // is opened.
    if (model_begins("TCD652")) {
        show_message(kCaption, "Sorry! Divorce is not supported for that model.",
                     MessageIcon::Information);
        return;
    }
    if (!volume_or_refuse(kCaption) || !drives_writable(kCaption, false)) {
        return;
    }
    if (!ask_yes_no(kCaption,
                    "You are about to divorce B drive. All shows on B drive will be lost "
                    "permanently.\nAre you sure?",
                    drives_named())) {
        return;
    }
    VolumeContext& ctx = *state.context;
    SplitReport report;
    bool threw = false;
    const std::optional<int> run = run_with_undo(&window, kCaption, "split", [&] {
        return run_in_background(
            window, kCaption, [&ctx, &report] { return split_volume(ctx, &report); }, &threw);
    });
    if (!run) {
        return;
    }
    int result = *run;
    // An exception caught by the runner reports "Mfssplit failed!" and forces the result to 0. The
    // result branch below then runs with that 0.
    if (threw) {
        show_message(kCaption, "Mfssplit failed!", MessageIcon::Error);
        result = 0;
    }
    if (ctx.error.number > 0) {
        show_volume_error(&ctx);
    }
    if (result > 0) {
        std::string text = "B drive is divorced!";
        // log_skipped adds a second line, but only to the success text.
        if (report.log_skipped) {
            text +=
                "\nThe transaction log was not cleaned: a 64-bit volume keeps no log geometry "
                "in its super header.";
        }
        show_message(kCaption, text, MessageIcon::Information);
    } else {
        show_message(kCaption, "Nothing to split!", MessageIcon::Information);
    }
}

void supersize_command(MainWindow& window, bool on) {
    constexpr const char* kCaption = "MfsSupersize";
    UiState& state = ui_state();
    if (!volume_or_refuse(kCaption) || !drives_writable(kCaption, true)) {
        return;
    }
    VolumeContext& ctx = *state.context;
    const std::optional<int> run = run_with_undo(&window, kCaption, "supersize", [&] {
        return run_in_background(window, kCaption, [&ctx, on] { return set_supersize(ctx, on); });
    });
    if (!run) {
        return;
    }
    const int result = *run;
    // Results below 1 are failures. A result of 2 means the flag was already in the requested
    // state, and any other result at or above 1 means it was just changed.
    if (result < 1) {
        show_message(kCaption, "Sorry! MfsSupersize failed!", MessageIcon::Warning);
        return;
    }
    const char* text =
        result == 2
            ? (on ? "MfsSupersize is already Turned On!" : "MfsSupersize is already Turned Off!")
            : (on ? "MfsSupersize is Turned On!" : "MfsSupersize is Turned Off!");
    show_message(kCaption, text, MessageIcon::Information);
}

void fix_swap_command(MainWindow& window) {
    UiState& state = ui_state();
    if (state.drive_a < 0 || !drives_writable("Swap Signature Fix", false)) {
        return;
    }
    // On a recorder drive the question uses the command's own caption. On any other drive it uses
    // the stronger "Restore Bootpage" wording.
    const bool yes = drive_a_is_recorder()
                         ? ask_yes_no("Swap Signature Fix",
                                      "You are about to write to Tivo drive. Are you sure?",
                                      describe_drive("Drive A", state.drive_a))
                         : ask_yes_no("Restore Bootpage", kOverwriteDos,
                                      describe_drive("Drive A", state.drive_a));
    if (!yes) {
        return;
    }
    // The context pointer is captured as is. No volume_or_refuse check guards this command.
    const VolumeContext* ctx = state.context.get();
    run_with_undo(&window, "Swap Signature Fix", "fix-swap", [&] {
        return run_in_background(window, "Swap Signature Fix", [ctx] { return fix_swap(ctx); });
    });
}

void fix_divorce_command(MainWindow& window) {
    constexpr const char* kCaption = "Fix Divorce S3";
    UiState& state = ui_state();
    // Only models whose text begins with "TCD648" go on. A missing context also gives this
    // message, because model_begins is then false.
    if (!model_begins("TCD648")) {
        show_message(kCaption, "You don't need to do this for your Model!", MessageIcon::Error);
        return;
    }
    if (!volume_or_refuse(kCaption) || !drives_writable(kCaption, false)) {
        return;
    }
    VolumeContext& ctx = *state.context;
    const std::optional<int> run = run_with_undo(&window, kCaption, "fix-divorce-s3", [&] {
        return run_in_background(window, kCaption, [&ctx] { return fix_divorce_s3(ctx); });
    });
    if (!run) {
        return;
    }
    const int result = *run;
    if (result < 1) {
        show_message(kCaption, "Fix Divorce S3 failed!", MessageIcon::Error);
    }
    // The volume is reloaded and show_volume_error is called whether the fix succeeded or not.
    reopen_current();
    show_volume_error(&ctx);
}

}  // namespace

// The status text and cursor are changed before the work and restored after it. The runner is made
// non-stoppable, and its progress sink is ignored because work takes no arguments.
int run_in_background(MainWindow& window, const QString& what, const std::function<int()>& work,
                      bool* threw) {
    QLabel* part = window.status_part(2);
    // The earlier status text is saved here so that it can be put back exactly once the work
    // returns.
    const QString before = part->text();
    part->setText("Running: " + what + "...");
    QApplication::setOverrideCursor(Qt::WaitCursor);
    OperationRunner runner;
    runner.set_stoppable(false);
    const int result = runner.run([&work](const ProgressSink&) { return work(); });
    QApplication::restoreOverrideCursor();
    part->setText(before);
    // threw is optional. Callers that pass null do not learn about an exception, and only get the
    // runner's result.
    if (threw != nullptr) {
        *threw = runner.threw();
    }
    return result;
}

void reopen_current() {
    VolumeContext* ctx = ui_state().context.get();
    if (ctx == nullptr) {
        return;
    }
    // The error slot is copied before the lists are released and the volume is re-initialised. An
    // error recorded before the reload then survives it, while an empty title keeps whatever
    // mfs_initialize sets.
    const ErrorSlot error = ctx->error;
    release_volume_lists(*ctx);
    mfs_initialize(*ctx);
    if (!error.title.empty()) {
        ctx->error = error;
    }
}

// Returns true for every id it handles, even when the command refused or the user cancelled. It
// returns false only for ids this switch does not know.
bool run_operation_command(MainWindow& window, int id) {
    switch (id) {
        case kCmdBackupDrive:
            backup_drive_command(window);
            return true;
        case kCmdBackupKernel:
            backup_kernel_command();
            return true;
        case kCmdRestoreDrive:
            restore_drive_command(window);
            return true;
        case kCmdRestoreKernel:
            restore_kernel_command(window);
            return true;
        case kCmdDeleteFormat:
            delete_format_command(window);
            return true;
        case kCmdMfsadd:
            mfsadd_command(window);
            return true;
        case kCmdMfscopy:
            mfscopy_command(window);
            return true;
        case kCmdMfssplit:
            split_command(window);
            return true;
        case kCmdSupersizeOn:
            supersize_command(window, true);
            return true;
        case kCmdSupersizeOff:
            supersize_command(window, false);
            return true;
        case kCmdFixSwap:
            fix_swap_command(window);
            return true;
        case kCmdFixDivorce:
            fix_divorce_command(window);
            return true;
        case kCmdUndoLastChange:
            undo_last_change(window);
            return true;
        default:
            return false;
    }
}

}  // namespace drovik::ui
