/*
 * Hashes and compares file contents while walking only the data extents that SEEK_DATA and
 * SEEK_HOLE report, so sparse images are read without going through their holes. Both functions
 * treat a hole and written zeros alike: content_hash skips all-zero sectors, and same_bytes reads
 * every range where either file holds data.
 */
#include "support/content_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace drovik::testing {

std::string content_hash(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "missing";
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // A 64-bit FNV-1a hash: start from the offset basis, then xor in each byte and multiply by the
    // prime; mix feeds a number in as eight bytes, low byte first.
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            hash = (hash ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211ull;
        }
    };
    std::vector<std::uint8_t> buf(1 << 16);
    off_t pos = 0;
    bool ok = true;
    while (ok && pos < size) {
        // A failed SEEK_DATA means no data follows pos, so the rest of the file is hole and the
        // walk ends.
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0) {
            break;
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // If SEEK_HOLE fails, the extent is taken to run to the end of the file.
        hole = hole < 0 ? size : hole;
        // Whole sectors, so that the same bytes hash the same wherever an extent begins.
        for (off_t at = data - data % 512; at < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, 1 << 16));
            const ssize_t got = ::pread(fd, buf.data(), want, at);
            if (got <= 0) {
                // A read of zero bytes ends this extent without failing; a negative read turns the
                // result into "unreadable".
                ok = got == 0;
                break;
            }
            for (ssize_t s = 0; s < got; s += 512) {
                const auto begin = buf.begin() + s;
                const auto end = buf.begin() + std::min<ssize_t>(s + 512, got);
                // All-zero sectors are skipped, so written zeros hash the same as a hole.
                if (std::all_of(begin, end, [](std::uint8_t b) { return b == 0; })) {
                    continue;
                }
                // Mixing in the sector's offset makes the same bytes hash differently at another
                // place.
                mix(static_cast<std::uint64_t>(at + s));
                for (auto it = begin; it != end; ++it) {
                    hash = (hash ^ *it) * 1099511628211ull;
                }
            }
            at += got;
        }
        pos = hole;
    }
    ::close(fd);
    if (!ok) {
        return "unreadable";
    }
    // The size prefix keeps two files with the same non-zero sectors but different lengths apart.
    return std::to_string(size) + ":" + std::to_string(hash);
}

namespace {

// Where the run of data or hole that `pos` lies in ends, and whether it is data.
std::pair<off_t, bool> run_at(int fd, off_t pos, off_t size) {
    const off_t data = ::lseek(fd, pos, SEEK_DATA);
    // pos lies in a hole when no data follows it or the next data starts after it; the run then
    // ends at that data, or at size.
    if (data < 0 || data > pos) {
        return {data < 0 ? size : data, false};
    }
    const off_t hole = ::lseek(fd, pos, SEEK_HOLE);
    return {hole < 0 ? size : hole, true};
}

}  // namespace

bool same_bytes(const std::string& a, const std::string& b) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    // If either file fails to open, the result is false and no comparison is made.
    bool same = fa >= 0 && fb >= 0;
    const off_t size = same ? ::lseek(fa, 0, SEEK_END) : 0;
    same = same && size == ::lseek(fb, 0, SEEK_END);
    std::vector<std::uint8_t> ba(1 << 16), bb(1 << 16);
    for (off_t pos = 0; same && pos < size;) {
        const auto [end_a, data_a] = run_at(fa, pos, size);
        const auto [end_b, data_b] = run_at(fb, pos, size);
        off_t end = std::min(end_a, end_b);
        // A range that is a hole in both files is equal without reading it.
        if (!data_a && !data_b) {
            pos = end;
            continue;
        }
        // Each piece stops at the nearer run end and at the 64 KiB buffer; a short read in either
        // file counts as a difference.
        end = std::min<off_t>(end, pos + static_cast<off_t>(ba.size()));
        const auto n = static_cast<std::size_t>(end - pos);
        same = ::pread(fa, ba.data(), n, pos) == static_cast<ssize_t>(n) &&
               ::pread(fb, bb.data(), n, pos) == static_cast<ssize_t>(n) &&
               std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(n), bb.begin());
        pos = end;
    }
    if (fa >= 0) {
        ::close(fa);
    }
    if (fb >= 0) {
        ::close(fb);
    }
    return same;
}

}  // namespace drovik::testing
