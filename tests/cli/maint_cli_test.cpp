// The maintenance subcommands of drovik-cli run as a user runs them: confirmations, the result
// messages of their menu commands, exit codes, and what they leave on the drives.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/cli_runner.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using testing::CliRun;
using testing::run_cli;
using testing::slurp;

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Runs a program with standard input from /dev/null (no terminal).
CliRun run(const testing::TempDir& dir, const std::string& program, const std::string& args) {
    // Both output files sit in the test's own folder, and each call overwrites them. The shell
    // reads standard input from /dev/null, so the program never sees a terminal and must rely on
    // --yes to write.
    const std::string out = dir.file("cli.out"), err = dir.file("cli.err");
    const std::string command = program + " " + args + " </dev/null >" + out + " 2>" + err;
    const int status = std::system(command.c_str());
    CliRun r;
    // std::system returns a wait status. A program ended by a signal gives -1, which can never
    // match the 0, 1 or 2 the tests expect.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The return value of stat is ignored. A missing file leaves st zeroed and gives "0.0". Seconds
// and nanoseconds are joined so that two stamps compare equal only when both parts match.
std::string modified_time(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Only the sizes are set; every other recipe field keeps its default. Each partition is given a
// small sector count, so the built images stay small.
ti::ImageRecipe small_recipe() {
    ti::ImageRecipe recipe;
    recipe.inode_count = 256;
    recipe.media_sectors = 65536;
    recipe.media2_sectors = 32768;
    recipe.b_media_sectors = 65536;
    recipe.root_sectors = recipe.var_sectors = recipe.swap_sectors = 2048;
    return recipe;
}

// The pair is built by drovik-mkimage rather than the image builder. Only drive A's path is passed
// to split and info after that.
TEST(MaintCli, SplitOfAMarriedPairLeavesAVolumeOnDriveAAlone) {
    testing::TempDir dir;
    const std::string a = dir.file("a.img"), b = dir.file("b.img");
    ASSERT_EQ(run(dir, DROVIK_MKIMAGE_PATH, "--married -q " + a + " " + b).code, 0);
    // The stamp is taken before any split. It is compared again after the split to show that split
    // never wrote drive B.
    const std::string b_time = modified_time(b);

    const CliRun before = run_cli(dir, "info -a " + a);
    EXPECT_TRUE(contains(before.err, "married")) << before.err;

    // Without a terminal and without --yes nothing is written.
    const std::string a_time = modified_time(a);
    // The unchanged modification time of drive A is what shows that the refusal wrote nothing.
    const CliRun refused = run_cli(dir, "split -a " + a);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(contains(refused.err,
                         "[Mfssplit] You are about to divorce B drive. All shows on "
                         "B drive will be lost permanently.\nAre you sure?"))
        << refused.err;
    EXPECT_EQ(modified_time(a), a_time);

    const CliRun split = run_cli(dir, "split --yes -a " + a);
    EXPECT_EQ(split.code, 0) << split.err;
    EXPECT_TRUE(contains(split.err, "[Mfssplit] B drive is divorced!")) << split.err;
    EXPECT_FALSE(contains(split.err, "transaction log")) << "a 32-bit volume's log is cleaned";

    const CliRun info = run_cli(dir, "info -a " + a);
    EXPECT_EQ(info.code, 0) << info.err;
    // The married warning seen earlier must be gone, and stderr must be empty.
    EXPECT_EQ(info.err, "") << "no married warning";
    // The device list line is matched with its carriage return and line feed. It must name only
    // the four hda partitions.
    EXPECT_TRUE(contains(info.out, "devlist=/dev/hda10 /dev/hda11 /dev/hda12 /dev/hda13\r\n"))
        << info.out;
    EXPECT_FALSE(contains(info.out, "/dev/hdb"));
    EXPECT_EQ(modified_time(b), b_time);

    // Once the volume is single, a second split has nothing to do and exits 1, even with --yes.
    const CliRun again = run_cli(dir, "split --yes -a " + a);
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(contains(again.err, "[Mfssplit] Nothing to split!")) << again.err;
}

TEST(MaintCli, SplitRefusesTCD652WithoutAskingAndNotesASkippedLog) {
    testing::TempDir dir;
    ti::ImageRecipe recipe = small_recipe();
    recipe.married = true;
    recipe.model = "TCD652160";
    auto layout = ti::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
    // The whole of stderr is compared here, not just a part of it. So the refusal comes even with
    // --yes, and no confirmation text is printed before it.
    const CliRun refused = run_cli(dir, "split --yes -a " + layout.path_a + " -b " + layout.path_b);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "[Mfssplit] Sorry! Divorce is not supported for that model.\n");

    // The recipe is reused, so married stays true; only the model and the 64-bit flag change. New
    // file names keep the first pair of images out of the run.
    recipe.model = "TCD746320";
    recipe.is64 = true;
    layout = ti::build_drive_images(recipe, dir.file("a64.img"), dir.file("b64.img"));
    const CliRun split = run_cli(dir, "split --yes -a " + layout.path_a + " -b " + layout.path_b);
    EXPECT_EQ(split.code, 0) << split.err;
    EXPECT_TRUE(contains(split.err,
                         "[Mfssplit] B drive is divorced!\nThe transaction log was "
                         "not cleaned"))
        << split.err;
}

// The steps run in order on one image, and each step depends on the state the one before it left.
// The second "on" reports "already", and the last step has no --yes, so it is refused with 1.
TEST(MaintCli, SupersizeReportsEachResult) {
    testing::TempDir dir;
    const auto layout = ti::build_drive_images(small_recipe(), dir.file("a.img"));
    const std::string a = " -a " + layout.path_a;
    struct Step {
        std::string args;
        int code;
        std::string message;
    };
    const Step steps[] = {
        {"supersize on --yes", 0, "[MfsSupersize] MfsSupersize is Turned On!"},
        {"supersize on --yes", 0, "[MfsSupersize] MfsSupersize is already Turned On!"},
        {"supersize off --yes", 0, "[MfsSupersize] MfsSupersize is Turned Off!"},
        {"supersize off --yes", 0, "[MfsSupersize] MfsSupersize is already Turned Off!"},
        {"supersize on", 1,
         "[MfsSupersize] You are about to write to Tivo drive(s). Are you sure?"},
    };
    for (const Step& s : steps) {
        const CliRun r = run_cli(dir, s.args + a);
        EXPECT_EQ(r.code, s.code) << s.args;
        // Appending "\n" checks that the message ends its line, not just that it appears as a
        // prefix of a longer one.
        EXPECT_TRUE(contains(r.err, s.message + "\n")) << s.args << ": " << r.err;
    }
    // An unknown state word is a usage error. It exits 2, unlike the 1 of a refusal.
    EXPECT_EQ(run_cli(dir, "supersize maybe" + a).code, 2);
}

// The refusal for other models and the success note for the S3 model carry different prefixes
// ("[Fix Divorce S3]" and "[FixDivorce]"). Both are matched exactly.
TEST(MaintCli, FixDivorceS3IsForTCD648Only) {
    testing::TempDir dir;
    ti::ImageRecipe recipe = small_recipe();
    auto layout = ti::build_drive_images(recipe, dir.file("a.img"));
    const CliRun other = run_cli(dir, "fix-divorce-s3 --yes -a " + layout.path_a);
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.err, "[Fix Divorce S3] You don't need to do this for your Model!\n");

    // Only the model changes from the first image. The S3 run still exits 0, even though it
    // reports that nothing was needed.
    recipe.model = "TCD648250B";
    layout = ti::build_drive_images(recipe, dir.file("s3.img"));
    const CliRun s3 = run_cli(dir, "fix-divorce-s3 --yes -a " + layout.path_a);
    EXPECT_EQ(s3.code, 0);
    EXPECT_TRUE(contains(s3.err, "[FixDivorce] fixdivorce for S3 is not needed!\n")) << s3.err;
}

