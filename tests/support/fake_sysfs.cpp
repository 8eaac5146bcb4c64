/*
 * Builds a sysfs-like tree under a test directory: a block device entry with its dev string, the
 * loop backing file and a subdirectory for each partition, plus a dev/block link to the entry.
 */
#include "support/fake_sysfs.h"

#include <fstream>

namespace drovik::testing {

namespace fs = std::filesystem;

void put_file(const fs::path& path, const std::string& text) {
    // Parent directories are created first, so files can be put in any order.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void add_fake_loop(const fs::path& sys, const std::string& name, const std::string& dev,
                   const std::string& backing_file, const std::vector<FakePartition>& partitions) {
    const fs::path dir = sys / "block" / name;
    put_file(dir / "dev", dev + "\n");
    put_file(dir / "loop/backing_file", backing_file + "\n");
    for (const auto& p : partitions) {
        put_file(dir / p.name / "partition", "1\n");
        put_file(dir / p.name / "dev", p.dev + "\n");
    }
    fs::create_directories(sys / "dev/block");
    // The link is relative, two levels up from dev/block, so it resolves inside the fake tree
    // wherever that tree lives.
    fs::create_directory_symlink("../../block/" + name, sys / "dev/block" / dev);
}

}  // namespace drovik::testing
