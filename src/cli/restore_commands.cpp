// restore: a truncated backup written onto a new drive A, with the offer to expand afterwards.

#include <cstdio>
#include <iostream>

#include "backup/restore.h"
#include "cli/registry.h"
#include "cli/terminal.h"
#include "disk/discovery.h"
#include "expand/mfsadd.h"
#include "mfs/volume.h"

namespace drovik::cli {
namespace {

constexpr const char* kExpandQuestion =
    "You have extra capacity on your Hard drive. Do you want to expand?";

struct RestoreCommandOptions {
    DrivePaths drives;
    std::string file;
    std::uint32_t swap_mb = kDefaultSwapMb;
    bool expand = false;
    bool dry_run = false;
};

// The extra-capacity answer: only --expand says Yes (--yes alone does not choose more work).
int offer_expansion(VolumeContext& target, bool expand) {
    std::cerr << "[Restore] " << kExpandQuestion << " "
              << (expand ? "Yes (--expand)" : "No (give --expand to expand)") << "\n";
    if (!expand) {
        return kExitOk;
    }
    const int result = expand_after_copy(target);
    print_volume_error(target);
    // A force expansion leaves the volume to be re-read by its caller.
    release_volume_lists(target);
    mfs_initialize(target);
    print_volume_error(target);
    return result == 1 ? kExitOk : kExitFailed;
}

int run_restore(const RestoreCommandOptions& options) {
    const int drive_b = use_drive_paths(options.drives);
    if (!drives_are_free(drive_b)) {
        return kExitFailed;
    }
    // The restore's own context: only the drive numbers; the volume is opened after the restore.
    VolumeContext target;
    target.drive_a = kDriveA;
    target.drive_b = drive_b;
    RestoreOptions restore_options;
    restore_options.swap_mb = options.swap_mb;
    const RestorePlan plan = plan_restore(target, options.file, restore_options);
    if (options.dry_run) {
        const std::string text = describe_restore_plan(plan);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return plan.refused() ? kExitFailed : kExitOk;
    }
    if (plan.refused()) {
        print_error(plan.error);
        return kExitFailed;
    }

    std::string named = describe_drive("Drive A", kDriveA);
    if (drive_b >= 0) {
        named += "\n" + describe_drive("Drive B", drive_b);
    }
    const bool recorder = is_recorder_format(detect_drive_format(kDriveA));
    const bool yes =
        recorder
            ? confirm("Restore", "You are about to write to Tivo drive(s). Are you sure?", named)
            : confirm("Restore Bootpage",
                      "You are about to overwrite Dos or Windows Drive.\nAre you sure?", named);
    if (!yes) {
        return kExitFailed;
    }

    EstimatingProgress progress;
    const int result = run_restore_plan(target, plan, progress.sink());
    if (result == 2) {
        return offer_expansion(target, options.expand);
    }
    // A restore whose final open failed returns 1 after its error: the drive may not be usable.
    return result == 1 && !progress.error_shown ? kExitOk : kExitFailed;
}

}  // namespace

void add_restore_commands(CLI::App& app, CommandRegistry& registry) {
    RestoreCommandOptions& options = keep<RestoreCommandOptions>();
    auto* cmd = registry.add(app, "restore",
                             "Restore a truncated backup (.tbk) onto drive A, laying out a new "
                             "partition map",
                             [&] { return run_restore(options); });
    cmd->add_option("FILE", options.file, "Truncated backup file (.tbk)")->required();
    CommandRegistry::add_drive_options(*cmd, options.drives, true);
    cmd->add_option("--swap", options.swap_mb,
                    "Swap partition size in MB (default 128, at least 64)");
    cmd->add_flag("--expand", options.expand,
                  "Answer Yes to the offer to expand onto the extra capacity");
    cmd->add_flag("--dry-run", options.dry_run,
                  "Check the backup and the drives and print the partition map, write nothing");
}

}  // namespace drovik::cli
