/*
 * Tests read_partition_map, which reads drive A's partition map and, if there is a drive B, drive
 * B's as well, into a single PartitionList. It also tests PartitionEntry's sector encoding.
 * write_drive builds images whose entries come from raw_entry, with their fields written
 * big-endian, so the expected bytes do not depend on PartitionEntry's accessors. Swapped drives
 * get every 16-bit word swapped. Failures come back in an ErrorSlot with a number and a message,
 * and the records read before a failure stay in the list.
 */
#include "layout/partition_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace drovik {
namespace {

using testing::TempDir;

// A map entry written byte by byte, independently of PartitionEntry's own accessors.
std::vector<std::uint8_t> raw_entry(std::uint32_t count, std::uint32_t start, std::uint32_t size,
                                    const std::string& name, std::uint16_t signature = 0x504D) {
    // Field offsets: signature at 0, count at 4, start at 8, size at 12, name at 16, type at 48,
    // the size again at 84 (read back as data_count) and 0x33 at 88 (read back as status).
    std::vector<std::uint8_t> s(512, 0);
    // Most significant byte first: 0x33 becomes 00 00 00 33.
    auto be32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            s[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        }
    };
    // The signature is also big-endian; the default gives the bytes 0x50 0x4D.
    s[0] = static_cast<std::uint8_t>(signature >> 8);
    s[1] = static_cast<std::uint8_t>(signature);
    be32(4, count);
    be32(8, start);
    be32(12, size);
    std::copy(name.begin(), name.end(), s.begin() + 16);
    std::string type = "MFS";
    std::copy(type.begin(), type.end(), s.begin() + 48);
    be32(84, size);
    be32(88, 0x33);
    return s;
}

// Writes a drive: a bootpage (unless `bootpage` is false) and `entries` map entries whose entry 1
// announces `count`. Each partition n starts at 1000 * n.
void write_drive(const std::string& path, int entries, std::uint32_t count, bool swapped,
                 bool bootpage = true, std::uint64_t sectors = 64) {
    // The image is `sectors` sectors long, so a map that announces more entries than it holds runs
    // off the end.
    testing::make_blank_image(path, sectors);
    std::vector<std::uint8_t> boot(512, 0);
    if (bootpage) {
        boot[0] = 0x14;
        boot[1] = 0x92;
    }
    if (swapped) {
        // The bootpage is swapped as well, so the whole drive is in one byte order.
        swap_bytes16(boot);
    }
    testing::write_file_bytes(path, 0, boot);
    // Entry n goes to sector n with start 1000 * n and size 100 + n; for n = 2 that is start 2000
    // and size 102.
    for (int n = 1; n <= entries; ++n) {
        auto e = raw_entry(count, 1000u * static_cast<std::uint32_t>(n),
                           100u + static_cast<std::uint32_t>(n), "part" + std::to_string(n));
        if (swapped) {
            swap_bytes16(e);
        }
        testing::write_file_bytes(path, std::uint64_t(n) * 512, e);
    }
}

struct MapRead {
    int result;
    PartitionList list;
    ErrorSlot error;
    std::uint32_t mfs_start;
};

// Opens the images and reads both maps. With no b_path, drive B gets an empty handle and drive
// number -1.
MapRead read_maps(const std::string& a_path, const std::string& b_path, bool swapped) {
    MapRead r{};
    DriveHandle a = open_path(a_path);
    DriveHandle b = b_path.empty() ? DriveHandle() : open_path(b_path);
    r.result =
        read_partition_map(a, b, b_path.empty() ? -1 : 1, swapped, r.list, r.error, r.mfs_start);
    return r;
}

TEST(PartitionMap, ReadsBothDrivesInOrder) {
    TempDir dir;
    for (bool swapped : {false, true}) {
        write_drive(dir.file("a"), 13, 13, swapped);
        write_drive(dir.file("b"), 3, 3, swapped);
        auto r = read_maps(dir.file("a"), dir.file("b"), swapped);
        ASSERT_EQ(r.result, 1) << r.error.message;
        EXPECT_EQ(r.list.count_a, 13);
        EXPECT_EQ(r.list.count_b, 3);
        ASSERT_EQ(r.list.records.size(), 16u);
        // The MFS start is taken from partition 10: 1000 * 10 = 10000.
        EXPECT_EQ(r.mfs_start, 10000u) << "partition 10's start";
        // Looked up by drive (1 is B) and partition number.
        const auto* b2 = find_partition(r.list, 1, 2);
        ASSERT_NE(b2, nullptr);
        EXPECT_EQ(b2->entry.name(), "part2");
        EXPECT_EQ(b2->entry.physical_start(), 2000u);
        EXPECT_EQ(b2->entry.data_count(), 102u);
        EXPECT_EQ(b2->entry.type(), "MFS");
        EXPECT_EQ(b2->entry.status(), 0x33u);
        // Records 0 to 12 are drive A's 13, so index 13 is drive B's first.
        EXPECT_EQ(r.list.records[13].drive, 1) << "drive B's records follow drive A's";
        EXPECT_EQ(find_partition(r.list, 1, 4), nullptr);
        EXPECT_EQ(find_partition(r.list, 0, 13)->number, 13);
    }
}

