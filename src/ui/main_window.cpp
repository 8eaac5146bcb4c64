/*
 * Builds the main window: the drive view in the centre, three status parts, the About shortcuts,
 * and a short start menu that is swapped for the full menu once the drive selection dialog is
 * accepted. Every menu action sends its id to run_command. That method refuses while an operation
 * runs, offers the id to run_operation_command first and handles the remaining ids here. All these
 * methods read and write the shared ui_state(). The bootpage restore and fix pass an in-use check
 * on drive A and a yes/no confirmation before they write under run_with_undo.
 */
#include "ui/main_window.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QShortcut>
#include <QStatusBar>
#include <QWidget>

#include "disk/discovery.h"
#include "layout/bootpage.h"
#include "mfs/bootpage_fix.h"
#include "mfs/volume.h"
#include "platform/prompt.h"
#include "ui/about_dialog.h"
#include "ui/app_icon.h"
#include "ui/dialogs_common.h"
#include "ui/drive_view.h"
#include "ui/file_picker.h"
#include "ui/menu_ids.h"
#include "ui/mfsinfo_dialog.h"
#include "ui/online_help.h"
#include "ui/operation_commands.h"
#include "ui/operation_runner.h"
#include "ui/select_drive_dialog.h"
#include "ui/ui_state.h"
#include "ui/undo_commands.h"