TEST(MaintCli, DeleteFormatThenInfoFindsNoRecorderDrive) {
    testing::TempDir dir;
    const auto layout = ti::build_drive_images(small_recipe(), dir.file("a.img"));
    const CliRun asked = run_cli(dir, "delete-format -a " + layout.path_a);
    EXPECT_EQ(asked.code, 1);
    EXPECT_TRUE(contains(
        asked.err, "[Delete Format] You are about to erase format on the drive.\nAre you sure?"))
        << asked.err;
    // Bytes(512) is 512 zero bytes. Sector 0 holds data before the erase and is all zeros after
    // it.
    EXPECT_NE(ti::read_sector(layout.path_a, 0), Bytes(512));

    const CliRun erased = run_cli(dir, "delete-format --yes -a " + layout.path_a);
    EXPECT_EQ(erased.code, 0);
    EXPECT_TRUE(contains(erased.err, "[Delete Format] Format is erased!\n")) << erased.err;
    EXPECT_EQ(ti::read_sector(layout.path_a, 0), Bytes(512));

    // With sector 0 zeroed, info no longer accepts the drive and exits 1.
    const CliRun info = run_cli(dir, "info -a " + layout.path_a);
    EXPECT_EQ(info.code, 1);
    EXPECT_TRUE(contains(info.err, "Not a Tivo Drive!")) << info.err;
}

}  // namespace
}  // namespace drovik
