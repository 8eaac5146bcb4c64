/*
 * Maps each file kind to its picker texts, sets up a Qt file dialog with them and runs it, unless
 * a test hook is installed, in which case the hook answers instead. pick_file then passes the
 * chosen path to the follow-up operation for that kind and returns 1, or -1 when no path came
 * back. The hook is kept in one function-local static, so all calls share it, and
 * set_file_picker_hook swaps it.
 */
#include "ui/file_picker.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QStringList>
#include <utility>

#include "backup/kernel.h"
#include "layout/bootpage.h"
#include "report/mfsinfo.h"
#include "ui/ui_state.h"

namespace drovik::ui {
namespace {

// The texts of one kind: the filter shown in the picker, the suffix added to a name typed without
// one, and the titles of the save and open pickers.
struct KindText {
    const char* filter;
    const char* suffix;
    const char* save_title;
    const char* open_title;
};

KindText kind_text(FileKind kind) {
    switch (kind) {
        case FileKind::Bootpage:
            return {"Tivo Bootpage (*.tbp)", "tbp", "Tivo Bootpage Backup",
                    "Tivo Bootpage Restore"};
        case FileKind::DriveBackup:
            return {"Truncated Tivo Drive backup (*.tbk)", "tbk", "Truncated Tivo Drive Backup",
                    "Tivo Drive Restore"};
        case FileKind::Kernel:
            return {"Tivo Active Kernel (*.tak)", "tak", "Tivo Active Kernel Backup",
                    "Tivo Active Kernel Restore"};
        // MfsinfoReport breaks out of the switch, so it and any value outside the enum get the
        // report texts below, whose open and save titles are the same.
        case FileKind::MfsinfoReport:
            break;
    }
    return {"Tivo Mfsinfo (*.txt)", "txt", "Tivo Mfsinfo Save", "Tivo Mfsinfo Save"};
}

// Built on first use and empty until a hook is set, so `if (hook())` is false and the Qt dialog
// runs.
FilePickerHook& hook() {
    static FilePickerHook current;
    return current;
}

}  // namespace

void configure_file_dialog(QFileDialog& dialog, FileKind kind, bool open) {
    KindText text = kind_text(kind);
    // The open title is set first and replaced for a save picker.
    dialog.setWindowTitle(QString::fromLatin1(text.open_title));
    if (!open) {
        dialog.setWindowTitle(QString::fromLatin1(text.save_title));
    }
    dialog.setNameFilters(QStringList{QString::fromLatin1(text.filter), "All Files (*)"});
    // Starts on the kind's own filter rather than "All Files".
    dialog.selectNameFilter(QString::fromLatin1(text.filter));
    dialog.setDefaultSuffix(QString::fromLatin1(text.suffix));
    dialog.setDirectory(QCoreApplication::applicationDirPath());
    if (open) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    } else {
        // A save picker asks before it replaces an existing file.
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // AnyFile lets the user type a name that does not exist yet.
        dialog.setFileMode(QFileDialog::AnyFile);
    }
}

std::optional<std::string> pick_file_path(FileKind kind, bool open) {
    if (hook()) {
        return hook()(kind, open);
    }
    QFileDialog dialog;
    configure_file_dialog(dialog, kind, open);
    // Cancelling, or accepting with no file selected, gives no path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    QString path = dialog.selectedFiles().first();
    if (path.isEmpty()) {
        return std::nullopt;
    }
    // encodeName turns the Qt string into the local 8-bit file-name encoding, so the std::string
    // can be handed to file calls.
    return QFile::encodeName(path).toStdString();
}

int pick_file(FileKind kind, bool open) {
    std::optional<std::string> path = pick_file_path(kind, open);
    // An empty string from a hook also counts as no choice.
    if (!path || path->empty()) {
        return -1;
    }
    // The results of the follow-up calls are not looked at: 1 only means a file was chosen and its
    // operation was called.
    UiState& state = ui_state();
    switch (kind) {
        case FileKind::Bootpage:
            if (open) {
                restore_bootpage(state.drive_a, *path);
            } else {
                backup_bootpage(state.drive_a, *path);
            }
            return 1;
        case FileKind::DriveBackup:
            state.backup_path = *path;
            return 1;
        case FileKind::Kernel:
            if (open) {
                restore_kernel(state.context.get(), *path);
            } else {
                backup_kernel(state.context.get(), *path);
            }
            return 1;
        case FileKind::MfsinfoReport:
            mfsinfo_write_text(state.context.get(), *path);
            return 1;
    }
    // Reached only for a kind value outside the four handled cases.
    return -1;
}

FilePickerHook set_file_picker_hook(FilePickerHook next) {
    // std::exchange stores the new hook and returns the old one, so a test can put back what it
    // replaced.
    return std::exchange(hook(), std::move(next));
}

}  // namespace drovik::ui
