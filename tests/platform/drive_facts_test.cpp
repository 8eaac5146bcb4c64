/*
 * Checks the drive facts helpers against fixed text and a fake sysfs tree built under a temporary
 * directory: mountinfo parsing, model text from vendor and model strings, the bus name derived
 * from a device path, and how an image file maps to its loop devices and their mount point.
 * FactSources carries the sysfs root and the mountinfo path, so every lookup reads the fake tree
 * rather than the host's. FakeLoops builds that tree for each test that needs it, and
 * drive_device_set's result feeds mount_point_on.
 */
#include "platform/drive_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_sysfs.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

using testing::add_fake_loop;
using testing::put_file;

TEST(Mountinfo, ParsesDeviceMountPointAndSource) {
    // The rows cover optional fields before the "-" separator (two, one or none), a line with no
    // fields, a line whose device number is not numeric, octal escapes in the mount point and a
    // source that is not a path; the bad two are dropped, so four of six remain.
    const std::string text =
        "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "garbage\n"
        "40 28 x:y / /bad rw - ext4 /dev/a rw\n"
        "41 28 8:17 / /media/my\\040disk\\134x rw shared:1 master:2 - vfat /dev/sdb1 rw\n"
        "42 28 0:21 / /proc rw,relatime - proc proc rw\n";
    const auto m = parse_mountinfo(text);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].device, (DeviceNumber{98, 0}));
    EXPECT_EQ(m[0].mount_point, "/mnt/parent");
    EXPECT_EQ(m[0].source, "/dev/root");
    EXPECT_EQ(m[1].mount_point, "/");
    EXPECT_EQ(m[1].source, "/dev/vda");
    EXPECT_EQ(m[2].device, (DeviceNumber{8, 17}));
    // The escape "\040" becomes a space and "\134" a backslash, so "my\040disk\134x" reads "my
    // disk\x".
    EXPECT_EQ(m[2].mount_point, "/media/my disk\\x");
    EXPECT_EQ(m[2].source, "/dev/sdb1");
    EXPECT_EQ(m[3].source, "proc");
}

TEST(DriveFacts, ModelTextFromVendorAndModel) {
    struct Case {
        const char *vendor, *model, *text;
    };
    // Both parts lose trailing spaces and newlines and are joined by one space; the "ATA" vendor
    // is dropped, an empty vendor leaves the model alone, and a blank model leaves only the
    // vendor.
    const Case cases[] = {
        {"ATA     \n", "WDC WD2500JB-00GVA0 \n", "WDC WD2500JB-00GVA0"},
        {"Maxtor  ", "6L250R0", "Maxtor 6L250R0"},
        {"", "Samsung SSD 970 EVO", "Samsung SSD 970 EVO"},
        {"Generic ", "   ", "Generic"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model_text(c.vendor, c.model), c.text) << c.vendor << "/" << c.model;
    }
}

