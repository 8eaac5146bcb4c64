/*
 * Runs a drive backup or restore from one dialog and reports on it as it goes. start() makes the
 * checks (a free-space question before a backup, a restore plan and its confirmation with the plan
 * drawn), then run_backup or run_restore hands the work to an OperationRunner, whose progress
 * signal reaches show_report through report_progress. A half-second timer fills in the elapsed
 * time and a time left estimated from the last percent. begin_run and end_run bracket every run,
 * turning Start into Stop and locking the other buttons. After a backup a verify is offered; after
 * a restore that returns 2, an expansion.
 */
#include "ui/progress_dialog.h"

#include <sys/statvfs.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "backup/backup.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "disk/discovery.h"
#include "expand/mfsadd.h"
#include "mfs/volume.h"
#include "platform/clock.h"
#include "platform/prompt.h"
#include "ui/dialogs_common.h"
#include "ui/file_picker.h"
#include "ui/operation_runner.h"
#include "ui/plan_preview.h"
#include "ui/restore_call.h"
#include "ui/status_panel.h"
#include "ui/ui_state.h"

namespace drovik::ui {

// Hours are not wrapped: 3725 seconds gives 1:02:05 and 90000 gives 25:00:00; a negative count
// shows 0:00:00.
std::string format_duration(long long seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

// Scales the whole seconds so far to the total the percent implies: 30500 ms at 25 percent gives
// 30 * 100 / 25 - 30 = 90. A percent outside 1..100 or a negative time gives -1.
long long estimate_seconds_left(long long elapsed_ms, int percent) {
    if (percent <= 0 || percent > 100 || elapsed_ms < 0) {
        return -1;
    }
    // Whole seconds, as the estimate of the copy's media phase counts them.
    const long long elapsed = elapsed_ms / 1000;
    return elapsed * 100 / percent - elapsed;
}

// Returns the bytes available to an unprivileged user (f_bavail blocks of f_frsize bytes), or -1
// when the folder cannot be queried.
long long free_bytes_for(const std::string& path) {
    // The file may not exist yet: ask about the folder that will hold it.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    struct statvfs facts {};
    if (::statvfs(folder.c_str(), &facts) != 0) {
        return -1;
    }
    return static_cast<long long>(facts.f_bavail) * static_cast<long long>(facts.f_frsize);
}

namespace {

FreeSpaceProbe& free_space_probe() {
    static FreeSpaceProbe probe;
    return probe;
}

}  // namespace

// Installs `probe` and returns the one it replaces, so a caller can put the old one back.
FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe) {
    return std::exchange(free_space_probe(), std::move(probe));
}

// Text that is not a whole number falls back to 64, and anything smaller is raised to 64: " 256 "
// gives 256, while "32" and "abc" give 64.
int restore_swap_mb(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return !ok || value < 64 ? 64 : value;
}

ProgressDialog::ProgressDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("progress_dialog");
    backup_mode_ = ui_state().backup_mode;
    setWindowTitle(backup_mode_ ? "Backup" : "Restore");
    // The runner is parented to the dialog and deleted with it.
    runner_ = new OperationRunner(this);
    // The operation's reports, queued from its thread, reach the fields here.
    connect(runner_, &OperationRunner::progress, this,
            [this](const QString& text, int kind, int percent) {
                report_progress(this, text.toStdString(), static_cast<ProgressKind>(kind), percent);
            });
    ticker_ = new QTimer(this);
    // Every half second tick() refreshes the elapsed time and the time left between reports.
    ticker_->setInterval(500);
    connect(ticker_, &QTimer::timeout, this, &ProgressDialog::tick);

