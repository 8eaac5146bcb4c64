// Mfsadd: pairs added over free entries and unmapped space of drive A and drive B, a fresh drive
// B, the refusals (which leave every drive as it was) and failed writes.

#include "expand/mfsadd.h"

#include <gtest/gtest.h>

#include <ostream>

#include "expand/drive_b_map.h"
#include "expand/expand_rig.h"
#include "expand/expansion_plan.h"
#include "support/prompt_recorder.h"

namespace drovik {
namespace {

using namespace expandtest;

// Only the inode count differs from the recipe defaults. The tests below build on this recipe and
// add free entries, unmapped space or a married drive B.
ti::ImageRecipe small() {
    ti::ImageRecipe r;
    r.inode_count = 256;
    return r;
}

// After a successful run: the volume opens without a warning, the media sectors grew by the new
// zones, total_secs counts every segment, and parted reads each drive's map.
void expect_expanded(const Rig& rig, std::uint64_t media_before, std::uint64_t total_before,
                     const ExpansionPlan& plan) {
    auto ctx = rig.open();
    ASSERT_EQ(ctx->opened, 1);
    EXPECT_TRUE(ctx->error.empty()) << ctx->error.number << " " << ctx->error.message;
    EXPECT_EQ(ctx->media_sectors, media_before + plan.capacity_gained());
    // Each pair's application partition is a segment too, so total_secs grows by the media
    // capacity plus kAppPartitionSectors per pair. For example, one pair adds capacity_gained() +
    // kAppPartitionSectors.
    std::uint64_t added = plan.capacity_gained();
    for (std::size_t i = 0; i < plan.pairs.size(); ++i) {
        added += kAppPartitionSectors;
    }
    EXPECT_EQ(total_secs(*ctx), total_before + added);
    EXPECT_EQ(total_secs(*ctx), segment_total(*ctx));
    for (const PartitionPairPlan& pair : plan.pairs) {
        const PartitionRecord* app = find_partition(ctx->partitions, pair.drive, pair.app_number);
        const PartitionRecord* media =
            find_partition(ctx->partitions, pair.drive, pair.media_number);
        ASSERT_TRUE(app && media);
        EXPECT_EQ(app->entry.name(), kAppPartitionName);
        EXPECT_EQ(app->entry.data_count(), kAppPartitionSectors);
        EXPECT_EQ(media->entry.name(), kMediaPartitionName);
        // Each media partition starts right after its pair's application partition, at pair.start
        // + kAppPartitionSectors.
        EXPECT_EQ(media->entry.physical_start(), pair.start + kAppPartitionSectors);
        EXPECT_EQ(media->entry.data_count(), pair.zone.zone_size);
    }
    expect_parted_reads(rig.dir, rig.a, rig.recipe.swapped, ctx->partitions, 0);
    // Drive B's map is read by parted only when the reopened volume has drive-B entries. Otherwise
    // drive A alone is checked.
    if (ctx->partitions.count_b > 0) {
        expect_parted_reads(rig.dir, rig.b, rig.recipe.swapped, ctx->partitions, 1);
    }
}

// One pair the plan should contain: the drive (0 for A, 1 for B), the application and media
// partition numbers, and whether the pair takes over an existing free record.
struct PairWant {
    int drive;
    int app;
    int media;
    bool reuse;
};

// blank_b and grow_a are the second and third Rig arguments; a nonzero blank_b also means the plan
// must set init_drive_b. devlist_tail is matched against the end of the device list after the run.
struct AddCase {
    const char* label;
    ti::ImageRecipe recipe;
    std::uint64_t blank_b = 0;
    std::uint64_t grow_a = 0;
    std::vector<PairWant> pairs;
    std::string devlist_tail;
};
// gtest prints the case by its label instead of dumping the struct's bytes.
void PrintTo(const AddCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<AddCase> add_cases() {
    std::vector<AddCase> cases;
    ti::ImageRecipe free_a = small();
    free_a.extra_free_entry = true;
    // The leading space makes the tail match only whole device names, so a name ending in "a14"
    // cannot match by accident.
    cases.push_back(
        {"free_entry_on_a", free_a, 0, 0, {{0, 14, 15, true}}, " /dev/hda14 /dev/hda15"});
    ti::ImageRecipe eleven = small();
    eleven.second_pair = false;
    // Without the second pair drive A has eleven partitions. The unmapped space of drive A becomes
    // new records 12 and 13 rather than reusing a free one.
    cases.push_back({"unmapped_space_on_a",
                     eleven,
                     0,
                     4194304,
                     {{0, 12, 13, false}},
                     "/dev/hda11 /dev/hda12 /dev/hda13"});
    ti::ImageRecipe v64 = free_a;
    v64.is64 = true;
    cases.push_back({"free_entry_64", v64, 0, 0, {{0, 14, 15, true}}, " /dev/hda14 /dev/hda15"});
    ti::ImageRecipe swapped = free_a;
    swapped.swapped = true;
    // Only the last name is checked in the swapped layout.
    cases.push_back({"free_entry_swapped", swapped, 0, 0, {{0, 14, 15, true}}, " /dev/hda15"});
    // A fresh drive B spends its first 64 sectors on the bootpage and map (the Extra entry starts
    // at 64), which leaves 4194304 sectors for partitions 2 and 3.
    cases.push_back(
        {"blank_b", small(), 4194304 + 64, 0, {{1, 2, 3, true}}, "/dev/hda13 /dev/hdb2 /dev/hdb3"});
    ti::ImageRecipe tcd648 = small();
    tcd648.model = "TCD648250B";
    // A TCD648 model names drive B /dev/hdc, so the device list and the bootpage root use hdc.
    cases.push_back({"blank_b_hdc",
                     tcd648,
                     4194304 + 64,
                     0,
                     {{1, 2, 3, true}},
                     "/dev/hda13 /dev/hdc2 /dev/hdc3"});
    ti::ImageRecipe swapped_plain = small();
    swapped_plain.swapped = true;
    cases.push_back(
        {"blank_b_swapped", swapped_plain, 4194304 + 64, 0, {{1, 2, 3, true}}, " /dev/hdb3"});
    // Both drives grow in one run; the plan lists drive A's pair before drive B's, and the device
    // list ends with both pairs in that order.
    cases.push_back({"a_and_blank_b",
                     free_a,
                     5000000,
                     0,
                     {{0, 14, 15, true}, {1, 2, 3, true}},
                     "/dev/hda13 /dev/hda14 /dev/hda15 /dev/hdb2 /dev/hdb3"});
    ti::ImageRecipe married = small();
    married.married = true;
    married.extra_free_entry_b = true;
    // A married drive B already has partitions up to its free entry, so the pair reuses that entry
    // as partitions 4 and 5.
    cases.push_back({"married_b_free_entry",
                     married,
                     0,
                     0,
                     {{1, 4, 5, true}},
                     "/dev/hdb2 /dev/hdb3 /dev/hdb4 /dev/hdb5"});
    return cases;
}

class MfsaddRuns : public ::testing::TestWithParam<AddCase> {};

TEST_P(MfsaddRuns, AddsThePlannedPairs) {
    const AddCase& c = GetParam();
    Rig rig(c.recipe, c.blank_b, c.grow_a);
    auto ctx = rig.open();
    ASSERT_EQ(ctx->opened, 1);
    const std::uint64_t media_before = ctx->media_sectors;
    const std::uint64_t total_before = total_secs(*ctx);

    // The plan is made from the same opened context before mfsadd changes it. That lets its pair
    // numbers, device list and partition records be compared with what mfsadd actually wrote.
    const ExpansionPlan plan = plan_expansion(*ctx);
    ASSERT_EQ(plan.kind, ExpansionKind::mfsadd);
    ASSERT_EQ(plan.error_number, 0) << plan.error_message;
    ASSERT_EQ(plan.pairs.size(), c.pairs.size());
    EXPECT_EQ(plan.init_drive_b, c.blank_b != 0);
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
        EXPECT_EQ(plan.pairs[i].drive, c.pairs[i].drive);
        EXPECT_EQ(plan.pairs[i].app_number, c.pairs[i].app);
        EXPECT_EQ(plan.pairs[i].media_number, c.pairs[i].media);
        EXPECT_EQ(plan.pairs[i].reuses_free_record, c.pairs[i].reuse);
        EXPECT_EQ(plan.pairs[i].zone.min_chunk, kMediaChunk);
    }

    // The expected records are taken before the run, while ctx still shows the old map.
    const PartitionList planned = planned_partitions(*ctx, plan);

    testing::PromptRecorder prompts;
    ASSERT_EQ(mfsadd(*ctx), 1) << ctx->error.number << " " << ctx->error.message;
    // A successful run shows exactly one prompt, the informational completion line.
    ASSERT_EQ(prompts.lines(), std::vector<std::string>{"[Mfsadd] Mfsadd is done!"});
    EXPECT_EQ(prompts.prompts()[0].icon, MessageIcon::Information);
    const std::string devlist = ctx->is_64bit ? ctx->super64.devlist() : ctx->super32.devlist();
    EXPECT_TRUE(devlist.ends_with(c.devlist_tail)) << devlist;
    // The final device list is the list planned after the last pair.
    EXPECT_EQ(devlist, plan.pairs.back().devlist_after);
    expect_expanded(rig, media_before, total_before, plan);
    // The records are read again from disk through a fresh open, not from the context mfsadd
    // updated.
    expect_records_as_planned(planned, rig.open()->partitions);

    if (c.blank_b != 0) {
        // The fresh bootpage, in drive A's byte order.
        Bytes boot = ti::read_bytes(rig.b, 0, 512);
        // A swapped image's bootpage starts with a different first byte. It is swapped back to
        // 16-bit order before the root string is read.
        if (c.recipe.swapped) {
            EXPECT_EQ(boot[0], 0x92);
            ti::swap16(boot);
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[4])),
                  model_uses_hdc(c.recipe.model) ? "root=/dev/hdc4" : "root=/dev/hdb4");
    }
}

