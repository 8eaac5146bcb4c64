/*
 * Gathers facts about a drive from sysfs, the mount table and the swap list, whose locations come
 * from a replaceable FactSources held under a mutex. drive_device_set expands a block device or
 * image file into the device numbers that belong to it. mount_point_on, swap_devices and
 * has_holders let callers test that set for use; underlying_devices and add_slaves follow stacked
 * devices down to their members. drive_identity builds the model and bus texts separately. The
 * queries take the sources by reference, so callers pass one snapshot from fact_sources.
 */
#include "platform/drive_facts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace drovik {
namespace fs = std::filesystem;

namespace {

// These are the longest model and bus texts returned; longer texts are cut to these byte counts.
constexpr std::size_t kModelMax = 31;
constexpr std::size_t kBusMax = 11;
constexpr int kMaxStackDepth = 16;  // device mapper / RAID stacking is never this deep

std::mutex sources_mutex;
// A function-local static, built on first use. It is only touched under sources_mutex by
// set_fact_sources and fact_sources.
FactSources& current_sources() {
    static FactSources sources;
    return sources;
}

// Returns only the first line, and an empty string when the file cannot be opened or is empty.
std::string read_first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (in) {
        std::getline(in, line);
    }
    return line;
}

// Example: "  ACME Disk\n" becomes "ACME Disk". A text made only of blanks becomes empty.
std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    std::string out = text;
    // Sysfs texts may carry NULs as padding; cut at the first one.
    if (auto nul = out.find('\0'); nul != std::string::npos) {
        out.resize(nul);
    }
    auto first = out.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    auto last = out.find_last_not_of(blanks);
    return out.substr(first, last - first + 1);
}

std::optional<DeviceNumber> parse_device_number(const std::string& text) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char colon = 0;
    std::istringstream in(trim(text));
    // "8:1\n" gives 8 and 1. "8 1" fails, because operator>> skips the blank and takes "1" as the
    // separator, which is not a colon.
    if (!(in >> major_number >> colon >> minor_number) || colon != ':') {
        return std::nullopt;
    }
    return DeviceNumber{major_number, minor_number};
}

std::string device_key(DeviceNumber d) {
    // Builds the "major:minor" form that names the links under the dev/block directory of sysfs.
    return std::to_string(d.major) + ":" + std::to_string(d.minor);
}

// The sysfs directory of a block device (resolved), or empty when sysfs does not know it.
fs::path sysfs_dir(DeviceNumber d, const FactSources& sources) {
    std::error_code ec;
    fs::path link = fs::path(sources.sys_root) / "dev" / "block" / device_key(d);
    // canonical resolves the link to the device's real directory. On any error an empty path is
    // returned, which callers check for.
    fs::path dir = fs::canonical(link, ec);
    return ec ? fs::path() : dir;
}

// Adds the device numbers of the partitions found under a disk's sysfs directory.
void add_partitions(const fs::path& disk_dir, std::set<DeviceNumber>& out) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(disk_dir, ec)) {
        std::error_code entry_ec;
        // Only subdirectories that contain a "partition" file count. Errors leave the iterator at
        // its end, which adds nothing.
        if (!entry.is_directory(entry_ec) || !fs::exists(entry.path() / "partition", entry_ec)) {
            continue;
        }
        if (auto d = parse_device_number(read_first_line(entry.path() / "dev"))) {
            out.insert(*d);
        }
    }
}

// Loop devices (their sysfs directories under sys_root/block) whose backing file is `file`.
std::vector<fs::path> loop_devices_backed_by(const struct stat& file, const FactSources& sources) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(sources.sys_root) / "block", ec)) {
        // The file is empty for non-loop devices and unbound loops, and those are skipped.
        std::string backing = read_first_line(entry.path() / "loop" / "backing_file");
        if (backing.empty()) {
            continue;
        }
        struct stat st {};
        // Compares the device and inode, so different spellings of one file's path still match.
        if (::stat(backing.c_str(), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino) {
            found.push_back(entry.path());
        }
    }
    return found;
}

void add_slaves(DeviceNumber d, const FactSources& sources, std::set<DeviceNumber>& out,
                int depth) {
    // Stops recursing below this depth; devices already in the set are not followed again.
    if (depth > kMaxStackDepth) {
        return;
    }
    fs::path dir = sysfs_dir(d, sources);
    if (dir.empty()) {
        return;
    }
    std::error_code ec;
    for (const auto& slave : fs::directory_iterator(dir / "slaves", ec)) {
        if (auto s = parse_device_number(read_first_line(slave.path() / "dev"))) {
            // insert().second is false for a device already present, which stops loops in the
            // slave graph.
            if (out.insert(*s).second) {
                add_slaves(*s, sources, out, depth + 1);
            }
        }
    }
}

std::string cut(std::string text, std::size_t max) {
    if (text.size() > max) {
        text.resize(max);
    }
    return text;
}

