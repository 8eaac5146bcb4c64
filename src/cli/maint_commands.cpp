// supersize, split, fix-divorce-s3 and delete-format: the maintenance commands, each with the
// checks, confirmations and result messages of its menu command.

#include <exception>

#include "cli/registry.h"
#include "cli/terminal.h"
#include "disk/discovery.h"
#include "maint/delete_format.h"
#include "maint/fix_divorce.h"
#include "maint/split.h"
#include "maint/supersize.h"
#include "platform/prompt.h"

namespace drovik::cli {
namespace {

// The confirmation shared by the commands that write to a recorder volume.
constexpr const char* kWriteTivo = "You are about to write to Tivo drive(s). Are you sure?";

// Adds a drive B line only when the opened volume has one, so the question names every drive the
// volume spans.
std::string drives_named(const VolumeContext& ctx) {
    std::string text = drive_a_named();
    if (ctx.has_drive_b()) {
        text += "\n" + describe_drive("Drive B", ctx.drive_b);
    }
    return text;
}

// Opens the volume for a command that needs one; none (after saying why) when it cannot.
std::unique_ptr<VolumeContext> open_volume_for(const DrivePaths& drives, const char* caption) {
    auto ctx = open_free_drives(drives);
    if (!ctx) {
        return nullptr;
    }
    const bool had_error = print_volume_error(*ctx);
    if (ctx->opened == 0) {
        if (!had_error) {
            show_message(caption, "Not a Tivo Drive!", MessageIcon::Warning);
        }
        return nullptr;
    }
    return ctx;
}

// A prefix test on the volume's model, so for example a model "TCD652…" matches "TCD652".
bool model_begins(const VolumeContext& ctx, const char* prefix) {
    return ctx.model.starts_with(prefix);
}

int run_supersize(const DrivePaths& drives, const std::string& state) {
    constexpr const char* kCaption = "MfsSupersize";
    auto ctx = open_volume_for(drives, kCaption);
    if (!ctx) {
        return kExitFailed;
    }
    if (!confirm(kCaption, kWriteTivo, drives_named(*ctx))) {
        return kExitFailed;
    }
    // The parser admits only "on" or "off", so anything other than "on" here means off.
    const bool on = state == "on";
    const int result = set_supersize(*ctx, on);
    // A result below 1 is failure, and 2 means the volume was already in the asked state; the
    // message differs by case.
    if (result < 1) {
        show_message(kCaption, "Sorry! MfsSupersize failed!", MessageIcon::Warning);
        return kExitFailed;
    }
    const char* text =
        result == 2
            ? (on ? "MfsSupersize is already Turned On!" : "MfsSupersize is already Turned Off!")
            : (on ? "MfsSupersize is Turned On!" : "MfsSupersize is Turned Off!");
    show_message(kCaption, text, MessageIcon::Information);
    return kExitOk;
}

int run_split(const DrivePaths& drives) {
    constexpr const char* kCaption = "Mfssplit";
    auto ctx = open_volume_for(drives, kCaption);
    if (!ctx) {
        return kExitFailed;
    }
    // This model is refused before the confirmation, so nothing is asked or written.
    if (model_begins(*ctx, "TCD652")) {
        show_message(kCaption, "Sorry! Divorce is not supported for that model.",
                     MessageIcon::Information);
        return kExitFailed;
    }
    // Only drive A is named, as only A is written.
    if (!confirm(kCaption,
                 "You are about to divorce B drive. All shows on B drive will be lost "
                 "permanently.\nAre you sure?",
                 drive_a_named())) {
        return kExitFailed;
    }
    SplitReport report;
    int result = 0;
    // An exception from split_volume is caught and its message shown, and the result is set to 0.
    // The result < 1 branch then also shows "Nothing to split!".
    try {
        result = split_volume(*ctx, &report);
    } catch (const std::exception&) {
        show_message(kCaption, "Mfssplit failed!", MessageIcon::Error);
        result = 0;
    }
    // Volume errors are printed whether or not the split worked.
    print_volume_error(*ctx);
    if (result < 1) {
        show_message(kCaption, "Nothing to split!", MessageIcon::Information);
        return kExitFailed;
    }
    std::string text = "B drive is divorced!";
    // Set in the report when split_volume skipped cleaning the log; the reason is appended to the
    // success message.
    if (report.log_skipped) {
        text +=
            "\nThe transaction log was not cleaned: a 64-bit volume keeps no log geometry "
            "in its super header.";
    }
    show_message(kCaption, text, MessageIcon::Information);
    return kExitOk;
}

int run_fix_divorce_s3(const DrivePaths& drives) {
    constexpr const char* kCaption = "Fix Divorce S3";
    auto ctx = open_volume_for(drives, kCaption);
    if (!ctx) {
        return kExitFailed;
    }
    // Only models starting with TCD648 go on; every other model gets an error and exit code 1.
    if (!model_begins(*ctx, "TCD648")) {
        show_message(kCaption, "You don't need to do this for your Model!", MessageIcon::Error);
        return kExitFailed;
    }
    if (!confirm(kCaption, kWriteTivo, drive_a_named())) {
        return kExitFailed;
    }
    // On success no message is shown; only the exit code reports it.
    if (fix_divorce_s3(*ctx) < 1) {
        show_message(kCaption, "Fix Divorce S3 failed!", MessageIcon::Error);
        return kExitFailed;
    }
    return kExitOk;
}

int run_delete_format(const DrivePaths& drives) {
    constexpr const char* kCaption = "Delete Format";
    // Uses open_free_drives rather than open_volume_for, so a drive without an opened volume can
    // still be erased.
    auto ctx = open_free_drives(drives);
    if (!ctx) {
        return kExitFailed;
    }
    print_volume_error(*ctx);
    if (!confirm(kCaption, "You are about to erase format on the drive.\nAre you sure?",
                 drive_a_named())) {
        return kExitFailed;
    }
    // Errors are printed again only on failure, to show what delete_format recorded.
    if (delete_format(*ctx) != 1) {
        print_volume_error(*ctx);
        return kExitFailed;
    }
    show_message(kCaption, "Format is erased!", MessageIcon::Information);
    return kExitOk;
}

}  // namespace

void add_maint_commands(CLI::App& app, CommandRegistry& registry) {
    struct SupersizeOptions {
        DrivePaths drives;
        std::string state;
    };
    SupersizeOptions& supersize = keep<SupersizeOptions>();
    auto* supersize_cmd = registry.add(app, "supersize", "Switch MfsSupersize on or off", [&] {
        return run_supersize(supersize.drives, supersize.state);
    });
    // STATE is positional and checked against "on" and "off" at parse time.
    supersize_cmd->add_option("STATE", supersize.state, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    CommandRegistry::add_drive_options(*supersize_cmd, supersize.drives, true);
    record_undo(registry, *supersize_cmd, "supersize", supersize.drives);

    DrivePaths& split = keep<DrivePaths>();
    auto* split_cmd = registry.add(
        app, "split", "Divorce drive B: shorten the volume to drive A (shows on B are lost)",
        [&] { return run_split(split); });
    CommandRegistry::add_drive_options(*split_cmd, split, true);
    record_undo(registry, *split_cmd, "split", split);
    // The footer appears in the help of split only.
    split_cmd->footer(
        "Only drive A is written; drive B may be left out (a dead drive B is the "
        "usual case).");

    DrivePaths& fix = keep<DrivePaths>();
    auto* fix_cmd = registry.add(app, "fix-divorce-s3",
                                 "Correct the volume size after a divorce (TCD648 models)",
                                 [&] { return run_fix_divorce_s3(fix); });
    CommandRegistry::add_drive_options(*fix_cmd, fix, true);
    record_undo(registry, *fix_cmd, "fix-divorce-s3", fix);

    DrivePaths& erase = keep<DrivePaths>();
    auto* erase_cmd = registry.add(app, "delete-format", "Erase sector 0 (the bootpage) of drive A",
                                   [&] { return run_delete_format(erase); });
    CommandRegistry::add_drive_options(*erase_cmd, erase, false);
    // Every maintenance command is passed to record_undo with its drive paths.
    record_undo(registry, *erase_cmd, "delete-format", erase);
}

}  // namespace drovik::cli
