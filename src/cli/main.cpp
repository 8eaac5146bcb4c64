// drovik-cli: the command-line front end. Parses the command line and hands each subcommand to
// the core; see `drovik-cli --help`.

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/terminal.h"

int main(int argc, char** argv) {
    using namespace drovik::cli;

    CLI::App app{"Inspect and repair the hard drives of digital video recorders."};
    app.require_subcommand(1);

    bool show_mounted = false;
    auto* drives_cmd = app.add_subcommand("drives", "List the drives with their format and facts");
    drives_cmd->add_flag("--mounted", show_mounted, "Also list drives with a mounted file system");

    DrivePaths info_drives;
    std::string report_path;
    auto* info_cmd = app.add_subcommand("info", "Print the Mfsinfo report of a recorder volume");
    info_cmd->add_option("-a", info_drives.a, "Drive A (device or image file)")->required();
    info_cmd->add_option("-b", info_drives.b, "Drive B of a married pair");
    info_cmd->add_option("--report", report_path, "Write the report to FILE instead of stdout");

    auto* bootpage_cmd = app.add_subcommand("bootpage", "Back up, restore or fix the bootpage");
    bootpage_cmd->require_subcommand(1);

    DrivePaths backup_drives;
    std::string backup_file;
    auto* backup_cmd = bootpage_cmd->add_subcommand("backup", "Save sector 0 to a 512-byte file");
    backup_cmd->add_option("-a", backup_drives.a, "Drive A (device or image file)")->required();
    backup_cmd->add_option("FILE", backup_file, "Bootpage backup file (.tbp)")->required();

    DrivePaths restore_drives;
    std::string restore_file;
    bool restore_yes = false;
    auto* restore_cmd =
        bootpage_cmd->add_subcommand("restore", "Write a 512-byte bootpage backup to sector 0");
    restore_cmd->add_option("-a", restore_drives.a, "Drive A (device or image file)")->required();
    restore_cmd->add_option("FILE", restore_file, "Bootpage backup file (.tbp)")->required();
    restore_cmd->add_flag("-y,--yes", restore_yes, "Answer Yes to the confirmation");

    DrivePaths fix_drives;
    int fix_option = 0;
    bool fix_yes = false;
    auto* fix_cmd = bootpage_cmd->add_subcommand("fix", "Rewrite the bootpage with a fixed image");
    fix_cmd->add_option("-a", fix_drives.a, "Drive A (device or image file)")->required();
    fix_cmd->add_option("-b", fix_drives.b, "Drive B of a married pair");
    fix_cmd->add_option("--option", fix_option, "1: kernel 3, root 4; 2: kernel 6, root 7")
        ->required()
        ->check(CLI::IsMember({1, 2}));
    fix_cmd->add_flag("-y,--yes", fix_yes, "Answer Yes to the confirmation");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    install_terminal_prompts(restore_yes || fix_yes);

    if (*drives_cmd) {
        return run_drives(show_mounted);
    }
    if (*info_cmd) {
        return run_info(info_drives, report_path);
    }
    if (*backup_cmd) {
        return run_bootpage_backup(backup_drives, backup_file);
    }
    if (*restore_cmd) {
        return run_bootpage_restore(restore_drives, restore_file);
    }
    if (*fix_cmd) {
        return run_bootpage_fix(fix_drives, fix_option);
    }
    return kExitUsage;
}
