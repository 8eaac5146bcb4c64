/*
 * Runs the Mfscopy dialog, where the user picks source and destination drives, sets the copy
 * options, and starts or stops a copy of the opened volume onto other disks. The constructor
 * builds the widgets, fills the drive combos from the shared UI state and the drive list, and then
 * wires their signals. It does this last so that filling the combos fires no handlers. Start
 * checks the choices, plans the copy on the OperationRunner, asks the user with a preview of the
 * plan, then runs the copy and handles its result. While the copy runs, the runner's progress
 * signal feeds the StatusPanel and a half-second timer shows the elapsed time. Closing the dialog
 * is refused while the runner is busy.
 */
#include "ui/mfscopy_dialog.h"

#include <QApplication>
#include <QCheckBox>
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
#include <array>

#include "disk/discovery.h"
#include "expand/mfscopy.h"
#include "mfs/volume.h"
#include "platform/clock.h"
#include "platform/prompt.h"
#include "ui/copy_call.h"
#include "ui/dialogs_common.h"
#include "ui/operation_runner.h"
#include "ui/plan_preview.h"
#include "ui/progress_dialog.h"
#include "ui/status_panel.h"
#include "ui/ui_state.h"

namespace drovik::ui {
namespace {

// Used as the caption for every message box that Start raises.
constexpr const char* kCaption = "Mfscopy";

// An empty mount point is shown as "Unmounted" and is never left blank. Destinations are picked
// from exactly such drives.
std::string letter_of(const DriveInfo& entry) {
    return entry.mount_point.empty() ? std::string("Unmounted") : entry.mount_point;
}

// Searches the shared drive list for an entry with this number and returns null if none matches.
// The loop stops at whichever is smaller, the list's count or kMaxDrives, so a count above the
// array size is never read past the end.
const DriveInfo* listed_drive(int number) {
    const DriveList& drives = drive_list();
    for (int i = 0; i < drives.count && i < kMaxDrives; ++i) {
        if (drives.entries[static_cast<std::size_t>(i)].number == number) {
            return &drives.entries[static_cast<std::size_t>(i)];
        }
    }
    return nullptr;
}

// Every drive info label gets this fixed minimum size, so the text box beside a combo does not
// shrink or jump when it is cleared or refilled.
QLabel* info_label(const char* name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setMinimumWidth(240);
    label->setMinimumHeight(70);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace

// Builds one line per field. The size is printed as a bare number with no unit. For a drive at
// "/mnt/x" with size 500, this gives "Drive Letter: /mnt/x\nSize: 500\n...".
std::string destination_info(const DriveInfo& entry) {
    return "Drive Letter: " + letter_of(entry) + "\nSize: " + std::to_string(entry.size_gb) +
           "\nSectors: " + std::to_string(entry.sectors) + "\nFormat: " + entry.format_text;
}

// Returns -1 in three cases: a null combo, a combo with no current item (index -1), or the "None"
// item. Any other text that toInt cannot parse also gives -1, so callers only need to test for -1.
int MfscopyDialog::combo_drive(const QComboBox* combo) {
    if (combo == nullptr || combo->currentIndex() < 0 || combo->currentText() == "None") {
        return -1;
    }
    bool ok = false;
    const int number = combo->currentText().toInt(&ok);
    return ok ? number : -1;
}

MfscopyDialog::MfscopyDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("mfscopy_dialog");
    setWindowTitle("Mfscopy");
    // The runner is a child of the dialog, so it lives as long as the dialog does. Start uses it
    // both to plan the copy and to run it.
    runner_ = new OperationRunner(this);
    // The operation's reports, queued from its thread, reach the fields here.
    connect(runner_, &OperationRunner::progress, this,
            [this](const QString& text, int kind, int percent) {
                // The signal carries the kind as an int, so it is cast back to ProgressKind here.
                // The 1 returned by report_copy_progress is not used on this path.
                report_copy_progress(this, text.toStdString(), static_cast<ProgressKind>(kind),
                                     percent);
            });
    // While a run is in progress, this timer refreshes the elapsed time every 500 ms. begin_run
    // starts it and end_run stops it.
    ticker_ = new QTimer(this);
    ticker_->setInterval(500);
    connect(ticker_, &QTimer::timeout, this, &MfscopyDialog::tick);

    // Makes an empty combo with an object name and a minimum width. The combos are filled later by
    // fill_combos.
    auto combo = [](const char* name) {
        auto* box = new QComboBox;
        box->setObjectName(name);
        box->setMinimumWidth(90);
        return box;
    };
    combo_src_a_ = combo("combo_src_a");
    combo_src_b_ = combo("combo_src_b");
    combo_dst_a_ = combo("combo_dst_a");
    combo_dst_b_ = combo("combo_dst_b");
    info_src_a_ = info_label("info_src_a");
    info_src_b_ = info_label("info_src_b");
    info_dst_a_ = info_label("info_dst_a");
    info_dst_b_ = info_label("info_dst_b");

    // Builds a two-row grid. Each row holds a label ("A:" or "B:"), a combo and an info label, and
    // the label and combo are top-aligned so they line up with the first line of the multi-line
    // info text.
    auto drive_group = [](const char* title, QComboBox* a, QLabel* info_a, QComboBox* b,
                          QLabel* info_b) {
        auto* group = new QGroupBox(title);
        auto* grid = new QGridLayout(group);
        grid->addWidget(new QLabel("A:"), 0, 0, Qt::AlignTop);
        grid->addWidget(a, 0, 1, Qt::AlignTop);
        grid->addWidget(info_a, 0, 2);
        grid->addWidget(new QLabel("B:"), 1, 0, Qt::AlignTop);
        grid->addWidget(b, 1, 1, Qt::AlignTop);
        grid->addWidget(info_b, 1, 2);
        return group;
    };
    QGroupBox* sources =
        drive_group("Source Drives", combo_src_a_, info_src_a_, combo_src_b_, info_src_b_);
    QGroupBox* destinations =
        drive_group("Destination Drives", combo_dst_a_, info_dst_a_, combo_dst_b_, info_dst_b_);

    auto* options = new QGroupBox("Options");
    auto* options_grid = new QGridLayout(options);
    check_reexpand_ = new QCheckBox("Re-expand to fit the new A drive (Experimental)");
    check_reexpand_->setObjectName("check_reexpand");
    check_swap_ = new QCheckBox("Custom Linux Swap Size (MB)");
    check_swap_->setObjectName("check_swap");
    // "128" is the default swap size in MB. The field starts out disabled and is enabled only
    // while the custom swap box is checked.
    edit_swap_ = new QLineEdit("128");
    edit_swap_->setObjectName("edit_swap");
    edit_swap_->setMaximumWidth(80);
    check_lba28_ = new QCheckBox("Ignore lba28 Limit (For S1)");
    check_lba28_->setObjectName("check_lba28");
    check_quick_ = new QCheckBox("Don't Transfer Recordings (Quick Copy)");
    check_quick_->setObjectName("check_quick");
    options_grid->addWidget(check_reexpand_, 0, 0, 1, 2);
    options_grid->addWidget(check_swap_, 1, 0);
    options_grid->addWidget(edit_swap_, 1, 1);
    options_grid->addWidget(check_lba28_, 2, 0, 1, 2);
    options_grid->addWidget(check_quick_, 3, 0, 1, 2);

    status_ = new StatusPanel("Partition copied:");

    button_start_ = new QPushButton("Start");
    button_start_->setObjectName("button_start");
    button_close_ = new QPushButton("Close");
    button_close_->setObjectName("button_close");
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(button_start_);
    buttons->addWidget(button_close_);
    buttons->addStretch(1);

    auto* left = new QVBoxLayout;
    left->addWidget(sources);
    left->addWidget(destinations);
    left->addWidget(options);
    left->addWidget(status_);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addLayout(buttons);

    // The re-expand and quick-copy boxes take no part in the copy: one shown disabled, the other
    // not shown at all.
    check_reexpand_->setChecked(false);
    check_reexpand_->setEnabled(false);
    check_quick_->setChecked(false);
    check_quick_->setEnabled(false);
    check_quick_->hide();
    // The lba28 box only says what a byte-swapped (series 1) drive gets anyway.
    const UiState& state = ui_state();
    // A missing volume context counts as not swapped, so the box is then both disabled and
    // unchecked.
    const bool swapped = state.context && state.context->byte_swapped != 0;
    check_lba28_->setEnabled(swapped);
    check_lba28_->setChecked(swapped);
    // The swap field is disabled until the toggled handler below enables it.
    edit_swap_->setEnabled(false);

    // This is called before any currentIndexChanged connection is made. Setting each combo to
    // index 0 therefore runs no info handler, which is why fill_combos clears the destination info
    // labels itself.
    fill_combos();

    // Unchecking the box puts the field back to "128" before disabling it. A later run then always
    // reads the default size and never a custom value that is no longer shown.
    connect(check_swap_, &QCheckBox::toggled, this, [this](bool on) {
        if (!on) {
            edit_swap_->setText("128");
        }
        edit_swap_->setEnabled(on);
    });
    // Pairs each combo with its own info label, so that a change of selection refreshes only that
    // label.
    const std::array<std::pair<QComboBox*, QLabel*>, 4> pairs = {{{combo_src_a_, info_src_a_},
                                                                  {combo_src_b_, info_src_b_},
                                                                  {combo_dst_a_, info_dst_a_},
                                                                  {combo_dst_b_, info_dst_b_}}};
    for (const auto& [box, info] : pairs) {
        connect(box, &QComboBox::currentIndexChanged, this,
                [this, box, info](int) { on_combo_changed(box, info); });
    }
    connect(button_start_, &QPushButton::clicked, this, &MfscopyDialog::start);
    connect(button_close_, &QPushButton::clicked, this, &MfscopyDialog::reject);
}

MfscopyDialog::~MfscopyDialog() = default;

// Centres the dialog on its first show only. If the user moves the dialog and it is shown again,
// it stays where they put it.
void MfscopyDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!centred_) {
        centred_ = true;
        center_dialog(this);
    }
}