namespace drovik::ui {
namespace {

// The confirmation used by the bootpage fix when drive A carries no recorder format.
constexpr const char* kOverwriteDos =
    "You are about to overwrite Dos or Windows Drive.\nAre you sure?";

// False (after saying why, under `caption`) when drive A is in use by the system and must not be
// written: mounted, the system drive, swap space, or a device built on it.
bool drive_a_writable(const char* caption) {
    // An empty reason from drive_in_use_reason means drive A may be written.
    const int number = ui_state().drive_a;
    const std::string reason = drive_in_use_reason(number);
    if (reason.empty()) {
        return true;
    }
    show_message(caption, "Drive " + std::to_string(number) + " cannot be written: " + reason + ".",
                 MessageIcon::Error);
    return false;
}

// Names drive A under a confirmation of a write to its sector 0: number, path, model and size.
std::string drive_a_named() {
    return describe_drive("Drive A", ui_state().drive_a);
}

// Any negative number reads "Not Selected"; otherwise e.g. drive 2 gives "Tivo A drive: 2 (bus,
// model)" from the stored drive info.
QString drive_status(const char* which, int number, const DriveInfo& info) {
    if (number < 0) {
        return QString("Tivo %1 drive: Not Selected").arg(which);
    }
    return QString("Tivo %1 drive: %2 (%3, %4)")
        .arg(which)
        .arg(number)
        .arg(QString::fromStdString(info.bus), QString::fromStdString(info.model));
}

}  // namespace

// The base handler runs first so QLabel keeps its own handling, then the signal is sent.
void StatusPart::mouseDoubleClickEvent(QMouseEvent* event) {
    QLabel::mouseDoubleClickEvent(event);
    emit double_clicked();
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName("main_window");
    setWindowTitle(kProgramName);
    setWindowIcon(app_icon());
    // After setCentralWidget the window owns the view.
    drive_view_ = new DriveView;
    setCentralWidget(drive_view_);
    resize(1000, 700);

    QStatusBar* bar = statusBar();
    bar->setObjectName("status_bar");
    bar->setSizeGripEnabled(true);
    for (int i = 0; i < 3; ++i) {
        parts_[i] = new StatusPart;
        parts_[i]->setObjectName(QString("status_part_%1").arg(i));
        parts_[i]->setFrameShape(QFrame::Panel);
        parts_[i]->setFrameShadow(QFrame::Sunken);
        // With no text interaction, a double click selects no text.
        parts_[i]->setTextInteractionFlags(Qt::NoTextInteraction);
    }
    // Right edges at 250, 500 and the window's edge.
    parts_[0]->setFixedWidth(250);
    parts_[1]->setFixedWidth(250);
    bar->addWidget(parts_[0]);
    bar->addWidget(parts_[1]);
    // Stretch 1 lets the third part take all the width the two fixed parts leave.
    bar->addWidget(parts_[2], 1);
    parts_[0]->setText("Tivo A Drive: Not Selected");
    parts_[1]->setText("Tivo B Drive: Not Selected");
    // The check uses the effective user id, so a setuid or sudo start counts as root.
    if (::geteuid() != 0) {
        parts_[2]->setText("Not running as root: raw drives cannot be opened.");
    }
    connect(parts_[0], &StatusPart::double_clicked, this, [this] { show_drive_info(0); });
    connect(parts_[1], &StatusPart::double_clicked, this, [this] { show_drive_info(1); });

    // Both Alt+? and Alt+/ open the About dialog.
    for (auto key : {Qt::ALT | Qt::Key_Question, Qt::ALT | Qt::Key_Slash}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setObjectName("about_shortcut");
        connect(shortcut, &QShortcut::activated, this, &MainWindow::show_about);
    }

    // The start menu stays until a selection is accepted; the view is drawn from whatever
    // ui_state() already holds.
    use_start_menu();
    refresh_drive_view();
}

void MainWindow::refresh_drive_view() {
    const UiState& state = ui_state();
    // Without drive A the view shows only its hint, even when drive B is set.
    if (state.drive_a < 0) {
        drive_view_->clear();
        return;
    }
    drive_view_->set_drives(selected_drive_bars(state), volume_facts(state));
}

// The id is stored in the action's data, and the lambda that actually runs the command also
// captures it.
QAction* MainWindow::add_command(QMenu* menu, const QString& text, int id) {
    QAction* action = menu->addAction(text);
    action->setData(id);
    connect(action, &QAction::triggered, this, [this, id] { run_command(id); });
    return action;
}

void MainWindow::use_start_menu() {
    QMenuBar* bar = menuBar();
    // Removes the menus shown before, so switching menus does not stack entries.
    bar->clear();
    QMenu* file = bar->addMenu("&File");
    add_command(file, "&Select Drive...", kCmdSelectDriveStart);
    file->addSeparator();
    add_command(file, "E&xit", kCmdExitStart);
    QMenu* help = bar->addMenu("&Help");
    add_command(help, "&About...", kCmdAboutStart);
    full_menu_ = false;
}

void MainWindow::use_full_menu() {
    QMenuBar* bar = menuBar();
    bar->clear();
    QMenu* file = bar->addMenu("&File");
    // The full menu has its own ids, but run_command handles them the same as the start menu ids.
    add_command(file, "Select Drive...", kCmdSelectDrive);
    file->addSeparator();
    QMenu* backup = file->addMenu("&Backup");
    add_command(backup, "Tivo Drive (Truncated)...", kCmdBackupDrive);
    add_command(backup, "Bootpage", kCmdBackupBootpage);
    add_command(backup, "Kernel (Active)", kCmdBackupKernel);
    QMenu* restore = file->addMenu("&Restore");
    add_command(restore, "Tivo Drive...", kCmdRestoreDrive);
    add_command(restore, "Bootpage", kCmdRestoreBootpage);
    add_command(restore, "Kernel", kCmdRestoreKernel);
    file->addSeparator();
    add_command(file, "Undo Last Change...", kCmdUndoLastChange);
    file->addSeparator();
    add_command(file, "Delete Format", kCmdDeleteFormat);
    file->addSeparator();
    add_command(file, "E&xit", kCmdExit);

    QMenu* tools = bar->addMenu("&Tools");
    add_command(tools, "Mfs&info...", kCmdMfsinfo);
    add_command(tools, "Mfsadd", kCmdMfsadd);
    add_command(tools, "Mfscopy...", kCmdMfscopy);
    add_command(tools, "Mfssplit", kCmdMfssplit);
    QMenu* supersize = tools->addMenu("MfsSupersize");
    add_command(supersize, "On", kCmdSupersizeOn);
    add_command(supersize, "Off", kCmdSupersizeOff);
    tools->addSeparator();
    add_command(tools, "Fix swap", kCmdFixSwap);
    QMenu* fix = tools->addMenu("Fix bootpage");
    add_command(fix, "Option 1", kCmdFixBootpage1);
    add_command(fix, "Option 2", kCmdFixBootpage2);
    add_command(tools, "Fix divorce S3", kCmdFixDivorce);

    QMenu* help = bar->addMenu("&Help");
    add_command(help, "Online Help...", kCmdOnlineHelp);
    add_command(help, "&About ...", kCmdAbout);
    full_menu_ = true;
}

void MainWindow::update_drive_status(int drive_a, int drive_b, const QString* extra) {
    const UiState& state = ui_state();
    parts_[0]->setText(drive_status("A", drive_a, state.info_a));
    parts_[1]->setText(drive_status("B", drive_b, state.info_b));
    // The parts are 250 pixels wide; a long model text is cut there, so it is also a tool tip.
    parts_[0]->setToolTip(parts_[0]->text());
    parts_[1]->setToolTip(parts_[1]->text());
    // Without `extra`, part 2 keeps its previous text, such as the not-root notice.
    if (extra != nullptr) {
        parts_[2]->setText(*extra);
    }
}

void MainWindow::run_command(int id) {
    // One operation at a time: while one runs, the other commands wait.
    if (operation_running()) {
        show_message(kBusyCaption, kBusyText, MessageIcon::Information);
        return;
    }
    // A true result means the id was handled there, so none of the cases below run for it.
    if (run_operation_command(*this, id)) {
        // Any of them may have changed a drive: draw the drives as they are now.
        refresh_drive_view();
        return;
    }
    // Ids handled neither there nor here fall to default and do nothing.
    switch (id) {
        case kCmdSelectDrive:
        case kCmdSelectDriveStart:
            select_drive();
            return;
        case kCmdExit:
        case kCmdExitStart:
            close();
            return;
        case kCmdMfsinfo:
            show_mfsinfo();
            return;
        case kCmdOnlineHelp:
            open_online_help();
            return;
        case kCmdAbout:
        case kCmdAboutStart:
            show_about();
            return;
        case kCmdBackupBootpage:
            backup_bootpage_command();
            return;
        case kCmdRestoreBootpage:
            restore_bootpage_command();
            return;
        // Menu options 1 and 2 become the zero-based options 0 and 1.
        case kCmdFixBootpage1:
            fix_bootpage_command(0);
            return;
        case kCmdFixBootpage2:
            fix_bootpage_command(1);
            return;
        default:
            break;
    }
}

void MainWindow::select_drive() {
    SelectDriveDialog dialog(this);
    int result = dialog.exec();
    // A cancelled selection leaves the status bar, the menu and the view as they were.
    if (result == QDialog::Accepted) {
        const UiState& state = ui_state();
        update_drive_status(state.drive_a, state.drive_b);
        use_full_menu();
        refresh_drive_view();
    }
}

void MainWindow::show_mfsinfo() {
    UiState& state = ui_state();
    // Mfsinfo needs an opened volume; a selected drive alone is not enough.
    if (!state.volume_opened()) {
        show_message("Mfsinfo", "Not a Tivo Drive!", MessageIcon::Warning);
        return;
    }
    MfsinfoDialog dialog(state.context.get(), QString::fromStdString(state.info_a.model),
                         QString::fromStdString(state.info_b.model), this);
    dialog.exec();
}

void MainWindow::show_about() {
    AboutDialog dialog(this);
    dialog.exec();
}

bool MainWindow::drive_a_is_recorder() const {
    const UiState& state = ui_state();
    // A negative drive_a gives false without looking at the format.
    return state.drive_a >= 0 && is_recorder_format(state.info_a.format);
}

void MainWindow::backup_bootpage_command() {
    const UiState& state = ui_state();
    if (state.drive_a < 0) {
        return;
    }
    // There is no in-use check or confirmation here, unlike restore and fix; a cancelled picker
    // does nothing.
    std::optional<std::string> path = pick_file_path(FileKind::Bootpage, false);
    if (path) {
        backup_bootpage(state.drive_a, *path);
    }
}

void MainWindow::restore_bootpage_command() {
    const UiState& state = ui_state();
    if (state.drive_a < 0) {
        return;
    }
    if (!drive_a_writable("Restore Bootpage")) {
        return;
    }
    // The in-use check comes first, and only a drive without a recorder format gets this
    // confirmation, before any file is chosen.
    if (!drive_a_is_recorder() &&
        !ask_yes_no("Restore Bootpage",
                    "You are about to overwrite MBR (sector 0) of a Dos or Windows "
                    "Drive.\nAre you sure?",
                    drive_a_named())) {
        return;
    }
    std::optional<std::string> path = pick_file_path(FileKind::Bootpage, true);
    if (path) {
        const int drive = state.drive_a;
        // The lambda captures path by reference, so it is only valid while this block runs.
        run_with_undo(this, "Restore Bootpage", "bootpage restore",
                      [drive, &path] { return restore_bootpage(drive, *path); });
        // The view is redrawn whether or not the restore succeeded.
        refresh_drive_view();
    }
}

void MainWindow::fix_bootpage_command(int option) {
    UiState& state = ui_state();
    if (state.drive_a < 0) {
        return;
    }
    // The fix works on the volume context, so a drive with no context is refused.
    if (!state.context) {
        show_message("Fix Bootpage", "Not a Tivo Drive!", MessageIcon::Warning);
        return;
    }
    if (!drive_a_writable("Fix Bootpage")) {
        return;
    }
    // A drive that carries no recorder format gets the stronger wording every other write to
    // such a drive uses.
    const char* question = drive_a_is_recorder()
                               ? "You are about to write to Tivo drive(s). Are you sure?"
                               : kOverwriteDos;
    if (!ask_yes_no("Fix Bootpage", question, drive_a_named())) {
        return;
    }
    VolumeContext& ctx = *state.context;
    // On a false result the method returns without showing the volume error or redrawing.
    if (!run_with_undo(this, "Fix Bootpage", "bootpage fix",
                       [&ctx, option] { return fix_bootpage(ctx, 0, option); })) {
        return;
    }
    // A volume error number above zero after the fix is reported to the user.
    if (state.context->error.number > 0) {
        show_volume_error(state.context.get());
    }
    refresh_drive_view();
}

void MainWindow::show_drive_info(int part) {
    const UiState& state = ui_state();
    int number = part == 0 ? state.drive_a : state.drive_b;
    if (number < 0) {
        return;
    }
    const DriveInfo& info = part == 0 ? state.info_a : state.info_b;
    std::string software;
    std::string model;
    if (state.context) {
        // Software and model are cut to their first 32 characters; without a context both stay
        // empty.
        software = state.context->software.substr(0, 32);
        model = state.context->model.substr(0, 32);
    }
    std::string text =
        "Model: " + info.model + "\n\nBus Type: " + info.bus + "\n\nFormat: " + info.format_text +
        "\n\nDrive Size (GB): " + std::to_string(info.size_gb) +
        "\n\nTotal Sectors: " + std::to_string(info.sectors) + "\n\nTivo Software: " + software +
        "\n\nTivo Model: " + model + "\n\nMounted Drive Letter: " +
        (info.mount_point.empty() ? std::string("Unmounted") : info.mount_point);
    show_message("Drive " + std::to_string(number) + " Info", text, MessageIcon::Information);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The drives are being written: closing now would leave them half done.
    if (operation_running()) {
        event->ignore();
        show_message(kBusyCaption, kBusyText, MessageIcon::Warning);
        return;
    }
    UiState& state = ui_state();
    if (state.context) {
        // The volume lists are released before the window closes.
        release_volume_lists(*state.context);
    }
    QMainWindow::closeEvent(event);
}

}  // namespace drovik::ui