// Decodes the octal escapes mountinfo uses for blanks, tabs, newlines and backslashes.
std::string decode_mount_field(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash. The first digit is limited to 0-3, so the
        // value fits in a byte: "\040" becomes a space (4*8 = 32).
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        // A backslash without three octal digits after it is copied unchanged.
        out.push_back(field[i]);
    }
    return out;
}

bool starts_with_then_digit(const std::string& text, const std::string& prefix) {
    // "usb1" and "ata12" match, while "usb" alone or "usbhost" do not.
    return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] >= '0' &&
           text[prefix.size()] <= '9';
}

}  // namespace

FactSources set_fact_sources(FactSources sources) {
    std::lock_guard lock(sources_mutex);
    // Hands back the previous sources, so a test can put them back afterwards.
    return std::exchange(current_sources(), std::move(sources));
}

FactSources fact_sources() {
    std::lock_guard lock(sources_mutex);
    // Returns a copy taken under the lock, so later replacements do not change a caller's
    // snapshot.
    return current_sources();
}

std::vector<MountEntry> parse_mountinfo(const std::string& text) {
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) {
            fields.push_back(w);
        }
        // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER-OPTIONS
        if (fields.size() < 7) {
            continue;
        }
        auto device = parse_device_number(fields[2]);
        if (!device) {
            continue;
        }
        // Optional fields start at index 6, so the "-" separator is searched for from there. The
        // source is the second field after it.
        std::size_t sep = 6;
        while (sep < fields.size() && fields[sep] != "-") {
            ++sep;
        }
        MountEntry m;
        m.device = *device;
        m.mount_point = decode_mount_field(fields[4]);
        // Example: "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" gives device 8:2, mount point
        // "/" and source "/dev/sda2". Without a separator, the source stays empty.
        if (sep + 2 < fields.size()) {
            m.source = decode_mount_field(fields[sep + 2]);
        }
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::vector<MountEntry> read_mount_table(const FactSources& sources) {
    std::ifstream in(sources.mountinfo);
    if (!in) {
        // A missing or unreadable table yields no mounts.
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
}

std::optional<DeviceNumber> block_device_number(const std::string& path) {
    struct stat st {};
    // Only block special files qualify; regular files, stat failures and other types give nothing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    return DeviceNumber{::major(st.st_rdev), ::minor(st.st_rdev)};
}

std::set<DeviceNumber> drive_device_set(const std::string& path, const FactSources& sources) {
    std::set<DeviceNumber> devices;
    // For a block device, the set is the device itself plus its partitions.
    if (auto d = block_device_number(path)) {
        devices.insert(*d);
        fs::path dir = sysfs_dir(*d, sources);
        if (!dir.empty()) {
            add_partitions(dir, devices);
        }
        return devices;
    }
    // For a regular file, the set is every loop device backed by it and their partitions. Any
    // other path gives an empty set.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return devices;
    }
    for (const auto& loop_dir : loop_devices_backed_by(st, sources)) {
        if (auto d = parse_device_number(read_first_line(loop_dir / "dev"))) {
            devices.insert(*d);
            std::error_code ec;
            add_partitions(fs::canonical(loop_dir, ec), devices);
        }
    }
    return devices;
}

std::set<DeviceNumber> swap_devices(const FactSources& sources) {
    std::set<DeviceNumber> devices;
    std::ifstream in(sources.swaps);
    std::string line;
    // Skips the first line. Only entries of type "partition" are kept, so swap files are ignored.
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string type;
        if (!(fields >> name >> type) || type != "partition") {
            continue;
        }
        name = decode_mount_field(name);
        // Example: "/dev/sda3" is looked up as class/block/sda3/dev under sys_root. Stat of the
        // node itself is used when that lookup fails.
        const fs::path by_name =
            fs::path(sources.sys_root) / "class" / "block" / fs::path(name).filename() / "dev";
        if (auto d = parse_device_number(read_first_line(by_name))) {
            devices.insert(*d);
        } else if (auto node = block_device_number(name)) {
            devices.insert(*node);
        }
    }
    return devices;
}

bool has_holders(DeviceNumber device, const FactSources& sources) {
    const fs::path dir = sysfs_dir(device, sources);
    if (dir.empty()) {
        return false;
    }
    std::error_code ec;
    fs::directory_iterator holders(dir / "holders", ec);
    // A nonempty holders directory means another device is built on this one. Devices unknown to
    // sysfs, and unreadable directories, report false.
    return !ec && holders != fs::directory_iterator();
}

std::set<DeviceNumber> underlying_devices(const MountEntry& mount, const FactSources& sources) {
    std::set<DeviceNumber> devices{mount.device};
    // Some file systems (btrfs) report a private device number; the source names the device.
    if (mount.source.starts_with("/dev/")) {
        // Resolves the source node as well, so a mount reported under a device number sysfs does
        // not know still leads to the real device.
        if (auto d = block_device_number(mount.source)) {
            devices.insert(*d);
        }
    }
    // Loops over a copy, so the walk starts only from the mount's own devices and not from those
    // add_slaves inserts.
    const std::set<DeviceNumber> top = devices;
    for (DeviceNumber d : top) {
        add_slaves(d, sources, devices, 0);
    }
    return devices;
}

