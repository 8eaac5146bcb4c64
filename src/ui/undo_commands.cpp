/*
 * Runs in-place drive writes under an undo session and carries out File → Undo Last Change.
 * run_with_undo gathers the table paths of the selected drives A and B, opens an UndoSession, and
 * refuses to start when the session is not ok. Otherwise it runs the work, finishes the session
 * and names any kept file in status-bar part 2. undo_last_change takes the newest .undo file and
 * maps its recorded drive paths to current table numbers through table_numbers. It then plans,
 * checks that no written drive is in use, asks, runs the plan in the background, reopens the
 * volume and renames the file to .undone.
 */
#include "ui/undo_commands.h"

#include <QLabel>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "disk/discovery.h"
#include "maint/undo.h"
#include "platform/clock.h"
#include "platform/drive_table.h"
#include "platform/prompt.h"
#include "platform/undo_journal.h"
#include "ui/main_window.h"
#include "ui/operation_commands.h"
#include "ui/ui_state.h"

namespace drovik::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUndoCaption = "Undo Last Change";

// localtime_r fills the caller's own tm instead of a shared static buffer; format_timestamp then
// formats that local broken-down time.
std::string when_text(std::int64_t time) {
    const auto t = static_cast<std::time_t>(time);
    std::tm local{};
    ::localtime_r(&t, &local);
    return format_timestamp(local);
}

// The same file or device under two spellings of its path.
bool same_path(const std::string& a, const std::string& b) {
    // Identical strings match without touching the file system. Otherwise fs::equivalent compares
    // file identities, and any error, such as a path that does not exist, counts as different.
    if (a == b) {
        return true;
    }
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::string undo_file_notice(const std::string& path) {
    return "Undo file: " + path + " (File → Undo Last Change... puts the drives back)";
}

std::optional<int> run_with_undo(MainWindow* window, const std::string& caption,
                                 const std::string& operation, const std::function<int()>& work) {
    const UiState& state = ui_state();
    std::vector<UndoDriveRole> roles;
    // Only selected drives (number ≥ 0) that the drive table has a path for become roles. A
    // selected drive with no path is left out of the session rather than failing it.
    for (const auto& [role, number] : {std::pair{"A", state.drive_a}, {"B", state.drive_b}}) {
        if (number < 0) {
            continue;
        }
        if (const auto path = drive_path(number)) {
            roles.push_back({role, *path});
        }
    }
    // The session must be ok before work runs, so returning here really means nothing was written.
    UndoSession session(operation, roles, UndoSettings{});
    if (!session.ok()) {
        show_message(
            caption,
            session.start().error + ".\nThe operation was not started: nothing was written.",
            MessageIcon::Error);
        return std::nullopt;
    }
    const int result = work();
    // finish runs whatever work returned, so the undo file is closed after a failed operation too.
    const UndoSessionEnd end = session.finish();
    // Only a kept file is named; the tooltip repeats the text so the whole path shows on hover.
    if (end.kept && window != nullptr) {
        QLabel* part = window->status_part(2);
        part->setText(QString::fromStdString(undo_file_notice(end.path)));
        part->setToolTip(part->text());
    }
    if (!end.error.empty()) {
        show_message(caption,
                     "The undo file could not be written: " + end.error +
                         "\nThe operation stopped at the write it could not save; what it wrote "
                         "before is in the undo file" +
                         (end.path.empty() ? std::string(".") : " " + end.path + "."),
                     MessageIcon::Error);
    }
    return result;
}

std::string newest_undo_file(const std::string& folder) {
    std::string newest;
    fs::file_time_type newest_time{};
    std::error_code ec;
    // Errors opening the folder go to ec and leave the loop empty, so a missing folder gives an
    // empty result like one with no undo files.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entry_ec;
        if (entry.path().extension() != ".undo" || !entry.is_regular_file(entry_ec)) {
            continue;
        }
        // The file is written until its operation ends: the last one written is the last change.
        // Equal times fall back to the name, which begins with the operation's start time.
        const fs::file_time_type time = entry.last_write_time(entry_ec);
        const std::string path = entry.path().string();
        // The first candidate is always taken because newest is empty. Two files with equal times
        // are ordered by path, so the lexically greater name wins.
        if (newest.empty() || time > newest_time || (time == newest_time && path > newest)) {
            newest = path;
            newest_time = time;
        }
    }
    return newest;
}

