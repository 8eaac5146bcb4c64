// Mfscopy on built images: every variant onto blank drives and onto drives holding old data, the
// destination sizes and their results, refusals that write nothing, a married pair, unreadable
// source sectors and a failing destination.

#include "expand/mfscopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "backup/swap.h"
#include "disk/segments.h"
#include "expand/expand_rig.h"
#include "mfs/volume.h"
#include "platform/bad_sectors.h"
#include "platform/drive_io.h"

namespace drovik {
namespace {

using namespace expandtest;

// Small drives: the copy's work is the same, the images are quick to build.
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

// The progress reports of one run.
struct Reports {
    std::vector<std::pair<ProgressKind, std::string>> seen;
    ProgressSink sink() {
        return [this](const std::string& text, ProgressKind kind, int) {
            seen.emplace_back(kind, text);
            return 1;
        };
    }
    std::string errors() const {
        std::string all;
        for (const auto& [kind, text] : seen) {
            if (kind == ProgressKind::Error) {
                all += text + "\n";
            }
        }
        return all;
    }
    bool has(ProgressKind kind, const std::string& text) const {
        return std::find(seen.begin(), seen.end(), std::make_pair(kind, text)) != seen.end();
    }
};

// Source drives built from a recipe, destinations as blank (or old-data) images; the drive table
// lists source A, source B (when married), destination A, destination B (when asked).
struct CopyRig {
    testing::TempDir dir;
    ti::ImageLayout layout;
    std::string a, b, to_a, to_b;
    bool married = false;
    MfscopyOptions options;
    bool plan_extra_a = false;
    bool plan_extra_b = false;