TEST(PartitionMap, EntryOneDecidesTheLength) {
    TempDir dir;
    // Five entries on the drive, but entry 1 says 1: one record per drive.
    write_drive(dir.file("a"), 5, 1, false);
    write_drive(dir.file("b"), 5, 1, false);
    auto r = read_maps(dir.file("a"), dir.file("b"), false);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.list.count_a, 1);
    EXPECT_EQ(r.list.count_b, 1);
    EXPECT_EQ(r.mfs_start, 1u) << "fewer than 10 entries leave the MFS start at 1";
}

TEST(PartitionMap, NoMoreThan255Entries) {
    TempDir dir;
    // 300 entries in a 400-sector image, so every one fits; the count of 1000 is still capped at
    // 255.
    write_drive(dir.file("a"), 300, 1000, false, true, 400);
    auto r = read_maps(dir.file("a"), "", false);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.list.count_a, 255);
}

TEST(PartitionMap, DriveBWithoutBootpageAddsNothing) {
    TempDir dir;
    write_drive(dir.file("a"), 11, 11, false);
    // Without a bootpage, drive B is skipped without any error.
    write_drive(dir.file("b"), 3, 3, false, /*bootpage=*/false);
    auto r = read_maps(dir.file("a"), dir.file("b"), false);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.list.count_b, 0);
    EXPECT_EQ(r.error.number, 0);
    EXPECT_TRUE(r.error.empty());
}

TEST(PartitionMap, Errors) {
    struct Case {
        const char* what;
        std::function<void(const std::string&, const std::string&)> make;
        int number;
        const char* message;
        // How many records are left in the list when the read fails.
        int records_kept;
    };
    const Case cases[] = {
        {"map longer than drive A",
         [](auto& a, auto& b) {
             // Four sectors hold entries 1 to 3, but entry 1 announces 9, so the read of sector 4
             // fails after 3 records.
             write_drive(a, 3, 9, false, true, 4);
             write_drive(b, 3, 3, false);
         },
         6, "Error reading partition table!", 3},
        {"entry one counts 0 entries",
         [](auto& a, auto& b) {
             write_drive(a, 3, 0, false);
             write_drive(b, 3, 3, false);
         },
         7, "Wrong Tivo partition signature!", 3},
        {"bad signature on drive A",
         [](auto& a, auto& b) {
             write_drive(a, 4, 4, false);
             // Entry 3's signature becomes 0x50 0x4E, so only entries 1 and 2 are kept.
             testing::write_file_bytes(a, 3 * 512, {0x50, 0x4E});
             write_drive(b, 3, 3, false);
         },
         7, "Wrong Tivo partition signature!", 2},
        {"map not swapped on a swapped drive",
         [](auto& a, auto& b) {
             write_drive(a, 2, 2, false);
             write_drive(b, 3, 3, false);
         },
         7, "Wrong Tivo partition signature!", 0},
        {"drive B unreadable",
         [](auto& a, auto& b) {
             write_drive(a, 2, 2, false);
             // An empty drive B: drive A's 2 records stay.
             testing::make_blank_image(b, 0);
         },
         5, "Cannot read from Tivo B Drive!", 2},
        {"map longer than drive B",
         [](auto& a, auto& b) {
             write_drive(a, 2, 2, false);
             // B's map runs off its 3 sectors after 2 entries: 2 records from A plus 2 from B.
             write_drive(b, 2, 9, false, true, 3);
         },
         6, "Error reading partition table on Tivo B drive!", 4},
        {"bad signature on drive B",
         [](auto& a, auto& b) {
             write_drive(a, 2, 2, false);
             write_drive(b, 3, 3, false);
             // B's entry 2 loses its signature: 2 records from A plus 1 from B.
             testing::write_file_bytes(b, 2 * 512, {0, 0});
         },
         7, "Wrong Tivo partition signature on Tivo B drive!", 3},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.make(dir.file("a"), dir.file("b"));
        // Only the case named for it is read as swapped, so its unswapped map fails on entry 1.
        bool swapped = std::string(c.what).find("swapped") != std::string::npos;
        auto r = read_maps(dir.file("a"), dir.file("b"), swapped);
        EXPECT_EQ(r.result, -1) << c.what;
        // Every error carries the same title.
        EXPECT_EQ(r.error.title, "mfs_initialize") << c.what;
        EXPECT_EQ(r.error.number, c.number) << c.what;
        EXPECT_EQ(r.error.message, c.message) << c.what;
        EXPECT_EQ(static_cast<int>(r.list.records.size()), c.records_kept) << c.what;
    }
}

TEST(PartitionEntry, WrittenEntriesCarryTheFixedFields) {
    // The arguments are count, start, size, name and type. The entry built by make must match
    // raw_entry byte for byte, including the signature, the size repeated at 84 and the 0x33 at
    // 88.
    auto e = PartitionEntry::make(2, 64, 1000, "Extra", "Apple_Free");
    auto raw = raw_entry(2, 64, 1000, "Extra");
    // Clears the 32-byte type field so it can hold the longer type name.
    std::fill(raw.begin() + 48, raw.begin() + 80, 0);
    const std::string type = "Apple_Free";
    std::copy(type.begin(), type.end(), raw.begin() + 48);
    const auto sector = e.to_sector();
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), raw.begin(), raw.end()));
}

}  // namespace
}  // namespace drovik
