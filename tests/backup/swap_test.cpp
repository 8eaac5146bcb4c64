// The swap signature page: its two versions and their boundary, recognised by blkid; the
// byte-swapped page; refusals; fix_swap on built images against the builder's own page.

#include "backup/swap.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdio>
#include <filesystem>

#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/prompt_recorder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// blkid's low-level probe of a file: its output, or none when blkid is not installed.
std::optional<std::string> blkid_probe(const std::string& path) {
    // A nonzero status from command -v means blkid is absent. The probe then returns nothing, and
    // the test skips its blkid part instead of failing.
    if (std::system("command -v blkid >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    std::string out;
    // With -p, blkid probes the file itself. With -o export, it prints KEY=VALUE lines, which
    // contains() matches. Redirecting stderr puts any blkid complaint into the text shown when an
    // expectation fails.
    FILE* pipe = ::popen(("blkid -p -o export " + path + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::array<char, 256> buf{};
    // fgets reads at most 255 characters per call, so a longer line arrives in pieces; appending
    // them in order rebuilds the full output.
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) {
        out += buf.data();
    }
    ::pclose(pipe);
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct SwapCase {
    const char* name;
    std::uint64_t sectors;
    bool new_version;
    std::uint64_t marked;  // old version: bits set in the bitmap (page 0 excluded)
};

class SwapSignature : public ::testing::TestWithParam<std::tuple<SwapCase, bool>> {};

// The page is written 16 sectors into a drive, taken out again as a partition of its own,
// swapped back on a byte-swapped drive, and must be a swap area to blkid.
TEST_P(SwapSignature, IsRecognisedByBlkid) {
    // Each run gets one SwapCase and whether the drive is byte-swapped; Combine pairs five cases
    // with both byte orders, so the suite has ten runs.
    const auto& [c, swapped] = GetParam();
    testing::TempDir dir;
    const std::string drive_path = dir.file("drive.img");
    // Starting 16 sectors in, rather than at sector 0, checks that write_swap_signature offsets
    // the page by the partition start.
    constexpr std::uint64_t kStart = 16;
    testing::make_blank_image(drive_path, kStart + c.sectors);
    {
        DriveHandle drive = open_path(drive_path, DriveAccess::read_write);
        ASSERT_EQ(write_swap_signature(drive, kStart, c.sectors, swapped), 1);
    }
    Bytes page = ti::read_bytes(drive_path, kStart * 512, kSwapPageBytes);
    // The page is 4096 bytes, or 8 sectors: the ten-character signature ends it at offset 4086.
    // The sector just after it must still be blank.
    EXPECT_EQ(ti::read_bytes(drive_path, (kStart + 8) * 512, 512), Bytes(512, 0))
        << "one page and no more";
    if (swapped) {
        // swap16 undoes the per-16-bit byte swap, so the checks below read one layout whatever the
        // drive's order.
        ti::swap16(page);
    }
    EXPECT_EQ(std::string(page.begin() + 4086, page.end()),
              c.new_version ? "SWAPSPACE2" : "SWAP-SPACE");
    if (c.new_version) {
        // The new layout holds version 1 and the last page index, both big-endian. For example,
        // 262152 sectors make 32769 pages, so the last index is 32768.
        EXPECT_EQ(ti::get_be32(page, 1024), 1u);
        EXPECT_EQ(ti::get_be32(page, 1028), c.sectors / 8 - 1);
    } else {
        std::uint64_t bits = 0;
        // In the old layout the 4086 bytes before the signature form a page bitmap. 131072 sectors
        // make 16384 pages, and page 0 is excluded, so 16383 bits are set. The bitmap has room for
        // only 4086*8 = 32688 bits, so larger areas stop at 32687.
        for (std::size_t i = 0; i < 4086; ++i) {
            bits += static_cast<std::uint64_t>(std::popcount(page[i]));
        }
        EXPECT_EQ(bits, c.marked);
        EXPECT_EQ(page[0] & 1, 0) << "page 0 holds the signature";
        const std::uint64_t pages = c.marked + 1;
        // When the bitmap is full (pages/8 reaching 4086, as in the capped cases), there is no bit
        // past the last page to check.
        if (pages / 8 < 4086) {
            EXPECT_EQ(page[pages / 8] >> (pages % 8), 0) << "no bit past the last page";
        }
    }

    const std::string partition = dir.file("swap.part");
    // The page is copied to offset 0 of a file the size of the swap area, so blkid probes it as a
    // partition on its own.
    testing::make_blank_image(partition, c.sectors);
    testing::write_file_bytes(partition, 0, page);
    const auto probe = blkid_probe(partition);
    if (!probe) {
        GTEST_SKIP() << "blkid is not installed; the page layout was checked above";
    }
    EXPECT_TRUE(contains(*probe, "TYPE=swap")) << *probe;
    EXPECT_TRUE(contains(*probe, c.new_version ? "VERSION=1" : "VERSION=0")) << *probe;
}

// Old262151 and New262152 differ by one sector, which pins the boundary where the writer switches
// versions.
INSTANTIATE_TEST_SUITE_P(
    Versions, SwapSignature,
    ::testing::Combine(::testing::Values(SwapCase{"Old131072", 131072, false, 16383},
                                         SwapCase{"Old262144", 262144, false, 32687},
                                         SwapCase{"Old262151", 262151, false, 32687},
                                         SwapCase{"New262152", 262152, true, 0},
                                         SwapCase{"New2097152", 2097152, true, 0}),
                       ::testing::Bool()),
    [](const auto& p) {
        // Test names join the case name and byte order, for example Old131072Swapped.
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) ? "Swapped" : "Normal");
    });

TEST(SwapSignatureRefusals, NothingIsWrittenOutsideThePartitionOrTheDrive) {
    testing::TempDir dir;
    const std::string path = dir.file("drive.img");
    testing::make_blank_image(path, 64);
    DriveHandle drive = open_path(path, DriveAccess::read_write);
    EXPECT_EQ(write_swap_signature(DriveHandle(), 0, 64, false), -1) << "invalid handle";
    EXPECT_EQ(write_swap_signature(drive, 0, 7, false), -1) << "partition smaller than the page";
    // The page would end at sector 65 (57 + 8) of a 64-sector drive.
    EXPECT_EQ(write_swap_signature(drive, 57, 8, false), -1) << "page past the end of the drive";
    EXPECT_EQ(write_swap_signature(drive, 1000, 8, false), -1) << "start past the end";
    set_fault_plan(FaultPlan{.drive_write = 1});
    EXPECT_EQ(write_swap_signature(drive, 0, 64, false), -1) << "failed write";
    clear_fault_plan();
    // An unchanged size and all-zero contents show that no refused call wrote or extended the
    // image.
    EXPECT_EQ(std::filesystem::file_size(path), 64u * 512) << "the image never grew";
    EXPECT_EQ(testing::read_whole_file(path), Bytes(64 * 512, 0));
    // 56 + 8 reaches exactly sector 64, so the last page that fits is accepted.
    EXPECT_EQ(write_swap_signature(drive, 56, 8, false), 1) << "the last page of the drive";
}

// fix_swap on a drive built without a signature must produce exactly the page the builder
// writes itself, in either byte order and either version.
struct FixSwapCase {
    const char* name;
    bool swapped;
    std::uint32_t swap_sectors;
    ti::SwapStyle expected;
};

class FixSwap : public ::testing::TestWithParam<FixSwapCase> {
  protected:
    // Both the fault plan and the drive table are global, so they are reset for the next test.
    void TearDown() override {
        clear_fault_plan();
        set_drive_table({});
    }
};

TEST_P(FixSwap, WritesTheBuildersPage) {
    const FixSwapCase& c = GetParam();
    testing::TempDir dir;
    ti::ImageRecipe recipe;
    recipe.second_pair = false;
    recipe.swapped = c.swapped;
    recipe.swap_sectors = c.swap_sectors;
    recipe.swap_style = c.expected;
    // The reference image is built with the builder's own signature page. The image under test is
    // built from the same recipe with no signature, so fix_swap must produce the reference bytes.
    const auto reference = ti::build_drive_images(recipe, dir.file("ref.img"));
    recipe.swap_style = ti::SwapStyle::kNone;
    const std::string image = dir.file("a.img");
    ti::build_drive_images(recipe, image);

    // The image becomes drive 0, which create_volume_context(0, -1) opens.
    set_drive_table({image});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    testing::PromptRecorder prompts;
    EXPECT_EQ(fix_swap(ctx.get()), 1);
    ASSERT_EQ(prompts.prompts().size(), 1u);
    EXPECT_EQ(prompts.lines()[0], "[Drovik] Linux swap signature is reset!");
    EXPECT_EQ(prompts.prompts()[0].icon, MessageIcon::Information);
    // The swap partition start is in sectors; multiplying by 512 gives the byte offset compared in
    // both images.
    const std::uint64_t at = reference.swap.start * 512;
    EXPECT_EQ(ti::read_bytes(image, at, kSwapPageBytes),
              ti::read_bytes(dir.file("ref.img"), at, kSwapPageBytes));
}

INSTANTIATE_TEST_SUITE_P(
    Drives, FixSwap,
    ::testing::Values(FixSwapCase{"Old", false, 131072, ti::SwapStyle::kOld},
                      FixSwapCase{"OldSwapped", true, 131072, ti::SwapStyle::kOld},
                      FixSwapCase{"New", false, 262152, ti::SwapStyle::kNew},
                      FixSwapCase{"NewSwapped", true, 262152, ti::SwapStyle::kNew}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FixSwapFailures, ReportEachFailureAndLeaveTheDriveAlone) {
    testing::TempDir dir;
    ti::ImageRecipe recipe;
    recipe.second_pair = false;
    recipe.swap_style = ti::SwapStyle::kNone;
    const std::string image = dir.file("a.img");
    const auto layout = ti::build_drive_images(recipe, image);
    set_drive_table({image});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    const std::uint64_t at = layout.swap.start * 512;
    // This snapshot of the unsigned page is compared after each failure, except the flush failure.
    const Bytes before = ti::read_bytes(image, at, kSwapPageBytes);

    struct Case {
        const char* name;
        FaultPlan plan;
        bool drop_swap_partition;
        bool null_context;
        const char* line;
    };
    const Case cases[] = {
        {"no context", {}, false, true, "[Drovik] MFS fix swap failed!"},
        {"no swap partition",
         {},
         true,
         false,
         "[Drovik] Not a valid swap partition. MFS fix swap failed!"},
        {"write fails", {.drive_write = 1}, false, false, "[Drovik error] MFS fix swap failed!"},
        {"flush fails", {.fail_flush = true}, false, false, "[Drovik error] MFS fix swap failed!"},
    };
    for (const Case& c : cases) {
        // Each case works on a fresh copy of the records, so retyping the swap partition never
        // changes ctx or the later cases.
        VolumeContext copy_of_records;
        copy_of_records.partitions = ctx->partitions;
        copy_of_records.drive_a = 0;
        copy_of_records.byte_swapped = ctx->byte_swapped;
        if (c.drop_swap_partition) {
            for (auto& p : copy_of_records.partitions.records) {
                // Renaming the Swap entry to Ext2 leaves fix_swap with no swap partition to find.
                if (p.entry.type() == "Swap") {
                    p.entry.set_type("Ext2");
                }
            }
        }
        testing::PromptRecorder prompts;
        set_fault_plan(c.plan);
        EXPECT_EQ(fix_swap(c.null_context ? nullptr : &copy_of_records), -1) << c.name;
        clear_fault_plan();
        ASSERT_EQ(prompts.prompts().size(), 1u) << c.name;
        EXPECT_EQ(prompts.lines()[0], c.line) << c.name;
        EXPECT_EQ(prompts.prompts()[0].icon, MessageIcon::Error) << c.name;
        if (c.plan.fail_flush) {
            // In the flush case the write itself succeeds, so the page legitimately differs from
            // the snapshot.
            continue;  // the page was written; only its flush failed
        }
        EXPECT_EQ(ti::read_bytes(image, at, kSwapPageBytes), before) << c.name;
    }
    // FixSwapFailures has no fixture to reset the drive table, so it is cleared here.
    set_drive_table({});
}

}  // namespace
}  // namespace drovik
