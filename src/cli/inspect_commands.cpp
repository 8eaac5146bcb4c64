// drives, info and the bootpage subcommands.

#include "cli/registry.h"

namespace drovik::cli {

void add_inspect_commands(CLI::App& app, CommandRegistry& registry) {
    // The flag lives in storage from keep because the lambda reads it only after parsing, when
    // this function has returned.
    bool& show_mounted = keep<bool>();
    auto* drives_cmd = registry.add(app, "drives", "List the drives with their format and facts",
                                    [&] { return run_drives(show_mounted); });
    drives_cmd->add_flag("--mounted", show_mounted, "Also list drives with a mounted file system");

    struct InfoOptions {
        DrivePaths drives;
        std::string report_path;
    };
    InfoOptions& info = keep<InfoOptions>();
    auto* info_cmd = registry.add(app, "info", "Print the Mfsinfo report of a recorder volume",
                                  [&] { return run_info(info.drives, info.report_path); });
    // true: the info report can cover a married pair given with -b.
    CommandRegistry::add_drive_options(*info_cmd, info.drives, true);
    info_cmd->add_option("--report", info.report_path,
                         "Write the report to FILE instead of stdout");

    // Added with add_subcommand rather than registry.add, so the group itself has no -y flag and
    // no run function. require_subcommand(1) makes the user name one of backup, restore or fix.
    auto* bootpage_cmd = app.add_subcommand("bootpage", "Back up, restore or fix the bootpage");
    bootpage_cmd->require_subcommand(1);

    struct FileOptions {
        DrivePaths drives;
        std::string file;
    };
    FileOptions& backup = keep<FileOptions>();
    auto* backup_cmd =
        registry.add(*bootpage_cmd, "backup", "Save sector 0 to a 512-byte file",
                     [&] { return run_bootpage_backup(backup.drives, backup.file); });
    // false: backup and restore take only -a, matching their use of drive A alone.
    CommandRegistry::add_drive_options(*backup_cmd, backup.drives, false);
    // FILE is positional and required, so a missing file is a parse error with the usage exit
    // code.
    backup_cmd->add_option("FILE", backup.file, "Bootpage backup file (.tbp)")->required();

    FileOptions& restore = keep<FileOptions>();
    auto* restore_cmd =
        registry.add(*bootpage_cmd, "restore", "Write a 512-byte bootpage backup to sector 0",
                     [&] { return run_bootpage_restore(restore.drives, restore.file); });
    CommandRegistry::add_drive_options(*restore_cmd, restore.drives, false);
    restore_cmd->add_option("FILE", restore.file, "Bootpage backup file (.tbp)")->required();
    // Restore and fix are passed to record_undo; backup, which only reads the drive, is not.
    record_undo(registry, *restore_cmd, "bootpage restore", restore.drives);

    struct FixOptions {
        DrivePaths drives;
        int option = 0;
    };
    FixOptions& fix = keep<FixOptions>();
    auto* fix_cmd = registry.add(*bootpage_cmd, "fix", "Rewrite the bootpage with a fixed image",
                                 [&] { return run_bootpage_fix(fix.drives, fix.option); });
    CommandRegistry::add_drive_options(*fix_cmd, fix.drives, true);
    // IsMember rejects anything but 1 or 2 at parse time, so run_bootpage_fix sees only those two
    // values.
    fix_cmd->add_option("--option", fix.option, "1: kernel 3, root 4; 2: kernel 6, root 7")
        ->required()
        ->check(CLI::IsMember({1, 2}));
    record_undo(registry, *fix_cmd, "bootpage fix", fix.drives);
}

}  // namespace drovik::cli
