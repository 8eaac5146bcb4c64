#pragma once
// The Mfscopy dialog: source drives (the selected ones), destination drives, the options, Start
// (which becomes the stop request while the copy runs) and the status of the run.

#include <QDialog>
#include <QElapsedTimer>
#include <string>

#include "platform/progress.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace drovik {
struct DriveInfo;
}

namespace drovik::ui {

class StatusPanel;

class OperationRunner;

class MfscopyDialog : public QDialog {
    Q_OBJECT
  public:
    explicit MfscopyDialog(QWidget* parent = nullptr);
    ~MfscopyDialog() override;

    // "Start": checks the drives chosen, confirms and runs the copy; during a run, asks it to
    // stop.
    void start();

    // One report of the copy, on the interface thread: fills the status fields.
    void show_report(const QString& text, int kind, int percent);

    OperationRunner* runner() const { return runner_; }
    int last_result() const { return last_result_; }

    // The number a combo's current item stands for; -1 for "None".
    static int combo_drive(const QComboBox* combo);

  public:
    // Close: held off while the operation runs.
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void fill_combos();
    void on_combo_changed(QComboBox* combo, QLabel* info);
    void begin_run();
    void end_run();
    void tick();

    bool centred_ = false;
    OperationRunner* runner_ = nullptr;
    int last_result_ = 0;
    QElapsedTimer elapsed_;
    QTimer* ticker_ = nullptr;

    QComboBox* combo_src_a_ = nullptr;
    QComboBox* combo_src_b_ = nullptr;
    QComboBox* combo_dst_a_ = nullptr;
    QComboBox* combo_dst_b_ = nullptr;
    QLabel* info_src_a_ = nullptr;
    QLabel* info_src_b_ = nullptr;
    QLabel* info_dst_a_ = nullptr;
    QLabel* info_dst_b_ = nullptr;
    QCheckBox* check_reexpand_ = nullptr;
    QCheckBox* check_swap_ = nullptr;
    QLineEdit* edit_swap_ = nullptr;
    QCheckBox* check_lba28_ = nullptr;
    QCheckBox* check_quick_ = nullptr;
    StatusPanel* status_ = nullptr;
    QPushButton* button_start_ = nullptr;
    QPushButton* button_close_ = nullptr;
};

// The progress call of Mfscopy addressed to `dialog` (on the interface thread): fills the fields
// of the report's kind. Returns 1: the copy's own reports carry no stop request (the dialog's
// stop reaches the copy through its runner).
int report_copy_progress(MfscopyDialog* dialog, const std::string& text, ProgressKind kind,
                         int percent);

// "Drive Letter: %s\nSize: %d\nSectors: %llu\nFormat: %s" of a listed drive.
std::string destination_info(const DriveInfo& entry);

}  // namespace drovik::ui
