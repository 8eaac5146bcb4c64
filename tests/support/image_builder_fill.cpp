// Realistic partition content for benchmarks: a mixture of 4 KiB blocks like those of a small
// Linux root file system: text, machine code and tables, compressed data, and empty blocks.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/image_builder.h"

namespace drovik::testimg {
namespace {

// A fixed 64-bit mixing function: the same input always gives the same output, and nearby inputs
// give unrelated ones.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

void fill_block(std::uint8_t* b, std::uint64_t block) {
    static const char* const kWords[] = {
        "the ",    "config ", "module ", "return ", "static ", "int ",      "char ", "buffer ",
        "error ",  "init ",   "device ", "size ",   "if (",    ") {\n",     "}\n",   "0x",
        "struct ", "void ",   "data ",   "file ",   "path ",   "/usr/lib/", "= ",    "NULL;\n",
        "while ",  "for ",    "state ",  "value ",  "count ",  "kernel ",   "read ", "write "};
    // Kind 0-4 gives an empty block (5 in 20), 5-12 text (8 in 20), 13-16 code-like bytes (4 in
    // 20) and 17-19 random bytes (3 in 20).
    const std::uint64_t kind = mix(block) % 20;
    // A separate xorshift state, seeded from the block number, makes each block's bytes depend on
    // that number alone.
    std::uint64_t x = mix(block * 0x9E3779B97F4A7C15ull + 1);
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    if (kind < 5) {  // empty
        std::fill(b, b + 4096, 0);
    } else if (kind < 13) {  // text
        std::size_t i = 0;
        while (i < 4096) {
            // Words are appended until the block is full; the last word is cut off at byte 4096.
            const char* w = kWords[next() % (sizeof kWords / sizeof kWords[0])];
            for (; *w != 0 && i < 4096; ++w)
                b[i++] = static_cast<std::uint8_t>(*w);
        }
    } else if (kind < 17) {  // code and tables: small values and repeats are common
        for (std::size_t i = 0; i < 4096; ++i) {
            const std::uint64_t r = next();
            // One byte in four keeps all 8 bits and the others keep only the low nibble, so values
            // below 16 dominate.
            b[i] = (r & 3) == 0 ? static_cast<std::uint8_t>(r >> 8)
                                : static_cast<std::uint8_t>((r >> 8) & 0x0F);
        }
    } else {  // compressed data
        for (std::size_t i = 0; i < 4096; i += 8) {
            const std::uint64_t r = next();
            for (int k = 0; k < 8; ++k)
                b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
        }
    }
}

}  // namespace

// Opens the existing image without truncating it and writes 1 MiB pieces with pwrite at absolute
// offsets.
void fill_realistic(const std::string& path, std::uint64_t sector, std::uint64_t sectors,
                    bool swapped) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    constexpr std::uint64_t kPieceSectors = 2048;  // 1 MiB
    std::vector<std::uint8_t> piece(kPieceSectors * 512);
    for (std::uint64_t done = 0; done < sectors;) {
        const std::uint64_t n = std::min(kPieceSectors, sectors - done);
        // Blocks are numbered by their 4 KiB place in the partition.
        for (std::uint64_t off = 0; off < n * 512; off += 4096) {
            std::uint8_t block[4096];
            // Block numbers count 4 KiB from the fill start, not from the piece; in the second
            // piece (done 2048), offset 0 is block 256. When the count is not a multiple of 8
            // sectors, the last block is copied only partly.
            fill_block(block, (done * 512 + off) / 4096);
            std::copy(block, block + std::min<std::uint64_t>(4096, n * 512 - off),
                      piece.begin() + static_cast<std::ptrdiff_t>(off));
        }
        // For swapped images the two bytes of each 16-bit word are exchanged, as on the rest of a
        // swapped drive.
        if (swapped)
            for (std::size_t i = 0; i + 1 < n * 512; i += 2)
                std::swap(piece[i], piece[i + 1]);
        const auto bytes = static_cast<std::size_t>(n * 512);
        // A short write counts as a failure; the descriptor is closed before the throw.
        if (::pwrite(fd, piece.data(), bytes, static_cast<off_t>((sector + done) * 512)) !=
            static_cast<ssize_t>(bytes)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += n;
    }
    ::close(fd);
}

}  // namespace drovik::testimg
