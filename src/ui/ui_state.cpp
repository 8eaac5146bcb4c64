/*
 * Keeps one process-wide UiState as a function-local static. It maps the selected drive numbers to
 * their positions in the current drive list, and resets everything by assigning a freshly built
 * UiState.
 */
#include "ui/ui_state.h"

namespace drovik::ui {

UiState& ui_state() {
    static UiState state;
    return state;
}

void resolve_slots(UiState& state) {
    const DriveList& drives = drive_list();
    auto find = [&drives](int number) {
        for (int i = 0; number >= 0 && i < drives.count && i < kMaxDrives; ++i) {
            if (drives.entries[static_cast<std::size_t>(i)].number == number) {
                return i;
            }
        }
        return -1;
    };
    state.slot_a = find(state.drive_a);
    state.slot_b = find(state.drive_b);
}

void reset_ui_state() {
    ui_state() = UiState{};
}

}  // namespace drovik::ui
