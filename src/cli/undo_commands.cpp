// undo: put back what an in-place operation overwrote, from its undo file; and the --undo-file /
// --no-undo options every in-place subcommand carries.

#include <cstdio>
#include <iostream>

#include "cli/registry.h"
#include "cli/terminal.h"
#include "disk/discovery.h"
#include "maint/undo.h"
#include "platform/clock.h"
#include "platform/drive_table.h"
#include "platform/prompt.h"
#include "platform/undo_journal.h"

namespace drovik::cli {
namespace {

// The --undo-file path and the --no-undo flag of one in-place subcommand.
struct RecordOptions {
    std::string file;
    bool off = false;
};

// Runs an in-place subcommand's body inside an undo session: a session that fails to start means
// the body never runs, and the session is finished after the body whatever it returned. With
// --no-undo, or in a dry run, which writes nothing, the body runs with no session; dry_run is null
// for subcommands without that flag.
int run_recorded(const std::string& operation, const DrivePaths& drives,
                 const RecordOptions& options, const bool* dry_run,
                 const std::function<int()>& run) {
    if (options.off || (dry_run != nullptr && *dry_run)) {
        return run();
    }
    // Drive A is always recorded; B only when a path for it was given.
    std::vector<UndoDriveRole> roles{{"A", drives.a}};
    if (!drives.b.empty()) {
        roles.push_back({"B", drives.b});
    }
    UndoSession session(operation, roles, UndoSettings{true, options.file});
    if (!session.ok()) {
        print_error(session.start().error +
                    "; the operation was not started (--undo-file PATH puts the undo file "
                    "elsewhere, --no-undo runs without one)");
        return kExitFailed;
    }
    int code = run();
    // A finish error makes the exit code a failure even when the body succeeded; the message says
    // which writes the undo file may lack, judged by the body's code.
    const UndoSessionEnd end = session.finish();
    if (!end.error.empty()) {
        print_error("the undo file could not be written: " + end.error +
                    (code == kExitOk ? "; the operation's writes were made, but the undo file "
                                       "may not hold the last of them"
                                     : "; the operation stopped before that write"));
        code = kExitFailed;
    }
    // The path is printed only when the session kept a file, together with the command that
    // reverses the run.
    if (end.kept) {
        std::printf("Undo file: %s\n(drovik-cli undo %s puts the drives back as they were)\n",
                    end.path.c_str(), end.path.c_str());
        std::fflush(stdout);
    }
    return code;
}

struct UndoOptions {
    std::string file;
    DrivePaths drives;
    bool dry_run = false;
    bool force = false;
    bool list = false;
};

// Reads the stored time as seconds of time_t and converts it to local time for the listing and the
// closing message.
std::string when_text(std::int64_t time) {
    const auto t = static_cast<std::time_t>(time);
    std::tm local{};
    ::localtime_r(&t, &local);
    return format_timestamp(local);
}

// Lists each file in the default folder. An unreadable one shows its error and nothing more; a
// readable one gets a summary counting its writes and those not done, marked interrupted when its
// index was not closed, then one line per recorded drive.
int run_list() {
    const std::string folder = default_undo_folder();
    if (folder.empty()) {
        print_error(
            "there is no folder for undo files (neither XDG_STATE_HOME nor a home folder "
            "is known)");
        return kExitFailed;
    }
    const std::vector<UndoListing> files = list_undo_files(folder);
    if (files.empty()) {
        std::printf("No undo files in %s\n", folder.c_str());
        return kExitOk;
    }
    for (const UndoListing& f : files) {
        std::printf("%s\n", f.path.c_str());
        if (!f.readable) {
            std::printf("  unreadable: %s\n", f.error.c_str());
            continue;
        }
        const UndoHeader& h = f.index.header;
        std::size_t failed = 0;
        for (const UndoWrite& w : f.index.writes) {
            failed += w.done ? 0 : 1;
        }
        std::printf("  %s, %s, %zu writes%s%s\n", h.operation.c_str(), when_text(h.time).c_str(),
                    f.index.writes.size(),
                    failed != 0 ? (", " + std::to_string(failed) + " failed").c_str() : "",
                    f.index.closed ? "" : ", interrupted");
        for (std::size_t i = 0; i < h.drives.size(); ++i) {
            const UndoDrive& d = h.drives[i];
            // A drive with no role is labelled by its position in the header, so the first becomes
            // "drive 0".
            std::printf("  drive %s: %s, %llu bytes%s%s\n",
                        d.role.empty() ? std::to_string(i).c_str() : d.role.c_str(), d.path.c_str(),
                        static_cast<unsigned long long>(d.size_bytes),
                        d.model.empty() ? "" : (", \"" + d.model + "\"").c_str(),
                        d.serial.empty() ? "" : (", serial " + d.serial).c_str());
        }
    }
    std::fflush(stdout);
    return kExitOk;
}

// Order of work: read the undo file, point the drive table at its drives, check each is free,
// plan, print the plan, and only then confirm and write. Every return before run_undo_plan leaves
// the drives untouched.
int run_undo(const UndoOptions& options) {
    if (options.list) {
        return run_list();
    }
    if (options.file.empty()) {
        print_error("undo needs an undo FILE, or --list");
        return kExitUsage;
    }
    std::string error;
    const auto index = read_undo_file(options.file, false, error);
    if (!index) {
        print_error(error + "; nothing was written");
        return kExitFailed;
    }
    const std::vector<std::string> paths =
        undo_drive_paths(*index, options.drives.a, options.drives.b);
    // After this, drive number i is paths[i], so the numbers given to plan_undo and describe_drive
    // are positions in the undo file's drive list.
    set_drive_table(paths);
    std::vector<int> numbers;
    for (int i = 0; i < static_cast<int>(paths.size()); ++i) {
        // One busy drive stops the whole undo before anything is planned.
        if (!drive_is_free(i)) {
            return kExitFailed;
        }
        numbers.push_back(i);
    }

    UndoPlan plan;
    const int planned = plan_undo(options.file, numbers, options.force, plan, error);
    // An empty plan file means no plan could be built at all, unlike a refusal, which still has a
    // plan worth printing.
    if (plan.file.empty()) {
        print_error(error + "; nothing was written");
        return kExitFailed;
    }
    // The plan is printed even when refused, so the checks that failed are shown.
    const std::string text = describe_undo_plan(plan);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (planned != 1) {
        // The --force hint is offered only when the plan lists no blockers.
        print_error(plan.blockers.empty()
                        ? "the undo was refused; nothing was written (--force puts the saved "
                          "contents back all the same)"
                        : "the undo was refused; nothing was written");
        return kExitFailed;
    }
    if (options.dry_run) {
        std::printf("Dry run: nothing was written.\n");
        return kExitOk;
    }
    std::string named;
    for (std::uint32_t i = 0; i < paths.size(); ++i) {
        // Roles come from the undo file's header, matched to the drives by position.
        const std::string& role = plan.index.header.drives[i].role;
        named += (named.empty() ? "" : "\n") +
                 describe_drive(role.empty() ? "Drive" : "Drive " + role, static_cast<int>(i));
    }
    if (!confirm("Undo", "You are about to write to Tivo drive(s). Are you sure?", named)) {
        return kExitFailed;
    }
    std::string state;
    // The state text filled in by the undo is quoted in the closing message.
    if (run_undo_plan(plan, terminal_progress(), error, &state) != 1) {
        print_error(error);
        return kExitFailed;
    }
    std::printf("Undone: the drives are back as they were before %s (%s); %s.\n",
                plan.index.header.operation.c_str(), when_text(plan.index.header.time).c_str(),
                state.c_str());
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

void record_undo(CommandRegistry& registry, CLI::App& cmd, const std::string& operation,
                 const DrivePaths& drives, const bool* dry_run) {
    // Each subcommand gets its own kept options, which live until exit as the wrapper below needs.
    RecordOptions& options = keep<RecordOptions>();
    auto* file = cmd.add_option("--undo-file", options.file,
                                "Save what the command overwrites to this undo file (a new file; "
                                "default: one per run under $XDG_STATE_HOME/drovik/undo)");
    // excludes makes giving both --no-undo and --undo-file a parse error.
    cmd.add_flag("--no-undo", options.off, "Write no undo file")->excludes(file);
    // The wrapper is handed the subcommand's run and passes it to run_recorded; drives is captured
    // by reference, so the DrivePaths given must live as long as the subcommand can run.
    registry.wrap(&cmd, [&options, &drives, operation, dry_run](const std::function<int()>& run) {
        return run_recorded(operation, drives, options, dry_run, run);
    });
}

void add_undo_commands(CLI::App& app, CommandRegistry& registry) {
    UndoOptions& options = keep<UndoOptions>();
    auto* cmd = registry.add(
        app, "undo",
        "Put back what an in-place command overwrote, from its undo file (after checking that "
        "the drives still hold what the command wrote)",
        [&] { return run_undo(options); });
    // FILE is optional because --list needs none; run_undo reports its absence as a usage error.
    cmd->add_option("FILE", options.file, "Undo file");
    cmd->add_option("-a", options.drives.a, "Drive A (default: the path the undo file recorded)");
    cmd->add_option("-b", options.drives.b, "Drive B (default: the path the undo file recorded)");
    cmd->add_flag("--dry-run", options.dry_run,
                  "Print the checks and what would be written, write "
                  "nothing");
    cmd->add_flag("--force", options.force,
                  "Write back even when the drives differ from the undo file's record or no "
                  "longer hold what the command wrote");
    cmd->add_flag("--list", options.list, "List the undo files in the default folder");
}

}  // namespace drovik::cli
