// Byte order, checksum, sparse file output and the patch helpers of the
// image builder. Written independently of the core library on purpose.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "support/image_builder_internal.h"

namespace drovik::testimg {

namespace detail {

// Writing off+1 first lets at() throw on a too-short buffer before either byte is changed.
void be16(Bytes& b, std::size_t off, std::uint16_t v) {
    b.at(off + 1) = static_cast<std::uint8_t>(v);
    b.at(off) = static_cast<std::uint8_t>(v >> 8);
}

void be32(Bytes& b, std::size_t off, std::uint32_t v) {
    // The otherwise unused at() checks the last of the four bytes up front, so the unchecked
    // writes below stay inside the buffer and an out-of-range offset throws with nothing written.
    b.at(off + 3);
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// High word at off, low word at off+4, e.g. 0x0000000100000002 becomes 00 00 00 01 00 00 00 02.
void be64(Bytes& b, std::size_t off, std::uint64_t v) {
    be32(b, off, static_cast<std::uint32_t>(v >> 32));
    be32(b, off + 4, static_cast<std::uint32_t>(v));
}

void put_text(Bytes& b, std::size_t off, const std::string& s, std::size_t field) {
    // The text must be strictly shorter than its field, so at least the field's last byte keeps
    // its earlier value (zero in a freshly sized buffer); no terminator is written here.
    if (s.size() >= field)
        throw std::runtime_error("text does not fit its field: " + s);
    std::memcpy(b.data() + off, s.data(), s.size());
}

std::uint64_t round_down_1024(std::uint64_t v) {
    // Clears the low ten bits, e.g. 3000 becomes 2048.
    return v & ~std::uint64_t{1023};
}
std::uint64_t round_up_1024(std::uint64_t v) {
    // Adding 1023 first keeps exact multiples in place: 1024 stays 1024, 1025 becomes 2048, 0
    // stays 0.
    return round_down_1024(v + 1023);
}

Bytes pattern_sector(std::uint32_t seed, std::uint64_t index) {
    Bytes s(512);
    // A short noisy head and a repetitive tail: compressible, but not to nothing.
    std::uint64_t x =
        (std::uint64_t{seed} << 32) ^ (index * 0x9E3779B97F4A7C15ull) ^ 0xD1B54A32D192ED03ull;
    // Sixty-four xorshift steps fill bytes 0..63 with the low byte of each state, so the same seed
    // and index always give the same head.
    for (int i = 0; i < 64; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x);
    }
    // Bytes 64..75 carry the seed and the sector index big-endian, so both can be read back from
    // any sector.
    be32(s, 64, seed);
    be64(s, 68, index);
    const char text[] = "drovik test pattern ";
    // The 20-character text is indexed by absolute offset, so byte 76 takes its character 16 and
    // the tail is identical in every sector.
    for (std::size_t i = 76; i < 512; ++i)
        s[i] = static_cast<std::uint8_t>(text[i % (sizeof text - 1)]);
    return s;
}

void Sink::put(int drive, std::uint64_t sector, Bytes bytes) {
    if (bytes.empty() || bytes.size() % 512 != 0)
        throw std::runtime_error("extent is not whole sectors");
    extents.push_back(Extent{drive, sector, std::move(bytes)});
}

void flush_image(const std::string& path, std::uint64_t sectors, const Sink& sink, int drive,
                 bool swapped) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    // ftruncate sets the full size without writing data, so sectors no extent covers read as
    // zeros; if it fails, every write is skipped and the failure is thrown after close.
    bool ok = ::ftruncate(fd, static_cast<off_t>(sectors * 512)) == 0;
    for (const Extent& e : sink.extents) {
        if (!ok)
            break;
        if (e.drive != drive)
            continue;
        // Checked in sectors: a two-sector extent at sector 99 needs at least 101 sectors.
        if (e.sector + e.bytes.size() / 512 > sectors) {
            ::close(fd);
            throw std::runtime_error("extent beyond the end of " + path);
        }
        // The sink is const, so swapping works on a copy and the stored extents stay in normal
        // order.
        Bytes out = e.bytes;
        if (swapped)
            swap16(out);
        // Extents go out in sink order, so where two overlap the later one's bytes remain.
        ok = ::pwrite(fd, out.data(), out.size(), static_cast<off_t>(e.sector * 512)) ==
             static_cast<ssize_t>(out.size());
    }
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace detail

namespace {

// Builds the 256-entry table of a reflected bytewise CRC: each entry is its index shifted right
// eight times, folding in the constant whenever a one bit drops out.
std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int j = 0; j < 8; ++j)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

}  // namespace

// CRC from 0 with no final inversion, reading the four bytes at offset 4k as fixed placeholder
// bytes, so the result ignores whatever the checksum field holds; when 4k is at or past length
// nothing is substituted.
std::uint32_t record_checksum(const std::uint8_t* data, std::size_t length, std::size_t k) {
    static const std::array<std::uint32_t, 256> table = make_table();
    static const std::uint8_t placeholder[4] = {0xDE, 0xAD, 0xF0, 0x0D};
    std::uint32_t crc = 0;
    for (std::size_t p = 0; p < length; ++p) {
        std::uint8_t b = (p >= 4 * k && p < 4 * k + 4) ? placeholder[p - 4 * k] : data[p];
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

// Stores the value big-endian in word k, e.g. k = 12 fills bytes 48..51; because that field is
// masked during computation, stamping does not change the checksum.
void store_record_checksum(std::uint8_t* data, std::size_t length, std::size_t k) {
    std::uint32_t c = record_checksum(data, length, k);
    for (int i = 0; i < 4; ++i)
        data[4 * k + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
}

bool record_checksum_ok(const std::uint8_t* data, std::size_t length, std::size_t k) {
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored = (stored << 8) | data[4 * k + i];
    return stored == record_checksum(data, length, k);
}

// Exchanges each byte pair; a trailing odd byte stays put.
void swap16(std::vector<std::uint8_t>& buffer) {
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2)
        std::swap(buffer[i], buffer[i + 1]);
}

void put_be32(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint32_t value) {
    detail::be32(buffer, offset, value);
}

std::uint32_t get_be32(const std::vector<std::uint8_t>& buffer, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | buffer.at(offset + i);
    return v;
}

std::uint64_t get_be64(const std::vector<std::uint8_t>& buffer, std::size_t offset) {
    return (std::uint64_t{get_be32(buffer, offset)} << 32) | get_be32(buffer, offset + 4);
}

// No O_CREAT or O_TRUNC, so the file must already exist and only the given range changes; a short
// write throws after the descriptor is closed.
void write_bytes(const std::string& path, std::uint64_t offset,
                 const std::vector<std::uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write " + path);
}

// A zero length returns an empty vector; a read past the end of file comes back short and throws.
std::vector<std::uint8_t> read_bytes(const std::string& path, std::uint64_t offset,
                                     std::size_t length) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    std::vector<std::uint8_t> out(length);
    ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(length))
        throw std::runtime_error("short read from " + path);
    return out;
}

std::vector<std::uint8_t> read_sector(const std::string& path, std::uint64_t sector) {
    return read_bytes(path, sector * 512, 512);
}

// Swapped images hold byte pairs exchanged, so the record is turned to normal order for
// checksumming and back before writing, leaving the file's byte order as it was.
void restamp_checksum(const std::string& path, std::uint64_t offset, std::size_t length,
                      std::size_t k, bool swapped) {
    auto rec = read_bytes(path, offset, length);
    if (swapped)
        swap16(rec);
    store_record_checksum(rec.data(), rec.size(), k);
    if (swapped)
        swap16(rec);
    write_bytes(path, offset, rec);
}

void restamp_volume_record(const ImageLayout& layout, std::uint64_t volume_sector,
                           std::size_t length, std::size_t k) {
    auto [path, offset] = layout.locate(volume_sector);
    restamp_checksum(path, offset, length, k, layout.recipe.swapped);
}

std::uint32_t fsid_home_slot(std::uint32_t fsid, std::uint32_t inode_count) {
    // The mask acts as a modulo only for a power-of-two inode_count; e.g. fsid 1 with 16 inodes
    // gives 67289 & 15 = 9.
    return (fsid * 67289u) & (inode_count - 1);
}

// Scans fsids upward from above + 1 and returns the nth match, counting from 0; when the counter
// wraps to 0 the scan stops and throws. With 16 inodes, slot 9, above 0 and nth 0 it returns fsid
// 1.
std::uint32_t fsid_for_slot(std::uint32_t slot, std::uint32_t inode_count, std::uint32_t above,
                            std::uint32_t nth) {
    for (std::uint32_t f = above + 1; f != 0; ++f) {
        if (fsid_home_slot(f, inode_count) == slot && nth-- == 0)
            return f;
    }
    throw std::runtime_error("no fsid hashes to that slot");
}

// Mixing the fsid into a fixed nonzero constant gives each stream its own seed, which lands in
// bytes 64..67 of every sector.
std::vector<std::uint8_t> stream_sector_pattern(std::uint32_t fsid, std::uint64_t index) {
    return detail::pattern_sector(0x5354524Du ^ fsid, index);
}

}  // namespace drovik::testimg
