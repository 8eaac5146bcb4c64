// drovik-cli copy run as a user runs it: --dry-run writes nothing and prints what the run then
// writes; the dialog's checks and the confirmation come first; each variant's copy is a drive
// that info, backup and verify accept; --expand answers the extra-capacity question.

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

// Small partition and inode sizes keep the source images and the copies quick to build.
ti::ImageRecipe small_recipe() {
    ti::ImageRecipe r;
    r.inode_count = 256;
    r.root_sectors = 16384;
    r.var_sectors = 16384;
    r.swap_sectors = 16384;
    r.media_sectors = 262144;
    r.media2_sectors = 131072;
    r.b_media_sectors = 131072;
    return r;
}

// Holds one source pair and its destinations in one temporary directory, so every file is removed
// together when the object goes away.
struct Images {
    testing::TempDir dir;
    ti::ImageLayout layout;
    std::string a, b, to_a, to_b;

    explicit Images(const ti::ImageRecipe& r, std::uint64_t to_a_sectors,
                    std::uint64_t to_b_sectors = 0) {
        a = dir.file("a.img");
        b = dir.file("b.img");
        to_a = dir.file("to_a.img");
        to_b = dir.file("to_b.img");
        // Drive B is built only for a married recipe; otherwise an empty path is passed.
        layout = ti::build_drive_images(r, a, r.married ? b : "");
        testing::make_blank_image(to_a, to_a_sectors);
        // A zero size means no destination B file is created; copy_args and drive_args tell
        // whether there is one by checking that the file exists.
        if (to_b_sectors != 0) {
            testing::make_blank_image(to_b, to_b_sectors);
        }
    }
    // Builds the copy command from the source pair and whichever destinations exist.
    std::string copy_args() const {
        std::string args = "copy -a " + a;
        if (layout.recipe.married) {
            args += " -b " + b;
        }
        args += " --to-a " + to_a;
        if (std::filesystem::exists(to_b)) {
            args += " --to-b " + to_b;
        }
        return args;
    }
    // Arguments that name the copied drives, for the commands that read the result.
    std::string drive_args() const {
        return "-a " + to_a + (std::filesystem::exists(to_b) ? " -b " + to_b : "");
    }
    // One fingerprint per file in a fixed order, with "-" for a file that does not exist, so any
    // write or any newly created file changes the string.
    std::string prints() const {
        std::string all;
        for (const std::string& p : {a, b, to_a, to_b}) {
            all += std::filesystem::exists(p) ? fingerprint(p) + "|" : "-|";
        }
        return all;
    }
};

