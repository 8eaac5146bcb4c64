#pragma once
// A fake sysfs tree for the drive-fact tests: text files and loop devices that show image files.

#include <filesystem>
#include <string>
#include <vector>

namespace drovik::testing {

// Writes `text` to `path`, creating the folders on the way.
void put_file(const std::filesystem::path& path, const std::string& text);

struct FakePartition {
    std::string name;  // e.g. "loop3p1"
    std::string dev;   // "major:minor"
};

// Adds loop device `name` (device number `dev`, "major:minor") backed by `backing_file`, with its
// partitions, under sys/block, and its sys/dev/block link.
void add_fake_loop(const std::filesystem::path& sys, const std::string& name,
                   const std::string& dev, const std::string& backing_file,
                   const std::vector<FakePartition>& partitions = {});

}  // namespace drovik::testing
