#pragma once
// Drive discovery: which drives the PC has, what format each carries, and the facts shown
// beside them (size, sectors, model, bus, mount point).

#include <array>
#include <cstdint>
#include <string>

namespace drovik {

inline constexpr int kMaxDrives = 30;

// Format codes.
enum DriveFormat : std::int32_t {
    kFormatUnknown = 0,
    kFormatWindows = 1,  // PC master boot record
    kFormatLinux = 2,    // boot code beginning FA
    kFormatSeries1 = 3,  // recorder bootpage, byte-swapped
    kFormatSeries2 = 4,  // recorder bootpage, normal order
    kFormatFat16 = 5,
    kFormatNtfs = 6,
    kFormatFat32 = 7,
    kFormatFat12 = 8,
    kFormatFat = 9,
};

struct DriveInfo {
    std::int32_t number = -1;
    std::string mount_point;  // where a volume of this drive is mounted; empty when none
    std::int32_t format = 0;
    std::string format_text;   // at most 47 characters
    std::int32_t size_gb = 0;  // decimal gigabytes, truncated
    std::uint64_t sectors = 0;
    std::string model;  // at most 31 characters
    std::string bus;    // at most 11 characters
};

struct DriveList {
    std::array<DriveInfo, kMaxDrives> entries{};
    int count = 0;
};

// The process-wide drive list, overwritten by each scan.
DriveList& drive_list();

// Codes 3 and 4 mark a recorder drive.
inline bool is_recorder_format(std::int32_t code) {
    return code == kFormatSeries1 || code == kFormatSeries2;
}

// The text of a format code ("unknown or blank" outside 1 to 9).
std::string format_text(std::int32_t code);

// The platform class that chooses the size query; fixed on Linux.
int get_os_class();

// Drive size in 512-byte sectors, 0 when the drive cannot be opened.
std::uint64_t get_drive_sectors(int number);

// The format code of drive `number`, or -1 when it cannot be opened or read.
int detect_drive_format(int number);

// Fills model and bus of `slot` from the drive's facts. 1, or -1 when the drive cannot be opened.
int query_drive_identity(int number, DriveInfo& slot);

// The drive number (in the drive table) holding the mounted file system at `mount_point`, or -1.
int volume_drive_number(const std::string& mount_point);

// Sets slot.mount_point to the mount point of a mounted volume on that drive (empty when none).
void find_mounted_letter(DriveInfo& slot);

// The drive number holding the running system (the file system at "/"), or -1.
int system_drive_number();

// Why drive `number` must not be written now: it holds the running system, a file system on it
// is mounted, it serves as swap space, or another device (device mapper, software RAID) is built
// on it. Empty when none of these holds. Every front end asks this before a write.
std::string drive_in_use_reason(int number);

// Names a drive for a confirmation, by its number, path, model and size:
// "Drive A: 0 (/dev/sdb, WDC WD2500JB, 250 GB, 488397168 sectors)".
std::string describe_drive(const std::string& role, int number);

// Rebuilds the drive list from drive numbers 0 to 29 of the drive table, leaving out the system
// drive and, unless show_mounted is set, drives with a mounted volume. Returns the count.
int scan_drives(bool show_mounted);

}  // namespace drovik
