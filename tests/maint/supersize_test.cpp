/*
 * Tests set_supersize on small drive images built on disk. Each case builds an image with the
 * setting on or off and opens a volume context on drive 0. It then changes the setting and reads
 * both stored copies of the "Active" inode straight from the image file, checking the refcount,
 * the checksum and that nothing else in the slot moved. Other cases rename the first
 * DiskConfigurations entry, drop or retype that directory, break Active's checksums, or inject
 * write and flush faults through the global fault plan. The results checked are 1 for a change or
 * no Active entry, 2 when nothing needed writing, 0 when DiskConfigurations is missing or Active's
 * inode cannot be read, and -1 for I/O failure.
 */
#include "maint/supersize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mfs/volume.h"
#include "platform/drive_io.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Fixed inode numbers that let the tests reach these objects in images from ti::build_drive_images
// without a directory lookup.
constexpr std::uint32_t kDiskConfigDir = 7;          // "/Config/DiskConfigurations"
constexpr std::uint32_t kActive = 40;                // its "Active" object
// Byte 70 of the directory inode. The directory test clears 8 bytes from here before copying a
// name in, so names of up to 8 bytes fit, such as the 7-byte "Actives".
constexpr std::size_t kFirstEntryName = 60 + 4 + 6;  // inline directory data, first entry's name

ti::ImageRecipe small_recipe() {
    ti::ImageRecipe recipe;
    recipe.inode_count = 256;
    recipe.media_sectors = 65536;
    recipe.media2_sectors = 32768;
    recipe.root_sectors = recipe.var_sectors = recipe.swap_sectors = 2048;
    return recipe;
}

// One copy of an inode slot as the drive holds it, read without the core, in normal byte order.
Bytes inode_copy(const ti::ImageLayout& layout, std::uint32_t fsid, int copy) {
    // Copy 0 is the inode's own volume sector and copy 1 is the next sector; locate maps a volume
    // sector to the image file and byte offset that hold it.
    auto [path, offset] = layout.locate(layout.inode(fsid)->volume_sector + copy);
    Bytes image = ti::read_bytes(path, offset, 512);
    // Swapped images store each 16-bit pair reversed; swapping back lets the tests read the
    // big-endian refcount at byte 4 the same way in both orders.
    if (layout.recipe.swapped) {
        ti::swap16(image);
    }
    return image;
}

// Changes an inode (both copies) of an unswapped image and stores its checksum again.
void patch_inode(const ti::ImageLayout& layout, std::uint32_t fsid,
                 const std::function<void(Bytes&)>& change) {
    // Both copies are edited so that neither fails its checksum or disagrees with the other. No
    // swap is done, so the bytes are patched in their stored order.
    for (int copy = 0; copy < 2; ++copy) {
        const std::uint64_t vs = layout.inode(fsid)->volume_sector + copy;
        auto [path, offset] = layout.locate(vs);
        Bytes image = ti::read_bytes(path, offset, 512);
        change(image);
        ti::write_bytes(path, offset, image);
        // Stores the checksum of the sector just written again, so the edit does not read as
        // damage.
        ti::restamp_volume_record(layout, vs, 512, 12);
    }
}

// One parameter row: the image's width and byte order, the setting it is built with, the setting
// asked for, the expected return value, and the refcount Active must end with.
struct SupersizeCase {
    std::string name;
    bool is64 = false;
    bool swapped = false;
    bool initially_on = false;
    bool on = true;
    // 1 when the setting was changed, 2 when it already had the asked value.
    int result = 1;
    std::uint32_t refcount = 0;  // of "Active" afterwards
};

class Supersize : public ::testing::TestWithParam<SupersizeCase> {
  protected:
    // The fault plan is global to the drive layer, so it is cleared even when an assertion ends
    // the test early.
    void TearDown() override { clear_fault_plan(); }
};

TEST_P(Supersize, SetsTheRefcountOfActiveAndItsChecksum) {
    const SupersizeCase& c = GetParam();
    testing::TempDir dir;
    ti::ImageRecipe recipe = small_recipe();
    recipe.is64 = c.is64;
    recipe.swapped = c.swapped;
    recipe.supersize_on = c.initially_on;
    const auto layout = ti::build_drive_images(recipe, dir.file("a.img"));
    set_drive_table({layout.path_a});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    // Kept so that, after the call, both copies can be compared with it byte for byte apart from
    // the refcount and checksum.
    const Bytes before = inode_copy(layout, kActive, 0);

    // With no fault set, the drive write count read right after the call is taken as that call's
    // writes.
    set_fault_plan({});
    EXPECT_EQ(set_supersize(*ctx, c.on), c.result);
    const std::uint64_t writes = io_counts().drive_writes;

    for (int copy = 0; copy < 2; ++copy) {
        const Bytes after = inode_copy(layout, kActive, copy);
        // Asking for on leaves refcount 0 and off leaves 3, per the rows below, in both copies.
        EXPECT_EQ(ti::get_be32(after, 4), c.refcount) << "copy " << copy;
        EXPECT_TRUE(ti::record_checksum_ok(after.data(), 512, 12)) << "copy " << copy;
        // Bytes 4 (refcount) and 48 (checksum) get their old values back so the rest of the slot
        // can be compared whole.
        Bytes rest = after;
        ti::put_be32(rest, 4, ti::get_be32(before, 4));
        ti::put_be32(rest, 48, ti::get_be32(before, 48));
        EXPECT_EQ(rest, before) << "only the refcount and the checksum change";
    }
    // Exactly one drive write carries both copies when the setting changes; none happens when it
    // already held.
    EXPECT_EQ(writes, c.result == 2 ? 0u : 1u);
    // Each call closes its handles, so a later call opens the drive again from the drive table.
    EXPECT_FALSE(ctx->handle_a.valid()) << "handles are closed afterwards";
}