// The context's model and software strings are read once here. They stay empty when no volume
// context exists.
void MfscopyDialog::fill_combos() {
    const UiState& state = ui_state();
    std::string model;
    std::string software;
    if (state.context) {
        model = state.context->model;
        software = state.context->software;
    }
    // Each source combo holds a single item: the selected drive's number, or "None". The user
    // therefore cannot pick some other drive as a source.
    combo_src_a_->clear();
    combo_src_b_->clear();
    // Only drive A's size text carries " GB". Drive B's text below shows a bare number.
    if (state.drive_a >= 0) {
        combo_src_a_->addItem(QString::number(state.drive_a));
        const DriveInfo& a = state.info_a;
        info_src_a_->setText(QString::fromStdString(
            "Size: " + std::to_string(a.size_gb) + " GB\nSectors: " + std::to_string(a.sectors) +
            "\nFormat: " + a.format_text + "\n" + model + " (" + software + ")"));
    } else {
        combo_src_a_->addItem("None");
    }
    if (state.drive_b >= 0) {
        combo_src_b_->addItem(QString::number(state.drive_b));
        const DriveInfo& b = state.info_b;
        info_src_b_->setText(QString::fromStdString(
            "Size: " + std::to_string(b.size_gb) + "\nSectors: " + std::to_string(b.sectors) +
            "\nFormat: " + b.format_text + "\n" + model + " (" + software + ")"));
    } else {
        combo_src_b_->addItem("None");
    }

    // Destinations: drives without a mounted file system that are not the selected ones.
    for (QComboBox* box : {combo_dst_a_, combo_dst_b_}) {
        box->clear();
        box->addItem("None");
    }
    const DriveList& drives = drive_list();
    for (int i = 0; i < drives.count && i < kMaxDrives; ++i) {
        const DriveInfo& entry = drives.entries[static_cast<std::size_t>(i)];
        // Drives with a mount point, and drives already selected as A or B, are not offered. The
        // same list goes into both destination combos, so the user can pick one drive twice;
        // Start's duplicate check refuses that case.
        if (!entry.mount_point.empty() || entry.number == state.drive_a ||
            entry.number == state.drive_b) {
            continue;
        }
        combo_dst_a_->addItem(QString::number(entry.number));
        combo_dst_b_->addItem(QString::number(entry.number));
    }
    // Every combo is reset to its first item: the source drive, or "None" for a destination.
    for (QComboBox* box : {combo_src_a_, combo_src_b_, combo_dst_a_, combo_dst_b_}) {
        box->setCurrentIndex(0);
    }
    info_dst_a_->clear();
    info_dst_b_->clear();
}