TEST(CliCopy, DryRunWritesNothingAndPrintsWhatTheRunWrites) {
    // The destination is 4,000,000 sectors, roomy enough for the small recipe.
    Images img(small_recipe(), 4'000'000);
    const std::string before = img.prints();

    // A dry run must exit 0 and leave every file's fingerprint as it was.
    const CliRun dry = run_cli(img.dir, img.copy_args() + " --dry-run");
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(img.prints(), before);

    // Without a terminal or --yes the copy exits 1 before writing anything.
    const CliRun refused = run_cli(img.dir, img.copy_args());  // no terminal, no --yes
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(img.prints(), before);

    // The real copy must exit 0 and show the Dos or Windows question, because the blank
    // destination has no recorder format.
    const CliRun real = run_cli(img.dir, img.copy_args() + " --yes");
    ASSERT_EQ(real.code, 0) << real.err;
    // A blank destination gets the stronger wording, and is named.
    EXPECT_NE(real.err.find("You are about to overwrite Dos or Windows Drive.\nAre you sure?"),
              std::string::npos)
        << real.err;
    EXPECT_NE(real.err.find("Destination A: 1 (" + img.to_a), std::string::npos) << real.err;

    // Every printed entry is in the destination's map where the dry run said.
    const std::regex entry(R"re((?:^|\n)([AB])\s+(\d+)\s+(.*?)\s+(\S+)\s+(\d+)\s+(\d+)  )re");
    // Each match is one map entry printed by the dry run: drive letter, entry number, name, type,
    // physical start and block count, ended by two spaces.
    int entries = 0;
    for (std::sregex_iterator it(dry.out.begin(), dry.out.end(), entry), end; it != end; ++it) {
        const auto& m = *it;
        ASSERT_EQ(m[1].str(), "A");
        // Each printed entry is read back from the destination's map at the printed number and
        // must match in name, type, start and block count.
        const PartitionEntry got = read_entry(img.to_a, std::stoi(m[2].str()), false);
        EXPECT_EQ(got.name(), m[3].str());
        EXPECT_EQ(got.type(), m[4].str());
        EXPECT_EQ(got.physical_start(), std::stoull(m[5].str()));
        EXPECT_EQ(got.block_count(), std::stoull(m[6].str()));
        ++entries;
    }
    // Every matched entry must be for drive A, since there is no destination B, and there must be
    // exactly 14 of them.
    EXPECT_EQ(entries, 14) << dry.out;  // 13 partitions and "Extra"
    set_drive_table({img.to_a});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    // The device list that the dry run printed must be the one in the copied volume's superblock.
    EXPECT_NE(dry.out.find("Device list: " + ctx->super32.devlist() + "\n"), std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("Spare capacity: "), std::string::npos);
    // The bytes the dry run announced are what the run wrote, besides drive A's bootpage, its
    // 63 map sectors and the swap signature page.
    std::smatch announced, written;
    // Worked total: the bootpage is 1 sector, the map 63 sectors and the swap signature page 4096
    // / 512 = 8 sectors, 72 in all, so sectors written × 512 = bytes announced + 72 × 512.
    ASSERT_TRUE(std::regex_search(dry.out, announced, std::regex(R"(Bytes to copy: (\d+))")))
        << dry.out;
    ASSERT_TRUE(std::regex_search(real.out, written, std::regex(R"(Sectors written: (\d+))")))
        << real.out;
    EXPECT_EQ(std::stoull(written[1].str()) * 512, std::stoull(announced[1].str()) + 72 * 512);

    // Copied again onto what is now a recorder drive: the ordinary wording.
    const CliRun again = run_cli(img.dir, img.copy_args() + " --yes");
    // The destination now has a recorder format, so the second copy asks with the ordinary
    // wording.
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.err.find("You are about to write to Tivo drive(s). Are you sure?"),
              std::string::npos)
        << again.err;
}