    explicit CopyRig(const ti::ImageRecipe& r) : married(r.married) {
        a = dir.file("a.img");
        b = dir.file("b.img");
        to_a = dir.file("to_a.img");
        to_b = dir.file("to_b.img");
        layout = ti::build_drive_images(r, a, r.married ? b : "");
    }
    // Sets the table with destinations of the given sizes (0 = no destination B).
    void destinations(std::uint64_t sectors_a, std::uint64_t sectors_b = 0) {
        testing::make_blank_image(to_a, sectors_a);
        std::vector<std::string> table{a};
        if (married) {
            table.push_back(b);
        }
        options.dest_a = static_cast<int>(table.size());
        table.push_back(to_a);
        options.dest_b = -1;
        if (sectors_b != 0) {
            testing::make_blank_image(to_b, sectors_b);
            options.dest_b = static_cast<int>(table.size());
            table.push_back(to_b);
        }
        set_drive_table(table);
    }
    std::unique_ptr<VolumeContext> source() const {
        return create_volume_context(0, married ? 1 : -1);
    }
    std::string source_prints() const {
        return fingerprint(a) + "|" + (married ? fingerprint(b) : "");
    }
    std::string dest_prints() const {
        return fingerprint(to_a) + "|" + (options.dest_b >= 0 ? fingerprint(to_b) : "");
    }
    // The layout's size on destination A (and B), planned on a destination far too large.
    std::pair<std::uint64_t, std::uint64_t> layout_size() {
        destinations(8'000'000, married ? 8'000'000 : 0);
        auto src = source();
        const CopyPlan plan = plan_mfscopy(*src, options);
        EXPECT_FALSE(plan.refused()) << plan.error_message;
        return {plan.next_a, plan.next_b};
    }
};

// Old data everywhere the layout may land: an old partition map of twenty entries and a stripe
// of pattern bytes every 8 MiB.
void fill_old_data(const std::string& path, bool swapped) {
    const std::uint64_t sectors = image_sectors(path);
    for (int n = 1; n <= 20; ++n) {
        write_entry(path, n,
                    PartitionEntry::make(20, static_cast<std::uint32_t>(n * 1000), 1000, "Old",
                                         n == 20 ? "Apple_Free" : "Ext2"),
                    swapped);
    }
    Bytes stripe(256 * 1024);
    for (std::size_t i = 0; i < stripe.size(); ++i) {
        stripe[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    }
    for (std::uint64_t s = 64; s + 512 <= sectors; s += 16384) {
        ti::write_bytes(path, s * 512, stripe);
    }
}

// The first sector where two runs of sectors differ, or -1 when they agree.
std::int64_t first_difference(const std::string& x, std::uint64_t x_start, const std::string& y,
                              std::uint64_t y_start, std::uint64_t count) {
    constexpr std::uint64_t kPiece = 2048;
    for (std::uint64_t done = 0; done < count; done += kPiece) {
        const std::uint64_t n = std::min(kPiece, count - done);
        const Bytes bx = ti::read_bytes(x, (x_start + done) * 512, n * 512);
        const Bytes by = ti::read_bytes(y, (y_start + done) * 512, n * 512);
        if (bx != by) {
            for (std::uint64_t i = 0; i < n; ++i) {
                if (!std::equal(bx.begin() + i * 512, bx.begin() + (i + 1) * 512,
                                by.begin() + i * 512)) {
                    return static_cast<std::int64_t>(done + i);
                }
            }
            return static_cast<std::int64_t>(done);
        }
    }
    return -1;
}

// The physical place of a volume sector on an opened volume.
std::pair<int, std::uint64_t> place_of(const VolumeContext& ctx, std::uint64_t vs) {
    if (ctx.is_64bit) {
        const VolumeSegment64* s = find_segment(ctx.segments64, vs);
        return s ? std::make_pair(s->drive, s->physical_start + vs - s->first)
                 : std::make_pair(-1, std::uint64_t{0});
    }
    const VolumeSegment32* s = find_segment(ctx.segments32, static_cast<std::uint32_t>(vs));
    return s ? std::make_pair(s->drive, std::uint64_t{s->physical_start} + vs - s->first)
             : std::make_pair(-1, std::uint64_t{0});
}

std::string devlist_of(const VolumeContext& ctx) {
    return ctx.is_64bit ? ctx.super64.devlist() : ctx.super32.devlist();
}

// Every check a finished copy must pass: the map of the plan, the OS and application partitions
// and every stream run byte-identical, a fresh swap signature, the rebuilt device list and size,
// and a destination that opens without an error.
void expect_faithful_copy(CopyRig& rig, const CopyPlan& plan, const VolumeContext& src,
                          VolumeContext& dest) {
    const bool swapped = rig.layout.recipe.swapped;
    ASSERT_EQ(dest.opened, 1);
    EXPECT_TRUE(dest.error.empty()) << dest.error.message;
    // The map, entry by entry, then "Extra".
    for (const LayoutEntry& e : plan.entries) {
        const std::string& path = e.drive == 0 ? rig.to_a : rig.to_b;
        const PartitionEntry got = read_entry(path, e.number, swapped);
        EXPECT_EQ(got.physical_start(), e.start) << e.name;
        EXPECT_EQ(got.block_count(), e.size) << e.name;
        EXPECT_EQ(got.data_count(), e.size) << e.name;
        EXPECT_EQ(got.name(), e.name);
        EXPECT_EQ(got.type(), e.type);
        EXPECT_EQ(got.map_entries(), e.drive == 0 ? plan.map_count_a : plan.map_count_b);
        EXPECT_EQ(got.status(), kPartitionStatus);
    }
    if (plan.extra_a) {
        const PartitionEntry x = read_entry(rig.to_a, static_cast<int>(plan.map_count_a), swapped);
        EXPECT_EQ(x.type(), "Apple_Free");
        EXPECT_EQ(x.name(), "Extra");
        EXPECT_EQ(std::uint64_t{x.physical_start()} + x.block_count(), plan.dest_a_sectors - 1);
    }
    // Whole partitions byte for byte.
    for (const LayoutEntry& e : plan.entries) {
        if (e.action != CopyAction::copy) {
            continue;
        }
        const std::string& from = e.source_drive == 0 ? rig.a : rig.b;
        const std::string& to = e.drive == 0 ? rig.to_a : rig.to_b;
        const bool header_partition = e.drive == 0 && e.number == 10;
        if (header_partition) {
            // The super header is rebuilt: compare around it.
            EXPECT_EQ(first_difference(from, e.source_start + 1, to, e.start + 1, e.size - 2), -1)
                << e.name;
        } else {
            EXPECT_EQ(first_difference(from, e.source_start, to, e.start, e.size), -1) << e.name;
        }
    }
    // Every stream run at its volume sector.
    int runs = 0;
    for (const ti::InodeFact& inode : rig.layout.inodes) {
        if (inode.type != ti::kTyStream || inode.refcount == 0) {
            continue;
        }
        for (const ti::RunFact& run : inode.runs) {
            const auto [from_path, from_offset] = rig.layout.locate(run.start);
            const auto [drive, sector] = place_of(dest, run.start);
            ASSERT_GE(drive, 0) << "fsid " << inode.fsid;
            const std::string& to = drive == 0 ? rig.to_a : rig.to_b;
            EXPECT_EQ(first_difference(from_path, from_offset / 512, to, sector, run.count), -1)
                << "fsid " << inode.fsid << " run at " << run.start;
            ++runs;
        }
    }
    EXPECT_GT(runs, 3);
    // Device list and size.
    EXPECT_EQ(devlist_of(dest), plan.devlist_after);
    EXPECT_EQ(total_secs(dest), total_secs(src));
    EXPECT_EQ(total_secs(dest), plan.total_secs_after);
    EXPECT_EQ(dest.inode_sectors, src.inode_sectors);
    EXPECT_EQ(dest.software, src.software);
    // A fresh swap signature at the chosen size, recognised by blkid.
    const LayoutEntry* swap = nullptr;
    for (const LayoutEntry& e : plan.entries) {
        if (e.action == CopyAction::swap) {
            swap = &e;
        }
    }
    ASSERT_NE(swap, nullptr);
    EXPECT_EQ(swap->size, static_cast<std::uint64_t>(rig.options.swap_mb) * 2048);
    Bytes page = ti::read_bytes(rig.to_a, swap->start * 512, kSwapPageBytes);
    if (swapped) {
        ti::swap16(page);
    }
    const auto expected = swap_signature_page(swap->size);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), expected.begin()));
    if (std::system("command -v blkid >/dev/null 2>&1") == 0) {
        const std::string part = rig.dir.file("swap.img");
        testing::make_blank_image(part, swap->size);
        ti::write_bytes(part, 0, page);
        int status = 0;
        const std::string out = run_command("blkid -p -o export " + part, &status);
        EXPECT_NE(out.find("TYPE=swap"), std::string::npos) << out;
        std::filesystem::remove(part);
    }
}