// For a number in the drive list, the label is filled from that entry. A selected source drive
// that is missing from the list falls back to the info held in UI state. A number found in neither
// place leaves the label unchanged.
void MfscopyDialog::on_combo_changed(QComboBox* combo, QLabel* info) {
    const int number = combo_drive(combo);
    const DriveInfo* entry = number >= 0 ? listed_drive(number) : nullptr;
    if (number < 0) {
        info->clear();
    } else if (entry != nullptr) {
        info->setText(QString::fromStdString(destination_info(*entry)));
    } else if (number == ui_state().drive_a) {
        info->setText(QString::fromStdString(destination_info(ui_state().info_a)));
    } else if (number == ui_state().drive_b) {
        info->setText(QString::fromStdString(destination_info(ui_state().info_b)));
    }
}

// When pressed during a run, the button only asks the runner to stop. It then stays disabled as
// "Stopping..." until end_run sets it back to "Start".
void MfscopyDialog::start() {
    if (runner_->running()) {
        runner_->request_stop();
        button_start_->setText("Stopping...");
        button_start_->setEnabled(false);
        return;
    }
    // Puts the bar back into a 0–100 range before the run.
    status_->bar()->setRange(0, 100);
    const int src_a = combo_drive(combo_src_a_);
    const int src_b = combo_drive(combo_src_b_);
    const int dst_a = combo_drive(combo_dst_a_);
    const int dst_b = combo_drive(combo_dst_b_);
    const std::array<int, 4> values = {src_a, src_b, dst_a, dst_b};
    // Checks every pair of the four choices, skipping -1. For example, src_a=1, src_b=-1, dst_a=3
    // and dst_b=3 match at i=2, j=3, so Start stops with "Please select different drives!".
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = i + 1; j < values.size(); ++j) {
            if (values[i] != -1 && values[i] == values[j]) {
                show_message(kCaption, "Please select different drives!", MessageIcon::Error);
                return;
            }
        }
    }
    // Only source A and destination A are required. B on either side may stay "None".
    if (src_a == -1 || dst_a == -1) {
        show_message(kCaption, "Please select source and destination drives!", MessageIcon::Error);
        return;
    }
    UiState& state = ui_state();
    if (!state.volume_opened()) {
        show_message(kCaption, "Not a Tivo Drive!", MessageIcon::Warning);
        return;
    }
    // The destinations are overwritten whole: they must not be in use, and the question names
    // them, with the stronger wording when one of them holds something other than a recorder
    // format.
    bool foreign = false;
    std::string named;
    // Looks at each chosen destination in turn. If one is in use, Start stops at the first one
    // found, before any planning or question. Any destination whose detected format is not a
    // recorder format switches the question to the stronger wording.
    for (const auto& [role, number] :
         {std::pair{"Destination A", dst_a}, {"Destination B", dst_b}}) {
        if (number < 0) {
            continue;
        }
        const std::string reason = drive_in_use_reason(number);
        if (!reason.empty()) {
            show_message(kCaption,
                         "Drive " + std::to_string(number) + " cannot be written: " + reason + ".",
                         MessageIcon::Error);
            return;
        }
        if (!is_recorder_format(detect_drive_format(number))) {
            foreign = true;
        }
        // Joins the drive descriptions one per line, with no separator before the first.
        named += (named.empty() ? "" : "\n") + describe_drive(role, number);
    }
    bool ok = false;
    // If the field's text is not a number, ok is false and 0 is passed to copy_swap_mb. For
    // example, "abc" turns into copy_swap_mb(0) and " 256 " into copy_swap_mb(256).
    int swap_mb = edit_swap_->text().trimmed().toInt(&ok);
    swap_mb = copy_swap_mb(ok ? swap_mb : 0);

    // The copy is planned whole before the question, which shows the destinations as they are
    // and as the copy will lay them out; a copy that cannot be made stops here, unwritten.
    button_start_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const CopyPlan plan = plan_copy_call(*runner_, *state.context, dst_a, dst_b, swap_mb);
    QApplication::restoreOverrideCursor();
    button_start_->setEnabled(true);
    // A refused plan puts its message in both the status panel and a message box, and nothing has
    // been written to the disks at this point.
    if (plan.refused()) {
        status_->error()->setText(QString::fromStdString(plan.error_message));
        show_message(kCaption, plan.error_message + "\nNothing was written.", MessageIcon::Error);
        return;
    }
    bool yes = false;
    {
        // The preview exists only inside this block, so it is shown while the question is open and
        // goes away before the copy starts.
        PlanPreviewScope scope(copy_preview(dst_a, dst_b, plan, state.context->bootpage));
        yes = foreign
                  ? ask_yes_no("Restore Bootpage",
                               "You are about to overwrite Dos or Windows Drive.\nAre you sure?",
                               named)
                  : ask_yes_no(kCaption, "You are about to write to Tivo drive(s). Are you sure?",
                               named);
    }
    if (!yes) {
        return;
    }

    // The status panel and the dialog both move into run mode before the copy starts. As a result,
    // progress reports and the elapsed-time ticks reach fields that have just been reset.
    status_->begin_run();
    begin_run();
    CopyOutcome outcome = run_copy_plan_call(*runner_, *state.context, dst_a, dst_b, swap_mb, plan);
    // Whether a stop was requested is read right after the run, before end_run puts the buttons
    // back.
    const bool stopped = runner_->stop_requested();
    end_run();
    last_result_ = outcome.result;
    VolumeContext* destination = outcome.destination.get();
    const bool destination_error = destination != nullptr && !destination->error.title.empty();
    // The "stopped" warning appears only for a stopped run whose result is neither 1 nor 2 and
    // that left no destination error. A destination error is reported by itself below.
    if (stopped && outcome.result != 1 && outcome.result != 2 && !destination_error) {
        show_message(kCaption,
                     "Mfscopy was stopped. The destination drive is not usable: copy the drive "
                     "again before you put it in the recorder.",
                     MessageIcon::Warning);
    }
    if (destination_error) {
        show_volume_error(destination);
    } else if (outcome.result == 2 && destination != nullptr) {
        offer_expansion(*destination, *runner_);
    }
    // The destination's volume lists are released whenever a destination context came back,
    // whichever branch ran above.
    if (destination != nullptr) {
        release_volume_lists(*destination);
    }
}

