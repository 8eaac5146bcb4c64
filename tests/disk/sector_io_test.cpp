/*
 * Tests the functions that turn a run of volume sectors into transfers on one or two drive images:
 * they find the segment holding the start and add the offset into it to the segment's physical
 * start. The fixture builds two sparse images whose written sectors carry their drive letter and
 * physical number, so a read shows which drive and sector it reached. Two chains with equal
 * values, one of each width, map volume sectors 0..2047 to drive A and 2048..3071 to drive B. The
 * tests cover segment lookup, run acceptance at segment edges, zero-length and short-buffer calls,
 * two-handle routing, byte-swapped segments and short reads.
 */
#include "disk/sector_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "disk/byte_order.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using testing::TempDir;

// Every sector of a test drive starts with a tag: the drive letter and the sector number.
std::vector<std::uint8_t> tagged_sector(char drive, std::uint32_t n) {
    // Bytes 2..5 hold n big-endian and the rest hold i * 7 + n truncated to a byte, so sectors
    // with different numbers differ past the tag too; for n = 51, byte 6 is 93.
    std::vector<std::uint8_t> s(kSectorSize);
    s[0] = static_cast<std::uint8_t>(drive);
    s[1] = 0;
    put_be32(&s[2], n);
    for (std::size_t i = 6; i < s.size(); ++i) {
        s[i] = static_cast<std::uint8_t>(i * 7 + n);
    }
    return s;
}

// Writes sectors from .. from + count - 1, each at its own physical offset, and leaves the rest of
// the image blank.
void write_tagged(const std::string& path, char drive, std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t n = from; n < from + count; ++n) {
        testing::write_file_bytes(path, std::uint64_t{n} * kSectorSize, tagged_sector(drive, n));
    }
}

// Drive A holds volume sectors 0..2047 (partition of 2100 sectors at 100); drive B holds
// 2048..3071 (1030 sectors at 50).
class SectorIo : public ::testing::Test {
public:
    void SetUp() override {
        a_path = dir.file("a.img");
        b_path = dir.file("b.img");
        testing::make_blank_image(a_path, 2300);
        testing::make_blank_image(b_path, 1200);
        // Physical 2130..2169 lies under volume sectors 2030..2069, across volume 2048 where the
        // segment's rounded size ends and the boundary runs start.
        write_tagged(a_path, 'A', 2130, 40);  // around the end of A's segment
        // Volume sectors 0..3 map to physical 100..103 on A, and volume sectors 2048..2051 map to
        // physical 50..53 on B.
        write_tagged(a_path, 'A', 100, 4);
        write_tagged(b_path, 'B', 50, 4);
        a = open_path(a_path);
        b = open_path(b_path);
        ASSERT_TRUE(a.valid() && b.valid());
        // Both chains hold the same values, so any difference between 32- and 64-bit results comes
        // from the functions alone.
        chain32 = {{100, 2100, 0, 10, 0, 0}, {50, 1030, 2048, 2, 1, 0}};
        chain64 = {{100, 2100, 0, 10, 0, 0}, {50, 1030, 2048, 2, 1, 0}};
    }

    TempDir dir;
    std::string a_path, b_path;
    DriveHandle a, b;
    SegmentChain32 chain32;
    SegmentChain64 chain64;
};

TEST_F(SectorIo, SegmentQueries) {
    // Lookup uses each segment's rounded size: A's 2100 sectors cover 2048 volume sectors and B's
    // 1030 cover 1024, so 2048 starts B. Translation adds the offset into the segment: 2049 is one
    // into B, giving 50 + 1 = 51, and 7 on A gives 107.
    EXPECT_EQ(find_segment(chain32, 0), &chain32[0]);
    EXPECT_EQ(find_segment(chain32, 2047), &chain32[0]);
    EXPECT_EQ(find_segment(chain32, 2048), &chain32[1]);
    EXPECT_EQ(find_segment(chain32, 3072), nullptr);  // B's rounded size ends at 3072
    EXPECT_EQ(segment_end(chain32, 5), 2048u);
    EXPECT_EQ(segment_end(chain64, 3000), 3072u);
    EXPECT_EQ(volume_to_physical(chain32, 2049), 51u);
    EXPECT_EQ(volume_to_physical(chain64, 7), 107u);
    // A sector outside every segment translates to 0, and segment_end reports all ones there and
    // also on an empty chain of either width.
    EXPECT_EQ(volume_to_physical(chain32, 9999), 0u);
    EXPECT_EQ(segment_end(chain32, 9999), 0xFFFFFFFFu);
    EXPECT_EQ(segment_end(SegmentChain32{}, 0), 0xFFFFFFFFu);
    EXPECT_EQ(segment_end(SegmentChain64{}, 0), ~std::uint64_t{0});
    EXPECT_EQ(find_segment(SegmentChain64{}, 0), nullptr);
}

