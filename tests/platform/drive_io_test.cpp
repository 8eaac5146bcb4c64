/*
 * Exercises the drive and file I/O layer on image files in a temporary directory: the process-wide
 * drive table and its numbering, opening, seeking, reading, writing and sizing of handles, the
 * refusal of anything but a regular file where a file is wanted, the fault hook that fails a
 * chosen transfer and counts transfers, and the clock's timestamp text. The drive table and the
 * fault plan are global state, so each test that sets them empties them again with
 * set_drive_table({}) or clear_fault_plan(). A moved-from handle reports itself invalid.
 */
#include "platform/drive_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/drive_table.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

TEST(DriveIo, OpensOnlyExistingDrivesOfTheTable) {
    testing::TempDir dir;
    testing::make_blank_image(dir.file("a.img"), 8);
    // Numbers follow the order given: 0 is a.img and 1 the missing image; numbers past the end or
    // below zero open nothing.
    set_drive_table({dir.file("a.img"), dir.file("missing.img")});
    EXPECT_EQ(drive_table_size(), 2);
    EXPECT_TRUE(open_drive(0).valid());
    EXPECT_FALSE(open_drive(1).valid());
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.img"))) << "opening never creates";
    EXPECT_FALSE(open_drive(2).valid());
    EXPECT_FALSE(open_drive(-1).valid());
    // Empties the process-wide table so later tests start without drives.
    set_drive_table({});
}

TEST(DriveIo, SeekReadWriteAndSize) {
    testing::TempDir dir;
    const auto path = dir.file("a.img");
    // Eight blocks of 512 bytes give a size of 4096, and the last block starts at 3584.
    testing::make_blank_image(path, 8);
    DriveHandle h = open_path(path);
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(drive_size_bytes(h), 8u * 512);
    EXPECT_EQ(seek_to_byte(h, 1536), 1536u);
    const std::vector<std::uint8_t> data(512, 0xAB);
    EXPECT_TRUE(write_drive(h, data));
    std::vector<std::uint8_t> back(512);
    // read_at returns the count of bytes read, here the full block written at 1536.
    EXPECT_EQ(read_at(h, 1536, back), 512);
    EXPECT_EQ(back, data);
    // Reading 512 bytes from 7*512+256 = 3840 leaves only 256 before the end at 4096, so 256 is
    // returned.
    EXPECT_EQ(read_at(h, 7 * 512 + 256, back), 256) << "short read at the end";
    EXPECT_EQ(seek_to_byte(DriveHandle(), 0), kSeekFailed);
    // A target near the top of the 64-bit range yields kSeekFailed, as does any seek on an empty
    // handle.
    EXPECT_EQ(seek_to_byte(h, ~std::uint64_t{0} - 1), kSeekFailed);
    EXPECT_EQ(read_drive(DriveHandle(), back), -1);

    DriveHandle moved = std::move(h);
    EXPECT_FALSE(h.valid());
    EXPECT_TRUE(moved.valid());
}

TEST(FileIo, OnlyOrdinaryFilesAreCreatedOrRead) {
    testing::TempDir dir;
    const auto old = dir.file("old.txt");
    testing::make_blank_image(old, 2);
    // create_file on an existing regular file truncates it to zero bytes, and the file can still
    // be opened for reading.
    DriveHandle made = create_file(old);
    ASSERT_TRUE(made.valid());
    EXPECT_EQ(drive_size_bytes(made), 0u) << "an existing file is truncated";
    EXPECT_TRUE(open_file_for_reading(old).valid());

    // A pipe or a device named by mistake is refused, never written: a pipe with no reader
    // would otherwise hang, a device would be overwritten from its first byte.
    const auto pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(create_file(pipe).valid());
    EXPECT_FALSE(open_file_for_reading(pipe).valid());
    EXPECT_FALSE(create_file("/dev/null").valid());
    EXPECT_FALSE(create_file(dir.path().string()).valid()) << "a folder";
}

TEST(DriveTable, ListsWholeDisksWithASizeInNameOrder) {
    testing::TempDir dir;
    // Each fake entry is a directory holding a size file, as the listing reads it.
    auto add = [&](const std::string& name, const std::string& size) {
        std::filesystem::create_directories(dir.path() / name);
        std::ofstream(dir.path() / name / "size") << size << "\n";
    };
    add("sdb", "1000");
    add("loop1", "0");  // a detached loop device
    add("loop0", "2048");
    add("sda", "5000");
    add("ram0", "100");
    add("dm-0", "100");
    // loop1 with size 0, ram0 and dm-0 are left out; sd disks come first in name order, then loop
    // devices.
    EXPECT_EQ(list_block_devices(dir.path().string()),
              (std::vector<std::string>{"/dev/sda", "/dev/sdb", "/dev/loop0"}))
        << "disks first, then loop devices";

    // A refresh keeps every number and adds what appeared after the drives already known.
    use_default_drive_table(dir.path().string());
    // With sda, sdb and loop0 already numbered 0 to 2, the newly sized loop1 and the new sdc are
    // appended in listing order, sdc before loop1, and no earlier number moves.
    add("loop1", "4096");  // an image attached
    add("sdc", "3000");    // a drive plugged in
    refresh_default_drive_table(dir.path().string());
    EXPECT_EQ(drive_path(0), "/dev/sda");
    EXPECT_EQ(drive_path(2), "/dev/loop0");
    EXPECT_EQ(drive_path(3), "/dev/sdc");
    EXPECT_EQ(drive_path(4), "/dev/loop1");
    EXPECT_EQ(drive_table_size(), 5);

    // A table set from explicit paths is not the default one: a refresh leaves it alone.
    set_drive_table({"/tmp/a.img"});
    refresh_default_drive_table(dir.path().string());
    EXPECT_EQ(drive_table_size(), 1);
    set_drive_table({});
}

