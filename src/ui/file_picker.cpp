#include "ui/file_picker.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QStringList>
#include <utility>

namespace drovik::ui {
namespace {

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
        case FileKind::MfsinfoReport:
            break;
    }
    return {"Tivo Mfsinfo (*.txt)", "txt", "Tivo Mfsinfo Save", "Tivo Mfsinfo Save"};
}

FilePickerHook& hook() {
    static FilePickerHook current;
    return current;
}

}  // namespace

void configure_file_dialog(QFileDialog& dialog, FileKind kind, bool open) {
    KindText text = kind_text(kind);
    dialog.setWindowTitle(QString::fromLatin1(text.open_title));
    if (!open) {
        dialog.setWindowTitle(QString::fromLatin1(text.save_title));
    }
    dialog.setNameFilters(QStringList{QString::fromLatin1(text.filter), "All Files (*)"});
    dialog.selectNameFilter(QString::fromLatin1(text.filter));
    dialog.setDefaultSuffix(QString::fromLatin1(text.suffix));
    dialog.setDirectory(QCoreApplication::applicationDirPath());
    if (open) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    } else {
        // A save picker asks before it replaces an existing file.
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    }
}

std::optional<std::string> pick_file_path(FileKind kind, bool open) {
    if (hook()) {
        return hook()(kind, open);
    }
    QFileDialog dialog;
    configure_file_dialog(dialog, kind, open);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    QString path = dialog.selectedFiles().first();
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return QFile::encodeName(path).toStdString();
}

FilePickerHook set_file_picker_hook(FilePickerHook next) {
    return std::exchange(hook(), std::move(next));
}

}  // namespace drovik::ui
