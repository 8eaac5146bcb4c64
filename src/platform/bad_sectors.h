#pragma once
// Part of the test fault hook (see set_fault_plan in drive_io.h): a damaged spot on a drive.

#include <cstdint>
#include <string>

namespace drovik {

// A damaged spot, as a failing drive has one: every drive read that touches sectors
// [first, first + count) of the drive at `path` fails with EIO, however often it is tried.
// Cleared by the next set_fault_plan or clear_fault_plan.
void set_bad_sectors(const std::string& path, std::uint64_t first, std::uint64_t count);

}  // namespace drovik