// The fault hook fails exactly the Nth transfer of its kind, counts drive and file handles
// apart, fails flushes on request, and records opens with their access mode when asked.
TEST(FaultHook, FailsTheNthTransferOfItsKindOnly) {
    testing::TempDir dir;
    testing::make_blank_image(dir.file("d.img"), 8);
    DriveHandle drive = open_path(dir.file("d.img"), DriveAccess::read_write);
    DriveHandle file = create_file(dir.file("f.bin"));
    ASSERT_TRUE(drive.valid() && file.valid());
    const std::vector<std::uint8_t> data(512, 0x11);
    std::vector<std::uint8_t> back(512);

    struct Case {
        const char* name;
        FaultPlan plan;
        bool drive_write, file_write;  // whether the 2nd write of each kind fails
        bool drive_read, file_read;    // whether the 2nd read of each kind fails
    };
    // Each row fails the second transfer of one kind; rounds 1 and 3 and the other three kinds
    // must still succeed, so the hook counts each kind apart and fires once.
    const Case cases[] = {
        {"drive write", {.drive_write = 2}, true, false, false, false},
        {"file write", {.file_write = 2}, false, true, false, false},
        {"drive read", {.drive_read = 2}, false, false, true, false},
        {"file read", {.file_read = 2}, false, false, false, true},
        {"none", {}, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_fault_plan(c.plan);
        // Each round does one transfer of each of the four kinds, so every counter ends at 3
        // whatever the plan: a failed transfer is still counted.
        for (int n = 1; n <= 3; ++n) {
            // Cleared so that an EIO seen after the failed drive write comes from this write.
            errno = 0;
            EXPECT_EQ(write_at(drive, 0, data), !(n == 2 && c.drive_write)) << n;
            if (n == 2 && c.drive_write) {
                EXPECT_EQ(errno, EIO);
            }
            EXPECT_EQ(write_at(file, 0, data), !(n == 2 && c.file_write)) << n;
            EXPECT_EQ(read_at(drive, 0, back), n == 2 && c.drive_read ? -1 : 512) << n;
            EXPECT_EQ(read_at(file, 0, back), n == 2 && c.file_read ? -1 : 512) << n;
        }
        // Read before the next set_fault_plan, which starts the counts again.
        const IoCounts counts = io_counts();
        EXPECT_EQ(counts.drive_writes, 3u);
        EXPECT_EQ(counts.file_writes, 3u);
        EXPECT_EQ(counts.drive_reads, 3u);
        EXPECT_EQ(counts.file_reads, 3u);
    }

    // fail_flush fails flushes on drive and file handles alike; clearing the plan lets them
    // succeed and resets the counts.
    set_fault_plan(FaultPlan{.fail_flush = true});
    EXPECT_FALSE(flush_drive(drive));
    EXPECT_FALSE(flush_drive(file));
    clear_fault_plan();
    EXPECT_TRUE(flush_drive(drive));
    EXPECT_EQ(io_counts().drive_writes, 0u) << "a new plan starts the counts again";

    EXPECT_TRUE(opened_handles().empty()) << "opens are recorded only when asked";
    set_fault_plan(FaultPlan{.record_opens = true});
    DriveHandle reader = open_path(dir.file("d.img"), DriveAccess::read_only);
    DriveHandle writer = open_path(dir.file("d.img"), DriveAccess::read_write);
    DriveHandle report = create_file(dir.file("r.txt"));
    // Entries come in open order with the path, a writable flag taken from the access mode and the
    // kind: open_path records a drive, create_file a file. Clearing the plan empties the list.
    const auto opened = opened_handles();
    clear_fault_plan();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0].path, dir.file("d.img"));
    EXPECT_FALSE(opened[0].writable);
    EXPECT_TRUE(opened[1].writable);
    EXPECT_EQ(opened[2].kind, HandleKind::file);
    EXPECT_EQ(opened[0].kind, HandleKind::drive);
    EXPECT_TRUE(opened_handles().empty());
}

TEST(Clock, TimestampFormat) {
    // tm_year counts years from 1900 and tm_mon from zero; the text gives month, day and two-digit
    // year, then a 12-hour clock in which hour 14 is 02 PM, 0 is 12 AM and 12 is 12 PM.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 7;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(format_timestamp(t), "12-07-26 02:05:09 PM");
    t.tm_hour = 0;
    EXPECT_EQ(format_timestamp(t), "12-07-26 12:05:09 AM");
    t.tm_hour = 12;
    EXPECT_EQ(format_timestamp(t), "12-07-26 12:05:09 PM");
}

}  // namespace
}  // namespace drovik
