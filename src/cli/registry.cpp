/*
 * Keeps each registered subcommand paired with the function that runs it. add creates the
 * subcommand, gives it a -y flag bound to the registry's one yes_ field and stores the pair. wrap
 * lets a caller surround a stored function with another, and run_given runs the first stored
 * command that the parser marked parsed. Parsing must happen before run_given, since it reads each
 * command's parsed state.
 */
#include "cli/registry.h"

namespace drovik::cli {

CLI::App* CommandRegistry::add(CLI::App& parent, const std::string& name, const std::string& help,
                               std::function<int()> run) {
    CLI::App* cmd = parent.add_subcommand(name, help);
    // Every registered subcommand binds -y to the same yes_, so a -y on whichever command was
    // given sets it.
    cmd->add_flag("-y,--yes", yes_, "Answer Yes to the confirmations");
    commands_.emplace_back(cmd, std::move(run));
    return cmd;
}

void CommandRegistry::add_drive_options(CLI::App& cmd, DrivePaths& drives, bool with_b) {
    cmd.add_option("-a", drives.a, "Drive A (device or image file)")->required();
    if (with_b) {
        cmd.add_option("-b", drives.b, "Drive B of a married pair");
    }
}

void CommandRegistry::wrap(const CLI::App* cmd,
                           std::function<int(const std::function<int()>&)> wrapper) {
    for (auto& [command, run] : commands_) {
        if (command == cmd) {
            // The old function moves into the new closure. Wrapping the same command twice nests
            // the wrappers, with the later one outermost.
            run = [inner = std::move(run), wrapper] { return wrapper(inner); };
        }
    }
}

int CommandRegistry::run_given() const {
    for (const auto& [cmd, run] : commands_) {
        // The first parsed command in registration order runs. kExitUsage is returned when no
        // registered command was parsed.
        if (cmd->parsed()) {
            return run();
        }
    }
    return kExitUsage;
}

}  // namespace drovik::cli