    auto* steps = new QGroupBox("Steps");
    auto* steps_grid = new QGridLayout(steps);
    steps_grid->addWidget(new QLabel("1. Select Backup File:"), 0, 0);
    button_select_ = new QPushButton("Select...");
    button_select_->setObjectName("button_select");
    steps_grid->addWidget(button_select_, 0, 1);
    edit_path_ = new QLineEdit;
    edit_path_->setObjectName("edit_path");
    edit_path_->setReadOnly(true);
    edit_path_->setMinimumWidth(360);
    steps_grid->addWidget(edit_path_, 1, 0, 1, 3);
    // The backup's compression (in the swap size's place, which only the restore has): the fast
    // engine by default, or zlib's default level for the smallest file.
    label_compression_ = new QLabel("Compression:");
    label_compression_->setObjectName("label_compression");
    steps_grid->addWidget(label_compression_, 2, 0);
    combo_compression_ = new QComboBox;
    combo_compression_->setObjectName("combo_compression");
    combo_compression_->addItem("Fast");
    combo_compression_->addItem("Best (smaller file, slower)");
    combo_compression_->setCurrentIndex(0);
    steps_grid->addWidget(combo_compression_, 2, 1, 1, 2);
    label_swap_ = new QLabel("2. Pick swap size (MB):");
    label_swap_->setObjectName("label_swap");
    steps_grid->addWidget(label_swap_, 2, 0);
    edit_swap_ = new QLineEdit;
    edit_swap_->setObjectName("edit_swap");
    edit_swap_->setMaximumWidth(80);
    steps_grid->addWidget(edit_swap_, 2, 1);
    label_hint_ = new QLabel;
    label_hint_->setObjectName("label_hint");
    steps_grid->addWidget(label_hint_, 3, 0);
    button_start_ = new QPushButton("Start");
    button_start_->setObjectName("button_start");
    steps_grid->addWidget(button_start_, 3, 1);

    status_ = new StatusPanel("Partition being copied:");

    button_close_ = new QPushButton("Close");
    button_close_->setObjectName("button_close");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(button_close_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(steps);
    layout->addWidget(status_);
    layout->addLayout(buttons);

    // Both modes share one grid: a backup hides the swap size and numbers Start as step 2, while a
    // restore hides the compression, starts the swap at 128 MB and numbers Start as step 3.
    if (backup_mode_) {
        label_swap_->hide();
        edit_swap_->hide();
        label_hint_->setText("2. Click Start Button");
    } else {
        label_compression_->hide();
        combo_compression_->hide();
        edit_swap_->setText("128");
        label_hint_->setText("3. Click Start Button");
    }
    // A path chosen earlier in the program is shown again; reject() clears it when the dialog is
    // closed.
    const std::string& path = ui_state().backup_path;
    if (!path.empty()) {
        edit_path_->setText(QString::fromStdString(path));
    }

    connect(button_select_, &QPushButton::clicked, this, &ProgressDialog::select_file);
    connect(button_start_, &QPushButton::clicked, this, &ProgressDialog::start);
    connect(button_close_, &QPushButton::clicked, this, &ProgressDialog::reject);
}

ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!centred_) {
        centred_ = true;
        center_dialog(this);
    }
}

void ProgressDialog::select_file() {
    if (runner_->running()) {
        return;
    }
    // A cancelled picker (no value) leaves the path as it was; an empty result is stored but not
    // put in the field.
    std::optional<std::string> path = pick_file_path(FileKind::DriveBackup, !backup_mode_);
    if (!path) {
        return;
    }
    ui_state().backup_path = *path;
    if (!path->empty()) {
        edit_path_->setText(QString::fromStdString(*path));
    }
}

void ProgressDialog::start() {
    if (runner_->running()) {
        // Start is the stop request while the operation runs.
        runner_->request_stop();
        button_start_->setText("Stopping...");
        button_start_->setEnabled(false);
        return;
    }
    const std::string path = ui_state().backup_path;
    if (path.empty()) {
        return;
    }
    if (backup_mode_) {
        // A negative answer, such as from a folder statvfs cannot read, skips the question; only a
        // known amount below kLowBackupSpace asks.
        const long long free = free_space_probe() ? free_space_probe()(path) : free_bytes_for(path);
        if (free >= 0 && static_cast<unsigned long long>(free) < kLowBackupSpace &&
            !ask_yes_no("Backup",
                        "You might not have enough disk space to back up. Are you sure you want "
                        "to do this?")) {
            return;
        }
    }
    const int swap_mb = restore_swap_mb(edit_swap_->text());
    std::optional<RestorePlan> plan;
    if (!backup_mode_) {
        VolumeContext* current = ui_state().context.get();
        if (current == nullptr) {
            return;
        }
        // Start stays disabled while the restore is planned and is enabled again before the
        // confirmation.
        button_start_->setEnabled(false);
        plan = plan_restore_call(*runner_, current->drive_a, current->drive_b, path, swap_mb);
        button_start_->setEnabled(true);
        if (!confirm_restore(*plan)) {
            return;
        }
    }
    // A verify may have left the bar busy (range 0..0), so a percent range is set before each run.
    status_->bar()->setRange(0, 100);
    status_->begin_run();
    if (backup_mode_) {
        run_backup(path);
    } else {
        run_restore(*plan);
    }
}

