#pragma once
// The drive table: maps a physical drive number to the path of a block device or image file.

#include <optional>
#include <string>
#include <vector>

namespace drovik {

// Replaces the table with the given paths; drive n is paths[n].
void set_drive_table(std::vector<std::string> paths);

// Rebuilds the table from the whole-disk block devices under /sys/block, in name order
// (attached loop devices included, detached ones and partitions left out).
void use_default_drive_table();

// The path of drive `number`, or none when the table has no such drive.
std::optional<std::string> drive_path(int number);

// Number of drives in the table.
int drive_table_size();

// The whole-disk block devices the default table would list, in order (for tests and the scan).
std::vector<std::string> list_block_devices(const std::string& sys_block = "/sys/block");

}  // namespace drovik
