#pragma once
// The interface state shared by the main window, the drive selection and the commands.

#include <memory>
#include <string>

#include "disk/discovery.h"
#include "mfs/volume_context.h"

namespace drovik::ui {

struct UiState {
    int drive_a = -1;  // physical drive numbers, -1 when not selected
    int drive_b = -1;
    int slot_a = -1;  // indices into drive_list(), -1 when not selected
    int slot_b = -1;
    // Copies of the selected drives' list entries. A later scan (the Select Drive dialog scans
    // on every opening, even when it is cancelled) overwrites the list, so the facts shown and
    // checked for the selected drives are kept here.
    DriveInfo info_a;
    DriveInfo info_b;
    std::unique_ptr<VolumeContext> context;  // the selected drives' volume; none before a selection
    bool backup_mode = true;                 // read by the backup/restore dialog: true = backup
    bool backup_done = false;   // a backup ran since the last selection (restore asks once more)
    bool show_mounted = false;  // "Show Mounted Drive" in the Select Drive dialog
    // The last error or warning of the volume open shown for the current context (showing it
    // clears the context's slot) and whether the volume was open then: the drive view keeps
    // saying it.
    ErrorSlot volume_notice;
    bool volume_notice_opened = false;
    // The backup file chosen in the Progress dialog; cleared when that dialog is closed.
    std::string backup_path;

    // The volume is opened when the context exists and its last open succeeded.
    bool volume_opened() const { return context && context->opened != 0; }
};

// The one process-wide state.
UiState& ui_state();

// Points slot_a / slot_b at the selected drives' entries of the current drive list (after a new
// scan), -1 for a drive that is no longer listed.
void resolve_slots(UiState& state);

// Back to the start: nothing selected, no context, flags off (tests call this between cases).
void reset_ui_state();

}  // namespace drovik::ui
