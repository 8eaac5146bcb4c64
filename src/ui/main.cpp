// The desktop program: one instance at a time, one maximised main window.

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "platform/drive_table.h"
#include "platform/instance_lock.h"
#include "ui/about_dialog.h"
#include "ui/app_icon.h"
#include "ui/dialogs_common.h"
#include "ui/main_window.h"

int main(int argc, char** argv) {
    // Taken before anything else, so that a second start ends at once, without a window.
    drovik::InstanceLock lock = drovik::acquire_instance_lock("drovik");
    if (lock.taken_by_other()) {
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(drovik::ui::kProgramName);
    QApplication::setApplicationVersion(drovik::ui::kProgramVersion);
    QApplication::setWindowIcon(drovik::ui::app_icon());

    drovik::use_default_drive_table();
    drovik::ui::install_qt_prompt_handlers();

    drovik::ui::MainWindow window;
    // Fill the screen even where no window manager acts on the maximised state.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        window.setGeometry(screen->availableGeometry());
    }
    window.showMaximized();
    return app.exec();
}
