/*
 * Rebuilds, for each fuzz input, the image files the readers open. materialize_pack decodes the
 * packed header and sector records into sparse files in a per-process scratch folder and points
 * the drive table at them. materialize_file writes raw bytes as one file, and blank_target_drive
 * gives a zero drive made once. pack_images turns image files back into the packed form. Each
 * target file is emptied and resized for every input, so nothing from an earlier input shows
 * through.
 */
#include "fuzz_drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/drive_table.h"
#include "platform/prompt.h"

namespace drovik::fuzz {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// A scratch folder in memory, one per process (libFuzzer may run several at once).
const std::filesystem::path& scratch() {
    // Built on the first call only; the process id keeps parallel processes apart, and the exit
    // hook removes the folder with every image in it.
    static const std::filesystem::path dir = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        std::filesystem::path d = base / ("drovik-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] { std::filesystem::remove_all(scratch()); });
        return d;
    }();
    return dir;
}

// Empties the file and gives it `bytes` of zeros (sparse).
int reset_file(const std::string& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Truncating to 0 first drops every byte the previous input left, so the file reads as zeros
    // up to its new size.
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        throw std::runtime_error("cannot prepare " + path);
    }
    return fd;
}

void write_all(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
    if (::pwrite(fd, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
        throw std::runtime_error("cannot write a fuzz drive");
    }
}

}  // namespace

void quiet_prompts() {
    // The static initializer swaps the handlers once: messages are answered 1 and questions false.
    static const bool done = [] {
        set_prompt_handlers(PromptHandlers{
            [](const std::string&, const std::string&, MessageIcon) { return 1; },
            [](const std::string&, const std::string&, const std::string&) { return false; }});
        return true;
    }();
    (void)done;
}

FuzzDrives materialize_pack(std::span<const std::uint8_t> input) {
    // An input shorter than the 12 header bytes is zero-padded, so an empty input gives a
    // one-sector drive A and nothing else.
    std::array<std::uint8_t, kPackHeaderBytes> header{};
    for (std::size_t i = 0; i < header.size() && i < input.size(); ++i) {
        header[i] = input[i];
    }
    std::uint32_t sectors_a = le32(&header[0]);
    std::uint32_t sectors_b = le32(&header[4]);
    std::uint32_t file_bytes = le32(&header[8]);
    // Drive A always exists with at least one sector; drive B and the side file are absent at size
    // 0.
    sectors_a = sectors_a == 0 ? 1 : std::min(sectors_a, kMaxDriveSectors);
    sectors_b = std::min(sectors_b, kMaxDriveSectors);
    file_bytes = std::min(file_bytes, kMaxFileBytes);

    FuzzDrives d;
    d.path_a = (scratch() / "a.img").string();
    d.path_b = (scratch() / "b.img").string();
    d.file = (scratch() / "side.bin").string();
    d.has_b = sectors_b != 0;
    d.has_file = file_bytes != 0;
    // All three files are reset even when unused, so an absent drive B or side file is empty
    // rather than the last input's.
    const std::array<int, 3> fds = {reset_file(d.path_a, std::uint64_t{sectors_a} * 512),
                                    reset_file(d.path_b, std::uint64_t{sectors_b} * 512),
                                    reset_file(d.file, file_bytes)};
    const std::array<std::uint64_t, 3> limits = {std::uint64_t{sectors_a} * 512,
                                                 std::uint64_t{sectors_b} * 512, file_bytes};
    std::array<std::uint8_t, kPackRecordBytes> record{};
    // Example: word 0x40000003 gives target 1 (drive B), sector 3, offset 1536. Target 3, or an
    // offset at or past the target's size, drops the record, so with no drive B every B record is
    // dropped. A later record for the same sector overwrites an earlier one.
    for (std::size_t at = kPackHeaderBytes; at < input.size(); at += kPackRecordBytes) {
        record.fill(0);
        for (std::size_t i = 0; i < record.size() && at + i < input.size(); ++i) {
            record[i] = input[at + i];
        }
        const std::uint32_t where = le32(record.data());
        const std::uint32_t target = where >> kTargetShift;
        const std::uint64_t offset = std::uint64_t{where & kSectorMask} * 512;
        if (target > kSideFile || offset >= limits[target]) {
            continue;
        }
        // Clipped at the target's end: a 700-byte side file takes only 188 bytes of a record for
        // its sector 1.
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(512, limits[target] - offset));
        write_all(fds[target], record.data() + 4, length, offset);
    }
    for (int fd : fds) {
        ::close(fd);
    }
    if (d.has_b) {
        set_drive_table({d.path_a, d.path_b});
    } else {
        set_drive_table({d.path_a});
    }
    return d;
}

std::string blank_target_drive(std::uint64_t sectors) {
    // Created and sized on the first call only; later calls ignore sectors, do not clear the file,
    // and just reset the drive table.
    static const std::string path = [sectors] {
        const std::string p = (scratch() / "blank.img").string();
        ::close(reset_file(p, sectors * 512));
        return p;
    }();
    set_drive_table({path});
    return path;
}

std::string materialize_file(std::span<const std::uint8_t> input) {
    const std::string path = (scratch() / "input.bin").string();
    const int fd = reset_file(path, 0);
    if (!input.empty()) {
        write_all(fd, input.data(), input.size(), 0);
    }
    ::close(fd);
    return path;
}

std::vector<std::uint8_t> pack_images(const std::string& path_a, const std::string& path_b,
                                      const std::string& side_file) {
    std::vector<std::uint8_t> out;
    const std::array<std::string, 3> paths = {path_a, path_b, side_file};
    std::array<std::uint64_t, 3> sizes{};
    for (std::size_t t = 0; t < paths.size(); ++t) {
        sizes[t] = paths[t].empty() ? 0 : std::filesystem::file_size(paths[t]);
    }
    // Drives are counted in whole sectors (a trailing partial sector is dropped) and the side file
    // in bytes, the units materialize_pack reads back.
    put_le32(out, static_cast<std::uint32_t>(sizes[0] / 512));
    put_le32(out, static_cast<std::uint32_t>(sizes[1] / 512));
    put_le32(out, static_cast<std::uint32_t>(sizes[2]));
    for (std::uint32_t t = 0; t < paths.size(); ++t) {
        if (paths[t].empty()) {
            continue;
        }
        const int fd = ::open(paths[t].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("cannot read " + paths[t]);
        }
        // Walk the data extents only: the images are sparse.
        off_t data = ::lseek(fd, 0, SEEK_DATA);
        std::array<std::uint8_t, 512> sector{};
        while (data >= 0) {
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            // Starts at the sector holding the extent's first byte; a short final pread leaves the
            // rest of the sector zero, which materialize_pack clips off again.
            for (off_t s = data / 512 * 512; s < hole; s += 512) {
                sector.fill(0);
                if (::pread(fd, sector.data(), sector.size(), s) <= 0) {
                    break;
                }
                bool zero = true;
                for (std::uint8_t b : sector) {
                    zero = zero && b == 0;
                }
                // All-zero sectors are left out, since materialize_pack starts every target from
                // zeros.
                if (!zero) {
                    put_le32(out, (t << kTargetShift) | static_cast<std::uint32_t>(s / 512));
                    out.insert(out.end(), sector.begin(), sector.end());
                }
            }
            data = ::lseek(fd, hole, SEEK_DATA);
        }
        ::close(fd);
    }
    return out;
}

}  // namespace drovik::fuzz
