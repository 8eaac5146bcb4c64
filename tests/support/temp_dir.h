#pragma once
// A scratch folder for a test's image files, removed with everything in it afterwards,
// and small helpers to make and inspect raw image files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drovik::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Creates (or truncates) a sparse file of `sectors` zero sectors.
void make_blank_image(const std::string& path, std::uint64_t sectors);

// Writes `bytes` at byte `offset` of an existing file.
void write_file_bytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

// Reads `length` bytes at `offset` (fewer at the end of the file).
std::vector<std::uint8_t> read_file_bytes(const std::string& path, std::uint64_t offset, std::size_t length);

// The whole file.
std::vector<std::uint8_t> read_whole_file(const std::string& path);

}  // namespace drovik::testing