std::vector<int> table_numbers(const std::vector<std::string>& paths) {
    std::vector<int> numbers;
    for (const std::string& path : paths) {
        int found = -1;
        // Stops at the first table number that names the same file. Each path is searched on its
        // own, so two spellings of one drive both get its number.
        for (int n = 0; n < drive_table_size() && found < 0; ++n) {
            const auto known = drive_path(n);
            if (known && same_path(*known, path)) {
                found = n;
            }
        }
        numbers.push_back(found);
    }
    return numbers;
}

void undo_last_change(MainWindow& window) {
    const std::string folder = default_undo_folder();
    if (folder.empty()) {
        show_message(kUndoCaption,
                     "There is no folder for undo files (neither XDG_STATE_HOME nor a home folder "
                     "is known).",
                     MessageIcon::Error);
        return;
    }
    const std::string file = newest_undo_file(folder);
    if (file.empty()) {
        show_message(kUndoCaption,
                     "There is nothing to undo: no operation left an undo file in " + folder + ".",
                     MessageIcon::Information);
        return;
    }
    std::string error;
    const auto index = read_undo_file(file, false, error);
    if (!index) {
        // An older file is not tried instead: undoing it would skip the newer change.
        show_message(kUndoCaption,
                     "The undo file of the last change cannot be used:\n" + file + "\n" + error +
                         "\nNothing was written.",
                     MessageIcon::Error);
        return;
    }
    UndoPlan plan;
    // plan_undo must return 1 for the undo to go ahead. An empty plan.file marks a plan that could
    // not be built at all, which is reported without a description.
    const int planned =
        plan_undo(file, table_numbers(undo_drive_paths(*index, "", "")), false, plan, error);
    if (plan.file.empty()) {
        show_message(kUndoCaption, file + ": " + error + "\nNothing was written.",
                     MessageIcon::Error);
        return;
    }
    const std::string text = describe_undo_plan(plan);
    if (planned != 1) {
        std::string said = text + "\nThe undo was refused: nothing was written.";
        // The --force hint is given only when the plan lists no blockers.
        if (plan.blockers.empty()) {
            said += "\n(drovik-cli undo --force " + file +
                    " puts the saved contents back all the same.)";
        }
        show_message(kUndoCaption, said, MessageIcon::Error);
        return;
    }

    // The drives it writes, named as every write confirmation names them, and not in use.
    std::set<std::uint32_t> written;
    // The set yields each written drive index once, in ascending order, however many ranges it
    // has.
    for (const UndoRange& r : plan.restore) {
        written.insert(r.drive);
    }
    std::string named;
    for (const std::uint32_t i : written) {
        // The same index i selects both the drive's table number and its role in the undo file's
        // header.
        const int number = plan.drive_numbers[i];
        const std::string reason = drive_in_use_reason(number);
        if (!reason.empty()) {
            show_message(kUndoCaption,
                         "Drive " + std::to_string(number) + " cannot be written: " + reason + ".",
                         MessageIcon::Error);
            return;
        }
        const std::string& role = plan.index.header.drives[i].role;
        named += (named.empty() ? "" : "\n") +
                 describe_drive(role.empty() ? "Drive" : "Drive " + role, number);
    }
    if (!ask_yes_no(kUndoCaption, "You are about to write to Tivo drive(s). Are you sure?",
                    text + "\n" + named)) {
        return;
    }

    std::string volume_state;
    // error and volume_state are captured by reference and are read only after the background run
    // returns.
    const int result = run_in_background(window, kUndoCaption, [&plan, &error, &volume_state] {
        return run_undo_plan(plan, {}, error, &volume_state);
    });
    // The selected drives may be among those written back: read the volume again either way.
    reopen_current();
    if (result != 1) {
        show_message(kUndoCaption, error, MessageIcon::Error);
        return;
    }
    // Used up: the next Undo Last Change goes one change further back.
    fs::path done = file;
    done.replace_extension(".undone");
    std::error_code ec;
    // rename reports failure through ec instead of throwing. The undo has already succeeded, so a
    // failed rename only changes the closing message.
    fs::rename(file, done, ec);
    std::string said = "Undone: the drives are back as they were before " +
                       plan.index.header.operation + " (" + when_text(plan.index.header.time) +
                       "); " + volume_state + ".";
    said += ec ? "\nThe undo file could not be set aside (" + ec.message() + "): " + file
               : "\nThe undo file is kept as " + done.string();
    show_message(kUndoCaption, said, MessageIcon::Information);
}

}  // namespace drovik::ui