// Resets the percent the time left is estimated from and starts the clock and ticker; Start
// becomes Stop, and Select and Close stay locked until end_run.
void ProgressDialog::begin_run() {
    last_percent_ = 0;
    elapsed_.start();
    status_->show_elapsed(0);
    ticker_->start();
    button_start_->setText("Stop");
    button_select_->setEnabled(false);
    button_close_->setEnabled(false);
}

void ProgressDialog::end_run() {
    ticker_->stop();
    // One last tick after the ticker stops, so the elapsed field shows the run's full time.
    tick();
    button_start_->setText("Start");
    button_start_->setEnabled(true);
    button_select_->setEnabled(true);
    button_close_->setEnabled(true);
}

void ProgressDialog::tick() {
    if (!elapsed_.isValid()) {
        return;
    }
    const long long ms = elapsed_.elapsed();
    status_->show_elapsed(ms / 1000);
    // Backup and restore report no time left of their own: estimate it from the percent reached.
    if (runner_->running() && last_percent_ > 0 && last_percent_ < 100) {
        // Estimated only between 1 and 99 percent: at 0 there is nothing to scale, and at 100 the
        // finish report has already set 0:00:00.
        const long long left = estimate_seconds_left(ms, last_percent_);
        if (left >= 0) {
            status_->eta()->setText(QString::fromStdString(format_duration(left)));
        }
    }
}

void ProgressDialog::show_report(const QString& text, int kind, int percent) {
    const auto report = static_cast<ProgressKind>(kind);
    status_->show_report(text, report, percent);
    if (report == ProgressKind::Finished) {
        last_percent_ = 100;
        status_->eta()->setText(QString::fromStdString(format_duration(0)));
    } else if (report == ProgressKind::Progress) {
        // Clamped so a report outside 0..100 cannot feed the estimate a bad percent, and ticked so
        // the time left follows the report at once.
        last_percent_ = std::clamp(percent, 0, 100);
        tick();
    }
    // Show it now, as the operation moves on.
    repaint();
}

void ProgressDialog::run_backup(const std::string& path) {
    UiState& state = ui_state();
    VolumeContext* ctx = state.context.get();
    if (ctx == nullptr) {
        return;
    }
    BackupOptions options;
    options.best = combo_compression_->currentIndex() == 1;
    begin_run();
    combo_compression_->setEnabled(false);
    // ctx is captured by pointer and path and options by value for the worker thread; run()
    // returns only after the worker has ended.
    last_result_ = runner_->run([ctx, path, options](const ProgressSink& sink) {
        return backup_drive(*ctx, path, sink, options);
    });
    combo_compression_->setEnabled(true);
    // The stop flag stays set until the next run clears it, so it still tells whether Stop was
    // pressed during this one.
    const bool stopped = runner_->stop_requested();
    end_run();
    if (ctx->error.number > 0) {
        show_volume_error(ctx);
    }
    state.backup_done = true;
    // A failed run that was stopped says so; a failed run that was not stopped shows no line of
    // its own here.
    if (last_result_ != 1 && stopped) {
        status_->error()->setText("Stopped: no backup file was written.");
        return;
    }
    if (last_result_ == 1) {
        offer_verify(path);
    }
}

void ProgressDialog::offer_verify(const std::string& path) {
    VolumeContext* ctx = ui_state().context.get();
    if (!ask_yes_no("Backup",
                    "The backup is done. Do you want to verify the backup file against the "
                    "drives now?")) {
        return;
    }
    status_->step()->setText("Verifying the backup file...");
    status_->bar()->setRange(0, 0);  // no percent: a busy bar
    begin_run();
    VerifyResult result;
    // The verify is not given the sink, so no percent reaches the dialog; result is filled on the
    // worker thread and read only after run() has joined it.
    runner_->run([&result, path, ctx](const ProgressSink&) {
        result = verify_backup(path, ctx);
        return result.ok() ? 1 : -1;
    });
    end_run();
    status_->bar()->setRange(0, 100);
    status_->bar()->setValue(100);
    if (result.ok()) {
        status_->step()->setText("Verified");
        show_message("Backup", "The backup file is sound and matches the drives it was made from.",
                     MessageIcon::Information);
        return;
    }
    status_->step()->setText("Verify failed");
    // The first problem goes in the error field; the message lists up to ten and counts the rest,
    // so 13 problems give ten lines and "(3 more)".
    status_->error()->setText(QString::fromStdString(result.problems.front()));
    std::string text = "The backup file does not check out:";
    const std::size_t shown = std::min<std::size_t>(result.problems.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) {
        text += "\n" + result.problems[i];
    }
    if (result.problems.size() > shown) {
        text += "\n(" + std::to_string(result.problems.size() - shown) + " more)";
    }
    show_message("Backup", text, MessageIcon::Error);
}

