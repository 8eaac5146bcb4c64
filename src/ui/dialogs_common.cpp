/*
 * Connects the core's error and prompt layer to Qt. show_volume_error turns a context's stored
 * error into a message box and clears it. center_dialog places a dialog inside the available
 * screen area. install_qt_prompt_handlers registers two lambdas that the core calls for messages
 * and yes/no questions; the yes/no lambda switches to a plan-confirm dialog whenever a plan
 * preview is active.
 */
#include "ui/dialogs_common.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QString>
#include <QWidget>

#include "mfs/volume.h"
#include "mfs/volume_context.h"
#include "platform/prompt.h"
#include "ui/plan_preview.h"
#include "ui/ui_state.h"

namespace drovik::ui {

int show_volume_error(VolumeContext* ctx) {
    if (ctx == nullptr || ctx->error.title.empty()) {
        return 0;
    }
    UiState& state = ui_state();
    // An error from opening the current volume is copied into the UI state before it is cleared,
    // together with whether the volume opened. This lets the drive view keep showing it through
    // current_volume_notice.
    if (ctx == state.context.get() && ctx->error.title == kVolumeOpenTitle) {
        state.volume_notice = ctx->error;
        state.volume_notice_opened = ctx->opened != 0;
    }
    std::string text = "Error Number: " + std::to_string(ctx->error.number) +
                       "\nError Message: " + ctx->error.message + "\n";
    int result = show_message(ctx->error.title, text, MessageIcon::Error);
    // Because the error is cleared after the box, a second call for the same context returns 0.
    ctx->error.clear();
    return result;
}

void center_dialog(QWidget* dialog) {
    if (dialog == nullptr) {
        return;
    }
    // The parent's top-level window is used, so a dialog whose parent is a child widget still
    // centres over the whole window.
    QWidget* parent = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    QScreen* screen = parent ? parent->screen() : dialog->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    QRect area = screen->availableGeometry();
    // With no parent, the dialog centres over the screen's available area rather than the full
    // screen.
    QRect over = parent ? parent->frameGeometry() : area;
    QSize size = dialog->frameGeometry().size();
    // For example, a parent at left 100 and width 800 with a dialog 400 wide gives x = 100 + 200 =
    // 300.
    int x = over.left() + (over.width() - size.width()) / 2;
    int y = over.top() + (over.height() - size.height()) / 2;
    // Left and top are clamped first, then right and bottom. A dialog larger than the screen
    // therefore ends with its right and bottom edges on the screen's, and its left or top off
    // screen.
    if (x < area.left()) {
        x = area.left();
    }
    if (y < area.top()) {
        y = area.top();
    }
    // QRect's right() and bottom() are inclusive, so +1 gives the first pixel past the area.
    if (x + size.width() > area.right() + 1) {
        x = area.right() + 1 - size.width();
    }
    if (y + size.height() > area.bottom() + 1) {
        y = area.bottom() + 1 - size.height();
    }
    dialog->move(x, y);
}

namespace {

// None, and any value not listed, falls through to NoIcon.
QMessageBox::Icon to_qt_icon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

void install_qt_prompt_handlers() {
    set_prompt_handlers(PromptHandlers{
        [](const std::string& caption, const std::string& text, MessageIcon icon) {
            // Owned by no window, as the boxes of the core are; modal to the whole program.
            QMessageBox box(to_qt_icon(icon), QString::fromStdString(caption),
                            QString::fromStdString(text), QMessageBox::Ok);
            box.setWindowModality(Qt::ApplicationModal);
            box.exec();
            // The message handler reports 1 whatever button closes the box.
            return 1;
        },
        [](const std::string& caption, const std::string& text, const std::string& detail) {
            // A question asked with a plan shows the drives as they are and as they will be.
            if (const PlanPreview* preview = active_plan_preview()) {
                PlanConfirmDialog dialog(QString::fromStdString(caption),
                                         QString::fromStdString(text),
                                         QString::fromStdString(detail), *preview);
                dialog.setWindowModality(Qt::ApplicationModal);
                // Only Accepted counts as yes; closing the dialog any other way answers no.
                return dialog.exec() == QDialog::Accepted;
            }
            QMessageBox box(QMessageBox::Warning, QString::fromStdString(caption),
                            QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No);
            // The drives the answer concerns, under the question.
            box.setInformativeText(QString::fromStdString(detail));
            // No is both the default and the escape button, so Enter and Esc both decline.
            box.setDefaultButton(QMessageBox::No);
            box.setEscapeButton(QMessageBox::No);
            box.setWindowModality(Qt::ApplicationModal);
            return box.exec() == QMessageBox::Yes;
        }});
}

}  // namespace drovik::ui
