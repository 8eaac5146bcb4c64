// drovik-cli: the command-line front end. Parses the command line and hands each subcommand to
// the core; see `drovik-cli --help`.

#include <CLI/CLI.hpp>

#include "cli/registry.h"
#include "cli/terminal.h"

int main(int argc, char** argv) {
    using namespace drovik::cli;

    CLI::App app{"Inspect and repair the hard drives of digital video recorders."};
    app.require_subcommand(1);

    CommandRegistry registry;
    add_inspect_commands(app, registry);
    add_kernel_commands(app, registry);
    add_backup_commands(app, registry);
    add_expand_commands(app, registry);
    add_copy_commands(app, registry);
    add_maint_commands(app, registry);
    add_restore_commands(app, registry);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    install_terminal_prompts(registry.assume_yes());
    return registry.run_given();
}