// Each instantiated test is named after its case label.
INSTANTIATE_TEST_SUITE_P(Layouts, MfsaddRuns, ::testing::ValuesIn(add_cases()),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

// ---------------------------------------------------------------- refusals

struct RefusalCase {
    const char* label;
    ti::ImageRecipe recipe;
    std::uint64_t blank_b = 0;
    int number;
    std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<RefusalCase> refusal_cases() {
    std::vector<RefusalCase> cases;
    // The default small image has no free entry and no unmapped space, so mfsadd refuses with
    // error 22.
    cases.push_back({"no_room", small(), 0, 22, "No available space to expand!"});
    // A blank drive B of 1000000 sectors is too small for a pair, which gives error 27.
    cases.push_back({"blank_b_too_small", small(), 1000000, 27,
                     "Not enough space to add anything on Tivo B drive!"});
    ti::ImageRecipe married = small();
    married.married = true;
    married.extra_free_entry_b = true;
    married.extra_free_sectors = 1000000;
    // A free entry of 1000000 sectors on a married drive B is refused just like a blank drive B of
    // that size.
    cases.push_back({"married_b_free_entry_too_small", married, 0, 27,
                     "Not enough space to add anything on Tivo B drive!"});
    return cases;
}

class MfsaddRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MfsaddRefuses, WithItsErrorAndNothingWritten) {
    const RefusalCase& c = GetParam();
    Rig rig(c.recipe, c.blank_b);
    // The image fingerprints taken before opening must match afterwards, proving a refusal writes
    // nothing.
    const std::string before = rig.prints();
    auto ctx = rig.open();
    ASSERT_EQ(ctx->opened, 1);
    testing::PromptRecorder prompts;
    EXPECT_EQ(mfsadd(*ctx), -1);
    EXPECT_EQ(ctx->error.title, "mfsadd");
    EXPECT_EQ(ctx->error.number, c.number);
    EXPECT_EQ(ctx->error.message, c.message);
    EXPECT_TRUE(prompts.lines().empty());
    EXPECT_EQ(rig.prints(), before);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MfsaddRefuses, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

// Free space of exactly kExpandThreshold sectors is not enough to add a pair. The run still
// reports success, but no byte of the images changes.
TEST(Mfsadd, ExactlyTheThresholdAddsNothingAndIsDone) {
    ti::ImageRecipe r = small();
    r.extra_free_entry = true;
    r.extra_free_sectors = kExpandThreshold;
    Rig rig(r);
    const std::string before = rig.prints();
    auto ctx = rig.open();
    testing::PromptRecorder prompts;
    EXPECT_EQ(mfsadd(*ctx), 1);
    EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Mfsadd] Mfsadd is done!"});
    EXPECT_EQ(rig.prints(), before);
}

// Drive A's 4194304 unmapped sectors get a pair first, then drive B's 1000000-sector free entry is
// too small. The error keeps number 27 with a different message, and drive A's new pair remains.
TEST(Mfsadd, DriveBTooSmallAfterDriveAKeepsDriveAExpanded) {
    ti::ImageRecipe r = small();
    r.married = true;
    r.extra_free_entry_b = true;
    r.extra_free_sectors = 1000000;
    Rig rig(r, 0, 4194304);
    // Drive B's bootpage and map stay; only the link in its last zone map changes.
    const Bytes b_before = ti::read_bytes(rig.b, 0, 5 * 512);
    auto ctx = rig.open();
    const std::uint64_t media_before = ctx->media_sectors;
    testing::PromptRecorder prompts;
    EXPECT_EQ(mfsadd(*ctx), -1);
    EXPECT_EQ(ctx->error.number, 27);
    EXPECT_EQ(ctx->error.message, "Not enough space to add anything!");
    EXPECT_EQ(ti::read_bytes(rig.b, 0, 5 * 512), b_before);
    auto reopened = rig.open();
    ASSERT_EQ(reopened->opened, 1);
    EXPECT_TRUE(reopened->error.empty()) << reopened->error.message;
    // Eleven... thirteen records plus the new pair make fifteen on drive A, and the media sectors
    // grew.
    EXPECT_EQ(reopened->partitions.count_a, 15);
    EXPECT_GT(reopened->media_sectors, media_before);
}

TEST(Mfsadd, MediaChunkRuleBoundary) {
    // The two sizes lie 1024 sectors apart, on either side of the point where the larger chunk
    // rule takes over.
    EXPECT_EQ(media_min_chunk(156249088), kMediaChunk);
    EXPECT_EQ(media_min_chunk(156250112), kLargeMediaChunk);
    for (const std::uint64_t media : {std::uint64_t{156249088}, std::uint64_t{156250112}}) {
        ti::ImageRecipe r = small();
        r.extra_free_entry = true;
        // The free entry holds the application partition plus exactly the media size under test,
        // so the plan's media size equals that value.
        r.extra_free_sectors = media + kAppPartitionSectors;
        Rig rig(r);
        auto ctx = rig.open();
        const std::uint64_t media_before = ctx->media_sectors;
        const std::uint64_t total_before = total_secs(*ctx);
        const ExpansionPlan plan = plan_mfsadd(*ctx);
        ASSERT_EQ(plan.pairs.size(), 1u);
        EXPECT_EQ(plan.pairs[0].media_size, media);
        EXPECT_EQ(plan.pairs[0].zone.min_chunk,
                  media == 156249088 ? kMediaChunk : kLargeMediaChunk);
        testing::PromptRecorder prompts;
        ASSERT_EQ(run_expansion_plan(*ctx, plan), 1) << ctx->error.message;
        expect_expanded(rig, media_before, total_before, plan);
    }
}

// Pads the device list of the super header (and its copy) with names of no partition, to `length`
// characters.
void pad_devlist(const Rig& rig, std::size_t length) {
    std::string devlist = rig.layout.devlist;
    // Fillers " /dev/hdaq..." of 9 to 12 characters, as even as the room allows.
    const std::size_t room = length - devlist.size();
    // count rounds room / 12 up, so each filler is at most 12 characters.
    const std::size_t count = (room + 11) / 12;
    for (std::size_t i = 0; i < count; ++i) {
        // The first room % count fillers take one extra character. For example, room 30 gives
        // count 3 and three fillers of 10 characters.
        const std::size_t take = room / count + (i < room % count ? 1 : 0);
        // " /dev/hda" is 9 characters, so take − 9 'q' letters finish each filler.
        devlist += " /dev/hda" + std::string(take - 9, 'q');
    }
    const std::size_t width = rig.recipe.is64 ? 132 : 128;
    // The field is zero-filled to its full width, so writing it also clears any old bytes after
    // the padded list.
    Bytes field(width);
    std::copy(devlist.begin(), devlist.end(), field.begin());
    // The list is written both in volume sector 0 and in the super header's copy, and each record
    // is restamped after the write.
    for (const std::uint64_t vs : {std::uint64_t{0}, rig.layout.super_copy_volume_sector}) {
        auto [path, offset] = rig.layout.locate(vs);
        Bytes sector = ti::read_bytes(path, offset, 512);
        std::copy(field.begin(), field.end(), sector.begin() + 36);
        ti::write_bytes(path, offset, sector);
        ti::restamp_volume_record(rig.layout, vs, rig.layout.header_bytes(), 2);
    }
}

TEST(Mfsadd, DevlistRoomKeepsTheTerminator) {
    for (const bool is64 : {false, true}) {
        const std::size_t width = is64 ? 132 : 128;
        // The two lengths sit on either side of the limit. A new pair " /dev/hda14 /dev/hda15"
        // needs 22 characters plus one terminator, so width − 23 fits and width − 22 does not.
        for (const std::size_t length : {width - 23, width - 22}) {
            SCOPED_TRACE(std::to_string(length) + (is64 ? " 64-bit" : " 32-bit"));
            ti::ImageRecipe r = small();
            r.is64 = is64;
            r.extra_free_entry = true;
            Rig rig(r);
            pad_devlist(rig, length);
            const std::string before = rig.prints();
            auto ctx = rig.open();
            ASSERT_EQ(ctx->opened, 1);
            ASSERT_EQ((is64 ? ctx->super64.devlist() : ctx->super32.devlist()).size(), length);
            testing::PromptRecorder prompts;
            if (length + 22 + 1 <= width) {
                EXPECT_EQ(mfsadd(*ctx), 1) << ctx->error.message;
                auto reopened = rig.open();
                EXPECT_EQ(reopened->devlist_count, 12);
                EXPECT_EQ(reopened->partitions.count_a, 15);
            } else {
                // The pair itself names the devlist; Mfsadd reports the drive.
                int number = 0;
                std::string message;
                const auto free = find_free_record(ctx->partitions, 0);
                // Called directly, the pair planner gives error 24 with the devlist message.
                // mfsadd keeps the number but replaces the message with one naming drive A.
                EXPECT_FALSE(plan_partition_pair(*ctx, 4194304, free, 0, number, message));
                EXPECT_EQ(number, 24);
                EXPECT_EQ(message,
                          "You don't have enough space in the devlist to add another partition!");
                EXPECT_EQ(mfsadd(*ctx), -1);
                EXPECT_EQ(ctx->error.number, 24);
                EXPECT_EQ(ctx->error.message, "Could not add extra space on Tivo A drive!");
                EXPECT_EQ(rig.prints(), before);
            }
        }
    }
}

// Each write of a run over drive A and a fresh drive B, failed in turn, ends the run with the
// error of the step it belongs to.
TEST(Mfsadd, EveryFailedWriteEndsTheRunWithItsError) {
    ti::ImageRecipe r = small();
    r.extra_free_entry = true;
    auto make = [&] { return std::make_unique<Rig>(r, 5000000); };
    std::uint64_t writes = 0;
    ExpansionPlan plan;
    {
        auto rig = make();
        auto ctx = rig->open();
        plan = plan_mfsadd(*ctx);
        testing::PromptRecorder prompts;
        // An empty fault plan fails nothing, but io_counts() then reports the writes of this clean
        // run.
        set_fault_plan({});
        ASSERT_EQ(run_expansion_plan(*ctx, plan), 1);
        writes = io_counts().drive_writes;
    }
    ASSERT_EQ(plan.pairs.size(), 2u);
    // Fresh drive B: bootpage and two entries; each pair: four map copies, two super headers and
    // its drive's map.
    const std::uint64_t init = 3;
    const std::uint64_t pair_a = 4 + 2 + std::uint64_t(plan.pairs[0].count_after);
    const std::uint64_t pair_b = 4 + 2 + std::uint64_t(plan.pairs[1].count_after);
    ASSERT_EQ(writes, init + pair_a + pair_b);
    // Each rerun starts from fresh images and fails only write k, so every write position is
    // covered once.
    for (std::uint64_t k = 1; k <= writes; ++k) {
        auto rig = make();
        auto ctx = rig->open();
        testing::PromptRecorder prompts;
        set_fault_plan({.drive_write = k});
        EXPECT_EQ(mfsadd(*ctx), -1) << k;
        // Failed writes map to errors by step. A failure while setting up drive B gives error 1,
        // one during drive A's pair gives 24, and one during drive B's pair gives 25.
        const int want = k <= init ? 1 : k <= init + pair_a ? 24 : 25;
        EXPECT_EQ(ctx->error.number, want) << k;
        EXPECT_TRUE(prompts.lines().empty()) << k;
    }
    auto rig = make();
    auto ctx = rig->open();
    // A failed flush also ends the run, with error 1.
    set_fault_plan({.fail_flush = true});
    EXPECT_EQ(mfsadd(*ctx), -1);
    EXPECT_EQ(ctx->error.number, 1);
    // The fault plan is cleared so later tests run without injected failures.
    clear_fault_plan();
}

// ---------------------------------------------------------------- fresh drive B

TEST(FreshDriveB, BootpageAndTwoEntriesInsideTheDrive) {
    struct Case {
        std::string model;
        bool swapped;
        std::uint64_t sectors;
        std::uint32_t free_size;
    };
    const Case cases[] = {
        {"TCD540040", false, 3000000, 3000000 - 64},
        {"TCD648250B", true, 3000000, 3000000 - 64},
        {"TCD540040", false, (1ull << 32) + 1000, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + (c.swapped ? " swapped " : " ") + std::to_string(c.sectors));
        ti::ImageRecipe r = small();
        r.model = c.model;
        r.swapped = c.swapped;
        Rig rig(r, c.sectors);
        auto ctx = rig.open();
        ASSERT_EQ(init_drive_b_map(*ctx), 1);
        Bytes head = ti::read_bytes(rig.b, 0, 3 * 512);
        EXPECT_EQ(head[0], c.swapped ? 0x92 : 0x14);
        if (c.swapped) {
            ti::swap16(head);
        }
        EXPECT_EQ(head[2], 3);
        EXPECT_EQ(head[3], 6);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&head[4])),
                  c.model.starts_with("TCD648") ? "root=/dev/hdc4" : "root=/dev/hdb4");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&head[132])), "unnamed");
        const auto map = PartitionEntry::from_sector(std::span(head).subspan(512, 512));
        const auto extra = PartitionEntry::from_sector(std::span(head).subspan(1024, 512));
        // Both entries report a two-entry map: the map itself in sectors 1 to 63, and the Extra
        // free entry from sector 64 to the end of the drive.
        EXPECT_EQ(map.map_entries(), 2u);
        EXPECT_EQ(map.physical_start(), 1u);
        EXPECT_EQ(map.block_count(), 63u);
        EXPECT_EQ(map.type(), "Apple_partition_map");
        EXPECT_EQ(extra.map_entries(), 2u);
        EXPECT_EQ(extra.physical_start(), 64u);
        EXPECT_EQ(extra.block_count(), c.free_size);
        EXPECT_EQ(extra.data_count(), c.free_size);
        EXPECT_EQ(extra.name(), "Extra");
        EXPECT_EQ(extra.type(), "Apple_Free");
        EXPECT_EQ(extra.status(), 0x33u);
    }
}

}  // namespace
}  // namespace drovik
