#pragma once
// The drive table: maps a physical drive number to the path of a block device or image file.

#include <optional>
#include <string>
#include <vector>

namespace drovik {

// Replaces the table with the given paths; drive n is paths[n].
void set_drive_table(std::vector<std::string> paths);

// Rebuilds the table from the whole-disk block devices under sys_block (attached loop devices
// included, detached ones and partitions left out): see list_block_devices for the order.
void use_default_drive_table(const std::string& sys_block = "/sys/block");

// When the table is the default one, adds the block devices that appeared since it was built
// (a drive plugged in, an image attached) after the drives it already has. A number, once given,
// names the same path for the rest of the run, so that a selected drive never turns into another.
// A table set from explicit paths is left as it is.
void refresh_default_drive_table(const std::string& sys_block = "/sys/block");

// The path of drive `number`, or none when the table has no such drive.
std::optional<std::string> drive_path(int number);

// Number of drives in the table.
int drive_table_size();

// The whole-disk block devices the default table would list: disks in name order, then attached
// loop devices in name order. Disks come first so that many loop devices (as package systems
// mount them) cannot push a real drive past the numbers the scan examines.
std::vector<std::string> list_block_devices(const std::string& sys_block = "/sys/block");

}  // namespace drovik
