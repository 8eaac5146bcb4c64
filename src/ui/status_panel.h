#pragma once
// The Status group of the dialogs that run a long operation (backup/restore and Mfscopy): the
// progress bar, when the run started, how long it has run, the time left, the step being worked
// on, the last error and when the run completed. The fields keep the object names the tests and
// the help pages use ("progress_bar", "value_started", ...).

#include <QGroupBox>
#include <QString>

#include "platform/progress.h"

class QLabel;
class QProgressBar;

namespace drovik::ui {

class StatusPanel : public QGroupBox {
  public:
    // `step_caption` names the step row ("Partition being copied:", ...).
    explicit StatusPanel(const char* step_caption, QWidget* parent = nullptr);

    // A new run: the bar at 0, the start time stamped, the other fields emptied.
    void begin_run();
    // "Elapsed Time:" of a run that has lasted `seconds`.
    void show_elapsed(long long seconds);
    // Fills the fields of a report of `kind`: Finished stamps the completion time and fills the
    // bar, Progress moves the bar (and the step, when `text` is not empty), Error and TimeLeft
    // fill their own field.
    void show_report(const QString& text, ProgressKind kind, int percent);

    QProgressBar* bar() const { return bar_; }
    QLabel* eta() const { return eta_; }
    QLabel* step() const { return step_; }
    QLabel* error() const { return error_; }

  private:
    QProgressBar* bar_ = nullptr;
    QLabel* started_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QLabel* eta_ = nullptr;
    QLabel* step_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* completed_ = nullptr;
};

}  // namespace drovik::ui
