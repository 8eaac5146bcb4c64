/*
 * Creates a uniquely named scratch folder under the system temporary directory and deletes it with
 * all its contents on destruction. The free helpers work on raw files by byte offset so tests can
 * build a blank sparse image, patch bytes into it and read them back.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace drovik::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drovik-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the buffer, so after success pattern holds the
    // path of the folder it created.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a scratch folder");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void make_blank_image(const std::string& path, std::uint64_t sectors) {
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, sectors * 512);
}

void write_file_bytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    // in|out opens an existing file without truncating it, so bytes outside the written range keep
    // their values.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) {
        throw std::runtime_error("cannot open " + path);
    }
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path, std::uint64_t offset, std::size_t length) {
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> out(length);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    // gcount trims the result at end of file: asking for 100 bytes at offset 950 of a 1000-byte
    // file returns 50.
    out.resize(static_cast<std::size_t>(f.gcount()));
    return out;
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    return read_file_bytes(path, 0, static_cast<std::size_t>(std::filesystem::file_size(path)));
}

}  // namespace drovik::testing
