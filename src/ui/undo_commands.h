#pragma once
// Undo files in the desktop program: every operation that changes the selected drives in place
// runs while an undo file records what it overwrites, the status bar says where that file went,
// and File → Undo Last Change... puts the newest one back.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace drovik::ui {

class MainWindow;

// Runs `work` (an operation that writes the selected drives in place) while an undo file records
// every write it makes. When the undo file cannot be created, says why under `caption` and
// returns none without running `work`. Afterwards the status bar of `window` (when given) names
// the undo file the run left; a run that wrote nothing leaves none. When the undo file could not
// be written in full, says so under `caption`.
std::optional<int> run_with_undo(MainWindow* window, const std::string& caption,
                                 const std::string& operation, const std::function<int()>& work);

// The status-bar text after an operation that left the undo file `path`.
std::string undo_file_notice(const std::string& path);

// The undo file of the most recent change among the *.undo files of `folder` (the one written
// last); empty when there is none.
std::string newest_undo_file(const std::string& folder);

// The drive-table number of each path (the same file or device, however it is spelled), -1 where
// the table holds none.
std::vector<int> table_numbers(const std::vector<std::string>& paths);

// File → Undo Last Change...: checks the newest undo file against the drives, shows what it will
// put back, and on Yes writes it back and reopens the volume. A refusal lists what differs and
// writes nothing. After a successful undo the file is renamed to *.undone, so that the next
// Undo Last Change goes one change further back.
void undo_last_change(MainWindow& window);

}  // namespace drovik::ui
