#pragma once
// Undoing an in-place operation from its undo file: the saved ranges are written back, newest
// first, once the drives are known to be the ones the file was made on and to still hold what the
// operation wrote.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/progress.h"
#include "platform/undo_format.h"

namespace drovik {

// One range of the file as the undo shows it.
struct UndoRange {
    std::uint32_t seq = 0;
    std::uint32_t drive = 0;  // index into the file's drives
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool done = false;  // false: the write failed or was cut off; put back whatever it holds
};

struct UndoPlan {
    std::string file;
    UndoFileIndex index;
    std::vector<int> drive_numbers;  // drive-table number of each drive of the file
    bool force = false;
    // Refusals that --force overrides: a drive whose size or identity differs from the file's,
    // a file without its closing record.
    std::vector<std::string> problems;
    // Refusals nothing overrides: a drive that is not given or cannot be read, a range past the
    // end of its drive.
    std::vector<std::string> blockers;
    // Ranges marked done that no longer hold what the operation wrote (--force overrides).
    std::vector<UndoRange> differing;
    // What will be written, in order: every range of the file, newest first.
    std::vector<UndoRange> restore;
    std::uint64_t restore_bytes = 0;

    bool refused() const {
        return !blockers.empty() || (!force && (!problems.empty() || !differing.empty()));
    }
};

// The path each drive of the file is looked for at: `a` for the drive in role A and `b` for the
// one in role B when given, else the path the file recorded.
std::vector<std::string> undo_drive_paths(const UndoFileIndex& index, const std::string& a,
                                          const std::string& b);

// The drive-table number of each path (-1 where the table holds no such path): for a front end
// whose table lists the system's drives.
std::vector<int> undo_drive_numbers(const std::vector<std::string>& paths);

// Reads `file` (every saved range checked against its CRC) and checks it against the drives
// `drive_numbers` (one per drive of the file, in the file's order): sizes and identities, and
// that every range marked done still holds the contents the operation wrote. Writes nothing.
// Returns 1 when the plan may be carried out, -1 when it is refused (the plan's lists say why) or
// the file cannot be used (`error` says why; the plan then holds nothing).
int plan_undo(const std::string& file, const std::vector<int>& drive_numbers, bool force,
              UndoPlan& plan, std::string& error);

// Text of a plan: the operation, its time and drives, what differs, what will be written.
std::string describe_undo_plan(const UndoPlan& plan);

// The name a plan gives a drive of its file: "drive A (/dev/sdb)" and the like.
std::string undo_drive_name(const UndoPlan& plan, std::uint32_t drive);

// Carries out a plan from plan_undo. The checks are made again first (the drives may have changed
// since), then the saved contents are written back newest first, every write checked, every drive
// flushed. Afterwards the volume on the drives in roles A and B is opened again and
// `volume_state` says whether it opens. Returns 1, or -1 with `error` set (nothing written when
// the checks refuse).
int run_undo_plan(UndoPlan& plan, const ProgressSink& progress, std::string& error,
                  std::string* volume_state = nullptr);

// An undo file as `undo --list` shows it.
struct UndoListing {
    std::string path;
    bool readable = false;
    std::string error;  // why it is not readable
    UndoFileIndex index;
};

// The undo files (*.undo) of a folder, oldest name first.
std::vector<UndoListing> list_undo_files(const std::string& folder);

}  // namespace drovik
