/*
 * Holds the drive-handling steps shared by the subcommands and the simpler subcommands built on
 * them. Each run_ function first sets the drive table from the command-line paths with
 * use_drive_paths. It then refuses any drive in use with drive_is_free, and may open a
 * VolumeContext through open_free_drives. Before any write it asks confirm, then calls the core
 * routine and maps its result to an exit code, where 1 means success. The table must be set first,
 * because the checks and the volume name drives by their number in it.
 */
#include "cli/commands.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "cli/terminal.h"
#include "disk/discovery.h"
#include "layout/bootpage.h"
#include "mfs/bootpage_fix.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "platform/prompt.h"
#include "report/mfsinfo.h"

namespace drovik::cli {

// With only A the table holds one path and -1 tells callers there is no drive B. With both, A is
// entry 0 and B entry 1, matching kDriveA and kDriveB. Example: a="x.img", b="" gives table
// {x.img} and returns -1.
int use_drive_paths(const DrivePaths& drives) {
    if (drives.b.empty()) {
        set_drive_table({drives.a});
        return -1;
    }
    set_drive_table({drives.a, drives.b});
    return kDriveB;
}

bool drive_is_free(int number) {
    const std::string reason = drive_in_use_reason(number);
    if (!reason.empty()) {
        // The message names the drive number, its path from the table (empty when drive_path has
        // none) and the reason.
        print_error("drive " + std::to_string(number) + " (" + drive_path(number).value_or("") +
                    ") cannot be used: " + reason + ".");
        return false;
    }
    return true;
}

bool drives_are_free(int drive_b) {
    // A is checked first and the && short-circuits, so when A is refused B is not checked and only
    // one error is printed. A negative drive_b means there is no B and counts as free.
    return drive_is_free(kDriveA) && (drive_b < 0 || drive_is_free(drive_b));
}

std::unique_ptr<VolumeContext> open_free_drives(const DrivePaths& drives) {
    const int drive_b = use_drive_paths(drives);
    // The refusal comes before create_volume_context, so nothing is opened on a drive that is in
    // use.
    if (!drives_are_free(drive_b)) {
        return nullptr;
    }
    return create_volume_context(kDriveA, drive_b);
}

std::string drive_a_named() {
    return describe_drive("Drive A", kDriveA);
}

int run_drives(bool show_mounted) {
    // Uses the default drive table, not command-line paths; scan_drives returns how many entries
    // of drive_list to print.
    use_default_drive_table();
    const int count = scan_drives(show_mounted);
    const DriveList& list = drive_list();
    // The header and row formats use the same column widths so the columns line up.
    std::printf("%-3s %-20s %-18s %8s %14s  %-31s %-8s %s\n", "#", "Path", "Format", "Size GB",
                "Sectors", "Model", "Bus", "Mounted");
    for (int i = 0; i < count; ++i) {
        const DriveInfo& d = list.entries[static_cast<std::size_t>(i)];
        // A path the table cannot give prints as "?", and an empty mount point prints as "-".
        std::printf("%-3d %-20s %-18s %8d %14" PRIu64 "  %-31s %-8s %s\n", d.number,
                    drive_path(d.number).value_or("?").c_str(), d.format_text.c_str(), d.size_gb,
                    d.sectors, d.model.c_str(), d.bus.c_str(),
                    d.mount_point.empty() ? "-" : d.mount_point.c_str());
    }
    return kExitOk;
}

int run_info(const DrivePaths& drives, const std::string& report_path) {
    auto ctx = open_free_drives(drives);
    if (!ctx) {
        return kExitFailed;
    }
    // print_volume_error reports whether it printed anything, which decides whether a second
    // message is needed.
    const bool had_error = print_volume_error(*ctx);
    // opened == 0 means no volume was found. "Not a Tivo Drive!" appears only when no volume error
    // already explained why.
    if (ctx->opened == 0) {
        if (!had_error) {
            show_message("Mfsinfo", "Not a Tivo Drive!");
        }
        return kExitFailed;
    }
    if (!report_path.empty()) {
        if (mfsinfo_write_text(ctx.get(), report_path) != 1) {
            print_error("cannot write the report to " + report_path);
            return kExitFailed;
        }
        return kExitOk;
    }
    const std::string text = mfsinfo_text(*ctx);
    // A short write or a failed flush, for example to a closed pipe, turns the report into exit
    // code 1.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return kExitFailed;
    }
    return kExitOk;
}

int run_bootpage_backup(const DrivePaths& drives, const std::string& file) {
    // The returned drive B number is ignored: only drive A is checked and touched.
    use_drive_paths(drives);
    if (!drive_is_free(kDriveA)) {
        return kExitFailed;
    }
    return backup_bootpage(kDriveA, file) == 1 ? kExitOk : kExitFailed;
}

int run_bootpage_restore(const DrivePaths& drives, const std::string& file) {
    use_drive_paths(drives);
    if (!drive_is_free(kDriveA)) {
        return kExitFailed;
    }
    // The detected format only chooses the wording; the user must confirm either way.
    const bool recorder = is_recorder_format(detect_drive_format(kDriveA));
    const bool yes =
        recorder
            ? confirm("Restore Bootpage", "You are about to write to Tivo drive(s). Are you sure?",
                      drive_a_named())
            : confirm("Restore Bootpage",
                      "You are about to overwrite MBR (sector 0) of a Dos or Windows "
                      "Drive.\nAre you sure?",
                      drive_a_named());
    if (!yes) {
        return kExitFailed;
    }
    return restore_bootpage(kDriveA, file) == 1 ? kExitOk : kExitFailed;
}

int run_bootpage_fix(const DrivePaths& drives, int option) {
    auto ctx = open_free_drives(drives);
    if (!ctx) {
        return kExitFailed;
    }
    // Unlike info, the fix goes ahead without checking ctx->opened; any volume error is only
    // printed.
    print_volume_error(*ctx);
    // A drive that carries no recorder format gets the stronger wording.
    const bool recorder = is_recorder_format(detect_drive_format(kDriveA));
    if (!confirm("Fix Bootpage",
                 recorder ? "You are about to write to Tivo drive(s). Are you sure?"
                          : "You are about to overwrite Dos or Windows Drive.\nAre you sure?",
                 drive_a_named())) {
        return kExitFailed;
    }
    // Option 1 is passed as 0 and option 2 as 1; the parser admits only 1 and 2.
    const int result = fix_bootpage(*ctx, kDriveA, option == 1 ? 0 : 1);
    // Printed again so that errors raised during the fix are shown.
    print_volume_error(*ctx);
    return result == 1 ? kExitOk : kExitFailed;
}

}  // namespace drovik::cli