TEST(CliCopy, DialogChecksComeFirst) {
    Images img(small_recipe(), 4'000'000);
    const std::string before = img.prints();
    struct Case {
        std::string args;
        std::string message;
    };
    // The same drive as source and destination, the same file as both destinations, and no
    // destination at all are each refused with a message and exit 1, even with --yes.
    const Case cases[] = {
        {"copy -a " + img.a + " --to-a " + img.a + " --yes",
         "[Mfscopy] Please select different drives!"},
        {"copy -a " + img.a + " --to-a " + img.to_a + " --to-b " + img.to_a + " --yes",
         "[Mfscopy] Please select different drives!"},
        {"copy -a " + img.a + " --yes", "[Mfscopy] Please select source and destination drives!"},
    };
    for (const Case& c : cases) {
        const CliRun r = run_cli(img.dir, c.args);
        EXPECT_EQ(r.code, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A swap size below 64 MB is raised to 64, one above 2048 set to 128.
    for (auto [given, sectors] : {std::pair{"10", "131072"}, std::pair{"4000", "262144"}}) {
        const CliRun r =
            run_cli(img.dir, img.copy_args() + " --swap " + std::string(given) + " --dry-run");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(std::regex_search(
            r.out, std::regex("Linux swap +Swap +[0-9]+ +" + std::string(sectors) + " ")))
            << r.out;
    }
    // A destination too small is refused before the question.
    testing::make_blank_image(img.to_a, 100000);
    // The destination was recreated at 100000 sectors, too small for the source; the size check
    // refuses it before any question is asked.
    const CliRun small = run_cli(img.dir, img.copy_args() + " --yes");
    EXPECT_EQ(small.code, 1);
    EXPECT_NE(small.err.find("Destination drive A is too small"), std::string::npos) << small.err;
    EXPECT_EQ(small.err.find("Are you sure?"), std::string::npos) << small.err;
    // Recreating the blank destination at its first size gives back the same contents, so the
    // fingerprints must equal those taken at the start.
    testing::make_blank_image(img.to_a, 4'000'000);
    EXPECT_EQ(img.prints(), before);
}

// Each flag is copied into the recipe; name is used as the test's suffix in the instantiation
// below.
struct VariantCase {
    const char* name;
    bool swapped;
    bool is64;
    bool second_pair;
    bool married;
};

class CliCopyVariants : public ::testing::TestWithParam<VariantCase> {};

// Each variant's copy opens, and backup and verify accept it.
TEST_P(CliCopyVariants, CopyIsADriveInfoBackupAndVerifyAccept) {
    const VariantCase& c = GetParam();
    ti::ImageRecipe r = small_recipe();
    r.swapped = c.swapped;
    r.is64 = c.is64;
    r.second_pair = c.second_pair;
    r.married = c.married;
    // Only the married variant gets a destination B, of 1,000,000 sectors.
    Images img(r, 4'000'000, c.married ? 1'000'000 : 0);
    const std::string sources = fingerprint(img.a) + (c.married ? fingerprint(img.b) : "");

    const CliRun copy = run_cli(img.dir, img.copy_args() + " --yes");
    ASSERT_EQ(copy.code, 0) << copy.err << copy.out;
    // The copy must leave both source images unchanged.
    EXPECT_EQ(fingerprint(img.a) + (c.married ? fingerprint(img.b) : ""), sources);

    // The copy must open in info with nothing printed on standard error, and a backup of it must
    // then pass verify.
    const CliRun info = run_cli(img.dir, "info " + img.drive_args());
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(info.err, "");
    const std::string tbk = img.dir.file("copy.tbk");
    const CliRun backup = run_cli(img.dir, "backup " + img.drive_args() + " " + tbk);
    ASSERT_EQ(backup.code, 0) << backup.err;
    const CliRun verify = run_cli(img.dir, "verify " + img.drive_args() + " " + tbk);
    EXPECT_EQ(verify.code, 0) << verify.err << verify.out;
}

INSTANTIATE_TEST_SUITE_P(Variants, CliCopyVariants,
                         ::testing::Values(VariantCase{"Plain", false, false, true, false},
                                           VariantCase{"Swapped", true, false, true, false},
                                           VariantCase{"Wide", false, true, true, false},
                                           VariantCase{"Eleven", false, false, false, false},
                                           VariantCase{"Married", false, false, true, true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(CliCopy, ExpandAnswersTheExtraCapacityQuestion) {
    // A 6,000,000-sector destination leaves spare room after the copy, and without --expand the
    // output mentions that flag.
    Images img(small_recipe(), 6'000'000);
    const CliRun plain = run_cli(img.dir, img.copy_args() + " --yes");
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_NE(plain.out.find("--expand"), std::string::npos) << plain.out;
    set_drive_table({img.to_a});
    // The media size of the plain copy is kept, so the grown copy can be compared with it.
    const std::uint64_t media_before = create_volume_context(0, -1)->media_sectors;

    const CliRun expanded = run_cli(img.dir, img.copy_args() + " --expand --yes");
    ASSERT_EQ(expanded.code, 0) << expanded.err << expanded.out;
    EXPECT_NE(expanded.err.find("[Mfsadd] Mfsadd is done!"), std::string::npos) << expanded.err;
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    // With --expand the copied volume must hold more than 2,000,000 extra media sectors.
    EXPECT_GT(ctx->media_sectors, media_before + 2'000'000);
}

}  // namespace
}  // namespace drovik
