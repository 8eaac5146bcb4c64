/*
 * Tests the raw copy routines between drive handles and file handles on temporary images.
 * copy_raw_to_file must copy exactly the bytes asked for, with or without 16-bit word swapping. It
 * must also return a short count when the drive ends first. copy_raw_to_drive must round a partial
 * last sector up with zeros and stop at the end of the file. A fault injected into any one
 * transfer must turn either copy into kCopyFailed. Each case opens fresh handles, and the
 * fixture's TearDown clears the fault plan so an early assertion failure cannot carry faults into
 * later tests.
 */
#include "backup/copy_raw.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <numeric>
#include <vector>

#include "support/temp_dir.h"

namespace drovik {
namespace {

// Reads the file as one iterator range over every byte. A file that cannot be opened yields an
// empty vector.
std::vector<std::uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The i / 251 term breaks up the plain period-256 cycle of i * 7, so bytes copied from the
        // wrong offset show up. For example, byte 251 is 251*7 + 1 = 1758, which is stored as 1758
        // mod 256 = 222.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

struct CopyRawTest : ::testing::Test {
    testing::TempDir dir;
    std::string drive_path = dir.file("drive.img");
    std::string file_path = dir.file("out.bin");
    // Runs even when an ASSERT ends the test early, so a fault plan set in one test never reaches
    // the next.
    void TearDown() override { clear_fault_plan(); }
};

TEST_F(CopyRawTest, DriveToFileCopiesExactlyAndSwapsWords) {
    // More than one 512 KiB piece and not a multiple of it.
    const auto data = pattern(kRawPieceBytes + 3 * 512);
    // The image has 2048 sectors and the data starts at byte 512. A copy that ignored the seek and
    // read from byte 0 would therefore fail the comparison.
    testing::make_blank_image(drive_path, 2048);
    testing::write_file_bytes(drive_path, 512, data);
    // Each pass opens new handles, so the seek and both positions start over for the swapped pass.
    for (bool swap : {false, true}) {
        DriveHandle drive = open_path(drive_path, DriveAccess::read_only);
        DriveHandle file = create_file(file_path);
        ASSERT_EQ(seek_to_byte(drive, 512), 512u);
        EXPECT_EQ(copy_raw_to_file(drive, file, data.size(), swap), data.size());
        auto expected = data;
        if (swap) {
            // The data length is a piece size plus 1536, which is even, so every byte has a
            // partner to swap with.
            for (std::size_t i = 0; i + 1 < expected.size(); i += 2) {
                std::swap(expected[i], expected[i + 1]);
            }
        }
        EXPECT_EQ(read_all(file_path), expected) << "swap " << swap;
    }
    DriveHandle drive = open_path(drive_path, DriveAccess::read_only);
    DriveHandle file = create_file(file_path);
    // A zero-length request copies nothing and returns 0 rather than kCopyFailed.
    EXPECT_EQ(copy_raw_to_file(drive, file, 0, false), 0u);
    // Past the end of the drive the copy comes up short, and says so.
    ASSERT_NE(seek_to_byte(drive, 2040 * 512), kSeekFailed);
    EXPECT_EQ(copy_raw_to_file(drive, file, 16 * 512, false), 8u * 512);
}

TEST_F(CopyRawTest, FileToDrivePadsTheLastSectorAndStopsAtTheFileEnd) {
    // The extra 700 bytes are one full sector plus 188 bytes. The last sector written then holds
    // 188 data bytes followed by 324 bytes of zero padding.
    const auto data = pattern(kRawPieceBytes + 700);  // ends inside a sector
    testing::make_blank_image(drive_path, 4096);
    // Creates the file empty so that it holds only the bytes written next.
    testing::make_blank_image(file_path, 0);
    testing::write_file_bytes(file_path, 0, data);
    // Old data on the drive where the padding goes must be overwritten with zeros.
    testing::write_file_bytes(drive_path, 0, std::vector<std::uint8_t>(2 * kRawPieceBytes, 0xEE));
    DriveHandle file = open_file_for_reading(file_path);
    DriveHandle drive = open_path(drive_path);
    // For a size of kRawPieceBytes + 700, this yields kRawPieceBytes + 1024, the next multiple of
    // 512.
    const std::uint64_t rounded = (data.size() + 511) / 512 * 512;
    // The request of four pieces is far beyond the file, so the returned count shows where the
    // copy stopped.
    EXPECT_EQ(copy_raw_to_drive(file, drive, 4 * kRawPieceBytes, false), rounded)
        << "asked for more than the file holds: stops at its end";
    auto back = read_all(drive_path);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + static_cast<std::ptrdiff_t>(data.size()),
                            back.begin() + static_cast<std::ptrdiff_t>(rounded),
                            [](std::uint8_t b) { return b == 0; }));
    // The 0xEE fill spans two pieces, so the byte just past the rounded length still holds 0xEE
    // unless the copy overran.
    EXPECT_EQ(back[rounded], 0xEE) << "nothing beyond the rounded length";
    // Unlike copy_raw_to_file, a zero-length copy to the drive is reported as a failure.
    EXPECT_EQ(copy_raw_to_drive(file, drive, 0, false), kCopyFailed);
}

TEST_F(CopyRawTest, AFailedTransferFailsTheCopy) {
    const auto data = pattern(3 * kRawPieceBytes);
    testing::make_blank_image(drive_path, 4096);
    testing::write_file_bytes(drive_path, 0, data);
    struct Case {
        FaultPlan plan;
        bool to_file;
    };
    // Each case fails one numbered transfer of one kind. to_file picks which copy direction runs.
    const Case cases[] = {{{.drive_read = 2}, true},
                          {{.file_write = 3}, true},
                          {{.file_read = 2}, false},
                          {{.drive_write = 1}, false}};
    for (const Case& c : cases) {
        DriveHandle drive = open_path(drive_path);
        DriveHandle file = create_file(file_path);
        if (!c.to_file) {
            // For the drive-bound cases, the source file is first filled through its handle and
            // then reopened for reading, so the copy starts from its first byte.
            ASSERT_TRUE(write_drive(file, data));
            file = open_file_for_reading(file_path);
        }
        set_fault_plan(c.plan);
        const auto result = c.to_file ? copy_raw_to_file(drive, file, data.size(), false)
                                      : copy_raw_to_drive(file, drive, data.size(), false);
        EXPECT_EQ(result, kCopyFailed);
        // Cleared inside the loop so that the next case's setup writes are not counted against its
        // plan.
        clear_fault_plan();
    }
}

}  // namespace
}  // namespace drovik
