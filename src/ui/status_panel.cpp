/*
 * Builds the Status group used by the operation dialogs: a 0–100 bar above six caption/value rows,
 * where the caller supplies the fourth caption. begin_run resets the fields when a run starts, and
 * show_elapsed writes the running time. show_report sends each report to the field that matches
 * its kind.
 */
#include "ui/status_panel.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "ui/progress_dialog.h"

namespace drovik::ui {

namespace {

QLabel* value_label(const char* name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setMinimumWidth(260);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

StatusPanel::StatusPanel(const char* step_caption, QWidget* parent) : QGroupBox("Status", parent) {
    auto* grid = new QGridLayout(this);
    bar_ = new QProgressBar;
    bar_->setObjectName("progress_bar");
    bar_->setRange(0, 100);
    bar_->setValue(0);
    // The bar spans both columns of row 0, so the caption rows start at row 1.
    grid->addWidget(bar_, 0, 0, 1, 2);
    started_ = value_label("value_started");
    elapsed_ = value_label("value_elapsed");
    eta_ = value_label("value_eta");
    step_ = value_label("value_step");
    error_ = value_label("value_error");
    error_->setWordWrap(true);
    completed_ = value_label("value_completed");
    const std::pair<const char*, QLabel*> rows[] = {
        {"Started Time:", started_},
        {"Elapsed Time:", elapsed_},
        {"ETA:", eta_},
        {step_caption, step_},
        {"Last error message:", error_},
        {"Completed Time:", completed_},
    };
    int row = 1;
    for (const auto& [caption, value] : rows) {
        grid->addWidget(new QLabel(caption), row, 0);
        grid->addWidget(value, row, 1);
        ++row;
    }
}

void StatusPanel::begin_run() {
    bar_->setValue(0);
    started_->setText(QString::fromStdString(format_timestamp()));
    error_->setText(" ");
    completed_->clear();
    eta_->clear();
    step_->clear();
}

void StatusPanel::show_elapsed(long long seconds) {
    elapsed_->setText(QString::fromStdString(format_duration(seconds)));
}

void StatusPanel::show_report(const QString& text, ProgressKind kind, int percent) {
    switch (kind) {
        case ProgressKind::Finished:
            completed_->setText(QString::fromStdString(format_timestamp()));
            step_->setText(text);
            // Finished sets the bar to 100 whatever percent was passed.
            bar_->setValue(100);
            break;
        case ProgressKind::Progress:
            // An empty text keeps the previous step, so a report with only a percent just moves
            // the bar.
            if (!text.isEmpty()) {
                step_->setText(text);
            }
            // Out-of-range values are pinned, for example 130 shows 100 and -5 shows 0.
            bar_->setValue(std::clamp(percent, 0, 100));
            break;
        case ProgressKind::Error:
            error_->setText(text);
            break;
        case ProgressKind::TimeLeft:
            eta_->setText(text);
            break;
    }
}

}  // namespace drovik::ui