// One row per member of the transfer family: what it answers for an accepted run.
struct Member {
    const char* name;
    std::int64_t accepted;  // bytes (for n = 1) or the success flag
    std::function<std::int64_t(SectorIo&, std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t)> run;
};

std::vector<Member> members() {
    return {
        {"read32", 512,
         [](SectorIo& t, auto& buf, std::uint32_t s, std::uint32_t n) {
             return read_volume_sectors(t.chain32, t.a, buf, s, n);
         }},
        {"read64", 512,
         [](SectorIo& t, auto& buf, std::uint32_t s, std::uint32_t n) {
             return read_volume_sectors(t.chain64, t.a, buf, s, n);
         }},
        {"read_ab32", 1,
         [](SectorIo& t, auto& buf, std::uint32_t s, std::uint32_t n) {
             return std::int64_t{read_volume_sectors_ab(t.chain32, t.a, t.b, buf, s, n)};
         }},
        {"read_ab64", 1,
         [](SectorIo& t, auto& buf, std::uint32_t s, std::uint32_t n) {
             return std::int64_t{read_volume_sectors_ab(t.chain64, t.a, t.b, buf, s, n)};
         }},
        {"write32", 1,
         [](SectorIo& t, auto& buf, std::uint32_t s, std::uint32_t n) {
             return std::int64_t{write_volume_sectors(t.chain32, t.a, buf, s, n)};
         }},
        {"write_ab32", 1,
         [](SectorIo& t, auto& buf, std::uint32_t s, std::uint32_t n) {
             return std::int64_t{write_volume_sectors_ab(t.chain32, t.a, t.b, buf, s, n)};
         }},
        {"write_ab64", 1,
         [](SectorIo& t, auto& buf, std::uint32_t s, std::uint32_t n) {
             return std::int64_t{write_volume_sectors_ab(t.chain64, t.a, t.b, buf, s, n)};
         }},
    };
}

TEST_F(SectorIo, RunBoundariesForEveryMember) {
    struct Case {
        const char* what;
        std::uint32_t s, n;
        bool accepted;
    };
    // A run is accepted while it stays within first + unrounded size of the segment found for its
    // start. 2040 + 60 = 2100 passes, 2040 + 61 fails, and 2040 + 20 passes though it crosses
    // 2048. Start 2050 is found in B, and 3070 + 8 = 3078 = 2048 + 1030 is the last accepted end.
    const Case cases[] = {
        {"ends exactly at first + size", 2040, 60, true},
        {"one sector more", 2040, 61, false},
        {"reaches between rounded and unrounded size", 2040, 20, true},
        {"start between rounded and unrounded size is another segment", 2050, 1, true},
        {"start beyond every segment", 3072, 1, false},
        {"run to the unrounded end of drive B's segment", 3070, 8, true},
        {"past drive B's segment", 3070, 9, false},
    };
    for (const auto& m : members()) {
        for (const auto& c : cases) {
            // The buffer holds exactly n sectors, so only the run bounds decide the answer; the
            // write members store this fill into the images.
            std::vector<std::uint8_t> buf(std::size_t{c.n} * kSectorSize, 0x5A);
            // For an accepted run, the byte-counting members give n * 512 (60 sectors give 30720)
            // and the others give 1; every member gives -1 on refusal.
            std::int64_t expected = c.accepted ? (m.accepted == 512 ? std::int64_t{c.n} * 512 : 1) : -1;
            EXPECT_EQ(m.run(*this, buf, c.s, c.n), expected) << m.name << ": " << c.what;
        }
    }
}

// The zero count is answered before the handle, the segment or the start is checked: even start
// 99999, past every segment, returns 0.
TEST_F(SectorIo, ZeroSectorsReturnZeroWithoutTouchingTheDrive) {
    DriveHandle none;  // an invalid handle would fail any real transfer
    std::vector<std::uint8_t> buf;
    EXPECT_EQ(read_volume_sectors(chain32, none, buf, 0, 0), 0);
    EXPECT_EQ(read_volume_sectors(chain64, none, buf, 99999, 0), 0);
    EXPECT_EQ(read_volume_sectors_ab(chain32, none, none, buf, 0, 0), 0);
    EXPECT_EQ(write_volume_sectors(chain32, none, buf, 0, 0), 0);
    EXPECT_EQ(write_volume_sectors_ab(chain64, none, none, buf, 0, 0), 0);
}

