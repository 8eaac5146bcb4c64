// The clean-up steps on their own: inode trimming wherever the removed runs lie, the zeroing of a
// partition and its refusals.
#include "backup/restore_cleanup.h"

#include <gtest/gtest.h>

#include "backup/restore_rig.h"
#include "mfs/checksum.h"
#include "mfs/inode.h"

namespace drovik {
namespace {

using namespace restoretest;

TEST(RestoreCleanup, TrimRemovesEveryRunBeyondTheLimitAndShiftsTheRestDown) {
    for (const bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        testing::TempDir dir;
        ti::ImageRecipe r;
        r.is64 = is64;
        // The stream's inode is looked up as 102 below and must have three data runs.
        r.system_streams.push_back(ti::make_stream(102, 3, 3));
        const auto layout = ti::build_drive_images(r, dir.file("a.img"));
        set_drive_table({layout.path_a});
        auto ctx = create_volume_context(0, -1);
        ASSERT_EQ(ctx->opened, 1);
        const ti::InodeFact* fact = layout.inode(102);
        auto inode = read_inode(*ctx, fact->slot);
        ASSERT_TRUE(inode);
        const auto runs = inode_data_runs(*inode, is64);
        ASSERT_EQ(runs.size(), 3u);

        // The first run lies beyond the limit, the second crosses it, the third stays.
        const std::uint64_t limit = runs[2].first + runs[2].count - 1 + 16;
        // Each stored run is a start followed by a 32-bit count. The start is 64-bit on 64-bit
        // volumes, giving 12 bytes per run, and 32-bit otherwise, giving 8 bytes.
        const std::size_t run_size = is64 ? 12 : 8;
        auto set_run = [&](std::size_t i, std::uint64_t first, std::uint32_t count) {
            std::uint8_t* p = &inode->bytes[kInodeDataOffset + i * run_size];
            if (is64) {
                put_be64(p, first);
                put_be32(p + 8, count);
            } else {
                put_be32(p, static_cast<std::uint32_t>(first));
                put_be32(p + 4, count);
            }
        };
        set_run(0, limit + 1, 8);
        set_run(1, limit - 3, 8);
        // The checksum is stored again after the edit so the rewritten inode carries a matching
        // checksum.
        mfs_checksum_store(inode->bytes, kInodeChecksumWord);
        ASSERT_EQ(write_inode(*ctx, *inode), 1);

        // Trimming writes inodes, so the drive handles are reopened read-write first and closed
        // after the call.
        ASSERT_EQ(reopen_drive_handles(*ctx, DriveAccess::read_write), 1);
        // Listed once per stored run: trimmed once.
        EXPECT_EQ(trim_media_inodes(*ctx, {fact->slot, fact->slot, 9999}, limit), 1);
        close_drive_handles(*ctx);

        const auto [path, offset] = layout.locate(fact->volume_sector);
        const Bytes both = ti::read_bytes(path, offset, 1024);
        // Both 512-byte copies at the inode's location must be identical, which shows the trim
        // wrote each of them.
        EXPECT_TRUE(std::equal(both.begin(), both.begin() + 512, both.begin() + 512));
        const auto trimmed = read_inode(*ctx, fact->slot);
        ASSERT_TRUE(trimmed);
        // One run remains, and the used count is 0 after the trim.
        EXPECT_EQ(trimmed->numblocks(), 1u);
        EXPECT_EQ(trimmed->blocksused(), 0u);
        const auto kept = inode_data_runs(*trimmed, is64);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].first, runs[2].first);
        EXPECT_EQ(kept[0].count, runs[2].count);
        // The slots behind the kept run are cleared.
        EXPECT_TRUE(std::all_of(trimmed->bytes.begin() + kInodeDataOffset + run_size,
                                trimmed->bytes.begin() + kInodeDataOffset + 3 * run_size,
                                [](std::uint8_t b) { return b == 0; }));

        // A limit that keeps everything changes nothing.
        const std::string before = fingerprint(layout.path_a);
        ASSERT_EQ(reopen_drive_handles(*ctx, DriveAccess::read_write), 1);
        EXPECT_EQ(trim_media_inodes(*ctx, {fact->slot}, limit), 1);
        close_drive_handles(*ctx);
        EXPECT_EQ(fingerprint(layout.path_a), before);
    }
}

TEST(RestoreCleanup, ZeroPartitionCoversTheCountInPiecesAndRefusesNothingToDo) {
    testing::TempDir dir;
    const std::string image = dir.file("z.img");
    testing::make_blank_image(image, 5000);
    // Every sector is first filled with 0xEE, so zeroed sectors can be told apart from untouched
    // ones.
    ti::write_bytes(image, 0, Bytes(5000 * 512, 0xEE));
    set_drive_table({image});
    DriveHandle drive = open_drive(0, DriveAccess::read_write);
    // An empty plan fails nothing but lets io_counts tally the drive writes.
    set_fault_plan({});
    EXPECT_EQ(zero_partition(drive, 100, 2500), 1);
    EXPECT_EQ(io_counts().drive_writes, 3u);  // 1024 + 1024 + 452 sectors
    clear_fault_plan();
    // Sectors 99 and 2600 lie just outside the zeroed range 100 through 2599 and must keep the
    // fill.
    EXPECT_EQ(ti::read_bytes(image, 99 * 512, 512), Bytes(512, 0xEE));
    EXPECT_TRUE(all_zero(image, 100, 2500));
    EXPECT_EQ(ti::read_bytes(image, 2600 * 512, 512), Bytes(512, 0xEE));
    // A count of zero and a default-constructed handle are both refused with -1.
    EXPECT_EQ(zero_partition(drive, 100, 0), -1);
    EXPECT_EQ(zero_partition(DriveHandle(), 100, 10), -1);
}

}  // namespace
}  // namespace drovik