TEST(DriveFacts, BusTypeFromTheDevicePath) {
    testing::TempDir dir;
    const fs::path sys = dir.path();
    const FactSources sources{sys.string(), (sys / "mountinfo").string()};
    // The ata1 path, whose link reports a speed, is expected as SATA; ata2, whose speed reads
    // "<unknown>", and ata3, with no link file at all, are expected as ATA.
    put_file(sys / "class/ata_link/link1/sata_spd", "6.0 Gbps\n");
    put_file(sys / "class/ata_link/link2/sata_spd", "<unknown>\n");
    const std::string pci = (sys / "devices/pci0000:00/0000:00:1f.2").string();
    // A device type of 5 under ata4 makes the sr0 path expected as Atapi rather than ATA.
    put_file(pci + "/ata4/host3/target3:0:0/3:0:0:0/block/sr0/device/type", "5\n");

    struct Case {
        std::string path;
        const char* bus;
    };
    // The rows after the ata ones need no files: usb, virtio under a host, session, fw and a
    // virtual md device are named from the path alone, while nvme, a plain virtio disk and a loop
    // device give Unknown.
    const Case cases[] = {
        {pci + "/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "USB"},
        {pci + "/ata1/host0/target0:0:0/0:0:0:0/block/sda", "SATA"},
        {pci + "/ata2/host1/target1:0:0/1:0:0:0/block/sdc", "ATA"},
        {pci + "/ata3/host2/target2:0:0/2:0:0:0/block/sdd", "ATA"},
        {pci + "/ata4/host3/target3:0:0/3:0:0:0/block/sr0", "Atapi"},
        {"/sys/devices/pci0000:00/0000:00:05.0/virtio3/host2/target2:0:0/2:0:0:0/block/sde",
         "SCSI"},
        {"/sys/devices/platform/host7/session1/target7:0:0/7:0:0:0/block/sdf", "iSCSI"},
        {"/sys/devices/pci0000:00/0000:05:00.0/fw1/fw1.0/host8/target8:0:0/8:0:0:0/block/sdg",
         "1394"},
        {"/sys/devices/virtual/block/md0", "RAID"},
        {"/sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", "Unknown"},
        {"/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "Unknown"},
        {"/sys/devices/virtual/block/loop0", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bus_type_from_sysfs_path(c.path, sources), c.bus) << c.path;
    }
}

// A fake sysfs with two loop devices showing image files; loop3 has a partition and a device
// mapper device stacked on that partition.
struct FakeLoops {
    testing::TempDir dir;
    FactSources sources;
    std::string image_a, image_b;

    FakeLoops() {
        const fs::path sys = dir.path() / "sys";
        sources = {sys.string(), (dir.path() / "mountinfo").string()};
        image_a = dir.file("disk-a.img");
        image_b = dir.file("disk-b.img");
        testing::make_blank_image(image_a, 64);
        testing::make_blank_image(image_b, 64);
        // loop3 shows image_a and has one partition, loop3p1 with device 259:4; loop5 shows
        // image_b and has none.
        add_fake_loop(sys, "loop3", "7:3", image_a, {{"loop3p1", "259:4"}});
        add_fake_loop(sys, "loop5", "7:5", image_b);
        // dm-0 lists loop3p1 among its slaves, and the dev/block link lets 253:0 be found by
        // number, which the stacked mount case relies on.
        put_file(sys / "block/dm-0/dev", "253:0\n");
        put_file(sys / "block/dm-0/slaves/loop3p1/dev", "259:4\n");
        fs::create_directory_symlink("../../block/dm-0", sys / "dev/block/253:0");
    }
};

TEST(DriveFacts, ImageFileStandsForTheLoopDevicesBackedByIt) {
    FakeLoops f;
    // An image's set holds its loop device and that device's partitions but not dm-0; a file no
    // loop shows gives an empty set.
    EXPECT_EQ(drive_device_set(f.image_a, f.sources), (std::set<DeviceNumber>{{7, 3}, {259, 4}}));
    EXPECT_EQ(drive_device_set(f.image_b, f.sources), (std::set<DeviceNumber>{{7, 5}}));
    EXPECT_TRUE(drive_device_set(f.dir.file("none.img"), f.sources).empty());

    const auto id = drive_identity(f.image_a, f.sources);
    EXPECT_EQ(id.model, "disk-a.img");
    EXPECT_EQ(id.bus, "Unknown");
    // The image's base name stands as the model, cut to 31 characters:
    // "a-very-long-image-file-name-for" is exactly 31.
    const std::string long_name = f.dir.file("a-very-long-image-file-name-for-a-drive.img");
    EXPECT_EQ(drive_identity(long_name, f.sources).model, "a-very-long-image-file-name-for");
}

TEST(DriveFacts, MountPointOfADriveThroughPartitionsAndStackedDevices) {
    FakeLoops f;
    const auto a = drive_device_set(f.image_a, f.sources);
    const auto b = drive_device_set(f.image_b, f.sources);

    const auto plain = parse_mountinfo(
        "50 1 259:4 / /media/first rw - ext2 /dev/fake-loop3p1 rw\n"
        "51 1 7:9 / /media/other rw - ext2 /dev/fake-loop9 rw\n"
        "52 1 259:4 / /media/second rw - ext2 /dev/fake-loop3p1 rw\n");
    // Both 259:4 mounts match drive A's set and the later line is chosen; 7:9 is in neither set,
    // so drive B finds nothing.
    EXPECT_EQ(mount_point_on(a, plain, f.sources), "/media/second") << "the last mount wins";
    EXPECT_EQ(mount_point_on(b, plain, f.sources), "");

    const auto stacked = parse_mountinfo("60 1 253:0 / /srv rw - xfs /dev/mapper/fake-vg-lv rw\n");
    // 253:0 is in no set, yet it matches drive A through dm-0's slave loop3p1, which is; an empty
    // set matches nothing.
    EXPECT_EQ(mount_point_on(a, stacked, f.sources), "/srv");
    EXPECT_EQ(mount_point_on(b, stacked, f.sources), "");
    EXPECT_EQ(mount_point_on({}, stacked, f.sources), "");

    // A mount of the whole loop device, with no partition, counts as well.
    const auto whole = parse_mountinfo("70 1 7:5 / /mnt/b rw - ext2 /dev/fake-loop5 rw\n");
    EXPECT_EQ(mount_point_on(b, whole, f.sources), "/mnt/b");
}

}  // namespace
}  // namespace drovik
