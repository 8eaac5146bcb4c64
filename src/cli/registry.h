#pragma once
// How the subcommands of drovik-cli are put together. Each group of subcommands lives in its own
// file and registers itself with add_*_commands; main() parses and runs the one given.

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace drovik::cli {

class CommandRegistry {
  public:
    // Adds subcommand `name` under `parent` with -y/--yes (every subcommand accepts it, read-only
    // or not); `run` is called when the subcommand was given and returns the exit code.
    CLI::App* add(CLI::App& parent, const std::string& name, const std::string& help,
                  std::function<int()> run);

    // Adds -a (required) and, when `with_b`, -b to `cmd`, bound to `drives`.
    static void add_drive_options(CLI::App& cmd, DrivePaths& drives, bool with_b);

    // Runs the subcommand that was given; kExitUsage when none was.
    int run_given() const;

    bool assume_yes() const { return yes_; }

  private:
    bool yes_ = false;
    std::vector<std::pair<CLI::App*, std::function<int()>>> commands_;
};

// Options of a subcommand live as long as the program: each group keeps them in a holder that
// this makes and never frees before exit.
template <typename T>
T& keep() {
    static std::vector<std::unique_ptr<T>> kept;
    kept.push_back(std::make_unique<T>());
    return *kept.back();
}

// drives, info, bootpage backup/restore/fix.
void add_inspect_commands(CLI::App& app, CommandRegistry& registry);
// backup, verify.
void add_backup_commands(CLI::App& app, CommandRegistry& registry);
// mfsadd.
void add_expand_commands(CLI::App& app, CommandRegistry& registry);

// copy (Mfscopy).
void add_copy_commands(CLI::App& app, CommandRegistry& registry);

// kernel backup/restore, fix-swap.
void add_kernel_commands(CLI::App& app, CommandRegistry& registry);

// supersize, split, fix-divorce-s3, delete-format.
void add_maint_commands(CLI::App& app, CommandRegistry& registry);

// restore.
void add_restore_commands(CLI::App& app, CommandRegistry& registry);

}  // namespace drovik::cli
