/*
 * Holds the process-wide table of drive paths, where drive n is entry n, behind one mutex. The
 * table is either set from explicit paths or built from a sysfs listing; only a table built from
 * that listing is later extended by refresh, and only by appending. Lookups return copies taken
 * under the lock.
 */
#include "platform/drive_table.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace drovik {
namespace {

// Guards both the path vector and table_is_default.
std::mutex table_mutex;
std::vector<std::string>& table() {
    static std::vector<std::string> paths;
    return paths;
}
// True only after use_default_drive_table; set_drive_table clears it and refresh checks it.
bool table_is_default = false;

// A loop device with no backing file has size 0; it is no drive.
bool has_nonzero_size(const std::filesystem::path& dev_dir) {
    // The sysfs size file counts sectors; a missing or unreadable file counts as zero, so the
    // entry is skipped.
    std::ifstream in(dev_dir / "size");
    unsigned long long sectors = 0;
    return static_cast<bool>(in >> sectors) && sectors > 0;
}

}  // namespace

void set_drive_table(std::vector<std::string> paths) {
    std::lock_guard lock(table_mutex);
    table() = std::move(paths);
    table_is_default = false;
}

std::vector<std::string> list_block_devices(const std::string& sys_block) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a sys_block folder that cannot be opened gives an empty list instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(sys_block, ec)) {
        const std::string name = entry.path().filename().string();
        // Skip device-mapper, RAM disks and zram: none of them is an attachable drive.
        if (name.starts_with("ram") || name.starts_with("zram") || name.starts_with("dm-")) {
            continue;
        }
        if (!has_nonzero_size(entry.path())) {
            continue;
        }
        names.push_back(name);
    }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const bool loop_a = a.starts_with("loop");
        const bool loop_b = b.starts_with("loop");
        // Example: sda sorts before loop0 whatever the names, and sda before sdb by plain string
        // order.
        return loop_a != loop_b ? loop_b : a < b;
    });
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& n : names) {
        paths.push_back("/dev/" + n);
    }
    return paths;
}

void use_default_drive_table(const std::string& sys_block) {
    // Listed outside the lock so that reading sysfs does not hold up lookups.
    auto paths = list_block_devices(sys_block);
    std::lock_guard lock(table_mutex);
    table() = std::move(paths);
    table_is_default = true;
}

void refresh_default_drive_table(const std::string& sys_block) {
    auto found = list_block_devices(sys_block);
    std::lock_guard lock(table_mutex);
    if (!table_is_default) {
        return;
    }
    // New paths are appended in list order; existing numbers never change, and devices that have
    // gone stay in the table.
    for (auto& path : found) {
        if (std::find(table().begin(), table().end(), path) == table().end()) {
            table().push_back(std::move(path));
        }
    }
}

std::optional<std::string> drive_path(int number) {
    std::lock_guard lock(table_mutex);
    if (number < 0 || static_cast<std::size_t>(number) >= table().size()) {
        return std::nullopt;
    }
    // Returned by copy, so the caller keeps the path after the lock is released.
    return table()[static_cast<std::size_t>(number)];
}

int drive_table_size() {
    std::lock_guard lock(table_mutex);
    return static_cast<int>(table().size());
}

}  // namespace drovik