// parted reads the destination's map: every partition where the plan put it. The "Extra" free
// entry ends one sector before the end of the drive, and parted shows that free space with the
// last sector, so it is looked for by its start alone.
void expect_parted_map(CopyRig& rig, const VolumeContext& dest, int drive) {
    PartitionList used;
    for (const PartitionRecord& r : dest.partitions.records) {
        if (r.drive == drive && r.entry.type() != "Apple_Free") {
            used.records.push_back(r);
        }
    }
    (drive == 0 ? used.count_a : used.count_b) =
        static_cast<int>(used.records.size()) + (drive == 0 ? rig.plan_extra_a : rig.plan_extra_b);
    const std::string& path = drive == 0 ? rig.to_a : rig.to_b;
    expect_parted_reads(rig.dir, path, rig.layout.recipe.swapped, used, drive);
}

struct VariantCase {
    const char* name;
    bool swapped;
    bool is64;
    bool second_pair;
    bool old_data;
};

class MfscopyVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(MfscopyVariants, CopiesEverythingOntoALargerDrive) {
    const VariantCase& c = GetParam();
    ti::ImageRecipe r = small_recipe();
    r.swapped = c.swapped;
    r.is64 = c.is64;
    r.second_pair = c.second_pair;
    CopyRig rig(r);
    const std::uint64_t size = rig.layout_size().first + kCopySpareThreshold + 1000;
    rig.destinations(size);
    if (c.old_data) {
        fill_old_data(rig.to_a, c.swapped);
    }
    auto src = rig.source();
    ASSERT_EQ(src->opened, 1);
    const PartitionList partitions_before = src->partitions;
    const std::string source_before = rig.source_prints();

