#pragma once
// The subcommands of drovik-cli. Each returns the process exit code: 0 success, 1 failure.

#include <string>

namespace drovik::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Drives given on the command line: A, and B when not empty. A is drive 0, B drive 1.
struct DrivePaths {
    std::string a;
    std::string b;
};

int run_drives(bool show_mounted);
int run_info(const DrivePaths& drives, const std::string& report_path);
int run_bootpage_backup(const DrivePaths& drives, const std::string& file);
int run_bootpage_restore(const DrivePaths& drives, const std::string& file);
int run_bootpage_fix(const DrivePaths& drives, int option);

}  // namespace drovik::cli
