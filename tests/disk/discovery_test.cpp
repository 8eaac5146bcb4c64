/*
 * Tests drive discovery on image files that set_drive_table puts in place of real drives.
 * detect_drive_format decides a drive's format from sector 0 and sector 63, and the tests also
 * cover the format texts and sector counts. Scanning and in-use checks read a fake sysfs tree,
 * mountinfo and swaps set through set_fact_sources. FactsGuard puts the real sources back and
 * empties the table when a test ends, so no test sees another's drives.
 */
#include "disk/discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/drive_facts.h"
#include "platform/drive_table.h"
#include "support/fake_sysfs.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The byte offset of sector 63, where the cases place the boot sector text.
constexpr std::uint64_t kSector63 = 63 * 512;

// The text is copied without its terminator into a zeroed buffer of the given size.
Bytes text_at(std::size_t size, std::size_t offset, const char* text) {
    Bytes b(size, 0);
    std::memcpy(&b[offset], text, std::strlen(text));
    return b;
}

struct FormatCase {
    const char* what;
    Bytes sector0;
    Bytes sector63;
    int code;
};

TEST(DetectDriveFormat, RecognisesEveryFormatOfTheTable) {
    const Bytes mbr = {0x33, 0xC0, 0x8E, 0xD0};
    const Bytes ntfs = text_at(512, 3, "NTFS    ");
    const FormatCase cases[] = {
        // The recorder bootpage is decided on sector 0 alone: sector 63 would say NTFS.
        {"recorder, normal", {0x14, 0x92, 3, 6}, ntfs, kFormatSeries2},
        {"recorder, swapped", {0x92, 0x14, 6, 3}, ntfs, kFormatSeries1},
        {"MBR, NTFS at 63", mbr, ntfs, kFormatNtfs},
        {"MBR, FAT16 at 63", mbr, text_at(512, 54, "FAT16   "), kFormatFat16},
        {"FAT12", mbr, text_at(512, 54, "FAT12   "), kFormatFat12},
        {"FAT32 marker", {0xFA}, text_at(512, 54, "FAT32   "), kFormatFat32},
        {"other FAT marker", mbr, text_at(512, 54, "FAT     "), kFormatFat},
        {"FAT marker beats NTFS", mbr,
         [] {
             Bytes b = text_at(512, 3, "NTFS");
             std::memcpy(&b[54], "FAT16", 5);
             return b;
         }(),
         kFormatFat16},
        {"FAT32 text only at byte 82", mbr, text_at(512, 82, "FAT32   "), kFormatWindows},
        {"Linux boot code", {0xFA, 0x31, 0xC0}, {}, kFormatLinux},
        {"blank", {}, {}, kFormatUnknown},
    };
    testing::TempDir dir;
    // Each case rebuilds d.img at 64 sectors. An empty sector field is not written at all, so that
    // sector stays zero.
    for (const auto& c : cases) {
        const std::string path = dir.file("d.img");
        testing::make_blank_image(path, 64);
        if (!c.sector0.empty()) {
            testing::write_file_bytes(path, 0, c.sector0);
        }
        if (!c.sector63.empty()) {
            testing::write_file_bytes(path, kSector63, c.sector63);
        }
        set_drive_table({path});
        EXPECT_EQ(detect_drive_format(0), c.code) << c.what;
    }

    // Unopenable or too short to hold sector 63: -1.
    testing::make_blank_image(dir.file("short.img"), 63);
    set_drive_table({dir.file("none.img"), dir.file("short.img")});
    EXPECT_EQ(detect_drive_format(0), -1);
    EXPECT_EQ(detect_drive_format(1), -1);
    EXPECT_FALSE(fs::exists(dir.file("none.img")));
}

TEST(DetectDriveFormat, TextsOfTheCodes) {
    // Codes -1, 0 and 10 all give "unknown or blank", and 5 and 9 share "FAT".
    const std::pair<int, const char*> texts[] = {
        {-1, "unknown or blank"},
        {0, "unknown or blank"},
        {1, "Windows"},
        {2, "Linux"},
        {3, "Tivo series 1"},
        {4, "Tivo series 2 or 3"},
        {5, "FAT"},
        {6, "NTFS"},
        {7, "FAT32"},
        {8, "FAT12"},
        {9, "FAT"},
        {10, "unknown or blank"},
    };
    for (const auto& [code, text] : texts) {
        EXPECT_EQ(format_text(code), text) << code;
    }
    // Only codes 3 and 4 are recorder formats.
    EXPECT_TRUE(is_recorder_format(3));
    EXPECT_TRUE(is_recorder_format(4));
    EXPECT_FALSE(is_recorder_format(1));
}

