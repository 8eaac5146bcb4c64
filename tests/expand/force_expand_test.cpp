// Force expansion: a full drive A map grows its last media partition in place; its refusals leave
// the drive as it was. The 15-record drives are drives that had one Mfsadd pair added already.

#include <gtest/gtest.h>

#include <ostream>

#include "expand/expand_rig.h"
#include "expand/expansion_plan.h"
#include "expand/mfsadd.h"
#include "support/prompt_recorder.h"

namespace drovik {
namespace {

using namespace expandtest;

// Every test here starts from this recipe, with 256 inodes, and changes only the fields it needs.
ti::ImageRecipe small() {
    ti::ImageRecipe r;
    r.inode_count = 256;
    return r;
}

// A 13-partition drive given one Mfsadd pair over unmapped space: 15 records, no free entry,
// the drive ending a few sectors after partition 15.
std::unique_ptr<Rig> fifteen(ti::ImageRecipe r = small()) {
    // The 3000000 sectors added to A are the unmapped space that mfsadd maps as its pair.
    auto rig = std::make_unique<Rig>(r, 0, 3000000);
    auto ctx = rig->open();
    testing::PromptRecorder prompts;
    EXPECT_EQ(mfsadd(*ctx), 1);
    // The rig is reopened so that the checks read the map as mfsadd wrote it.
    auto reopened = rig->open();
    EXPECT_EQ(reopened->partitions.count_a, 15);
    // With 15 records and no free entry, choose_expansion picks force expansion for the rig that
    // is returned.
    EXPECT_EQ(choose_expansion(*reopened), ExpansionKind::force_expand);
    return rig;
}

// Names what is placed after partition 15 before the run. The choices are nothing, unmapped space,
// a free entry over all new space, a 1000000-sector free entry, an Ext2 entry, or a free entry
// followed by an Ext2 entry.
enum class Extra { none, unmapped, free_entry, small_free_entry, entry_after, free_then_entry };

struct ForceCase {
    const char* label;
    bool is64;
    bool swapped;
    Extra extra;
    int number;  // 0: succeeds
    std::string message;
};
// Lets gtest print a failing parameter by its label.
void PrintTo(const ForceCase& c, std::ostream* os) {
    *os << c.label;
}

class ForceExpand : public ::testing::TestWithParam<ForceCase> {};

TEST_P(ForceExpand, GrowsTheLastMediaPartitionOrRefuses) {
    const ForceCase& c = GetParam();
    ti::ImageRecipe r = small();
    r.is64 = c.is64;
    r.swapped = c.swapped;
    auto rig = fifteen(r);
    const std::string& a = rig->a;
    // end is read before any extra is added, so appended entries start right after partition 15.
    const std::uint32_t end = map_end(a, c.swapped);
    switch (c.extra) {
        case Extra::none:
            break;
        case Extra::unmapped:
            grow_image(a, 4194304);
            break;
        case Extra::free_entry:
            grow_image(a, 4194304);
            // The free entry runs from end to the new image end, covering the 4194304 added
            // sectors and the few already past partition 15.
            append_entry(a, c.swapped, "Extra", "Apple_Free", end,
                         static_cast<std::uint32_t>(image_sectors(a) - end));
            break;
        case Extra::small_free_entry:
            // The entry is added first and the image is then grown by the same 1000000 sectors, so
            // the entry is backed by the image but too small, which gives error 2.
            append_entry(a, c.swapped, "Extra", "Apple_Free", end, 1000000);
            grow_image(a, 1000000);
            break;
        case Extra::entry_after:
            // An 8192-sector Ext2 entry right after the media partition stands between it and the
            // space added after it.
            append_entry(a, c.swapped, "Other", "Ext2", end, 8192);
            grow_image(a, 4194304);
            break;
        case Extra::free_then_entry:
            grow_image(a, 4194304);
            // The Ext2 entry follows a 4000000-sector free entry inside the grown space.
            append_entry(a, c.swapped, "Extra", "Apple_Free", end, 4000000);
            append_entry(a, c.swapped, "Other", "Ext2", end + 4000000, 8192);
            break;
    }
    // Fingerprints are taken after the setup, so a refusal must leave the prepared drive unchanged
    // byte for byte.
    const std::string before = rig->prints();
    auto ctx = rig->open();
    ASSERT_EQ(ctx->opened, 1);
    const std::uint64_t media_before = ctx->media_sectors;
    const std::uint64_t total_before = total_secs(*ctx);
    // Partition 15 on drive 0 is the one expected to grow; its data count is the base for the new
    // size.
    const std::uint32_t size15 = find_partition(ctx->partitions, 0, 15)->entry.data_count();

    const ExpansionPlan plan = plan_expansion(*ctx);
    ASSERT_EQ(plan.kind, ExpansionKind::force_expand);
    // The planned records are taken before the run, so they can be checked against the map after a
    // refusal as well as after success.
    const PartitionList planned = planned_partitions(*ctx, plan);
    testing::PromptRecorder prompts;
    const int result = run_expansion_plan(*ctx, plan);
    // No prompt is printed either way.
    EXPECT_TRUE(prompts.lines().empty());
    if (c.number != 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(ctx->error.title, "mfsadd");
        EXPECT_EQ(ctx->error.number, c.number);
        EXPECT_EQ(ctx->error.message, c.message);
        EXPECT_EQ(rig->prints(), before);
        // A refused plan pictures the drive as it is.
        expect_records_as_planned(planned, ctx->partitions);
        return;
    }
    ASSERT_EQ(result, 1) << ctx->error.message;
    ASSERT_TRUE(plan.force);
    // The new zone must exceed kExpandThreshold. Partition 15's data and block counts,
    // media_sectors and the superblock total must then all grow by exactly its size.
    const std::uint64_t zone = plan.force->zone.zone_size;
    EXPECT_GT(zone, kExpandThreshold);

    auto after = rig->open();
    ASSERT_EQ(after->opened, 1);
    EXPECT_TRUE(after->error.empty()) << after->error.message;
    EXPECT_EQ(after->partitions.count_a, 15);
    const PartitionRecord* grown = find_partition(after->partitions, 0, 15);
    EXPECT_EQ(grown->entry.name(), kExpandedPartitionName);
    EXPECT_EQ(grown->entry.data_count(), size15 + zone);
    EXPECT_EQ(grown->entry.block_count(), size15 + zone);
    EXPECT_EQ(after->media_sectors, media_before + zone);
    EXPECT_EQ(total_secs(*after), total_before + zone);
    // After the run, the superblock total must equal the sum of the rounded segment sizes.
    EXPECT_EQ(total_secs(*after), segment_total(*after));
    expect_records_as_planned(planned, after->partitions);
    // parted must read drive A's new map, including the grown partition's end at its start +
    // size15 + zone - 1.
    expect_parted_reads(rig->dir, a, c.swapped, after->partitions, 0);
}

// Successes cover both widths and a swapped map; refusals give numbers 8, 2 and 5, and
// nothing_to_do has only the few sectors left past partition 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForceExpand,
    ::testing::Values(ForceCase{"into_unmapped_space", false, false, Extra::unmapped, 0, ""},
                      ForceCase{"over_free_entry", false, false, Extra::free_entry, 0, ""},
                      ForceCase{"over_free_entry_64", true, false, Extra::free_entry, 0, ""},
                      ForceCase{"into_unmapped_space_swapped", false, true, Extra::unmapped, 0, ""},
                      ForceCase{"nothing_to_do", false, false, Extra::none, 8, "Nothing to do!"},
                      ForceCase{"small_free_entry", false, false, Extra::small_free_entry, 2,
                                "Not enough room to force expand!"},
                      ForceCase{"partition_after_the_media", false, false, Extra::entry_after, 5,
                                "Partitions are configured wrong.  You cannot force expand!"},
                      // The free entry would be dropped with the partition after it.
                      ForceCase{"free_entry_not_last", false, false, Extra::free_then_entry, 5,
                                "Partitions are configured wrong.  You cannot force expand!"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ForceExpandRefuses, FourteenRecordsAndMarriedVolumes) {
    {
        ti::ImageRecipe r = small();
        // The extra free entry gives 14 records, so mfsadd still has room and force_expand refuses
        // with 3 and writes nothing.
        r.extra_free_entry = true;  // 14 records
        Rig rig(r);
        const std::string before = rig.prints();
        auto ctx = rig.open();
        EXPECT_EQ(choose_expansion(*ctx), ExpansionKind::mfsadd);
        EXPECT_EQ(force_expand(*ctx), -1);
        EXPECT_EQ(ctx->error.number, 3);
        EXPECT_EQ(ctx->error.message, "You cannot force expand since you have room to grow!");
        EXPECT_EQ(rig.prints(), before);
    }
    {
        ti::ImageRecipe r = small();
        r.married = true;
        Rig rig(r);
        // The married images are built, but only drive A is put in the drive table and opened;
        // force_expand refuses with 1 and leaves A unchanged.
        rig.with_b = false;  // drive A alone
        const std::string before = fingerprint(rig.a);
        auto ctx = rig.open();
        EXPECT_EQ(force_expand(*ctx), -1);
        EXPECT_EQ(ctx->error.number, 1);
        EXPECT_EQ(ctx->error.message, "You can force expand only on a single drive!");
        EXPECT_EQ(fingerprint(rig.a), before);
    }
}

// Eleven partitions and four more entries: 15 records, but the chain ends with an inode zone.
TEST(ForceExpandRefuses, ChainNotEndingInAMediaZone) {
    // Turning off second_pair and turning on inode_zone2_in_media build a chain whose last zone is
    // not a media zone, the case this test needs.
    ti::ImageRecipe r = small();
    r.second_pair = false;
    r.inode_zone2_in_media = true;
    Rig rig(r);
    std::uint32_t end = map_end(rig.a, false);
    // Four 1024-sector Ext2 entries bring the map to 15 records; the growth then adds 4096 sectors
    // for them plus 4194304 more.
    for (int i = 0; i < 4; ++i) {
        append_entry(rig.a, false, "Other", "Ext2", end, 1024);
        end += 1024;
    }
    grow_image(rig.a, 4194304 + 4096);
    const std::string before = rig.prints();
    auto ctx = rig.open();
    ASSERT_EQ(ctx->partitions.count_a, 15);
    EXPECT_EQ(force_expand(*ctx), -1);
    EXPECT_EQ(ctx->error.number, 4);
    EXPECT_EQ(ctx->error.message, "Mfs Zones are configured wrong. You cannot force expand!");
    EXPECT_EQ(rig.prints(), before);
}

TEST(ForceExpandWrites, EveryFailedWriteFailsWithSeven) {
    // Each run writes to the images, so every attempt needs a fresh 15-record drive grown by
    // 4194304 sectors.
    auto prepare = [] {
        auto rig = fifteen();
        grow_image(rig->a, 4194304);
        return rig;
    };
    std::uint64_t writes = 0;
    {
        auto rig = prepare();
        auto ctx = rig->open();
        // An empty fault plan fails nothing; this run gives the drive write count that io_counts
        // reports for a successful force expansion.
        set_fault_plan({});
        ASSERT_EQ(force_expand(*ctx), 1);
        writes = io_counts().drive_writes;
    }
    // The successful run makes 21 drive writes, and the loop below fails each one in turn.
    EXPECT_EQ(writes, 4u + 2u + 15u);
    for (std::uint64_t k = 1; k <= writes; ++k) {
        auto rig = prepare();
        auto ctx = rig->open();
        // Failing the k-th drive write, for every k from 1 to 21, must end with error 7 each time.
        set_fault_plan({.drive_write = k});
        EXPECT_EQ(force_expand(*ctx), -1) << k;
        EXPECT_EQ(ctx->error.number, 7) << k;
        EXPECT_EQ(ctx->error.message, "Error creating new zone!") << k;
    }
    // Clears the plan so that later tests run without faults.
    clear_fault_plan();
}

TEST(ExpandAfterCopy, RunsTheChosenExpansion) {
    {
        ti::ImageRecipe r = small();
        // With this model the 15-record drive is not force-expanded: expand_after_copy returns 0,
        // prints mfsadd's refusal and writes nothing.
        r.model = "TCD652160";
        auto rig = fifteen(r);
        grow_image(rig->a, 4194304);
        const std::string before = rig->prints();
        auto ctx = rig->open();
        testing::PromptRecorder prompts;
        EXPECT_EQ(expand_after_copy(*ctx), 0);
        EXPECT_EQ(prompts.lines(),
                  std::vector<std::string>{"[Mfsadd] Sorry! You have no more partitions left."});
        EXPECT_EQ(rig->prints(), before);
    }
    {
        // With the recipe's own model the same drive is force-expanded without prompts, and its
        // media grows.
        auto rig = fifteen();
        grow_image(rig->a, 4194304);
        auto ctx = rig->open();
        const std::uint64_t media_before = ctx->media_sectors;
        testing::PromptRecorder prompts;
        EXPECT_EQ(expand_after_copy(*ctx), 1);
        EXPECT_TRUE(prompts.lines().empty());
        EXPECT_GT(rig->open()->media_sectors, media_before);
    }
    {
        ti::ImageRecipe r = small();
        r.model = "TCD652160";
        // A 14-record drive of that model takes the mfsadd path and reports that mfsadd is done.
        r.extra_free_entry = true;
        Rig rig(r);
        auto ctx = rig.open();
        testing::PromptRecorder prompts;
        EXPECT_EQ(expand_after_copy(*ctx), 1);
        EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Mfsadd] Mfsadd is done!"});
    }
}

}  // namespace
}  // namespace drovik
