#pragma once
// The subcommands of drovik-cli. Each returns the process exit code: 0 success, 1 failure.

#include <memory>
#include <string>

#include "mfs/volume_context.h"

namespace drovik::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Drives given on the command line: A, and B when not empty. A is drive 0, B drive 1.
struct DrivePaths {
    std::string a;
    std::string b;
};

inline constexpr int kDriveA = 0;
inline constexpr int kDriveB = 1;

// Sets the drive table from the paths in argument order; returns drive B's number or -1.
int use_drive_paths(const DrivePaths& drives);

// A drive in use by the system (mounted, the system drive, swap, a device built on it) is not
// ours to touch: false, after saying why.
bool drive_is_free(int number);
bool drives_are_free(int drive_b);

// Sets the drive table from the paths, refuses drives in use and opens the volume on them.
// None when a drive was refused or no context could be made.
std::unique_ptr<VolumeContext> open_free_drives(const DrivePaths& drives);

// Names drive A under a confirmation of a write to it.
std::string drive_a_named();

int run_drives(bool show_mounted);
int run_info(const DrivePaths& drives, const std::string& report_path);
int run_bootpage_backup(const DrivePaths& drives, const std::string& file);
int run_bootpage_restore(const DrivePaths& drives, const std::string& file);
int run_bootpage_fix(const DrivePaths& drives, int option);
int run_backup(const DrivePaths& drives, const std::string& file);
int run_verify(const DrivePaths& drives, const std::string& file);

}  // namespace drovik::cli
