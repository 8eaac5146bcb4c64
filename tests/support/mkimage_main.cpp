// drovik-mkimage: writes synthetic recorder drive images (sparse files) for
// tests, demos and benchmarks, and prints where everything was put.
#include <CLI/CLI.hpp>
#include <iostream>

#include "support/image_builder.h"

namespace {

// Shown as the --help footer after the option list. It groups the switches by the drive variant
// each one selects.
const char* kVariants = R"(Variants:
  normal or --swapped (every 16-bit word exchanged; the bootpage starts 92 14)
  32-bit volume (0xABBAFEED) or --64 (0xEBBAFEED; normal byte order only)
  single drive or --married pair A + B (--no-b writes only drive A)
  13-partition drive A (two application/media pairs) or --eleven (one pair)
  --extra-free / --extra-free-b: trailing "Extra" Apple_Free entry
  --extra-zones N: N more small media zones (chains longer than 50 maps)
  --big-zone-map: first media zone with a map of 8192 sectors or more
  --fill-gb G: G GB of realistic content in the active root partition (benchmarks)
)";

}  // namespace

// Parses the command line into an ImageRecipe and translates the negative flags and text choices
// into recipe fields. It then checks that a married pair has somewhere to write drive B, builds
// the images and prints their layout. Exit codes: 0 on success, 1 if building fails, 2 if OUT_B is
// missing; parse errors and --help leave through CLI11_PARSE.
int main(int argc, char** argv) {
    using drovik::testimg::ImageRecipe;
    ImageRecipe recipe;
    // "new" and "aaaa" are the values used when the option is absent; they feed the mappings
    // below. An empty inode_zone2 leaves the recipe's own choice of region unchanged.
    std::string out_a, out_b, swap_style = "new", chain_end = "aaaa", inode_zone2;
    // These flags are stored negated in the recipe after parsing, so leaving a flag out turns its
    // feature on.
    bool eleven = false, no_b = false, no_second_inode_zone = false, quiet = false;

    CLI::App app{"Writes synthetic recorder drive images as sparse files.", "drovik-mkimage"};
    app.footer(kVariants);
    // OUT_A is required; OUT_B stays optional because only a married pair writes drive B, and that
    // is checked after parsing.
    app.add_option("OUT_A", out_a, "drive A image file")->required();
    app.add_option("OUT_B", out_b, "drive B image file (married pair)");
    // The returned option is kept so that --64 can name it in excludes(); CLI11 then rejects the
    // two together during parsing.
    auto* swapped = app.add_flag("--swapped", recipe.swapped, "byte-swapped drives");
    // Byte-swapped drives carry 32-bit volumes only; the program does not open the mixture.
    app.add_flag("--64", recipe.is64, "64-bit volume (not with --swapped)")->excludes(swapped);
    app.add_flag("--married", recipe.married, "volume spans drive A and drive B");
    app.add_flag("--no-b", no_b, "married volume, but write drive A only");
    app.add_flag("--eleven", eleven, "11-partition drive A (no second application/media pair)");
    app.add_flag("--extra-free", recipe.extra_free_entry,
                 "trailing Extra/Apple_Free entry on drive A");
    app.add_flag("--extra-free-b", recipe.extra_free_entry_b,
                 "trailing Extra/Apple_Free entry on drive B");
    // Options bound straight to recipe fields are written only when given, so the recipe's
    // defaults stand otherwise.
    app.add_option("--extra-free-sectors", recipe.extra_free_sectors, "size of the free entries");
    app.add_option("--drive-a-sectors", recipe.drive_a_sectors,
                   "drive A size (default: end of its partitions)");
    app.add_option("--drive-b-sectors", recipe.drive_b_sectors,
                   "drive B size (default: end of its partitions)");
    app.add_option("--app", recipe.app_sectors,
                   "partition 10 sectors (default: as small as possible)");
    app.add_option("--media", recipe.media_sectors, "partition 11 sectors");
    app.add_option("--app2", recipe.app2_sectors,
                   "partition 12 sectors (default: as small as possible)");
    app.add_option("--media2", recipe.media2_sectors, "partition 13 sectors");
    app.add_option("--b-app", recipe.b_app_sectors, "drive B partition 2 sectors");
    app.add_option("--b-media", recipe.b_media_sectors, "drive B partition 3 sectors");
    app.add_option("--root", recipe.root_sectors, "root partition sectors");
    app.add_option("--swap", recipe.swap_sectors, "swap partition sectors");
    app.add_option("--var", recipe.var_sectors, "/var partition sectors");
    app.add_option("--kernel-part", recipe.kernel_part_sectors, "kernel partition sectors");
    app.add_option("--kernel-sectors", recipe.kernel_sectors,
                   "kernel image sectors (header word + 1)");
    // IsMember limits the value to the three spellings, so the mapping below covers every accepted
    // input.
    app.add_option("--swap-style", swap_style, "swap signature: new, old or none")
        ->check(CLI::IsMember({"new", "old", "none"}));
    app.add_option("--active-boot", recipe.active_boot, "active boot partition");
    app.add_option("--backup-boot", recipe.backup_boot, "backup boot partition");
    app.add_option("--boot-params", recipe.boot_params, "boot parameter text");
    app.add_option("--name", recipe.bootpage_name, "bootpage name");
    app.add_option("--model", recipe.model, "recorder model");
    app.add_option("--software", recipe.software, "active software version");
    app.add_option("--loop-set", recipe.loop_set, "loop set fsid");
    app.add_flag("--supersize-on", recipe.supersize_on, "DiskConfigurations/Active with refcount 0");
    app.add_option("--inodes", recipe.inode_count, "inode count (a power of two)");
    app.add_flag("--no-second-inode-zone", no_second_inode_zone, "all inodes in one inode zone");
    // Only "app" or "media" can get through, which the check after parsing relies on.
    app.add_option("--inode-zone2", inode_zone2,
                   "second inode zone in the application (app) or media region")
        ->check(CLI::IsMember({"app", "media"}));
    app.add_option("--app-zone", recipe.app_zone_sectors, "first application zone sectors");
    app.add_option("--media-chunk", recipe.media_chunk, "media zone min(chunk)");
    app.add_option("--app-chunk", recipe.app_chunk, "application zone min(chunk)");
    app.add_option("--extra-zones", recipe.extra_zone_maps, "extra small media zones");
    app.add_flag("--big-zone-map", recipe.big_zone_map, "first media zone map of 8192+ sectors");
    app.add_option("--chain-end", chain_end, "end marker of the chain: aaaa or deadbeef")
        ->check(CLI::IsMember({"aaaa", "deadbeef"}));
    app.add_option("--log-stamp", recipe.log_stamp, "transaction log stamp");
    // Kept as decimal gigabytes here and turned into sectors once parsing is done.
    double fill_gb = 0;
    app.add_option("--fill-gb", fill_gb,
                   "benchmarks: GB of realistic content in the active root partition");
    app.add_flag("-q,--quiet", quiet, "print nothing on success");
    // On --help or bad input this macro returns from main with CLI11's exit code, so nothing below
    // runs.
    CLI11_PARSE(app, argc, argv);

    // Decimal GB become 512-byte sectors, truncated: 1.5 gives 1.5e9 / 512 = 2929687.5, stored as
    // 2929687.
    recipe.fill_sectors = static_cast<std::uint64_t>(fill_gb * 1e9 / 512);
    recipe.second_pair = !eleven;
    recipe.write_drive_b = !no_b;
    recipe.second_inode_zone = !no_second_inode_zone;
    // "media" sets the field to true and "app" sets it to false; if the option is absent the field
    // is left alone.
    if (!inode_zone2.empty())
        recipe.inode_zone2_in_media = inode_zone2 == "media";
    // Anything other than "old" or "none" falls through to kNew; IsMember ensures that this can
    // only be "new".
    recipe.swap_style = swap_style == "old"    ? drovik::testimg::SwapStyle::kOld
                      : swap_style == "none" ? drovik::testimg::SwapStyle::kNone
                                             : drovik::testimg::SwapStyle::kNew;
    recipe.chain_end_marker = chain_end == "deadbeef" ? 0xDEADBEEF : 0xAAAAAAAA;
    // This check comes after parsing because it depends on three inputs. An unmarried image, or
    // --no-b, needs no OUT_B.
    if (recipe.married && recipe.write_drive_b && out_b.empty()) {
        std::cerr << "a married pair needs OUT_B (or --no-b)\n";
        return 2;
    }
    try {
        // An exception from building or from describe ends the run with the message and exit code
        // 1.
        auto layout = drovik::testimg::build_drive_images(recipe, out_a, out_b);
        if (!quiet)
            std::cout << drovik::testimg::describe(layout);
    } catch (const std::exception& e) {
        std::cerr << "drovik-mkimage: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
