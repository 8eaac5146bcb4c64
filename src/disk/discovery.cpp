/*
 * Answers drive questions by drive number, reading the drive table, the drives' first sectors and
 * the system's mount, swap and holder facts. A MountView loads the mount table once per question
 * or scan, so every lookup in it sees the same facts; a drive and a mount point are linked when
 * they share an underlying device. scan_drives fills the process-wide list with these lookups,
 * while drive_in_use_reason and describe_drive serve the checks and confirmations before a write.
 */
#include "disk/discovery.h"

#include <array>
#include <cstring>

#include "disk/byte_order.h"
#include "platform/drive_facts.h"
#include "platform/drive_io.h"
#include "platform/drive_table.h"

namespace drovik {
namespace {

constexpr int kLinuxOsClass = 10;  // the newest class: the size comes from the byte size
constexpr std::uint64_t kSector63Offset = 0x7E00;
constexpr std::size_t kFormatTextMax = 47;
// The recorder's bootpage magic as read in normal and in byte-swapped order.
constexpr std::uint16_t kBootpageMagicNormal = 0x1492;
constexpr std::uint16_t kBootpageMagicSwapped = 0x9214;

// Facts of one scan, read once: the mount table and where it comes from.
struct MountView {
    FactSources sources;
    std::vector<MountEntry> mounts;
};

MountView load_mount_view() {
    MountView view;
    view.sources = fact_sources();
    view.mounts = read_mount_table(view.sources);
    return view;
}

// Empty when the drive number has no path in the table.
std::string mount_point_of_drive(int number, const MountView& view) {
    auto path = drive_path(number);
    if (!path) {
        return {};
    }
    return mount_point_on(drive_device_set(*path, view.sources), view.mounts, view.sources);
}

// Maps a mount point to the first drive, in table order within the first 30, whose devices include
// any device under that mount; -1 when nothing is mounted there or no drive matches.
int drive_of_mount_point(const std::string& mount_point, const MountView& view) {
    // The last mount at a point hides the earlier ones.
    const MountEntry* found = nullptr;
    for (const auto& m : view.mounts) {
        if (m.mount_point == mount_point) {
            found = &m;
        }
    }
    if (found == nullptr) {
        return -1;
    }
    const std::set<DeviceNumber> under = underlying_devices(*found, view.sources);
    for (int n = 0; n < kMaxDrives && n < drive_table_size(); ++n) {
        auto path = drive_path(n);
        if (!path) {
            continue;
        }
        for (DeviceNumber d : drive_device_set(*path, view.sources)) {
            if (under.count(d) != 0) {
                return n;
            }
        }
    }
    return -1;
}

}  // namespace

DriveList& drive_list() {
    static DriveList list;
    return list;
}

std::string format_text(std::int32_t code) {
    switch (code) {
        case kFormatWindows:
            return "Windows";
        case kFormatLinux:
            return "Linux";
        case kFormatSeries1:
            return "Tivo series 1";
        case kFormatSeries2:
            return "Tivo series 2 or 3";
        case kFormatFat16:
            return "FAT";
        case kFormatNtfs:
            return "NTFS";
        case kFormatFat32:
            return "FAT32";
        case kFormatFat12:
            return "FAT12";
        case kFormatFat:
            return "FAT";
        default:
            return "unknown or blank";
    }
}

int get_os_class() {
    return kLinuxOsClass;
}

// Whole sectors only: the byte size is divided by 512 and any remainder dropped.
std::uint64_t get_drive_sectors(int number) {
    DriveHandle handle = open_drive_for_query(number);
    if (!handle) {
        return 0;
    }
    return drive_size_bytes(handle) / kSectorSize;
}

int detect_drive_format(int number) {
    // Detection only reads, so the drive is opened for reading alone.
    DriveHandle handle = open_drive_for_query(number);
    if (!handle) {
        return -1;
    }
    std::array<std::uint8_t, kSectorSize> sector{};
    if (read_at(handle, 0, sector) != static_cast<std::int64_t>(sector.size())) {
        return -1;
    }
    int code = kFormatUnknown;
    // Boot-code bytes give only a provisional code: the bootpage magic below overrides it, and so
    // does an NTFS or FAT signature in sector 63.
    if (sector[0] == 0x33 && sector[1] == 0xC0 && sector[2] == 0x8E) {
        code = kFormatWindows;
    } else if (sector[0] == 0xFA) {
        code = kFormatLinux;
    }
    const std::uint16_t magic = get_be16(sector.data());
    if (magic == kBootpageMagicNormal) {
        return kFormatSeries2;
    }
    if (magic == kBootpageMagicSwapped) {
        return kFormatSeries1;
    }
    // Offset 0x7E00 is 63 × 512. A drive too short to read this sector gives -1 even when sector 0
    // matched a PC format.
    if (read_at(handle, kSector63Offset, sector) != static_cast<std::int64_t>(sector.size())) {
        return -1;
    }
    if (std::memcmp(&sector[3], "NTFS", 4) == 0) {
        code = kFormatNtfs;
    }
    // FAT with digits other than 16, 12 or 32 stays the generic FAT code; a FAT signature
    // overrides an NTFS one.
    if (std::memcmp(&sector[54], "FAT", 3) == 0) {
        code = kFormatFat;
        if (sector[57] == '1' && sector[58] == '6') {
            return kFormatFat16;
        }
        if (sector[57] == '1' && sector[58] == '2') {
            return kFormatFat12;
        }
        if (sector[57] == '3' && sector[58] == '2') {
            return kFormatFat32;
        }
    }
    return code;
}

int query_drive_identity(int number, DriveInfo& slot) {
    auto path = drive_path(number);
    if (!path) {
        return -1;
    }
    // The drive is opened only to prove it can be; model and bus come from the facts of its path.
    DriveHandle handle = open_drive_for_query(number);
    if (!handle) {
        return -1;
    }
    DriveIdentity id = drive_identity(*path, fact_sources());
    slot.model = id.model;
    slot.bus = id.bus;
    return 1;
}

int volume_drive_number(const std::string& mount_point) {
    return drive_of_mount_point(mount_point, load_mount_view());
}

void find_mounted_letter(DriveInfo& slot) {
    slot.mount_point = mount_point_of_drive(slot.number, load_mount_view());
}

int system_drive_number() {
    return volume_drive_number("/");
}

// Each drive's slot is filled before deciding whether it is listed: a left-out drive's slot is
// reused by the next drive because count does not advance.
int scan_drives(bool show_mounted) {
    DriveList& list = drive_list();
    list = DriveList{};
    const MountView view = load_mount_view();
    // The system drive is looked up once, from the same mount view as the rest of the scan.
    const int system_drive = drive_of_mount_point("/", view);

    int count = 0;
    for (int n = 0; n < kMaxDrives; ++n) {
        const int code = detect_drive_format(n);
        // Unreadable drives and the running system's drive are never listed.
        if (code < 0 || n == system_drive) {
            continue;
        }
        DriveInfo& slot = list.entries[static_cast<std::size_t>(count)];
        slot = DriveInfo{};
        slot.number = n;
        slot.format = code;
        slot.format_text = format_text(code).substr(0, kFormatTextMax);
        slot.mount_point = mount_point_of_drive(n, view);
        slot.sectors = get_drive_sectors(n);
        // Decimal gigabytes, truncated: 488397168 sectors × 512 = 250059350016 bytes gives 250.
        slot.size_gb = static_cast<std::int32_t>(slot.sectors * kSectorSize / 1000000000ULL);
        query_drive_identity(n, slot);
        if (show_mounted || slot.mount_point.empty()) {
            ++count;
        }
    }
    // The slot of a left-out last drive may hold its facts; clear what is not listed.
    for (int i = count; i < kMaxDrives; ++i) {
        list.entries[static_cast<std::size_t>(i)] = DriveInfo{};
    }
    list.count = count;
    return count;
}

// Checks run in a fixed order and the first that holds gives the reason. A number with no path
// returns empty.
std::string drive_in_use_reason(int number) {
    auto path = drive_path(number);
    if (!path) {
        return {};
    }
    const MountView view = load_mount_view();
    if (number == drive_of_mount_point("/", view)) {
        return "it holds the running system";
    }
    const std::string mounted = mount_point_of_drive(number, view);
    if (!mounted.empty()) {
        return "a file system on it is mounted at " + mounted;
    }
    const std::set<DeviceNumber> devices = drive_device_set(*path, view.sources);
    // Swap and holders are matched against every device in the drive's device set.
    for (DeviceNumber d : swap_devices(view.sources)) {
        if (devices.count(d) != 0) {
            return "it is in use as swap space";
        }
    }
    for (DeviceNumber d : devices) {
        if (has_holders(d, view.sources)) {
            return "another device (device mapper or software RAID) is built on it";
        }
    }
    return {};
}

std::string describe_drive(const std::string& role, int number) {
    DriveInfo info;
    info.number = number;
    query_drive_identity(number, info);
    const std::uint64_t sectors = get_drive_sectors(number);
    // The same truncated decimal gigabytes as the drive list; a drive that cannot be opened shows
    // 0 GB and 0 sectors, and an unknown path shows "?".
    const std::uint64_t gb = sectors * 512 / 1000000000ULL;
    std::string text =
        role + ": " + std::to_string(number) + " (" + drive_path(number).value_or("?");
    if (!info.model.empty()) {
        text += ", " + info.model;
    }
    text += ", " + std::to_string(gb) + " GB, " + std::to_string(sectors) + " sectors)";
    return text;
}

}  // namespace drovik
