#pragma once
// The Progress dialog of the drive backup and the restore: the backup file, the compression
// (backup) or the swap size (restore), Start (which becomes the stop request while the operation
// runs) and the status of the run.

#include <QDialog>
#include <QElapsedTimer>
#include <functional>
#include <optional>
#include <string>

#include "platform/progress.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace drovik {
struct RestorePlan;
struct VolumeContext;
}  // namespace drovik

namespace drovik::ui {

class StatusPanel;

class OperationRunner;

// Free bytes below this on the file system of the backup file bring up a warning.
inline constexpr unsigned long long kLowBackupSpace = 524288000ULL;

// "%d:%02d:%02d" of a number of seconds.
std::string format_duration(long long seconds);

// Seconds left of a run that reached `percent` after `elapsed_ms`; -1 when it cannot be told yet.
long long estimate_seconds_left(long long elapsed_ms, int percent);

// Free bytes on the file system that holds (or will hold) `path`; -1 when it cannot be asked.
long long free_bytes_for(const std::string& path);

// Tests: replaces the free-space query of the backup's start (an empty probe restores
// free_bytes_for); returns the previous one.
using FreeSpaceProbe = std::function<long long(const std::string& path)>;
FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe);

// The restore's swap size from the field's text: the number, at least 64 (no upper limit).
int restore_swap_mb(const QString& text);

class ProgressDialog : public QDialog {
    Q_OBJECT
  public:
    // Backup or restore by the mode flag of the interface state.
    explicit ProgressDialog(QWidget* parent = nullptr);
    ~ProgressDialog() override;

    bool backup_mode() const { return backup_mode_; }

    // "Select...": the save (backup) or open (restore) picker of kind 1.
    void select_file();
    // "Start": runs the backup or the restore; during a run, asks it to stop.
    void start();

    // One report of the operation, on the interface thread: fills the status fields.
    void show_report(const QString& text, int kind, int percent);

    OperationRunner* runner() const { return runner_; }

    // Result of the last operation run from the dialog (0 before any).
    int last_result() const { return last_result_; }

  public:
    // Close: held off while the operation runs.
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void run_backup(const std::string& path);
    // Asks before `plan` is carried out, showing the drives as they are and as the restore will
    // leave them; a refused plan is reported instead. False (nothing written) for a refusal or No.
    bool confirm_restore(const RestorePlan& plan);
    void run_restore(const RestorePlan& plan);
    void offer_verify(const std::string& path);
    void extra_capacity(VolumeContext& ctx);
    void begin_run();
    void end_run();
    void tick();

    bool backup_mode_ = true;
    bool centred_ = false;
    OperationRunner* runner_ = nullptr;
    int last_result_ = 0;
    int last_percent_ = 0;
    QElapsedTimer elapsed_;
    QTimer* ticker_ = nullptr;

    QPushButton* button_select_ = nullptr;
    QLineEdit* edit_path_ = nullptr;
    QLabel* label_compression_ = nullptr;
    QComboBox* combo_compression_ = nullptr;
    QLabel* label_swap_ = nullptr;
    QLineEdit* edit_swap_ = nullptr;
    QLabel* label_hint_ = nullptr;
    QPushButton* button_start_ = nullptr;
    StatusPanel* status_ = nullptr;
    QPushButton* button_close_ = nullptr;
};

// The progress call of the backup and the restore addressed to `dialog` (on the interface thread):
// fills the fields of the report's kind; returns -1 when a stop was asked for, else 1.
int report_progress(ProgressDialog* dialog, const std::string& text, ProgressKind kind,
                    int percent);

// The extra-capacity question after a restore or a copy that left spare room on the drive, and
// the expansion on Yes (run like any other operation, so the window stays alive). `ctx` must be
// opened. Shows the context's error afterwards and reopens the volume.
void offer_expansion(VolumeContext& ctx, OperationRunner& runner);

}  // namespace drovik::ui
