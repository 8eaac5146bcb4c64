/*
 * Gives the UI tests a fixture and shared helpers. UiTest clears the UI state, drive table and
 * hooks around each test and points XDG_STATE_HOME at a per-test folder; make_recorder and
 * make_pc_drive build drive images in the test's scratch folder, which tests then pass to
 * set_drive_table before opening a dialog that scans them. with_modal drives a modal dialog from
 * inside its own event loop, select_drives uses it to run the Select Drive dialog from the main
 * window, and the remaining helpers flatten menus into comparable lines and read file stamps and
 * first sectors.
 */
#include "ui_test_support.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include "platform/drive_table.h"
#include "ui/file_picker.h"
#include "ui/main_window.h"
#include "ui/menu_ids.h"
#include "ui/online_help.h"
#include "ui/ui_state.h"

namespace drovik::uitest {

void UiTest::SetUp() {
    ui::reset_ui_state();
    set_drive_table({});
    // Each test's undo files in its own scratch folder, so that "the newest" is this test's.
    const QByteArray outer = qgetenv("XDG_STATE_HOME");
    outer_state_home_ = outer.toStdString();
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir_.file("state")));
}

void UiTest::TearDown() {
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString(outer_state_home_));
    ui::reset_ui_state();
    // Empty hooks are set so that a picker or URL opener installed by one test does not reach the
    // next.
    ui::set_file_picker_hook({});
    ui::set_url_opener({});
    set_drive_table({});
}

std::string UiTest::undo_folder() const {
    // This is SetUp's state folder plus "drovik/undo".
    return dir_.file("state") + "/drovik/undo";
}

testimg::ImageLayout UiTest::make_recorder(const std::string& name,
                                           const testimg::ImageRecipe& recipe) {
    // A B image path is given only for married recipes; otherwise an empty string is passed.
    std::string b = recipe.married ? dir_.file(name + "_b.img") : "";
    return testimg::build_drive_images(recipe, dir_.file(name + ".img"), b);
}

std::string UiTest::make_pc_drive(const std::string& name) {
    std::string path = dir_.file(name + ".img");
    // The image gets fixed bytes at offsets 0 and 510, and the dialog tests expect it to show as
    // Windows with 131072 sectors.
    drovik::testing::make_blank_image(path, 131072);
    drovik::testing::write_file_bytes(path, 0, {0x33, 0xC0, 0x8E, 0xD0});
    drovik::testing::write_file_bytes(path, 510, {0x55, 0xAA});
    return path;
}

// trigger blocks while its modal dialog runs, so act runs from the poll timer inside that dialog's
// event loop; seen makes act run at most once, and the return value tells whether a modal dialog
// appeared at all.
bool with_modal(const std::function<void()>& trigger, const std::function<void(QWidget*)>& act) {
    bool seen = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || seen) {
            return;
        }
        seen = true;
        poll.stop();
        act(modal);
    });
    // A dialog that `act` failed to close would hang the run; close it after a while instead.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // 20000 ms is 20 seconds.
    watchdog.setInterval(20000);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            ADD_FAILURE() << "modal dialog left open";
            dialog->reject();
        }
    });
    poll.start();
    watchdog.start();
    trigger();
    poll.stop();
    watchdog.stop();
    return seen;
}

namespace {

// Separators become "-", submenus "text>" followed by their own entries under "text/", and other
// actions "text=data", so "File" holding "Open" with data 3 gives "File/Open=3".
void collect(const QMenu* menu, const QString& prefix, QStringList& out) {
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            out << prefix + "-";
        } else if (action->menu() != nullptr) {
            out << prefix + action->text() + ">";
            collect(action->menu(), prefix + action->text() + "/", out);
        } else {
            out << prefix + action->text() + "=" + action->data().toString();
        }
    }
}

}  // namespace

QStringList menu_lines(const QMenuBar* bar) {
    QStringList out;
    for (const QAction* top : bar->actions()) {
        // Every top-level entry is listed as "text>", even one that has no menu.
        out << top->text() + ">";
        if (top->menu() != nullptr) {
            collect(top->menu(), top->text() + "/", out);
        }
    }
    return out;
}

std::pair<std::filesystem::file_time_type, std::uintmax_t> file_stamp(const std::string& path) {
    return {std::filesystem::last_write_time(path), std::filesystem::file_size(path)};
}

std::pair<std::filesystem::file_time_type, std::uintmax_t> backdated_stamp(
    const std::string& path) {
    // Moves the file's time back one hour and returns the new stamp, so a later write shows up as
    // a changed time.
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
    return file_stamp(path);
}

std::vector<std::uint8_t> sector0(const std::string& path) {
    // Reads the file's first 512 bytes.
    return drovik::testing::read_file_bytes(path, 0, 512);
}

void select_drives(ui::MainWindow& window, int row_a, int row_b) {
    // Windows without the full menu use the start-up Select Drive command instead.
    const int command = window.has_full_menu() ? ui::kCmdSelectDrive : ui::kCmdSelectDriveStart;
    const bool shown =
        with_modal([&] { window.run_command(command); },
                   [&](QWidget* modal) {
                       modal->findChild<QListWidget*>("list_a")->setCurrentRow(row_a);
                       // A negative row_b leaves B unchecked, so only drive A is selected.
                       if (row_b >= 0) {
                           modal->findChild<QCheckBox*>("check_b")->setChecked(true);
                           modal->findChild<QListWidget*>("list_b")->setCurrentRow(row_b);
                       }
                       modal->findChild<QPushButton*>("button_select")->click();
                   });
    ASSERT_TRUE(shown);
}

}  // namespace drovik::uitest
