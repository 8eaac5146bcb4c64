// kernel backup / restore and fix-swap through drovik-cli: confirmations before writes, the
// stronger wording on a drive without a recorder format, exit codes.

#include <gtest/gtest.h>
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

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Runs drovik-cli with standard input from /dev/null (no terminal to answer on).
bool contains(const std::string& text, const std::string& part) {
    // Substring test, so expected messages may sit among other output.
    return text.find(part) != std::string::npos;
}

// Each test gets a fresh recorder image with a blank swap area, so a reset swap signature can be
// seen.
struct KernelCli : ::testing::Test {
    testing::TempDir dir;
    std::string image = dir.file("a.img");
    ti::ImageLayout layout;
    void SetUp() override {
        ti::ImageRecipe recipe;
        recipe.second_pair = false;
        recipe.swap_style = ti::SwapStyle::kNone;
        layout = ti::build_drive_images(recipe, image);
    }
    // Reads the whole extent of the partition that layout.a records under 3, as a byte vector.
    Bytes kernel_area() const {
        const auto& k = *layout.a.find(3);
        return ti::read_bytes(image, k.start * 512, k.sectors * 512);
    }
    // The first 4096 bytes of the swap partition, the page that holds the swap signature.
    Bytes swap_page() const { return ti::read_bytes(image, layout.swap.start * 512, 4096); }
};

TEST_F(KernelCli, BackupThenRestoreConfirmsTheWrite) {
    const std::string tak = dir.file("k.tak");
    const CliRun backup = run_cli(dir, "kernel backup -a " + image + " " + tak);
    EXPECT_EQ(backup.code, 0) << backup.err;
    EXPECT_TRUE(contains(backup.err, "[Drovik] Kernel is Backed Up!")) << backup.err;
    Bytes saved = testing::read_whole_file(tak);
    // A kernel backup is exactly the kernel partition: kernel_sectors × 512 bytes.
    ASSERT_EQ(saved.size(), layout.kernel_sectors * 512u);

    // A changed kernel, padded to the 1 MiB minimum, goes back only once confirmed.
    saved.resize(1048576, 0x77);
    // Padding to 1048576 bytes with 0x77 and flipping byte 100 makes a backup that differs from
    // the drive, so a restore is visible.
    saved[100] ^= 0xFF;
    testing::write_file_bytes(tak, 0, saved);
    const Bytes before = kernel_area();
    const CliRun refused = run_cli(dir, "kernel restore -a " + image + " " + tak);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(contains(refused.err,
                         "[Restore Kernel] You are about to write to Tivo drive(s). Are you sure?"))
        << refused.err;
    EXPECT_EQ(kernel_area(), before);

    // --yes may come before the drive arguments; afterwards the first 1 MiB of the kernel area
    // must equal the padded backup.
    const CliRun restored = run_cli(dir, "kernel restore --yes -a " + image + " " + tak);
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_TRUE(contains(restored.err, "[Drovik] Kernel is Restored!")) << restored.err;
    const Bytes after = kernel_area();
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 1048576), saved);

    // The image file itself, given as a backup, is rejected as not a kernel backup.
    const CliRun bad = run_cli(dir, "kernel restore --yes -a " + image + " " + image);
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(contains(bad.err, "[Drovik] Not a valid kernel backup. Aborting!")) << bad.err;
    // A backup into a directory that does not exist exits 1.
    EXPECT_EQ(run_cli(dir, "kernel backup -a " + image + " " + dir.file("no/k.tak")).code, 1);
}

TEST_F(KernelCli, FixSwapConfirmsWithTheCommandsWording) {
    const Bytes blank = swap_page();
    // Unconfirmed, fix-swap asks with its own wording, which names one drive, and leaves the swap
    // page blank.
    const CliRun refused = run_cli(dir, "fix-swap -a " + image);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(contains(
        refused.err, "[Swap Signature Fix] You are about to write to Tivo drive. Are you sure?"))
        << refused.err;
    EXPECT_EQ(swap_page(), blank);

    const CliRun fixed = run_cli(dir, "fix-swap -y -a " + image);
    EXPECT_EQ(fixed.code, 0) << fixed.err;
    EXPECT_TRUE(contains(fixed.err, "[Drovik] Linux swap signature is reset!")) << fixed.err;
    const Bytes page = swap_page();
    // The signature is the last ten bytes of the 4096-byte page: 4096 − 10 = 4086.
    EXPECT_EQ(std::string(page.begin() + 4086, page.end()), "SWAP-SPACE");
}

TEST(KernelCliOther, NonRecorderDrivesGetTheStrongerWording) {
    testing::TempDir dir;
    const std::string pc = dir.file("pc.img");
    // A blank 4096-sector image with two bytes set at offset 510; it has no recorder format.
    testing::make_blank_image(pc, 4096);
    testing::write_file_bytes(pc, 510, {0x55, 0xAA});
    const std::string tak = dir.file("k.tak");
    testing::make_blank_image(tak, 2048);
    // A 2048-sector file, 1 MiB, with a four-byte header, used as the kernel backup.
    testing::write_file_bytes(tak, 0, {0x00, 0x52, 0x50, 0x4F});
    // Both commands, unconfirmed, must exit 1 with the Dos or Windows wording.
    const std::string commands[] = {"fix-swap -a " + pc, "kernel restore -a " + pc + " " + tak};
    for (const auto& args : commands) {
        const CliRun r = run_cli(dir, args);
        EXPECT_EQ(r.code, 1) << args;
        EXPECT_TRUE(
            contains(r.err, "[Restore Bootpage] You are about to overwrite Dos or Windows Drive."))
            << r.err;
    }
    // Confirmed, they still find nothing of a recorder to write to.
    const CliRun swap = run_cli(dir, "fix-swap --yes -a " + pc);
    // Confirmed, both still fail, because the image has no swap or kernel partition to write.
    EXPECT_EQ(swap.code, 1);
    EXPECT_TRUE(contains(swap.err, "[Drovik] Not a valid swap partition. MFS fix swap failed!"))
        << swap.err;
    const CliRun kernel = run_cli(dir, "kernel restore --yes -a " + pc + " " + tak);
    EXPECT_EQ(kernel.code, 1);
    EXPECT_TRUE(contains(kernel.err, "[Drovik] Kernel Restore failed!")) << kernel.err;
    // The byte written at offset 510 is unchanged after the failed runs.
    EXPECT_EQ(testing::read_file_bytes(pc, 0, 512)[510], 0x55);

    // A missing subcommand, drive, backup file or action, or an unknown action, is a usage error
    // with exit code 2.
    for (const char* usage : {"kernel", "kernel backup -a x.img", "kernel restore x.tak",
                              "fix-swap", "kernel frob -a x.img"}) {
        EXPECT_EQ(run_cli(dir, usage).code, 2) << usage;
    }
}

}  // namespace
}  // namespace drovik
