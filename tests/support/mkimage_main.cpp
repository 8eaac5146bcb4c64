// drovik-mkimage: writes synthetic recorder drive images (sparse files) for
// tests, demos and benchmarks, and prints where everything was put.
#include <CLI/CLI.hpp>
#include <iostream>

#include "support/image_builder.h"

namespace {

const char* kVariants = R"(Variants:
  normal or --swapped (every 16-bit word exchanged; the bootpage starts 92 14)
  32-bit volume (0xABBAFEED) or --64 (0xEBBAFEED)
  single drive or --married pair A + B (--no-b writes only drive A)
  13-partition drive A (two application/media pairs) or --eleven (one pair)
  --extra-free / --extra-free-b: trailing "Extra" Apple_Free entry
  --extra-zones N: N more small media zones (chains longer than 50 maps)
  --big-zone-map: first media zone with a map of 8192 sectors or more
)";

}  // namespace

int main(int argc, char** argv) {
    using drovik::testimg::ImageSpec;
    ImageSpec spec;
    std::string out_a, out_b, swap_style = "new", chain_end = "aaaa", inode_zone2;
    bool eleven = false, no_b = false, no_second_inode_zone = false, quiet = false;

    CLI::App app{"Writes synthetic recorder drive images as sparse files.", "drovik-mkimage"};
    app.footer(kVariants);
    app.add_option("OUT_A", out_a, "drive A image file")->required();
    app.add_option("OUT_B", out_b, "drive B image file (married pair)");
    app.add_flag("--swapped", spec.swapped, "byte-swapped drives");
    app.add_flag("--64", spec.is64, "64-bit volume");
    app.add_flag("--married", spec.married, "volume spans drive A and drive B");
    app.add_flag("--no-b", no_b, "married volume, but write drive A only");
    app.add_flag("--eleven", eleven, "11-partition drive A (no second application/media pair)");
    app.add_flag("--extra-free", spec.extra_free_entry,
                 "trailing Extra/Apple_Free entry on drive A");
    app.add_flag("--extra-free-b", spec.extra_free_entry_b,
                 "trailing Extra/Apple_Free entry on drive B");
    app.add_option("--extra-free-sectors", spec.extra_free_sectors, "size of the free entries");
    app.add_option("--drive-a-sectors", spec.drive_a_sectors,
                   "drive A size (default: end of its partitions)");
    app.add_option("--drive-b-sectors", spec.drive_b_sectors,
                   "drive B size (default: end of its partitions)");
    app.add_option("--app", spec.app_sectors,
                   "partition 10 sectors (default: as small as possible)");
    app.add_option("--media", spec.media_sectors, "partition 11 sectors");
    app.add_option("--app2", spec.app2_sectors,
                   "partition 12 sectors (default: as small as possible)");
    app.add_option("--media2", spec.media2_sectors, "partition 13 sectors");
    app.add_option("--b-app", spec.b_app_sectors, "drive B partition 2 sectors");
    app.add_option("--b-media", spec.b_media_sectors, "drive B partition 3 sectors");
    app.add_option("--root", spec.root_sectors, "root partition sectors");
    app.add_option("--swap", spec.swap_sectors, "swap partition sectors");
    app.add_option("--var", spec.var_sectors, "/var partition sectors");
    app.add_option("--kernel-part", spec.kernel_part_sectors, "kernel partition sectors");
    app.add_option("--kernel-sectors", spec.kernel_sectors,
                   "kernel image sectors (header word + 1)");
    app.add_option("--swap-style", swap_style, "swap signature: new, old or none")
        ->check(CLI::IsMember({"new", "old", "none"}));
    app.add_option("--active-boot", spec.active_boot, "active boot partition");
    app.add_option("--backup-boot", spec.backup_boot, "backup boot partition");
    app.add_option("--boot-params", spec.boot_params, "boot parameter text");
    app.add_option("--name", spec.bootpage_name, "bootpage name");
    app.add_option("--model", spec.model, "recorder model");
    app.add_option("--software", spec.software, "active software version");
    app.add_option("--loop-set", spec.loop_set, "loop set fsid");
    app.add_flag("--supersize-on", spec.supersize_on, "DiskConfigurations/Active with refcount 0");
    app.add_option("--inodes", spec.inode_count, "inode count (a power of two)");
    app.add_flag("--no-second-inode-zone", no_second_inode_zone, "all inodes in one inode zone");
    app.add_option("--inode-zone2", inode_zone2,
                   "second inode zone in the application (app) or media region")
        ->check(CLI::IsMember({"app", "media"}));
    app.add_option("--app-zone", spec.app_zone_sectors, "first application zone sectors");
    app.add_option("--media-chunk", spec.media_chunk, "media zone min(chunk)");
    app.add_option("--app-chunk", spec.app_chunk, "application zone min(chunk)");
    app.add_option("--extra-zones", spec.extra_zone_maps, "extra small media zones");
    app.add_flag("--big-zone-map", spec.big_zone_map, "first media zone map of 8192+ sectors");
    app.add_option("--chain-end", chain_end, "end marker of the chain: aaaa or deadbeef")
        ->check(CLI::IsMember({"aaaa", "deadbeef"}));
    app.add_option("--log-stamp", spec.log_stamp, "transaction log stamp");
    app.add_flag("-q,--quiet", quiet, "print nothing on success");
    CLI11_PARSE(app, argc, argv);

    spec.second_pair = !eleven;
    spec.write_drive_b = !no_b;
    spec.second_inode_zone = !no_second_inode_zone;
    if (!inode_zone2.empty())
        spec.inode_zone2_in_media = inode_zone2 == "media";
    spec.swap_style = swap_style == "old"    ? drovik::testimg::SwapStyle::kOld
                      : swap_style == "none" ? drovik::testimg::SwapStyle::kNone
                                             : drovik::testimg::SwapStyle::kNew;
    spec.chain_end_marker = chain_end == "deadbeef" ? 0xDEADBEEF : 0xAAAAAAAA;
    if (spec.married && spec.write_drive_b && out_b.empty()) {
        std::cerr << "a married pair needs OUT_B (or --no-b)\n";
        return 2;
    }
    try {
        auto layout = drovik::testimg::build_drive_images(spec, out_a, out_b);
        if (!quiet)
            std::cout << drovik::testimg::describe(layout);
    } catch (const std::exception& e) {
        std::cerr << "drovik-mkimage: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
