#pragma once
// The restore as the Progress dialog runs it: on the runner's worker thread, with its own target
// context holding the drive numbers.

#include <string>

#include "backup/restore.h"
#include "disk/error_slot.h"

namespace drovik::ui {

class OperationRunner;

struct RestoreOutcome {
    int result = -1;         // restore_drive's result: -1, 1, or 2 (spare room to expand)
    ErrorSlot target_error;  // what the restore left in its target context's error slot
};

// Plans the restore of `path` onto drive A (and drive B, -1 for none) with a swap partition of
// `swap_mb` MB and a /var of 128 MB, writing nothing. It runs on the runner's worker thread: the
// plan walks the file's records.
RestorePlan plan_restore_call(OperationRunner& runner, int drive_a, int drive_b,
                              const std::string& path, int swap_mb);

// Carries out `plan`, made by plan_restore_call.
RestoreOutcome run_restore_plan_call(OperationRunner& runner, const RestorePlan& plan);

}  // namespace drovik::ui