    CopyRequest request;
    request.options = rig.options;
    Reports reports;
    FaultPlan watch;
    watch.record_opens = true;
    set_fault_plan(watch);
    ASSERT_EQ(mfscopy(request, *src, reports.sink()), 2) << reports.errors();
    const std::vector<OpenedHandle> opened = opened_handles();
    clear_fault_plan();
    // The source is only ever opened read-only.
    int source_opens = 0;
    for (const OpenedHandle& h : opened) {
        if (h.path == rig.a) {
            EXPECT_FALSE(h.writable);
            ++source_opens;
        }
    }
    EXPECT_GT(source_opens, 0);
    EXPECT_TRUE(reports.has(ProgressKind::Finished, "All Done!"));
    EXPECT_TRUE(reports.has(ProgressKind::Progress, "Cleaning up!"));
    EXPECT_TRUE(reports.has(ProgressKind::Progress, "Partition 4"));
    EXPECT_TRUE(request.unreadable.empty());
    const CopyPlan& plan = request.plan;

    // The table: media regions right behind the map, 13 before 11; the rest in map order.
    const LayoutEntry& media = plan.entries[10];
    EXPECT_EQ(media.number, 11);
    if (c.second_pair) {
        EXPECT_EQ(plan.entries[12].start, 64u);
        EXPECT_EQ(media.start, 64 + plan.entries[12].size);
        EXPECT_EQ(plan.entries[1].start, 64 + media.size + plan.entries[12].size);
    } else {
        EXPECT_EQ(plan.entries.size(), 11u);
        EXPECT_EQ(media.start, 64u);
        EXPECT_EQ(plan.entries[1].start, 64 + media.size);
    }
    EXPECT_EQ(media.action, CopyAction::media);
    EXPECT_EQ(plan.entries[9].action, CopyAction::copy);

    // The source and its context are as they were.
    EXPECT_EQ(rig.source_prints(), source_before);
    EXPECT_EQ(src->partitions.count_a, partitions_before.count_a);
    EXPECT_EQ(src->partitions.records.size(), partitions_before.records.size());
    EXPECT_EQ(src->opened, 1);

