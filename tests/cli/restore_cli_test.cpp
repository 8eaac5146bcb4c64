// drovik-cli restore run as a user runs it: a backup of every builder variant restored and read
// by info; --dry-run prints what the real run then writes and writes nothing; the confirmation,
// its wording, and the extra-capacity answer that only --expand gives.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "backup/restore_rig.h"
#include "support/cli_runner.h"

namespace drovik {
namespace {

using testing::CliRun;
using testing::run_cli;

using namespace restoretest;

// The four flags pick the recipe options; eleven clears second_pair.
struct Variant {
    const char* name;
    bool swapped, is64, married, eleven;
};

// For each variant, a backup is made from builder images, restored with --yes onto a blank
// 4000000-sector image (about 2 GB at 512 bytes a sector), and then read by info.
TEST(CliRestore, EveryVariantRestoresToADriveThatInfoReads) {
    for (const Variant v : {Variant{"normal", false, false, false, false},
                            Variant{"swapped", true, false, false, false},
                            Variant{"bit64", false, true, false, false},
                            Variant{"married", false, false, true, false},
                            Variant{"eleven", false, false, false, true}}) {
        SCOPED_TRACE(v.name);
        // A new folder for each variant keeps one variant's images and backup away from the next.
        testing::TempDir dir;
        ti::ImageRecipe r;
        r.swapped = v.swapped;
        r.is64 = v.is64;
        r.married = v.married;
        r.second_pair = !v.eleven;
        r.var_sectors = 4096;
        const auto layout = ti::build_drive_images(r, dir.file("a.img"), dir.file("b.img"));
        const std::string tbk = dir.file("drive.tbk");
        // Drive B is passed only for the married variant. Every other backup is taken from drive A
        // alone.
        const std::string source =
            " -a " + layout.path_a + (v.married ? " -b " + layout.path_b : std::string());
        CliRun run = run_cli(dir, "backup" + source + " " + tbk);
        ASSERT_EQ(run.code, 0) << run.err;

        const std::string target = dir.file("target.img");
        testing::make_blank_image(target, 4000000);
        run = run_cli(dir, "restore --yes " + tbk + " -a " + target);
        ASSERT_EQ(run.code, 0) << run.err;
        // Without --expand, the restore answers its own extra-capacity question with No, so the
        // run still finishes with exit 0.
        EXPECT_NE(run.err.find("[Restore] You have extra capacity on your Hard drive. Do you want "
                               "to expand? No"),
                  std::string::npos)
            << run.err;
        run = run_cli(dir, "info -a " + target);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;
        // The capacity left unused appears in info's partition listing as an Apple_Free entry
        // named Extra.
        EXPECT_NE(run.out.find("Apple_Free Extra"), std::string::npos) << run.out;
        // 64-bit: the backup holds no copy of the second inode zone (see the round-trip test).
        if (!v.is64) {
            EXPECT_NE(run.out.find(layout.software), std::string::npos) << run.out;
        }
    }
}

// Source builds a recipe's images and their backup (src.tbk) in src.dir. The fingerprints of the
// target and the backup, joined, must be the same after the dry run.
TEST(CliRestore, DryRunWritesNothingAndPrintsTheMapTheRunWrites) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 2000000);
    const std::string before = fingerprint(target) + fingerprint(src.tbk);

    // --swap 200 asks for 200 MB of swap. The dry run must echo this back and report the spare
    // capacity.
    const CliRun dry =
        run_cli(src.dir, "restore --dry-run " + src.tbk + " -a " + target + " --swap 200");
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(fingerprint(target) + fingerprint(src.tbk), before);
    EXPECT_NE(dry.out.find("Swap 200 MB"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Spare capacity:"), std::string::npos) << dry.out;

    // Rows: number, name (may hold spaces), type, start, size.
    const std::regex row(R"(^\s*(\d+)  (.+?)\s+(\S+)\s+(\d+)\s+(\d+)$)");
    std::vector<std::tuple<int, std::string, std::string, std::uint64_t, std::uint64_t>> rows;
    std::istringstream lines(dry.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            rows.emplace_back(std::stoi(m[1]), m[2], m[3], std::stoull(m[4]), std::stoull(m[5]));
        }
    }
    // Lines that do not match the row pattern are skipped. Exactly 12 partition rows must be
    // printed.
    ASSERT_EQ(rows.size(), 12u) << dry.out;

    const CliRun real =
        run_cli(src.dir, "restore --yes " + src.tbk + " -a " + target + " --swap 200");
    ASSERT_EQ(real.code, 0) << real.err;
    const std::vector<PartitionEntry> map = read_map(target, false);
    ASSERT_EQ(map.size(), rows.size());
    // Row k must match map entry k in name, type, start and size, and must be numbered k+1. This
    // shows that the dry run printed the map the real run then wrote.
    for (std::size_t k = 0; k < map.size(); ++k) {
        const auto& [number, name, type, start, size] = rows[k];
        EXPECT_EQ(number, static_cast<int>(k + 1));
        EXPECT_EQ(name, map[k].name());
        EXPECT_EQ(type, map[k].type());
        EXPECT_EQ(start, map[k].physical_start());
        EXPECT_EQ(size, map[k].block_count());
    }
    // 200 MB is 200 × 2048 = 409600 blocks of 512 bytes. The eighth entry must hold exactly that.
    EXPECT_EQ(map[7].block_count(), 200u * 2048);

    // A refused plan prints why and exits 1, still writing nothing.
    testing::make_blank_image(target, 1000);
    const std::string small = fingerprint(target);
    const CliRun refused = run_cli(src.dir, "restore --dry-run " + src.tbk + " -a " + target);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("Refused: Destination drive is too small."), std::string::npos)
        << refused.out;
    EXPECT_EQ(fingerprint(target), small);
}

// One 6000000-sector target is used three times in a row. It is refused while blank, restored with
// --yes, and then restored again over itself with --expand.
TEST(CliRestore, ConfirmsWithTheRightWordingAndOnlyExpandAnswersTheOffer) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    r.inode_count = 256;
    Source src(r);
    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 6000000);
    const std::string before = fingerprint(target);

    // No terminal and no --yes: refused, nothing written. A blank drive gets the stronger text.
    CliRun run = run_cli(src.dir, "restore " + src.tbk + " -a " + target);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("[Restore Bootpage] You are about to overwrite Dos or Windows Drive."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Drive A"), std::string::npos) << run.err;
    // The image fingerprint is unchanged, which confirms that the refusal wrote nothing.
    EXPECT_EQ(fingerprint(target), before);

    // --yes writes; the offer is answered No without --expand.
    run = run_cli(src.dir, "restore --yes " + src.tbk + " -a " + target);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("No (give --expand to expand)"), std::string::npos) << run.err;
    // Without --expand the map keeps 12 entries.
    EXPECT_EQ(read_map(target, false).size(), 12u);

    // Now a recorder drive: the recorder wording; --expand runs the expansion.
    run = run_cli(src.dir, "restore --yes --expand " + src.tbk + " -a " + target);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("[Restore] You are about to write to Tivo drive(s). Are you sure?"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Yes (--expand)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Mfsadd is done!"), std::string::npos) << run.err;
    // The expansion adds map entries beyond the 12 that the restore writes.
    EXPECT_GT(read_map(target, false).size(), 12u);
    run = run_cli(src.dir, "info -a " + target);
    EXPECT_EQ(run.code, 0) << run.err;
}

}  // namespace
}  // namespace drovik
