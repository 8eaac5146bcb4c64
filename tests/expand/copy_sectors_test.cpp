// copy_sectors over ranges of several pieces, where the next pieces are read while one is
// written: the copy is exact, damaged sectors become zeros and are listed once, and a failed
// write ends the copy with nothing written after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "expand/mfscopy.h"
#include "platform/bad_sectors.h"
#include "platform/drive_io.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFrom = 5;  // not on a piece boundary of the source
constexpr std::uint64_t kTo = 11;   // nor of the destination
constexpr std::uint8_t kOld = 0xEE;

// Distinct bytes in every sector, so that a misplaced or repeated piece shows.
Bytes source_bytes(std::uint64_t sectors) {
    Bytes b(static_cast<std::size_t>(sectors * kSectorSize));
    std::uint32_t x = 0x9E3779B9u;
    for (std::uint8_t& byte : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return b;
}

Bytes slice(const Bytes& b, std::uint64_t sector, std::uint64_t count) {
    const auto at = b.begin() + static_cast<std::ptrdiff_t>(sector * kSectorSize);
    return Bytes(at, at + static_cast<std::ptrdiff_t>(count * kSectorSize));
}

struct CopyCase {
    const char* name;
    std::uint64_t count;       // sectors to copy
    std::uint64_t bad_at = 0;  // first damaged sector after kFrom, with bad_count
    std::uint64_t bad_count = 0;
    std::uint64_t fail_read = 0;   // the fault hook's read index (0 = none)
    std::uint64_t fail_write = 0;  // the fault hook's write index (0 = none)
};

class CopySectors : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopySectors, CopiesInOrderAndStopsAtAFailedWrite) {
    const CopyCase& c = GetParam();
    constexpr std::uint64_t piece = kCopyChunkSectors;
    testing::TempDir dir;
    const std::string from_path = dir.file("from.img");
    const std::string to_path = dir.file("to.img");
    const std::uint64_t from_sectors = kFrom + c.count + 3;
    const std::uint64_t to_sectors = kTo + c.count + 3;
    const Bytes source = source_bytes(from_sectors);
    testing::make_blank_image(from_path, from_sectors);
    testing::write_file_bytes(from_path, 0, source);
    testing::make_blank_image(to_path, to_sectors);
    testing::write_file_bytes(to_path, 0, Bytes(to_sectors * kSectorSize, kOld));

    std::vector<UnreadableRange> unreadable;
    std::uint64_t failed_at = 0;
    int result = 0;
    IoCounts counts;
    {
        const DriveHandle in = open_path(from_path, DriveAccess::read_only);
        const DriveHandle out = open_path(to_path, DriveAccess::read_write);
        ASSERT_TRUE(in.valid() && out.valid());
        set_fault_plan(FaultPlan{.drive_read = c.fail_read, .drive_write = c.fail_write});
        if (c.bad_count != 0) {
            set_bad_sectors(from_path, kFrom + c.bad_at, c.bad_count);
        }
        CopyBuffers buffers;
        result = copy_sectors(in, kFrom, out, kTo, c.count, 1, unreadable, failed_at, buffers);
        counts = io_counts();
        clear_fault_plan();
    }
    const Bytes copied = testing::read_whole_file(to_path);
    ASSERT_EQ(copied.size(), to_sectors * kSectorSize);
    EXPECT_EQ(slice(copied, 0, kTo), Bytes(kTo * kSectorSize, kOld));

    if (c.fail_write != 0) {
        EXPECT_EQ(result, -1);
        const std::uint64_t done = (c.fail_write - 1) * piece;
        EXPECT_EQ(failed_at, kTo + done);
        EXPECT_EQ(counts.drive_writes, c.fail_write);
        EXPECT_EQ(counts.writes_after_fault, 0u);
        // The pieces before the failed one arrived; nothing after them was touched.
        EXPECT_EQ(slice(copied, kTo, done), slice(source, kFrom, done));
        EXPECT_EQ(slice(copied, kTo + done, to_sectors - kTo - done),
                  Bytes((to_sectors - kTo - done) * kSectorSize, kOld));
        return;
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(counts.drive_writes, (c.count + piece - 1) / piece);
    Bytes expected = slice(source, kFrom, c.count);
    if (c.bad_count != 0) {
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(c.bad_at * kSectorSize),
                    c.bad_count * kSectorSize, std::uint8_t{0});
        ASSERT_EQ(unreadable.size(), 1u);  // one range, across the piece boundary
        EXPECT_EQ(unreadable[0].drive, 1);
        EXPECT_EQ(unreadable[0].sector, kFrom + c.bad_at);
        EXPECT_EQ(unreadable[0].count, c.bad_count);
    } else {
        EXPECT_TRUE(unreadable.empty());
    }
    EXPECT_EQ(slice(copied, kTo, c.count), expected);
    EXPECT_EQ(slice(copied, kTo + c.count, 3), Bytes(3 * kSectorSize, kOld));
}

constexpr std::uint64_t kPiece = kCopyChunkSectors;

INSTANTIATE_TEST_SUITE_P(
    Ranges, CopySectors,
    ::testing::Values(
        CopyCase{"OnePiece", 100}, CopyCase{"SeveralPiecesAndAPart", 4 * kPiece + 700},
        // A read that fails once is read again sector by sector, and all of it arrives.
        CopyCase{"TransientReadFailure", 4 * kPiece + 700, 0, 0, 3},
        CopyCase{"DamageAcrossAPieceBoundary", 4 * kPiece + 700, 2 * kPiece - 2, 4},
        CopyCase{"FirstWriteFails", 4 * kPiece + 700, 0, 0, 0, 1},
        CopyCase{"MiddleWriteFails", 4 * kPiece + 700, 0, 0, 0, 3},
        CopyCase{"LastWriteFails", 4 * kPiece + 700, 0, 0, 0, 5}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace drovik
