#pragma once
// The menu commands that write to the drives or run a long operation: their checks and
// confirmations, the operation, and the messages after it.

#include <QString>
#include <functional>

namespace drovik::ui {

class MainWindow;

// Runs `work` on a worker thread while the window stays alive: the status bar says what runs,
// the other commands and the window's close wait for it. `threw` (when given) tells whether
// `work` ended by an exception.
int run_in_background(MainWindow& window, const QString& what, const std::function<int()>& work,
                      bool* threw = nullptr);

// Re-reads the current volume after a change, keeping an error the operation stored.
void reopen_current();

// Runs the command with that id when it is one of these; false for any other id.
bool run_operation_command(MainWindow& window, int id);

}  // namespace drovik::ui
