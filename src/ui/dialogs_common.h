#pragma once
// Helpers every window of the program uses: showing a volume's stored error, placing dialogs,
// Qt message boxes behind the core's prompt layer.

class QWidget;

namespace drovik {
struct VolumeContext;
}

namespace drovik::ui {

// Shows the context's stored error ("Error Number: %d\nError Message: %s\n" under the error's
// title, error icon) and clears it. Returns the box's result, 0 when there was nothing to show
// (or no context).
int show_volume_error(VolumeContext* ctx);

// Centres `dialog` over its parent window (over the screen when it has none), then moves it back
// onto the screen where it would stick out: left/top to the screen's left/top, right/bottom
// edges onto the screen's edges. The size is kept.
void center_dialog(QWidget* dialog);

// Routes the core's show_message / ask_yes_no to Qt message boxes (Yes/No boxes: warning icon,
// No as the default button).
void install_qt_prompt_handlers();

}  // namespace drovik::ui