// Rows cover on and off from each starting state in the plain layout, and one change each way for
// swapped and 64-bit images; each row's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Supersize,
    ::testing::Values(SupersizeCase{"On", false, false, false, true, 1, 0},
                      SupersizeCase{"Off", false, false, true, false, 1, 3},
                      SupersizeCase{"AlreadyOn", false, false, true, true, 2, 0},
                      SupersizeCase{"AlreadyOff", false, false, false, false, 2, 3},
                      SupersizeCase{"OnSwapped", false, true, false, true, 1, 0},
                      SupersizeCase{"OffSwapped", false, true, true, false, 1, 3},
                      SupersizeCase{"On64", true, false, false, true, 1, 0},
                      SupersizeCase{"Off64", true, false, true, false, 1, 3}),
    [](const auto& test) { return test.param.name; });

// Each case writes a name over the first DiskConfigurations entry and checks whether Active's
// refcount then moves from its built value 3 to 0.
TEST(SupersizeDirectory, TheActiveEntryIsFoundByItsOwnLength) {
    struct Case {
        std::string name;  // the DiskConfigurations entry's name
        int result;
        std::uint32_t refcount;
    };
    const Case cases[] = {
        {"Act", 1, 0},      // a leading part of "Active" counts as "Active"
        {"Bctive", 1, 3},   // no "Active" entry: reported as done, nothing changes
        {"Actives", 1, 3},  // longer than "Active": not it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto layout = ti::build_drive_images(small_recipe(), dir.file("a.img"));
        patch_inode(layout, kDiskConfigDir, [&](Bytes& image) {
            // Clearing 8 bytes first keeps the tail of the old name from trailing a shorter one
            // such as "Act".
            std::fill(image.begin() + kFirstEntryName, image.begin() + kFirstEntryName + 8, 0);
            std::copy(c.name.begin(), c.name.end(), image.begin() + kFirstEntryName);
        });
        set_drive_table({layout.path_a});
        auto ctx = create_volume_context(0, -1);
        ASSERT_EQ(ctx->opened, 1);
        EXPECT_EQ(set_supersize(*ctx, true), c.result);
        EXPECT_EQ(ti::get_be32(inode_copy(layout, kActive, 0), 4), c.refcount);
    }
}

TEST(SupersizeDirectory, PathsThatCannotBeFollowedOrEndElsewhere) {
    testing::TempDir dir;
    {
        ti::ImageRecipe recipe = small_recipe();
        // Built without the DiskConfigurations directory, so the lookup fails before it reaches
        // Active.
        recipe.with_disk_config = false;
        const auto layout = ti::build_drive_images(recipe, dir.file("none.img"));
        set_drive_table({layout.path_a});
        auto ctx = create_volume_context(0, -1);
        EXPECT_EQ(set_supersize(*ctx, true), 0) << "no DiskConfigurations directory";
    }
    {
        const auto layout = ti::build_drive_images(small_recipe(), dir.file("file.img"));
        // Byte 40 of the directory's inode becomes ti::kTyDb in both copies. Result 2 and refcount
        // 3 then show that nothing was written.
        patch_inode(layout, kDiskConfigDir, [](Bytes& image) { image[40] = ti::kTyDb; });
        set_drive_table({layout.path_a});
        auto ctx = create_volume_context(0, -1);
        EXPECT_EQ(set_supersize(*ctx, true), 2) << "the path ends at no directory";
        EXPECT_EQ(ti::get_be32(inode_copy(layout, kActive, 0), 4), 3u);
    }
}

// An "Active" entry whose inode cannot be read (here: both copies fail their checksum) was
// reported as a change made; it is a failure, and nothing is written.
TEST(SupersizeFailure, AnActiveInodeThatCannotBeReadFailsAndWritesNothing) {
    testing::TempDir dir;
    const auto layout = ti::build_drive_images(small_recipe(), dir.file("a.img"));
    // Overwriting the 4 checksum bytes at offset 48 in both copies leaves no copy of Active's
    // inode that reads as valid.
    for (int copy = 0; copy < 2; ++copy) {
        auto [path, offset] = layout.locate(layout.inode(kActive)->volume_sector + copy);
        ti::write_bytes(path, offset + 48, Bytes(4, 0xFF));  // the checksum no longer fits
    }
    set_drive_table({layout.path_a});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    set_fault_plan({});
    EXPECT_EQ(set_supersize(*ctx, true), 0);
    EXPECT_EQ(io_counts().drive_writes, 0u);
    clear_fault_plan();
}

TEST(SupersizeFailure, UnopenableDriveAndFailedWritesFail) {
    testing::TempDir dir;
    const auto layout = ti::build_drive_images(small_recipe(), dir.file("a.img"));
    set_drive_table({layout.path_a});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);

    // The first drive write fails, then the flush fails, and each gives -1. The context is reused
    // because every call opens the drive anew.
    set_fault_plan({.drive_write = 1});
    EXPECT_EQ(set_supersize(*ctx, true), -1);
    set_fault_plan({.fail_flush = true});
    EXPECT_EQ(set_supersize(*ctx, true), -1);
    clear_fault_plan();

    // The table now names a file that was never created, so opening drive 0 fails.
    set_drive_table({dir.file("gone.img")});
    EXPECT_EQ(set_supersize(*ctx, true), -1);
}

}  // namespace
}  // namespace drovik