TEST(DriveSectors, ByteSizeOverSectorSize) {
    testing::TempDir dir;
    testing::make_blank_image(dir.file("a.img"), 1953125);
    // Three extra bytes after the last full sector do not count. (1953125 × 512 + 3) / 512 rounds
    // down to 1953125, and a missing file gives 0.
    testing::write_file_bytes(dir.file("a.img"), 1953125ULL * 512, {1, 2, 3});  // a ragged tail
    set_drive_table({dir.file("a.img"), dir.file("none.img")});
    EXPECT_EQ(get_drive_sectors(0), 1953125u);
    EXPECT_EQ(get_drive_sectors(1), 0u);
    EXPECT_EQ(get_os_class(), 10);
}

// Restores the real fact sources and an empty drive table after a test.
struct FactsGuard {
    FactSources saved;
    // set_fact_sources returns the sources it replaces, and these are kept so that the destructor
    // can put them back.
    explicit FactsGuard(FactSources fake) : saved(set_fact_sources(std::move(fake))) {}
    ~FactsGuard() {
        set_fact_sources(saved);
        set_drive_table({});
    }
};

using testing::add_fake_loop;
using testing::put_file;

// Four image drives: 0 a recorder drive shown by loop3 whose partition is mounted, 1 a PC drive
// of exactly 1 GB, 2 the system drive (loop5 holds "/"), 3 a blank drive just under 1 GB.
struct ScanFixture {
    testing::TempDir dir;
    std::unique_ptr<FactsGuard> guard;

    // mountinfo's third field (major:minor) ties each mount to a device. 7:5 is loop5 at "/", and
    // 259:4 is loop3p1 at /media/rec, which maps back to recorder.img.
    ScanFixture() {
        const fs::path sys = dir.path() / "sys";
        const std::string a = dir.file("recorder.img"), b = dir.file("pc.img"),
                          c = dir.file("system.img"), d = dir.file("blank.img");
        testing::make_blank_image(a, 2000);
        testing::write_file_bytes(a, 0, {0x14, 0x92, 3, 6});
        testing::make_blank_image(b, 1953125);
        testing::write_file_bytes(b, 0, {0x33, 0xC0, 0x8E});
        testing::make_blank_image(c, 64);
        testing::make_blank_image(d, 1953124);
        add_fake_loop(sys, "loop3", "7:3", a, {{"loop3p1", "259:4"}});
        add_fake_loop(sys, "loop5", "7:5", c);
        put_file(dir.path() / "mountinfo",
                 "1 0 7:5 / / rw - ext4 /dev/fake-loop5 rw\n"
                 "2 1 0:21 / /proc rw - proc proc rw\n"
                 "3 1 259:4 / /media/rec rw - ext2 /dev/fake-loop3p1 rw\n");
        guard = std::make_unique<FactsGuard>(
            FactSources{sys.string(), (dir.path() / "mountinfo").string()});
        // The fifth table entry is a file that does not exist; it should never appear in a scan.
        set_drive_table({a, b, c, d, dir.file("missing.img")});
    }
};

