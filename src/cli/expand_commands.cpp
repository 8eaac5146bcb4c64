// mfsadd: expand a volume onto free space of drive A and drive B, or grow it in place.

#include <cstdio>

#include "cli/registry.h"
#include "cli/terminal.h"
#include "disk/discovery.h"
#include "expand/expansion_plan.h"
#include "expand/mfsadd.h"
#include "platform/prompt.h"

namespace drovik::cli {
namespace {

struct MfsaddOptions {
    DrivePaths drives;
    bool dry_run = false;
};

int run_mfsadd(const MfsaddOptions& options) {
    // A refused drive or a context that could not be made ends the run before any volume check.
    auto ctx = open_free_drives(options.drives);
    if (!ctx) {
        return kExitFailed;
    }
    print_volume_error(*ctx);
    // Unlike info, the warning is shown even when a volume error was already printed.
    if (ctx->opened == 0) {
        show_message("Mfsadd", "Not a Tivo Drive!", MessageIcon::Warning);
        return kExitFailed;
    }
    // One plan: what --dry-run prints is what the run carries out.
    const ExpansionPlan plan = plan_expansion(*ctx);
    if (options.dry_run) {
        const std::string text = describe_plan(plan);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return plan.refused() ? kExitFailed : kExitOk;
    }
    // The confirmation names drive B too when the volume spans a pair, since both may be written.
    std::string named = describe_drive("Drive A", ctx->drive_a);
    if (ctx->has_drive_b()) {
        named += "\n" + describe_drive("Drive B", ctx->drive_b);
    }
    if (!confirm("Mfsadd", "You are about to write to Tivo drive(s). Are you sure?", named)) {
        return kExitFailed;
    }
    // Only a result of 1 counts as success; the volume error is printed whatever the outcome.
    const int result = run_expansion_plan(*ctx, plan);
    print_volume_error(*ctx);
    return result == 1 ? kExitOk : kExitFailed;
}

}  // namespace

void add_expand_commands(CLI::App& app, CommandRegistry& registry) {
    MfsaddOptions& options = keep<MfsaddOptions>();
    auto* cmd = registry.add(
        app, "mfsadd",
        "Add the free space of drive A and drive B to the volume (force expansion of drive A's "
        "last partition when its map is full and no drive B is given)",
        [&] { return run_mfsadd(options); });
    CommandRegistry::add_drive_options(*cmd, options.drives, true);
    cmd->add_flag("--dry-run", options.dry_run,
                  "Print the partitions and zones the expansion would add, write nothing");
    record_undo(registry, *cmd, "mfsadd", options.drives, &options.dry_run);
}

}  // namespace drovik::cli
