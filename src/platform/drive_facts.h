#pragma once
// Facts about the drives of the drive table that the PC knows besides their content: vendor and
// model, the bus they hang on, which of them carry mounted file systems, and which one holds the
// running system. Read from sysfs and the mount table of this process.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace drovik {

// A block device number, major:minor.
struct DeviceNumber {
    unsigned major = 0;
    unsigned minor = 0;
    auto operator<=>(const DeviceNumber&) const = default;
};

// Where the facts come from. Tests point these at a fake tree and a fake mount table.
struct FactSources {
    std::string sys_root = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
};

// Replaces the sources used by the functions below that take none; returns the previous ones.
FactSources set_fact_sources(FactSources sources);
FactSources fact_sources();

// One line of a mountinfo table.
struct MountEntry {
    DeviceNumber device;      // the file system's device number
    std::string mount_point;  // octal escapes (\040 and the like) decoded
    std::string source;       // the mount source, e.g. /dev/sda1
};

// Parses mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(const std::string& text);

// Reads the mount table of `sources` (empty when it cannot be read).
std::vector<MountEntry> read_mount_table(const FactSources& sources);

// The device number of a block device node, none for anything else.
std::optional<DeviceNumber> block_device_number(const std::string& path);

// The block devices that stand for one drive: a whole disk with its partitions; for an image file,
// every loop device backed by it, with their partitions. Empty when none is known.
std::set<DeviceNumber> drive_device_set(const std::string& path, const FactSources& sources);

// The block devices a mounted file system rests on: its own device and, through the device
// mapper or software RAID, the devices below it (recursively).
std::set<DeviceNumber> underlying_devices(const MountEntry& mount, const FactSources& sources);

// The mount point of the last mount (in table order) that rests on one of `devices`; empty when
// none does.
std::string mount_point_on(const std::set<DeviceNumber>& devices,
                           const std::vector<MountEntry>& mounts, const FactSources& sources);

// The block devices in use as swap space (from the swaps table; a swap file counts for nothing).
// A name the table gives is looked up under sys_root/class/block by its last component.
std::set<DeviceNumber> swap_devices(const FactSources& sources);

// True when another block device (device mapper, software RAID, ...) is built on `device`:
// its sysfs holders folder is not empty.
bool has_holders(DeviceNumber device, const FactSources& sources);

// Vendor/model text and bus type text of a drive path. For a whole-disk block device they come
// from sysfs; a loop device and an image file are on bus "Unknown" and named after the image file.
struct DriveIdentity {
    std::string model;
    std::string bus;
};
DriveIdentity drive_identity(const std::string& path, const FactSources& sources);

// The model text made from the sysfs vendor and model files (trimmed; the "ATA" vendor that
// libata reports for every disk is left out).
std::string model_text(const std::string& vendor, const std::string& model);

// The bus type text for a resolved sysfs device path (e.g.
// /sys/devices/pci0000:00/.../usb2/.../block/sdb), one of "SCSI", "Atapi", "ATA", "1394", "USB",
// "RAID", "iSCSI", "SATA", "Unknown".
std::string bus_type_from_sysfs_path(const std::string& device_path, const FactSources& sources);

}  // namespace drovik
