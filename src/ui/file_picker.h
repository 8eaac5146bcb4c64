#pragma once
// The file pickers of the menu commands and the Mfsinfo dialog. They start in the folder that
// holds the program. Tests replace the picker with a hook that answers without a window.

#include <functional>
#include <optional>
#include <string>

class QFileDialog;

namespace drovik::ui {

enum class FileKind { Bootpage = 0, DriveBackup = 1, Kernel = 2, MfsinfoReport = 9 };

// Sets title, filters, default suffix, start folder and open/save mode of `dialog` for `kind`.
void configure_file_dialog(QFileDialog& dialog, FileKind kind, bool open);

// Lets the user choose a file; none when the picker was cancelled.
std::optional<std::string> pick_file_path(FileKind kind, bool open);

using FilePickerHook = std::function<std::optional<std::string>(FileKind kind, bool open)>;
// Replaces the picker (an empty hook restores the Qt one); returns the previous hook.
FilePickerHook set_file_picker_hook(FilePickerHook hook);

}  // namespace drovik::ui
