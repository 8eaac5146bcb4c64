#pragma once
// The menu commands that write to the drives or run a long operation: their checks and
// confirmations, the operation, and the messages after it.

namespace drovik::ui {

class MainWindow;

// Runs the command with that id when it is one of these; false for any other id.
bool run_operation_command(MainWindow& window, int id);

}  // namespace drovik::ui
