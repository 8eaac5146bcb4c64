/*
 * Tests fix_divorce_s3 and delete_format. fix_divorce_s3 rewrites total_secs in both copies of the
 * volume header from the device list; delete_format zeroes sector 0. Headers are read and patched
 * straight in the images through layout.locate, converted to normal byte order, so the checks do
 * not go through the code under test. The fix is checked in both byte orders, on a second run,
 * under failed writes and flushes, and with a device list that names a drive missing from the
 * drive table.
 */
#include "maint/fix_divorce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maint/delete_format.h"
#include "mfs/volume.h"
#include "platform/drive_io.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/prompt_recorder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

ti::ImageRecipe s3_recipe(bool swapped) {
    ti::ImageRecipe recipe;
    recipe.model = "TCD648250B";
    recipe.swapped = swapped;
    recipe.inode_count = 256;
    recipe.media_sectors = 65536;
    recipe.media2_sectors = 32768;
    recipe.root_sectors = recipe.var_sectors = recipe.swap_sectors = 2048;
    return recipe;
}

// A header copy as the drive holds it, in normal byte order.
Bytes header_sector(const ti::ImageLayout& layout, std::uint64_t vs) {
    // locate turns a volume sector into an image path and a byte offset.
    auto [path, offset] = layout.locate(vs);
    Bytes image = ti::read_bytes(path, offset, 512);
    if (layout.recipe.swapped) {
        ti::swap16(image);
    }
    return image;
}

// Sets total_secs in both header copies, as a divorce that left the married size behind does.
void set_total_secs(const ti::ImageLayout& layout, std::uint32_t total) {
    // Volume sector 0 and the super copy, the two places a header is kept.
    for (std::uint64_t vs : {std::uint64_t{0}, layout.super_copy_volume_sector}) {
        Bytes image = header_sector(layout, vs);
        // total_secs is the big-endian 32-bit field at offset 164.
        ti::put_be32(image, 164, total);
        // The checksum is restamped so the header still passes its check, leaving total_secs as
        // the only thing wrong.
        ti::store_record_checksum(image.data(), 232, 2);
        if (layout.recipe.swapped) {
            // Back to the drive's own order before writing.
            ti::swap16(image);
        }
        auto [path, offset] = layout.locate(vs);
        ti::write_bytes(path, offset, image);
    }
}

class FixDivorce : public ::testing::TestWithParam<bool> {
  protected:
    // Runs even when an assertion ends the test early, so no fault plan outlives it.
    void TearDown() override { clear_fault_plan(); }
};

TEST_P(FixDivorce, RewritesTotalSecsFromTheDevlistInTheDrivesByteOrder) {
    testing::TempDir dir;
    const auto layout = ti::build_drive_images(s3_recipe(GetParam()), dir.file("a.img"));
    const auto correct = static_cast<std::uint32_t>(layout.total_secs);
    // 65536 sectors more than the partitions hold.
    set_total_secs(layout, correct + 65536);
    const Bytes before = header_sector(layout, 0);
    set_drive_table({layout.path_a});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);

    testing::PromptRecorder prompts;
    EXPECT_EQ(fix_divorce_s3(*ctx), 1);
    EXPECT_EQ(prompts.lines(), Lines{"[FixDivorce] fixdivorce for S3 is done!"});
    EXPECT_EQ(prompts.prompts().back().icon, MessageIcon::Information);
    for (std::uint64_t vs : {std::uint64_t{0}, layout.super_copy_volume_sector}) {
        const Bytes h = header_sector(layout, vs);
        EXPECT_EQ(ti::get_be32(h, 164), correct) << vs;
        EXPECT_TRUE(ti::record_checksum_ok(h.data(), 232, 2)) << vs;
        // Bytes 8 to 11 are left out of the comparison, since the restamped checksum changes
        // there; outside them, only total_secs may differ.
        EXPECT_EQ(Bytes(h.begin(), h.begin() + 8), Bytes(before.begin(), before.begin() + 8));
        EXPECT_EQ(Bytes(h.begin() + 12, h.begin() + 164),
                  Bytes(before.begin() + 12, before.begin() + 164));
        EXPECT_EQ(Bytes(h.begin() + 168, h.end()), Bytes(before.begin() + 168, before.end()));
    }

    // Done once, it is not needed again, and nothing is written.
    prompts.clear();
    // An empty plan, so that io_counts counts only the I/O of this second run.
    set_fault_plan({});
    EXPECT_EQ(fix_divorce_s3(*ctx), 1);
    EXPECT_EQ(io_counts().drive_writes, 0u);
    EXPECT_EQ(prompts.lines(), Lines{"[FixDivorce] fixdivorce for S3 is not needed!"});
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, FixDivorce, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Swapped" : "Normal"; });