bool ProgressDialog::confirm_restore(const RestorePlan& plan) {
    // A refused plan ends here, with its reason in the error field and in a message; nothing is
    // written.
    if (plan.refused()) {
        status_->error()->setText(QString::fromStdString(plan.error));
        show_message("Restore", plan.error + "\nNothing was written.", MessageIcon::Error);
        return false;
    }
    std::string named = describe_drive("Drive A", plan.drive_a);
    if (plan.drive_b >= 0) {
        named += "\n" + describe_drive("Drive B", plan.drive_b);
    }
    // The scope keeps the restore's picture active for the ask_yes_no below and ends when this
    // function returns.
    PlanPreviewScope scope(restore_preview(ui_state(), plan));
    return ask_yes_no("Restore", "You are about to write to Tivo drive(s). Are you sure?", named);
}

void ProgressDialog::run_restore(const RestorePlan& plan) {
    UiState& state = ui_state();
    VolumeContext* current = state.context.get();
    if (current == nullptr) {
        return;
    }
    begin_run();
    RestoreOutcome outcome = run_restore_plan_call(*runner_, plan);
    end_run();
    last_result_ = outcome.result;
    // A target error is shown from a throwaway context holding just that error, and the run then
    // counts as result 0, so no expansion is offered.
    if (!outcome.target_error.title.empty()) {
        VolumeContext shown;
        shown.error = outcome.target_error;
        show_volume_error(&shown);
        last_result_ = 0;
    }
    // Results 1 and 2 are not reported as stopped, even when Stop was pressed.
    if (runner_->stop_requested() && last_result_ != 1 && last_result_ != 2) {
        status_->error()->setText("Stopped: the drive does not hold a usable restore.");
    }
    // The drives have changed: the current context describes them as they now are.
    release_volume_lists(*current);
    mfs_initialize(*current);
    if (last_result_ == 2) {
        offer_expansion(*current, *runner_);
    }
}

// A null dialog means keep going (1); otherwise the report is shown, and -1 asks the operation to
// stop once Stop was pressed. The runner's signal handler discards this return.
int report_progress(ProgressDialog* dialog, const std::string& text, ProgressKind kind,
                    int percent) {
    if (dialog == nullptr) {
        return 1;
    }
    dialog->show_report(QString::fromStdString(text), static_cast<int>(kind), percent);
    return dialog->runner()->stop_requested() ? -1 : 1;
}

void offer_expansion(VolumeContext& ctx, OperationRunner& runner) {
    if (!ask_yes_no("Drovik",
                    "You have extra capacity on your Hard drive. Do you want to expand?")) {
        return;
    }
    if (ctx.opened == 0) {
        release_volume_lists(ctx);
        mfs_initialize(ctx);
    }
    if (ctx.opened == 0) {
        // When show_volume_error returns 0, the generic warning is shown instead.
        if (show_volume_error(&ctx) == 0) {
            show_message("Mfsadd", "Not a Tivo Drive!", MessageIcon::Warning);
        }
        return;
    }
    // The sink ignores Stop during the expansion; stopping is allowed again afterward.
    runner.set_stoppable(false);
    runner.run([&ctx](const ProgressSink&) { return expand_after_copy(ctx); });
    runner.set_stoppable(true);
    // Force expansion leaves the volume to be reopened; Mfsadd has reopened it already.
    ErrorSlot error = ctx.error;
    release_volume_lists(ctx);
    mfs_initialize(ctx);
    // The error is copied before the reopen and put back when it holds a number or a title, so the
    // expansion's error is the one show_volume_error shows.
    if (error.number > 0 || !error.title.empty()) {
        ctx.error = error;
    }
    show_volume_error(&ctx);
}

void ProgressDialog::reject() {
    if (runner_->running()) {
        show_message(kBusyCaption, kBusyText, MessageIcon::Warning);
        return;
    }
    ui_state().backup_path.clear();
    QDialog::reject();
}

void ProgressDialog::closeEvent(QCloseEvent* event) {
    if (runner_->running()) {
        event->ignore();
        show_message(kBusyCaption, kBusyText, MessageIcon::Warning);
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace drovik::ui