std::string mount_point_on(const std::set<DeviceNumber>& devices,
                           const std::vector<MountEntry>& mounts, const FactSources& sources) {
    std::string point;
    // An empty device set never matches, so the result is an empty string.
    if (devices.empty()) {
        return point;
    }
    for (const auto& m : mounts) {
        for (DeviceNumber d : underlying_devices(m, sources)) {
            // A mount matches when any device under it, including stacked members, is in the
            // drive's set.
            if (devices.count(d) != 0) {
                point = m.mount_point;  // several mounts on one drive: the last one wins
                break;
            }
        }
    }
    return point;
}

std::string model_text(const std::string& vendor, const std::string& model) {
    const std::string v = trim(vendor);
    const std::string m = trim(model);
    // The generic vendor "ATA" is dropped. For example, ("ATA", "Disk1") gives "Disk1", and ("ACME
    // ", " Disk1") gives "ACME Disk1".
    if (v.empty() || v == "ATA") {
        return m;
    }
    if (m.empty()) {
        return v;
    }
    return v + " " + m;
}

std::string bus_type_from_sysfs_path(const std::string& device_path, const FactSources& sources) {
    std::vector<std::string> parts;
    for (const auto& p : fs::path(device_path)) {
        parts.push_back(p.string());
    }
    // Tests each component of the resolved sysfs path, not only the device name.
    auto any = [&](auto pred) {
        for (const auto& p : parts) {
            if (pred(p)) {
                return true;
            }
        }
        return false;
    };
    const std::string name = parts.empty() ? std::string() : parts.back();

    // The checks run in a fixed order and the first match wins. USB and FireWire disks also show
    // host and target components, so those are tested before SCSI.
    if (any([](const std::string& p) { return starts_with_then_digit(p, "usb"); })) {
        return "USB";
    }
    if (any([](const std::string& p) { return p.starts_with("fw") || p == "firewire"; })) {
        return "1394";
    }
    if (any([](const std::string& p) { return starts_with_then_digit(p, "session"); })) {
        return "iSCSI";
    }
    for (const auto& p : parts) {
        // An "ata3" component leads to the ata_link entry link3.
        if (starts_with_then_digit(p, "ata")) {
            // An optical drive on an ATA port speaks ATAPI (SCSI peripheral type 5).
            if (trim(read_first_line(fs::path(device_path) / "device" / "type")) == "5") {
                return "Atapi";
            }
            // A serial link knows its speed; a parallel one reads "<unknown>" or has no file.
            std::string speed =
                trim(read_first_line(fs::path(sources.sys_root) / "class" / "ata_link" /
                                     ("link" + p.substr(3)) / "sata_spd"));
            // Any reported speed other than "<unknown>" counts as SATA.
            return !speed.empty() && speed != "<unknown>" ? "SATA" : "ATA";
        }
    }
    // Only the device's own name is checked here, so a disk that is merely a member of an md array
    // is not called RAID.
    if (starts_with_then_digit(name, "md")) {
        return "RAID";
    }
    if (any([](const std::string& p) { return starts_with_then_digit(p, "host"); }) &&
        any([](const std::string& p) { return starts_with_then_digit(p, "target"); })) {
        return "SCSI";
    }
    // NVMe, MMC, virtio-blk, loop and the like have no name in the list.
    return "Unknown";
}

DriveIdentity drive_identity(const std::string& path, const FactSources& sources) {
    DriveIdentity id;
    // The bus stays "Unknown" for loop devices, image files and devices sysfs does not know.
    id.bus = "Unknown";
    if (auto d = block_device_number(path)) {
        fs::path dir = sysfs_dir(*d, sources);
        if (dir.empty()) {
            return id;
        }
        std::string backing = read_first_line(dir / "loop" / "backing_file");
        // An unbound loop has no backing file, so its model is empty.
        if (!backing.empty() || dir.filename().string().starts_with("loop")) {
            // A loop device is named after the image file it shows.
            id.model = cut(fs::path(backing).filename().string(), kModelMax);
            return id;
        }
        // Reads vendor and model from the device subdirectory and joins them through model_text
        // before cutting.
        id.model = cut(model_text(read_first_line(dir / "device" / "vendor"),
                                  read_first_line(dir / "device" / "model")),
                       kModelMax);
        id.bus = cut(bus_type_from_sysfs_path(dir.string(), sources), kBusMax);
        return id;
    }
    // An image file: its file name is the most telling text there is.
    id.model = cut(fs::path(path).filename().string(), kModelMax);
    return id;
}

}  // namespace drovik
