// copy: Mfscopy, a recorder drive (or a married pair) copied onto other drives with its
// recordings.

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cli/registry.h"
#include "cli/terminal.h"
#include "disk/discovery.h"
#include "expand/mfsadd.h"
#include "expand/mfscopy.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "platform/prompt.h"

namespace drovik::cli {
namespace {

// Caption of the messages and of the confirmation when every destination has a recorder format.
constexpr const char* kCaption = "Mfscopy";

// Filled by the parser. swap_mb starts at kDefaultSwapMb and is clamped later by
// clamp_copy_swap_mb, so any number given is accepted here.
struct CopyOptions {
    DrivePaths sources;
    std::string to_a;
    std::string to_b;
    int swap_mb = kDefaultSwapMb;
    bool expand = false;
    bool dry_run = false;
};

// An empty path never matches, so an unset source B or destination B cannot collide with another
// unset one.
bool same_path(const std::string& x, const std::string& y) {
    if (x.empty() || y.empty()) {
        return false;
    }
    std::error_code ec;
    // Equal strings match, and so do two spellings of the same file. The error_code overload makes
    // a missing path give false instead of throwing.
    return x == y || std::filesystem::equivalent(x, y, ec);
}

int run_copy(const CopyOptions& options) {
    const std::string paths[] = {options.sources.a, options.sources.b, options.to_a, options.to_b};
    // Checks all six pairs of the four paths before anything else, so the same drive cannot be
    // both source and destination.
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            if (same_path(paths[i], paths[j])) {
                show_message(kCaption, "Please select different drives!", MessageIcon::Error);
                return kExitFailed;
            }
        }
    }
    if (options.sources.a.empty() || options.to_a.empty()) {
        show_message(kCaption, "Please select source and destination drives!", MessageIcon::Error);
        return kExitFailed;
    }
    // Numbers in argument order: source A, source B, destination A, destination B.
    std::vector<std::string> table{options.sources.a};
    // Source B, when given, takes number 1, right after source A.
    const int source_b = options.sources.b.empty() ? -1 : 1;
    if (source_b >= 0) {
        table.push_back(options.sources.b);
    }
    MfscopyOptions copy;
    // The first destination's number is the table size at that moment: 1 without source B and 2
    // with it. Example: srcA, srcB, dstA, dstB give table {srcA, srcB, dstA, dstB}, dest_a = 2 and
    // dest_b = 3.
    copy.dest_a = static_cast<int>(table.size());
    table.push_back(options.to_a);
    if (!options.to_b.empty()) {
        // Without --to-b, dest_b keeps its default from MfscopyOptions and is tested with >= 0
        // below.
        copy.dest_b = static_cast<int>(table.size());
        table.push_back(options.to_b);
    }
    copy.swap_mb = clamp_copy_swap_mb(options.swap_mb);
    set_drive_table(table);
    // Every drive in the table, sources and destinations alike, must be free before the source
    // volume is opened.
    for (int n = 0; n < static_cast<int>(table.size()); ++n) {
        if (!drive_is_free(n)) {
            return kExitFailed;
        }
    }
    auto source = create_volume_context(kDriveA, source_b);
    if (!source) {
        return kExitFailed;
    }
    print_volume_error(*source);

    // One plan: what --dry-run prints is what the run writes.
    CopyRequest request;
    request.options = copy;
    // The plan is built once and the same request is run, so a dry run shows exactly the layout
    // that a real run writes.
    request.plan = plan_mfscopy(*source, copy);
    if (options.dry_run) {
        const std::string text = describe_copy_plan(request.plan);
        std::fwrite(text.data(), 1, text.size(), stdout);
        // A dry run writes nothing and fails only when the plan was refused.
        return request.plan.refused() ? kExitFailed : kExitOk;
    }
    if (request.plan.refused()) {
        print_error(request.plan.error_message);
        return kExitFailed;
    }
    // The warning looks at the drives that will be overwritten.
    bool all_recorder = true;
    std::string named = describe_drive("Destination A", copy.dest_a);
    // all_recorder ends false if either destination lacks a recorder format, and then the stronger
    // wording is shown.
    all_recorder = all_recorder && is_recorder_format(detect_drive_format(copy.dest_a));
    if (copy.dest_b >= 0) {
        named += "\n" + describe_drive("Destination B", copy.dest_b);
        all_recorder = all_recorder && is_recorder_format(detect_drive_format(copy.dest_b));
    }
    const bool yes =
        all_recorder
            ? confirm(kCaption, "You are about to write to Tivo drive(s). Are you sure?", named)
            : confirm("Restore Bootpage",
                      "You are about to overwrite Dos or Windows Drive.\nAre you sure?", named);
    if (!yes) {
        return kExitFailed;
    }
    // A result below 1 is failure, and 2 means the copy left extra capacity on the destination.
    const int result = run_copy_plan(request, *source, terminal_progress());
    // The count is printed even when the copy failed.
    std::fprintf(stdout, "Sectors written: %llu\n",
                 static_cast<unsigned long long>(request.sectors_written));
    // request.destination is tested before use, because it may be unset after run_copy_plan.
    if (request.destination) {
        print_volume_error(*request.destination);
    }
    if (result < 1) {
        return kExitFailed;
    }
    if (result == 2 && options.expand) {
        // The extra-capacity question, answered Yes by --expand.
        std::fprintf(stdout,
                     "You have extra capacity on your Hard drive. Do you want to expand? Yes\n");
        VolumeContext& dest = *request.destination;
        const int expanded = expand_after_copy(dest);
        const bool had_error = print_volume_error(dest);
        // The expansion fails the command both on a negative result and when a volume error was
        // printed.
        if (expanded < 0 || had_error) {
            return kExitFailed;
        }
    } else if (result == 2) {
        // Without --expand the copy still succeeds; the message only points at the flag.
        std::fprintf(stdout, "The new drive has extra capacity: --expand adds it to the volume.\n");
    }
    return kExitOk;
}

}  // namespace

void add_copy_commands(CLI::App& app, CommandRegistry& registry) {
    // The parser bindings and the run lambda refer to the object returned by keep, so it must
    // outlive this function, which returns before parsing.
    CopyOptions& options = keep<CopyOptions>();
    auto* cmd = registry.add(
        app, "copy",
        "Copy a recorder drive (or a married pair) onto new drives, recordings included (Mfscopy)",
        [&] { return run_copy(options); });
    // true adds -b so that a married source pair can be given.
    CommandRegistry::add_drive_options(*cmd, options.sources, true);
    cmd->add_option("--to-a", options.to_a, "Destination drive A (device or image file)");
    cmd->add_option("--to-b", options.to_b, "Destination drive B");
    cmd->add_option("--swap", options.swap_mb,
                    "Linux swap size in MB (below 64 becomes 64, above 2048 becomes 128)")
        ->default_val(kDefaultSwapMb);
    cmd->add_flag("--expand", options.expand,
                  "Answer Yes to the extra-capacity question: expand the copy onto the room left");
    cmd->add_flag("--dry-run", options.dry_run,
                  "Print the destination layout and the bytes to copy, write nothing");
}

}  // namespace drovik::cli
