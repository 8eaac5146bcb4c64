// drovik-cli mfsadd run as a user runs it: --dry-run prints what the real run then writes and
// writes nothing; the checks and the confirmation come first.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "expand/expand_rig.h"
#include "support/cli_runner.h"

namespace drovik {
namespace {

using testing::CliRun;
using testing::run_cli;

using namespace expandtest;

// Only the inode count is reduced; the other sizes keep the recipe's defaults.
ti::ImageRecipe small() {
    ti::ImageRecipe r;
    r.inode_count = 256;
    return r;
}

TEST(CliMfsadd, DryRunWritesNothingAndShowsWhatTheRunWrites) {
    ti::ImageRecipe r = small();
    r.extra_free_entry = true;
    // The recipe gets an extra free entry and the rig is built with 5000000, so there is space for
    // mfsadd to use.
    Rig rig(r, 5000000);
    const std::string args = "mfsadd -a " + rig.a + " -b " + rig.b;
    // Fingerprints and the media size are taken before any run, so the dry run and the refusal can
    // be shown to change nothing.
    const std::string before = rig.prints();
    const std::uint64_t media_before = rig.open()->media_sectors;

    const CliRun dry = run_cli(rig.dir, args + " --dry-run");
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(rig.prints(), before);
    EXPECT_NE(dry.out.find("Drive B gets a fresh bootpage and partition map"), std::string::npos)
        << dry.out;

    const CliRun refused = run_cli(rig.dir, args);  // no terminal, no --yes
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(rig.prints(), before);

    // Confirmed, the run asks with the recorder wording and reports that it is done.
    const CliRun real = run_cli(rig.dir, args + " --yes");
    ASSERT_EQ(real.code, 0) << real.err;
    EXPECT_NE(real.err.find("You are about to write to Tivo drive(s). Are you sure?"),
              std::string::npos);
    EXPECT_NE(real.err.find("[Mfsadd] Mfsadd is done!"), std::string::npos) << real.err;

    auto ctx = rig.open();
    ASSERT_EQ(ctx->opened, 1);
    // Each matched line is a partition the dry run announced; it must exist in the grown volume at
    // that drive and number, with the same name, start and size.
    const std::regex partition(
        R"re(Drive ([AB]): partition (\d+) "([^"]+)" start (\d+) size (\d+))re");
    int partitions = 0;
    for (std::sregex_iterator it(dry.out.begin(), dry.out.end(), partition), end; it != end;
         ++it, ++partitions) {
        const auto& m = *it;
        // Drive letter A maps to drive index 0 and B to 1 when looking up the partition.
        const PartitionRecord* p =
            find_partition(ctx->partitions, m[1] == "A" ? 0 : 1, std::stoi(m[2]));
        ASSERT_TRUE(p) << m[0];
        EXPECT_EQ(p->entry.name(), m[3].str());
        EXPECT_EQ(std::to_string(p->entry.physical_start()), m[4].str());
        EXPECT_EQ(std::to_string(p->entry.block_count()), m[5].str());
    }
    // Four announced partitions and two announced zones are expected.
    EXPECT_EQ(partitions, 4);
    const std::regex zone(R"(zone: first (\d+) size (\d+) min\(chunk\) (\d+))");
    int zones = 0;
    // A zone line matches if any zone map of the grown volume has the same first sector, size and
    // minimum chunk.
    for (std::sregex_iterator it(dry.out.begin(), dry.out.end(), zone), end; it != end;
         ++it, ++zones) {
        const auto& m = *it;
        bool found = false;
        for (const ZoneMapRecord& z : ctx->zone_maps) {
            found = found || (std::to_string(z.h32.zone_first()) == m[1].str() &&
                              std::to_string(z.h32.zone_size()) == m[2].str() &&
                              std::to_string(z.h32.min_chunk()) == m[3].str());
        }
        EXPECT_TRUE(found) << m[0];
    }
    EXPECT_EQ(zones, 2);
    std::smatch gained;
    ASSERT_TRUE(
        std::regex_search(dry.out, gained, std::regex(R"(Capacity gained: (\d+) sectors)")));
    // The capacity the dry run announced must equal the real growth of the media size.
    EXPECT_EQ(ctx->media_sectors, media_before + std::stoull(gained[1]));
}

TEST(CliMfsadd, RefusalsAndDrivesThatAreNoRecorderDrives) {
    testing::TempDir dir;
    const std::string blank = dir.file("blank.img");
    testing::make_blank_image(blank, 4096);
    // A blank 4096-sector image is refused as not a recorder drive even with --yes.
    const CliRun not_tivo = run_cli(dir, "mfsadd -a " + blank + " --yes");
    EXPECT_EQ(not_tivo.code, 1);
    EXPECT_NE(not_tivo.err.find("[Mfsadd] Not a Tivo Drive!"), std::string::npos) << not_tivo.err;

    Rig rig(small());  // no free space anywhere
    const std::string before = rig.prints();
    // With no free space the dry run exits 1 and prints the reason on standard output; the real
    // run gives it on standard error and writes nothing.
    const CliRun dry = run_cli(rig.dir, "mfsadd -a " + rig.a + " --dry-run");
    EXPECT_EQ(dry.code, 1);
    EXPECT_NE(dry.out.find("No available space to expand!"), std::string::npos) << dry.out;
    const CliRun real = run_cli(rig.dir, "mfsadd -a " + rig.a + " --yes");
    EXPECT_EQ(real.code, 1);
    EXPECT_NE(real.err.find("mfsadd"), std::string::npos) << real.err;
    EXPECT_NE(real.err.find("No available space to expand!"), std::string::npos) << real.err;
    EXPECT_EQ(rig.prints(), before);
}

}  // namespace
}  // namespace drovik