TEST(FixDivorceFailure, FailedWritesFailWithoutTheDoneMessage) {
    testing::TempDir dir;
    const auto layout = ti::build_drive_images(s3_recipe(false), dir.file("a.img"));
    set_drive_table({layout.path_a});
    // The first header write fails, then the second, then the flush.
    for (const FaultPlan plan : {FaultPlan{.drive_write = 1}, FaultPlan{.drive_write = 2},
                                 FaultPlan{.fail_flush = true}}) {
        // The wrong total is written again before each run, so every run has a fix to make.
        set_total_secs(layout, static_cast<std::uint32_t>(layout.total_secs) + 1024);
        auto ctx = create_volume_context(0, -1);
        testing::PromptRecorder prompts;
        set_fault_plan(plan);
        EXPECT_EQ(fix_divorce_s3(*ctx), -1);
        clear_fault_plan();
        // A failed fix shows no message at all, and in particular no done message.
        EXPECT_TRUE(prompts.lines().empty());
    }
}

TEST(FixDivorceFailure, ADevlistNamingAnUnselectedDriveIsNotSummedShort) {
    testing::TempDir dir;
    ti::ImageRecipe recipe = s3_recipe(false);
    recipe.married = true;
    recipe.b_media_sectors = 65536;
    const auto layout = ti::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
    // Married, but the drive table holds only drive A.
    set_drive_table({layout.path_a});  // drive B left out: its partitions have no segments
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    testing::PromptRecorder prompts;
    set_fault_plan({});
    // The partitions on drive B cannot be summed, so the fix gives up with no writes rather than
    // store a short total.
    EXPECT_EQ(fix_divorce_s3(*ctx), -1);
    EXPECT_EQ(io_counts().drive_writes, 0u);
    clear_fault_plan();
    EXPECT_TRUE(prompts.lines().empty());
}

TEST(DeleteFormat, ZeroesSectorZeroOnlyAndTheVolumeNoLongerOpens) {
    testing::TempDir dir;
    const auto layout = ti::build_drive_images(s3_recipe(false), dir.file("a.img"));
    // The partition map sector is kept for comparison after the format.
    const Bytes map = ti::read_sector(layout.path_a, 1);
    set_drive_table({layout.path_a});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);

    // The one write the format does fails.
    set_fault_plan({.drive_write = 1});
    EXPECT_EQ(delete_format(*ctx), -1);
    clear_fault_plan();
    EXPECT_EQ(ctx->error.title, "delete_format");
    EXPECT_EQ(ctx->opened, 1) << "the bootpage is still there";
    EXPECT_NE(ti::read_sector(layout.path_a, 0), Bytes(512));

    // The error from the failed try is cleared so the check after the second try means something.
    ctx->error.clear();
    EXPECT_EQ(delete_format(*ctx), 1);
    EXPECT_EQ(ti::read_sector(layout.path_a, 0), Bytes(512));
    EXPECT_EQ(ti::read_sector(layout.path_a, 1), map) << "the partition map stays";
    // With sector 0 zeroed, the context no longer counts as open.
    EXPECT_EQ(ctx->opened, 0);
    EXPECT_TRUE(ctx->error.empty());
}

}  // namespace
}  // namespace drovik
