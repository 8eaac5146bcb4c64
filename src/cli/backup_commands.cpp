// backup and verify: the truncated backup of a recorder volume and the check of a backup file.

#include <cstdio>
#include <iostream>

#include "backup/backup.h"
#include "backup/verify.h"
#include "cli/registry.h"
#include "cli/terminal.h"

namespace drovik::cli {
namespace {

// Opens the volume of the given drives read-only; none (after saying why) when it is not usable.
std::unique_ptr<VolumeContext> open_volume(const DrivePaths& drives) {
    // A null context is passed on without a further message.
    auto ctx = open_free_drives(drives);
    if (!ctx) {
        return nullptr;
    }
    // print_volume_error tells whether a reason was already printed; that decides below whether
    // the generic message is still needed, so the user sees one reason, not two.
    const bool had_error = print_volume_error(*ctx);
    // opened of 0 means drive A held no usable volume, even though a context exists.
    if (ctx->opened == 0) {
        if (!had_error) {
            print_error("drive A does not hold a recorder volume");
        }
        return nullptr;
    }
    return ctx;
}

}  // namespace

int run_backup(const DrivePaths& drives, const std::string& file, const BackupOptions& options) {
    auto ctx = open_volume(drives);
    if (!ctx) {
        return kExitFailed;
    }
    EstimatingProgress progress;
    const int result = backup_drive(*ctx, file, progress.sink(), options);
    // Checked after the backup too, because the backup can leave an error on the context; this
    // again avoids a second, generic message.
    const bool slot_error = print_volume_error(*ctx);
    if (result != 1) {
        // The generic message is only a fallback: progress.error_shown covers errors the progress
        // sink already displayed.
        if (!progress.error_shown && !slot_error) {
            print_error("cannot back up to " + file +
                        " (the drives could not be opened or the file could not be created)");
        }
        return kExitFailed;
    }
    return kExitOk;
}

int run_verify(const DrivePaths& drives, const std::string& file) {
    std::unique_ptr<VolumeContext> ctx;
    // Without -a the file is checked alone: ctx stays null, which verify_backup takes as no
    // source.
    if (!drives.a.empty()) {
        ctx = open_volume(drives);
        if (!ctx) {
            return kExitFailed;
        }
    }
    const VerifyResult result = verify_backup(file, ctx.get());
    for (const std::string& line : result.checked) {
        std::cout << "checked: " << line << "\n";
    }
    for (const std::string& line : result.problems) {
        std::cout << "PROBLEM: " << line << "\n";
    }
    std::cout << (result.ok() ? "the backup is sound" : "the backup has problems")
              << (ctx ? " and matches its source drives" : "") << "\n";
    std::cout.flush();
    return result.ok() ? kExitOk : kExitFailed;
}

void add_backup_commands(CLI::App& app, CommandRegistry& registry) {
    struct FileOptions {
        DrivePaths drives;
        std::string file;
        BackupOptions backup;
    };
    // The lambdas capture these references, so the objects behind them must outlive this function.
    FileOptions& backup = keep<FileOptions>();
    auto* backup_cmd =
        registry.add(app, "backup", "Write a truncated backup (.tbk) of a recorder volume",
                     [&] { return run_backup(backup.drives, backup.file, backup.backup); });
    CommandRegistry::add_drive_options(*backup_cmd, backup.drives, true);
    backup_cmd->add_option("FILE", backup.file, "Truncated backup file (.tbk)")->required();
    backup_cmd->add_flag("--best", backup.backup.best,
                         "Smallest file: compress with zlib at its default level (several times "
                         "slower than the default fast compressor)");

    FileOptions& verify = keep<FileOptions>();
    auto* verify_cmd = registry.add(
        app, "verify", "Check a truncated backup file, and with -a against its source drives",
        [&] { return run_verify(verify.drives, verify.file); });
    verify_cmd->add_option("FILE", verify.file, "Truncated backup file (.tbk)")->required();
    auto* a = verify_cmd->add_option("-a", verify.drives.a, "Source drive A (device or image)");
    // needs(a) makes -b valid only together with -a.
    verify_cmd->add_option("-b", verify.drives.b, "Source drive B (device or image)")->needs(a);
}

}  // namespace drovik::cli