// A buffer of one sector is refused with -1 for a two-sector run, by reads and writes alike.
TEST_F(SectorIo, BufferSmallerThanTheRunIsRefused) {
    std::vector<std::uint8_t> buf(kSectorSize);
    EXPECT_EQ(read_volume_sectors(chain32, a, buf, 0, 2), -1);
    EXPECT_EQ(write_volume_sectors(chain32, a, buf, 0, 2), -1);
}

TEST_F(SectorIo, TwoHandleFormsReachDriveB) {
    std::vector<std::uint8_t> buf(kSectorSize);
    // Volume 2049 reaches B's physical 51 through the second handle; volume 1 through chain64
    // reaches A's physical 101.
    ASSERT_EQ(read_volume_sectors_ab(chain32, a, b, buf, 2049, 1), 1);
    EXPECT_EQ(buf, tagged_sector('B', 51));
    ASSERT_EQ(read_volume_sectors_ab(chain64, a, b, buf, 1, 1), 1);
    EXPECT_EQ(buf, tagged_sector('A', 101));

    auto data = tagged_sector('X', 7);
    // Volume 2050 is two sectors into B's segment, so the write lands at physical 52 of b.img.
    ASSERT_EQ(write_volume_sectors_ab(chain32, a, b, data, 2050, 1), 1);
    EXPECT_EQ(testing::read_file_bytes(b_path, 52 * kSectorSize, kSectorSize), data);

    DriveHandle absent;
    // With an invalid drive B handle, only runs in B's segment fail and a run on A still succeeds,
    // so each transfer uses only the handle of its segment's drive.
    EXPECT_EQ(write_volume_sectors_ab(chain64, a, absent, data, 2050, 1), -1);
    EXPECT_EQ(write_volume_sectors_ab(chain64, a, absent, data, 3, 1), 1);
}

TEST_F(SectorIo, ByteSwappedSegmentsSwapOnlyThirtyTwoBitReads) {
    for (auto& seg : chain32) {
        seg.swapped = 1;
    }
    for (auto& seg : chain64) {
        seg.swapped = 1;
    }
    // Volume 2 is physical 102 on A; swap_bytes16 exchanges the two bytes of each 16-bit pair to
    // give the expected swapped result.
    auto on_disk = tagged_sector('A', 102);
    auto normal = on_disk;
    swap_bytes16(normal);

    std::vector<std::uint8_t> buf(kSectorSize);
    // Both 32-bit read forms honour the swapped flag, while the 64-bit read returns the sector as
    // stored.
    ASSERT_EQ(read_volume_sectors(chain32, a, buf, 2, 1), 512);
    EXPECT_EQ(buf, normal);
    ASSERT_EQ(read_volume_sectors_ab(chain32, a, b, buf, 2, 1), 1);
    EXPECT_EQ(buf, normal);
    ASSERT_EQ(read_volume_sectors(chain64, a, buf, 2, 1), 512);
    EXPECT_EQ(buf, on_disk);

    // Writes store the buffer as given: callers swap first.
    auto data = tagged_sector('W', 1);
    // Volume 3 is physical 103, so finding the unswapped data there shows that the write did no
    // swapping.
    ASSERT_EQ(write_volume_sectors(chain32, a, data, 3, 1), 1);
    EXPECT_EQ(testing::read_file_bytes(a_path, 103 * kSectorSize, kSectorSize), data);
}

TEST_F(SectorIo, ShortReadAtTheEndOfTheDrive) {
    // A segment that claims more than the image holds: the single-handle read reports the bytes
    // it got, the two-handle read reports failure.
    SegmentChain32 chain{{2290, 2048, 0, 10, 0, 0}};
    // The segment starts at 2290 on a 2300-sector image, so only ten of the twenty sectors exist:
    // the single-handle read returns 10 * 512 = 5120 and the two-handle read returns 0 rather than
    // -1.
    std::vector<std::uint8_t> buf(20 * kSectorSize);
    EXPECT_EQ(read_volume_sectors(chain, a, buf, 0, 20), 10 * 512);
    EXPECT_EQ(read_volume_sectors_ab(chain, a, b, buf, 0, 20), 0);
}

}  // namespace
}  // namespace drovik