// Restarts the elapsed clock and shows 0 at once, so the first second is not blank while waiting
// for the first tick.
void MfscopyDialog::begin_run() {
    elapsed_.start();
    status_->show_elapsed(0);
    ticker_->start();
    button_start_->setText("Stop");
    button_close_->setEnabled(false);
}

void MfscopyDialog::end_run() {
    ticker_->stop();
    // One last tick after the timer stops, so the final elapsed time is shown, not the one from up
    // to 500 ms earlier.
    tick();
    button_start_->setText("Start");
    button_start_->setEnabled(true);
    button_close_->setEnabled(true);
}

void MfscopyDialog::tick() {
    // Before the first run the clock was never started and is invalid, so nothing is shown.
    if (elapsed_.isValid()) {
        status_->show_elapsed(elapsed_.elapsed() / 1000);
    }
}

void MfscopyDialog::show_report(const QString& text, int kind, int percent) {
    status_->show_report(text, static_cast<ProgressKind>(kind), percent);
    // Repaints right away rather than waiting for the next paint event, so each report shows up as
    // soon as it arrives.
    repaint();
}

// A null dialog is ignored. The result is always 1, whether or not a dialog was given.
int report_copy_progress(MfscopyDialog* dialog, const std::string& text, ProgressKind kind,
                         int percent) {
    if (dialog != nullptr) {
        dialog->show_report(QString::fromStdString(text), static_cast<int>(kind), percent);
    }
    return 1;
}

// While a copy runs, Close and Escape only show the busy warning and the dialog stays open.
void MfscopyDialog::reject() {
    if (runner_->running()) {
        show_message(kBusyCaption, kBusyText, MessageIcon::Warning);
        return;
    }
    QDialog::reject();
}

// The window's close button is handled the same way as reject: the event is ignored while the
// runner is busy.
void MfscopyDialog::closeEvent(QCloseEvent* event) {
    if (runner_->running()) {
        event->ignore();
        show_message(kBusyCaption, kBusyText, MessageIcon::Warning);
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace drovik::ui