TEST(ScanDrives, LeavesOutTheSystemDriveAndMountedDrivesUnlessAsked) {
    ScanFixture f;
    EXPECT_EQ(system_drive_number(), 2);
    EXPECT_EQ(volume_drive_number("/media/rec"), 0);
    EXPECT_EQ(volume_drive_number("/proc"), -1);
    EXPECT_EQ(volume_drive_number("/nowhere"), -1);

    // Without mounted drives, only drives 1 and 3 are listed. Drive 0 is mounted, 2 holds the
    // system, and 4 is missing.
    ASSERT_EQ(scan_drives(false), 2);
    const DriveList& list = drive_list();
    EXPECT_EQ(list.count, 2);
    const DriveInfo& pc = list.entries[0];
    EXPECT_EQ(pc.number, 1);
    EXPECT_EQ(pc.format, kFormatWindows);
    EXPECT_EQ(pc.format_text, "Windows");
    EXPECT_EQ(pc.sectors, 1953125u);
    // 1953125 × 512 is exactly 10^9 bytes, which gives 1. 1953124 sectors is 999999488 bytes,
    // which gives 0, so the size in GB is cut down, not rounded.
    EXPECT_EQ(pc.size_gb, 1) << "exactly 10^9 bytes";
    EXPECT_EQ(pc.model, "pc.img");
    EXPECT_EQ(pc.bus, "Unknown");
    EXPECT_EQ(pc.mount_point, "");
    EXPECT_EQ(list.entries[1].number, 3);
    EXPECT_EQ(list.entries[1].size_gb, 0) << "just under 1 GB";
    EXPECT_EQ(list.entries[1].format_text, "unknown or blank");
    // Slots past count are reset to number -1.
    EXPECT_EQ(list.entries[2].number, -1) << "no stale record after the count";

    // Passing true adds the mounted drive 0, but the system drive and the missing drive are still
    // left out.
    ASSERT_EQ(scan_drives(true), 3);
    EXPECT_EQ(list.entries[0].number, 0);
    EXPECT_EQ(list.entries[0].format_text, "Tivo series 2 or 3");
    EXPECT_EQ(list.entries[0].mount_point, "/media/rec");
    EXPECT_EQ(list.entries[1].number, 1);
    EXPECT_EQ(list.entries[2].number, 3);

    DriveInfo slot;
    slot.number = 0;
    find_mounted_letter(slot);
    EXPECT_EQ(slot.mount_point, "/media/rec");
    // Index 4 is the missing file. The query returns -1 and leaves the slot's fields as they were.
    EXPECT_EQ(query_drive_identity(4, slot), -1) << "missing drive";
    EXPECT_EQ(slot.model, "") << "left as it was";
}

TEST(DriveInUse, NamesWhyADriveMustNotBeWritten) {
    ScanFixture f;
    const fs::path sys = f.dir.path() / "sys";
    EXPECT_EQ(drive_in_use_reason(2), "it holds the running system");
    EXPECT_EQ(drive_in_use_reason(0), "a file system on it is mounted at /media/rec");
    EXPECT_EQ(drive_in_use_reason(1), "");
    EXPECT_EQ(drive_in_use_reason(9), "") << "not in the table";

    // The PC drive becomes loop6, its second partition swap space; the blank drive becomes
    // loop7, with a device-mapper device built on it.
    add_fake_loop(sys, "loop6", "7:6", f.dir.file("pc.img"), {{"loop6p2", "259:8"}});
    put_file(sys / "class/block/loop6p2/dev", "259:8\n");
    add_fake_loop(sys, "loop7", "7:7", f.dir.file("blank.img"));
    // A holders entry under loop7 is what marks the blank drive as having another device built on
    // it.
    fs::create_directories(sys / "block/loop7/holders/dm-0");
    put_file(f.dir.path() / "swaps",
             "Filename\tType\tSize\tUsed\tPriority\n"
             "/swapfile                               file\t\t1024\t0\t-2\n"
             "/dev/loop6p2                            partition\t1024\t0\t-3\n");
    // The third source is the swaps file. The fixture's guard still puts the real sources back
    // when the test ends.
    set_fact_sources(FactSources{sys.string(), (f.dir.path() / "mountinfo").string(),
                                 (f.dir.path() / "swaps").string()});
    EXPECT_EQ(drive_in_use_reason(1), "it is in use as swap space");
    EXPECT_EQ(drive_in_use_reason(3),
              "another device (device mapper or software RAID) is built on it");
}

TEST(ScanDrives, ExaminesDriveNumbersUpTo29Only) {
    testing::TempDir dir;
    FactsGuard guard(FactSources{dir.file("sys"), dir.file("mountinfo")});
    testing::make_blank_image(dir.file("d.img"), 64);
    // Entries 29 and 30 both point at the same image, but only 29 is found, so index 30 is never
    // examined.
    std::vector<std::string> paths(31, dir.file("missing.img"));
    paths[29] = dir.file("d.img");
    paths[30] = dir.file("d.img");
    set_drive_table(paths);
    ASSERT_EQ(scan_drives(true), 1);
    EXPECT_EQ(drive_list().entries[0].number, 29);
}

}  // namespace
}  // namespace drovik
