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

// The picker of a menu command followed by its operation: kind 0 backs up or restores drive A's
// bootpage, kind 1 stores the path as the backup file path, kind 2 backs up or restores the active
// kernel of the current volume, kind 9 saves the Mfsinfo report. Returns 1 after running the
// follow-up, -1 when no file was chosen.
int pick_file(FileKind kind, bool open);

using FilePickerHook = std::function<std::optional<std::string>(FileKind kind, bool open)>;
// Replaces the picker (an empty hook restores the Qt one); returns the previous hook.
FilePickerHook set_file_picker_hook(FilePickerHook hook);

}  // namespace drovik::ui
