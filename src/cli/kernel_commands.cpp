// kernel backup / kernel restore and fix-swap: the small operations on drive A's kernel and swap
// partitions.

#include "backup/kernel.h"
#include "backup/swap.h"
#include "cli/registry.h"
#include "cli/terminal.h"
#include "disk/discovery.h"

namespace drovik::cli {

namespace {

// Wording shared by both write commands when drive A has no recorder format; both then use the
// caption "Restore Bootpage".
constexpr const char* kDosWording =
    "You are about to overwrite Dos or Windows Drive.\nAre you sure?";

// Backup writes only the file and asks nothing, but open_free_drives still refuses a drive that is
// in use.
int run_kernel_backup(const DrivePaths& drives, const std::string& file) {
    auto ctx = open_free_drives(drives);
    if (!ctx) {
        return kExitFailed;
    }
    print_volume_error(*ctx);
    // backup_kernel takes a raw pointer into ctx, which stays owned here; only 1 counts as
    // success.
    return backup_kernel(ctx.get(), file) == 1 ? kExitOk : kExitFailed;
}

int run_kernel_restore(const DrivePaths& drives, const std::string& file) {
    auto ctx = open_free_drives(drives);
    if (!ctx) {
        return kExitFailed;
    }
    print_volume_error(*ctx);
    // The menu command asks only for a drive without a recorder format; the command line asks
    // before every write.
    const bool recorder = is_recorder_format(detect_drive_format(kDriveA));
    const bool yes = recorder ? confirm("Restore Kernel",
                                        "You are about to write to Tivo drive(s). Are you sure?",
                                        drive_a_named())
                              : confirm("Restore Bootpage", kDosWording, drive_a_named());
    if (!yes) {
        return kExitFailed;
    }
    // Reached only after a Yes, given at the prompt or by -y.
    return restore_kernel(ctx.get(), file) == 1 ? kExitOk : kExitFailed;
}

int run_fix_swap(const DrivePaths& drives) {
    auto ctx = open_free_drives(drives);
    if (!ctx) {
        return kExitFailed;
    }
    print_volume_error(*ctx);
    // Same flow as restore; the recorder-format wording here speaks of a single drive.
    const bool recorder = is_recorder_format(detect_drive_format(kDriveA));
    const bool yes =
        recorder ? confirm("Swap Signature Fix",
                           "You are about to write to Tivo drive. Are you sure?", drive_a_named())
                 : confirm("Restore Bootpage", kDosWording, drive_a_named());
    if (!yes) {
        return kExitFailed;
    }
    return fix_swap(ctx.get()) == 1 ? kExitOk : kExitFailed;
}

}  // namespace

void add_kernel_commands(CLI::App& app, CommandRegistry& registry) {
    auto* kernel_cmd =
        app.add_subcommand("kernel", "Back up or restore the active kernel partition of drive A");
    // Like the bootpage group, kernel has no run of its own and needs exactly one of backup or
    // restore.
    kernel_cmd->require_subcommand(1);

    struct FileOptions {
        DrivePaths drives;
        std::string file;
    };
    FileOptions& backup = keep<FileOptions>();
    auto* backup_cmd =
        registry.add(*kernel_cmd, "backup", "Save the active kernel partition to a file",
                     [&] { return run_kernel_backup(backup.drives, backup.file); });
    // false: only -a is accepted, since both kernel operations use drive A alone.
    CommandRegistry::add_drive_options(*backup_cmd, backup.drives, false);
    backup_cmd->add_option("FILE", backup.file, "Kernel backup file (.tak)")->required();

    FileOptions& restore = keep<FileOptions>();
    auto* restore_cmd = registry.add(
        *kernel_cmd, "restore",
        "Write a kernel backup (or an uncompressed kernel image) to the active kernel partition",
        [&] { return run_kernel_restore(restore.drives, restore.file); });
    CommandRegistry::add_drive_options(*restore_cmd, restore.drives, false);
    restore_cmd->add_option("FILE", restore.file, "Kernel backup file (.tak)")->required();
    // Restore and fix-swap are passed to record_undo; backup is not, since it writes nothing to
    // the drive.
    record_undo(registry, *restore_cmd, "kernel restore", restore.drives);

    // fix-swap needs no file, so its storage is the drive paths alone.
    DrivePaths& swap = keep<DrivePaths>();
    auto* swap_cmd = registry.add(app, "fix-swap",
                                  "Re-create the Linux swap signature of drive A's swap partition",
                                  [&] { return run_fix_swap(swap); });
    CommandRegistry::add_drive_options(*swap_cmd, swap, false);
    record_undo(registry, *swap_cmd, "fix-swap", swap);
}

}  // namespace drovik::cli