    ASSERT_TRUE(request.destination);
    expect_faithful_copy(rig, plan, *src, *request.destination);
    rig.plan_extra_a = plan.extra_a.has_value();
    expect_parted_map(rig, *request.destination, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, MfscopyVariants,
    ::testing::Values(VariantCase{"Plain", false, false, true, false},
                      VariantCase{"Swapped", true, false, true, false},
                      VariantCase{"Wide", false, true, true, false},
                      VariantCase{"ElevenPartitions", false, false, false, false},
                      VariantCase{"PlainOverOldData", false, false, true, true},
                      VariantCase{"SwappedOverOldData", true, false, true, true},
                      VariantCase{"WideOverOldData", false, true, true, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Mfscopy, DestinationSizeDecidesResultOrRefusal) {
    CopyRig rig(small_recipe());
    const std::uint64_t layout = rig.layout_size().first;
    struct Case {
        std::uint64_t sectors;
        int result;
    };
    for (const Case c : {Case{layout, 1}, Case{layout + kCopySpareThreshold, 1},
                         Case{layout + kCopySpareThreshold + 1, 2}, Case{layout - 1, -1}}) {
        SCOPED_TRACE(c.sectors);
        rig.destinations(c.sectors);
        const std::string before = rig.dest_prints();
        auto src = rig.source();
        CopyRequest request;
        request.options = rig.options;
        Reports reports;
        EXPECT_EQ(mfscopy(request, *src, reports.sink()), c.result) << reports.errors();
        if (c.result < 0) {
            EXPECT_EQ(rig.dest_prints(), before);
            EXPECT_NE(reports.errors().find("Destination drive A is too small: the copy needs " +
                                            std::to_string(layout) + " sectors, the drive has " +
                                            std::to_string(layout - 1)),
                      std::string::npos)
                << reports.errors();
            EXPECT_FALSE(request.destination);
            continue;
        }
        ASSERT_TRUE(request.destination);
        EXPECT_EQ(request.destination->opened, 1);
        // No room for an "Extra" entry on a drive exactly the layout's size.
        EXPECT_EQ(request.plan.extra_a.has_value(), c.sectors > layout + 1);
        EXPECT_EQ(request.destination->partitions.count_a,
                  static_cast<int>(request.plan.entries.size()) + (c.sectors > layout + 1));
    }
}

TEST(Mfscopy, MarriedPairIsRefusedOntoOneDriveAndCopiedOntoTwo) {
    ti::ImageRecipe r = small_recipe();
    r.married = true;
    CopyRig rig(r);
    const auto [need_a, need_b] = rig.layout_size();

    // One destination: the combine refusal, nothing written.
    rig.destinations(need_a + 100000);
    {
        auto src = rig.source();
        const std::string before = rig.dest_prints();
        CopyRequest request;
        request.options = rig.options;
        Reports reports;
        EXPECT_EQ(mfscopy(request, *src, reports.sink()), -1);
        EXPECT_TRUE(reports.has(ProgressKind::Error, kCombineRefusal)) << reports.errors();
        EXPECT_EQ(request.plan.combine_mode, 13);
        EXPECT_EQ(rig.dest_prints(), before);
    }

    // Destination B too small: refused before anything is written.
    rig.destinations(need_a + 100000, need_b - 1);
    {
        auto src = rig.source();
        const std::string before = rig.dest_prints();
        CopyRequest request;
        request.options = rig.options;
        Reports reports;
        EXPECT_EQ(mfscopy(request, *src, reports.sink()), -1);
        EXPECT_NE(reports.errors().find("Destination drive B is too small"), std::string::npos);
        EXPECT_EQ(rig.dest_prints(), before);
    }

    rig.destinations(need_a + 100000, need_b + 5000);
    auto src = rig.source();
    const std::string source_before = rig.source_prints();
    CopyRequest request;
    request.options = rig.options;
    Reports reports;
    ASSERT_EQ(mfscopy(request, *src, reports.sink()), 1) << reports.errors();
    const CopyPlan& plan = request.plan;
    // The builder's pair names four drive-A partitions before drive B's: laid out drive by drive.
    EXPECT_TRUE(plan.drive_by_drive);
    EXPECT_EQ(plan.next_b, need_b);
    const auto b_entry = std::find_if(plan.entries.begin(), plan.entries.end(),
                                      [](const LayoutEntry& e) { return e.drive == 1; });
    ASSERT_NE(b_entry, plan.entries.end());
    EXPECT_EQ(b_entry->start, 1u);
    EXPECT_EQ(b_entry->size, 63u);
    EXPECT_EQ((b_entry + 1)->start, 64u);
    // The fresh drive-B bootpage.
    Bytes boot_b = ti::read_bytes(rig.to_b, 0, 512);
    EXPECT_EQ(ti::get_be32(boot_b, 0) >> 16, 0x1492u);
    EXPECT_EQ(rig.source_prints(), source_before);
    ASSERT_TRUE(request.destination);
    ASSERT_TRUE(request.destination->has_drive_b());
    expect_faithful_copy(rig, plan, *src, *request.destination);
    rig.plan_extra_b = plan.extra_b.has_value();
    expect_parted_map(rig, *request.destination, 1);
}

TEST(Mfscopy, FreeSpaceEntriesOfTheSourceAreNotLaidOut) {
    ti::ImageRecipe r = small_recipe();
    r.married = true;
    r.extra_free_entry = true;
    r.extra_free_entry_b = true;
    r.extra_free_sectors = 100000;
    CopyRig rig(r);
    const auto [need_a, need_b] = rig.layout_size();
    rig.destinations(need_a, need_b);
    auto src = rig.source();
    CopyRequest request;
    request.options = rig.options;
    Reports reports;
    ASSERT_EQ(mfscopy(request, *src, reports.sink()), 1) << reports.errors();
    for (const LayoutEntry& e : request.plan.entries) {
        EXPECT_NE(e.type, "Apple_Free") << e.number;
    }
    ASSERT_TRUE(request.destination);
    EXPECT_EQ(request.destination->opened, 1);
    EXPECT_EQ(request.destination->partitions.count_a, 13);
    EXPECT_EQ(request.destination->partitions.count_b, 3);
    // The source's context still counts its free entries.
    EXPECT_EQ(src->partitions.count_a, 14);
    EXPECT_EQ(src->partitions.count_b, 4);
}

TEST(Mfscopy, SingleDriveOntoTwoDestinationsGivesDriveBAFreshLayout) {
    CopyRig rig(small_recipe());
    const std::uint64_t need_a = rig.layout_size().first;
    rig.destinations(need_a, 3'000'000);
    auto src = rig.source();
    CopyRequest request;
    request.options = rig.options;
    Reports reports;
    ASSERT_EQ(mfscopy(request, *src, reports.sink()), 2) << reports.errors();
    ASSERT_TRUE(request.destination);
    const VolumeContext& dest = *request.destination;
    ASSERT_EQ(dest.opened, 1);
    ASSERT_EQ(dest.partitions.count_b, 2);
    const PartitionRecord* free_b = find_partition(dest.partitions, 1, 2);
    ASSERT_NE(free_b, nullptr);
    EXPECT_EQ(free_b->entry.type(), "Apple_Free");
    EXPECT_EQ(free_b->entry.physical_start(), 64u);
    EXPECT_EQ(free_b->entry.block_count(), 3'000'000u - 64);
}

TEST(Mfscopy, UnreadableSourceSectorsAreZeroedListedAndReported) {
    ti::ImageRecipe r = small_recipe();
    CopyRig rig(r);
    const std::uint64_t size = rig.layout_size().first;
    rig.destinations(size);
    const ti::InodeFact* recording = rig.layout.inode(r.loop_set + 100);
    ASSERT_NE(recording, nullptr);
    ASSERT_FALSE(recording->runs.empty());
    const ti::RunFact run = recording->runs[0];
    ASSERT_GE(run.count, 8u);
    const auto [path, offset] = rig.layout.locate(run.start);
    ASSERT_EQ(path, rig.a);
    const std::uint64_t bad = offset / 512 + 3;
    // A damaged spot inside a recording, then one inside the active root partition.
    const ti::PartitionFact* root = rig.layout.a.find(4);
    ASSERT_NE(root, nullptr);
    auto src = rig.source();

    CopyRequest request;
    request.options = rig.options;
    Reports reports;
    set_bad_sectors(rig.a, bad, 2);
    EXPECT_EQ(mfscopy(request, *src, reports.sink()), -1);
    clear_fault_plan();

    ASSERT_EQ(request.unreadable.size(), 1u);
    const UnreadableRange& range = request.unreadable[0];
    EXPECT_EQ(range.drive, 0);
    EXPECT_EQ(range.sector, bad);
    EXPECT_EQ(range.count, 2u);
    EXPECT_EQ(range.inodes, std::vector<std::uint32_t>{recording->slot});
    EXPECT_EQ(request.unreadable_sectors(), 2u);
    const std::string errors = reports.errors();
    EXPECT_NE(errors.find("2 sectors could not be read"), std::string::npos) << errors;
    EXPECT_NE(errors.find("inode " + std::to_string(recording->slot)), std::string::npos) << errors;
    ASSERT_TRUE(request.destination);
    EXPECT_EQ(request.destination->error.number, 5);
    EXPECT_EQ(request.destination->opened, 1);
    // The two sectors are zeros on the copy; the rest of the run and everything else arrived.
    const auto [drive, at] = place_of(*request.destination, run.start);
    ASSERT_EQ(drive, 0);
    EXPECT_EQ(ti::read_bytes(rig.to_a, (at + 3) * 512, 1024), Bytes(1024, 0));
    EXPECT_EQ(first_difference(rig.a, offset / 512, rig.to_a, at, 3), -1);
    EXPECT_EQ(first_difference(rig.a, bad + 2, rig.to_a, at + 5, run.count - 5), -1);

    // A damaged spot in an OS partition is named by its partition.
    rig.destinations(size);
    auto src2 = rig.source();
    CopyRequest second;
    second.options = rig.options;
    set_bad_sectors(rig.a, root->start + 100, 1);
    Reports reports2;
    EXPECT_EQ(mfscopy(second, *src2, reports2.sink()), -1);
    clear_fault_plan();
    ASSERT_EQ(second.unreadable.size(), 1u);
    EXPECT_EQ(second.unreadable[0].area, "Partition 4");
    EXPECT_TRUE(second.unreadable[0].inodes.empty());
    EXPECT_NE(reports2.errors().find("drive A sectors " + std::to_string(root->start + 100)),
              std::string::npos)
        << reports2.errors();
}

TEST(Mfscopy, WriteFailureOnTheDestinationEndsTheCopy) {
    CopyRig rig(small_recipe());
    rig.destinations(rig.layout_size().first + 10);
    auto src = rig.source();
    CopyRequest clean;
    clean.options = rig.options;
    Reports clean_reports;
    set_fault_plan(FaultPlan{});
    ASSERT_EQ(mfscopy(clean, *src, clean_reports.sink()), 1);
    const std::uint64_t writes = io_counts().drive_writes;
    clear_fault_plan();
    // Bootpage and map (64 writes), then the OS partitions: 68 is a middle piece of the first
    // kernel partition, written while the next pieces are read; the last but two is a recorded
    // run.
    ASSERT_GT(writes, 70u);
    for (std::uint64_t failing :
         {std::uint64_t{1}, std::uint64_t{30}, std::uint64_t{68}, writes - 2}) {
        SCOPED_TRACE(failing);
        CopyRequest request;
        request.options = rig.options;
        Reports reports;
        FaultPlan faults;
        faults.drive_write = failing;
        set_fault_plan(faults);
        EXPECT_EQ(mfscopy(request, *src, reports.sink()), -1);
        const IoCounts counts = io_counts();
        clear_fault_plan();
        EXPECT_EQ(counts.drive_writes, failing);  // nothing written after the failure
        EXPECT_NE(reports.errors().find("Cannot write to the new Drive! (destination drive A, "
                                        "sector "),
                  std::string::npos)
            << reports.errors();
        ASSERT_TRUE(request.destination);
        EXPECT_EQ(request.destination->error.title, kCopyTitle);
        EXPECT_FALSE(request.destination->handle_a.valid());
    }
}

// The open that proves the copy ends its zone-map chain at a map it cannot read with a warning
// only: the copy counts as done only when its chain reads back as far as the source's.
TEST(Mfscopy, AZoneMapOfTheCopyThatDoesNotReadBackFailsTheCopy) {
    CopyRig rig(small_recipe());
    rig.destinations(rig.layout_size().first + 10);
    auto src = rig.source();
    const CopyPlan plan = plan_mfscopy(*src, rig.options);
    ASSERT_FALSE(plan.refused()) << plan.error_message;
    const std::uint64_t map = rig.layout.zones.back().map_start;
    const auto seg = std::find_if(plan.segments.begin(), plan.segments.end(), [&](const auto& s) {
        return map >= s.first && map < s.first + s.size;
    });
    ASSERT_NE(seg, plan.segments.end());
    const LayoutEntry& entry = plan.entries[seg->entry];
    ASSERT_EQ(entry.drive, 0);
    set_bad_sectors(rig.to_a, entry.start + (map - seg->first), 1);
    CopyRequest request;
    request.options = rig.options;
    Reports reports;
    EXPECT_EQ(mfscopy(request, *src, reports.sink()), -1);
    clear_fault_plan();
    EXPECT_NE(reports.errors().find("The new drive does not open as a volume!"), std::string::npos)
        << reports.errors();
    EXPECT_FALSE(reports.has(ProgressKind::Finished, "All Done!"));
}

// A stop request (-1 from the sink) ends the copy at the next partition; the destination's
// error slot says it is not usable, and nothing is written after the stop.
TEST(Mfscopy, AStopRequestEndsTheCopy) {
    CopyRig rig(small_recipe());
    rig.destinations(rig.layout_size().first + 10);
    auto src = rig.source();
    CopyRequest request;
    request.options = rig.options;
    Reports reports;
    int partitions = 0;
    std::uint64_t writes_at_stop = 0;
    const ProgressSink stopping = [&](const std::string& text, ProgressKind kind, int percent) {
        reports.sink()(text, kind, percent);
        if (kind == ProgressKind::Progress && text.starts_with("Partition ") && ++partitions == 2) {
            writes_at_stop = io_counts().drive_writes;
            return -1;
        }
        return 1;
    };
    EXPECT_EQ(mfscopy(request, *src, stopping), -1);
    EXPECT_EQ(io_counts().drive_writes, writes_at_stop);
    ASSERT_TRUE(request.destination);
    EXPECT_EQ(request.destination->error.title, kCopyTitle);
    EXPECT_EQ(request.destination->error.message,
              "Mfscopy was stopped. The destination drive is not usable.");
    EXPECT_FALSE(reports.has(ProgressKind::Finished, "All Done!"));
}

TEST(Mfscopy, OnlyLiveStreamInodesInTheirOwnSlotCopyRuns) {
    ti::ImageRecipe r = small_recipe();
    CopyRig rig(r);
    const ti::InodeFact* moved = rig.layout.inode(r.loop_set + 100);
    const ti::InodeFact* kept = rig.layout.inode(r.loop_set + 101);
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(kept, nullptr);
    // Slot and own number disagree: the inode is not used.
    const auto [path, offset] = rig.layout.locate(moved->volume_sector);
    Bytes sector = ti::read_bytes(path, offset, 512);
    ti::put_be32(sector, 16, moved->slot + 1);
    ti::write_bytes(path, offset, sector);
    ti::restamp_volume_record(rig.layout, moved->volume_sector, 512, 12);
    rig.destinations(8'000'000);
    auto src = rig.source();
    const CopyPlan plan = plan_mfscopy(*src, rig.options);
    ASSERT_FALSE(plan.refused()) << plan.error_message;
    bool saw_kept = false;
    for (const CopyRun& run : plan.media_runs) {
        EXPECT_NE(run.inode, static_cast<std::int64_t>(moved->slot));
        saw_kept = saw_kept || run.inode == static_cast<std::int64_t>(kept->slot);
    }
    EXPECT_TRUE(saw_kept);
    // What the plan moves: the copied partitions plus the runs, and nothing of the media regions
    // beyond them.
    std::uint64_t partitions = 0;
    for (const LayoutEntry& e : plan.entries) {
        partitions += e.action == CopyAction::copy ? e.size : 0;
    }
    EXPECT_EQ(plan.partition_sectors, partitions);
    EXPECT_LT(plan.media_sectors, r.media_sectors / 4);
}

TEST(Mfscopy, SwapSizeFollowsTheDialogRules) {
    struct Case {
        int given;
        int used;
    };
    for (const Case c : {Case{10, 64}, Case{64, 64}, Case{256, 256}, Case{2048, 2048},
                         Case{2049, 128}, Case{4000, 128}}) {
        EXPECT_EQ(clamp_copy_swap_mb(c.given), c.used) << c.given;
    }
    CopyRig rig(small_recipe());
    rig.destinations(8'000'000);
    rig.options.swap_mb = 256;
    auto src = rig.source();
    const CopyPlan plan = plan_mfscopy(*src, rig.options);
    ASSERT_FALSE(plan.refused());
    EXPECT_EQ(plan.entries[7].action, CopyAction::swap);
    EXPECT_EQ(plan.entries[7].size, 524288u);
}

TEST(Mfscopy, RefusesDestinationsThatAreTheSourceOrEachOther) {
    CopyRig rig(small_recipe());
    rig.destinations(8'000'000);
    const std::string before = rig.source_prints();
    auto src = rig.source();
    for (auto [dest_a, dest_b] : {std::pair{0, -1}, std::pair{1, 1}}) {
        MfscopyOptions options;
        options.dest_a = dest_a;
        options.dest_b = dest_b;
        CopyRequest request;
        request.options = options;
        Reports reports;
        EXPECT_EQ(mfscopy(request, *src, reports.sink()), -1);
        EXPECT_TRUE(reports.has(ProgressKind::Error, "Please select different drives!"));
    }
    EXPECT_EQ(rig.source_prints(), before);
}

}  // namespace
}  // namespace drovik
