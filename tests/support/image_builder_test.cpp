// Tests of the drive-image builder. Outside peers read what it writes (parted
// the partition map, blkid the swap signature); the volume structures are
// walked here straight from the image bytes, with the partition entries read
// from the image rather than taken from the returned layout.
#include "support/image_builder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace drovik::testimg {
namespace {

using Bytes = std::vector<std::uint8_t>;
using drovik::testing::TempDir;

std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    // The pipe is owned by a unique_ptr with pclose as its deleter, so an exception while reading
    // still closes it. The whole command runs through the shell with stderr merged into stdout. If
    // popen fails, the function returns an empty string and never writes *status, so a caller's
    // preset value stands.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
    if (!pipe)
        return out;
    std::array<char, 4096> buf{};
    // The loop reads 4096-byte chunks until fread returns 0 at end of output, appending each
    // chunk, so output of any length is captured whole.
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get()))
        out.append(buf.data(), n);
    // release() hands the pipe over for this single explicit pclose, which keeps the deleter from
    // closing it a second time and captures the raw wait status (zero only on a clean exit).
    int rc = ::pclose(pipe.release());
    if (status != nullptr)
        *status = rc;
    return out;
}

// Names parameterised cases after their label.
struct LabelOf {
    // GoogleTest builds each parameterised test name from this string, so every label in the case
    // tables below must be a distinct identifier made of letters, digits and underscores.
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.label;
    }
};

// Asks the shell builtin `command -v` for the tool and treats exit status 0 as present. The parted
// and blkid tests use it to skip when their tool is absent.
bool have_tool(const std::string& name) {
    int rc = 0;
    run("command -v " + name + " >/dev/null", &rc);
    return rc == 0;
}

// Reads a big-endian 32-bit field at a byte offset; the 64-bit form below works the same way.
std::uint32_t be32_at(const Bytes& b, std::size_t off) {
    return get_be32(b, off);
}
std::uint64_t be64_at(const Bytes& b, std::size_t off) {
    return get_be64(b, off);
}

// Addresses the image in 512-byte sectors. For example, sector 10 with count 1 reads bytes 5120 to
// 5631. On a swapped drive, swap16 undoes the 16-bit byte swap, so callers always parse big-endian
// fields in normal order.
Bytes read_plain(const std::string& path, std::uint64_t sector, std::size_t count, bool swapped) {
    Bytes b = read_bytes(path, sector * 512, count * 512);
    if (swapped)
        swap16(b);
    return b;
}

// ---------------------------------------------------------------- checksum

TEST(BuilderChecksum, MatchesKnownValuesAndIgnoresItsOwnField) {
    // The third argument picks the 4-byte word excluded from the sum: word 2 is bytes 8..11, as
    // the check at offset 8 below shows. With word 1 the excluded field lies beyond the 3-byte
    // input, so all of "abc" counts. A zero-length input sums to 0.
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(record_checksum(abc.data(), abc.size(), 1), 0xCA6598D0u);
    EXPECT_EQ(record_checksum(abc.data(), 0, 0), 0u);

    // A 232-byte record is the same length that open_walk checks for a 32-bit super header.
    Bytes rec(232);
    for (std::size_t i = 0; i < rec.size(); ++i)
        rec[i] = static_cast<std::uint8_t>(i * 7);
    const std::uint32_t before = record_checksum(rec.data(), rec.size(), 2);
    rec[9] ^= 0xFF;  // inside the field: no influence
    EXPECT_EQ(record_checksum(rec.data(), rec.size(), 2), before);
    // Storing writes the sum into word 2. That sum was computed with word 2 excluded, so the
    // stored value equals `before`, and the record now verifies.
    store_record_checksum(rec.data(), rec.size(), 2);
    EXPECT_TRUE(record_checksum_ok(rec.data(), rec.size(), 2));
    EXPECT_EQ(be32_at(rec, 8), before);
    // A one-bit change outside the excluded word must break verification.
    rec[100] ^= 1;
    EXPECT_FALSE(record_checksum_ok(rec.data(), rec.size(), 2));
}

// ---------------------------------------------------------------- parted

struct MapCase {
    const char* label;
    // True for the case labelled thirteen and false for the one labelled eleven. extra_free sets
    // both extra-free flags of the recipe, and married also builds drive B.
    bool second_pair;
    bool extra_free;
    bool married;
};

// Test names list the case by its name rather than its bytes.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.label; }

class BuilderParted : public ::testing::TestWithParam<MapCase> {};

// Each built drive's map is copied into a fresh image behind a synthetic descriptor in sector 0.
// parted then prints it in sector units, and every partition from the layout must appear with its
// start, end, size and name.
TEST_P(BuilderParted, ReadsEveryPartitionWhereTheLayoutSaysItIs) {
    if (!have_tool("parted"))
        GTEST_SKIP() << "parted is not installed";
    const MapCase& c = GetParam();
    TempDir dir;
    ImageRecipe recipe;
    recipe.second_pair = c.second_pair;
    recipe.extra_free_entry = c.extra_free;
    recipe.extra_free_entry_b = c.extra_free;
    recipe.married = c.married;
    auto layout = build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));

    // Only a married recipe produces drive B, so the second pass runs only then.
    for (int drive = 0; drive < (c.married ? 2 : 1); ++drive) {
        const DriveLayout& d = drive == 0 ? layout.a : layout.b;
        const std::string image = drive == 0 ? layout.path_a : layout.path_b;
        // A Mac disk keeps a driver descriptor in sector 0 where the recorder
        // keeps its bootpage; parted gets a copy of the map behind a descriptor.
        const std::string copy = dir.file("parted.img");
        // The blank copy has the drive's full sector count, so parted sees the same disk size the
        // map describes.
        drovik::testing::make_blank_image(copy, d.total_sectors);
        // The map has one entry per sector starting at sector 1, and one entry per partition, so
        // partitions.size() sectors cover the whole map.
        write_bytes(copy, 512, read_bytes(image, 512, d.partitions.size() * 512));
        // Only the leading bytes of the descriptor are set; the rest stays zero.
        Bytes ddr(512);
        ddr[0] = 0x45;
        ddr[1] = 0x52;
        ddr[2] = 0x02;
        // The descriptor's field at byte 4 carries the drive's total sector count.
        put_be32(ddr, 4, static_cast<std::uint32_t>(d.total_sectors));
        write_bytes(copy, 0, ddr);

        int rc = 0;
        // `unit s` prints every position in sectors, and `free` adds rows for unallocated space as
        // well as free entries.
        const std::string out = run("parted -s " + copy + " unit s print free", &rc);
        ASSERT_EQ(rc, 0) << out;
        // This check confirms parted parsed the copy as a Mac partition map rather than some other
        // table type.
        EXPECT_NE(out.find("Partition Table: mac"), std::string::npos) << out;
        for (const PartitionFact& p : d.partitions) {
            const std::string span =
                std::to_string(p.start) + "s  " + std::to_string(p.start + p.sectors - 1) + "s";
            // The row is found by its start column. The leading space keeps, for example, " 64s"
            // from matching inside "1064s".
            std::size_t at = out.find(" " + std::to_string(p.start) + "s");
            ASSERT_NE(at, std::string::npos) << p.name << "\n" << out;
            // The checked line runs from the match to the next newline, so the later finds look
            // only at this partition's row.
            const std::string line = out.substr(at, out.find('\n', at) - at);
            // The end column is inclusive: a partition at 64 with 100 sectors must show "163s".
            EXPECT_NE(line.find(std::to_string(p.start + p.sectors - 1) + "s"), std::string::npos)
                << line;
            EXPECT_NE(line.find(std::to_string(p.sectors) + "s"), std::string::npos) << line;
            // parted labels free entries "Free Space" instead of printing their name.
            if (p.type == "Apple_Free") {
                EXPECT_NE(line.find("Free Space"), std::string::npos) << line;
            } else {
                EXPECT_NE(line.find(p.name), std::string::npos) << line;
            }
        }
    }
}

// Four map shapes are tested. The married case also turns on the extra free entry, so drive B's
// map is checked with it.
INSTANTIATE_TEST_SUITE_P(Layouts, BuilderParted,
                         ::testing::Values(MapCase{"thirteen", true, false, false},
                                           MapCase{"eleven", false, false, false},
                                           MapCase{"extra_free", true, true, false},
                                           MapCase{"married", false, true, true}),
                         LabelOf());

// ---------------------------------------------------------------- blkid

struct SwapCase {
    const char* label;
    bool swapped;
    SwapStyle style;
    // The VERSION value blkid must report for this signature style.
    const char* version;
};

// Test names list the case by its name rather than its bytes.
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.label; }

class BuilderBlkid : public ::testing::TestWithParam<SwapCase> {};

// The swap page is checked twice: once as stored bytes in the drive image, and once through blkid
// on a small standalone copy, plus an in-place probe when the drive is not swapped.
TEST_P(BuilderBlkid, RecognisesTheSwapSignature) {
    if (!have_tool("blkid"))
        GTEST_SKIP() << "blkid is not installed";
    const SwapCase& c = GetParam();
    TempDir dir;
    ImageRecipe recipe;
    recipe.swapped = c.swapped;
    recipe.swap_style = c.style;
    auto layout = build_drive_images(recipe, dir.file("a.img"));
    // layout.swap describes the swap partition. Its type must be "Swap" before its start sector is
    // trusted below.
    ASSERT_EQ(layout.swap.type, "Swap");

    // The signature occupies the last 10 bytes of the first 4096-byte page, bytes 4086 to 4095, so
    // one page from the partition start suffices.
    Bytes page = read_bytes(layout.path_a, layout.swap.start * 512, 4096);
    const std::string expected = c.style == SwapStyle::kNew ? "SWAPSPACE2" : "SWAP-SPACE";
    // `raw` keeps the bytes as stored, before any unswapping, so the swapped case can show that
    // the disk copy differs from the plain signature.
    const std::string raw(page.begin() + 4086, page.end());
    if (c.swapped)
        swap16(page);
    EXPECT_EQ(std::string(page.begin() + 4086, page.end()), expected);
    if (c.swapped) {
        EXPECT_NE(raw, expected) << "a swapped drive stores the page swapped";
    }

    // blkid reads the page in normal order from a small file holding it.
    const std::string small = dir.file("swap.img");
    // The page is written at byte 0 of a 2048-sector blank file in normal byte order, so blkid
    // finds a swap area at the file's start even when the drive image itself is swapped.
    drovik::testing::make_blank_image(small, 2048);
    write_bytes(small, 0, page);
    int rc = 0;
    // -p probes the device directly instead of using blkid's cache, and -o export prints KEY=value
    // lines for the finds below.
    const std::string out = run("blkid -p -o export " + small, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("TYPE=swap"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("VERSION=") + c.version), std::string::npos) << out;

    // The in-place probe runs only for plain drives, because a swapped image holds the signature
    // in swapped byte order.
    if (!c.swapped) {  // and in place, at the partition's offset in the drive image
        // -O gives blkid a byte offset: the swap partition's start sector times 512.
        const std::string in_place =
            run("blkid -p -o export -O " + std::to_string(layout.swap.start * 512) + " " +
                    layout.path_a,
                &rc);
        EXPECT_NE(in_place.find("TYPE=swap"), std::string::npos) << in_place;
    }
}

// The new style reports VERSION=1 and the old style VERSION=0, swapped or not.
INSTANTIATE_TEST_SUITE_P(Styles, BuilderBlkid,
                         ::testing::Values(SwapCase{"new", false, SwapStyle::kNew, "1"},
                                           SwapCase{"new_swapped", true, SwapStyle::kNew, "1"},
                                           SwapCase{"old", false, SwapStyle::kOld, "0"}),
                         LabelOf());

// ---------------------------------------------------------------- volume walk

// Reads a built volume from its image files only.
struct VolumeWalk {
    struct Seg {
        // One stretch of the volume: which drive (0 or 1), the physical start sector on that
        // drive, the first volume sector it holds, and its length rounded down to a multiple of
        // 1024.
        int drive;
        std::uint64_t start, first, rounded;
    };
    // Indexed by the drive number held in each Seg.
    std::array<std::string, 2> paths;
    bool swapped = false;
    bool is64 = false;
    std::vector<Seg> segs;
    Bytes super;

    // Translates a volume sector to (drive, physical sector) by linear search. For example, a Seg
    // {1, 5000, 4096, 2048} maps volume sector 4100 to (1, 5004). A sector outside every Seg
    // records a test failure and returns (0, 0), so the test can continue.
    std::pair<int, std::uint64_t> map(std::uint64_t vs) const {
        for (const Seg& s : segs)
            if (vs >= s.first && vs < s.first + s.rounded)
                return {s.drive, s.start + vs - s.first};
        ADD_FAILURE() << "volume sector " << vs << " unmapped";
        return {0, 0};
    }
    // Reads count sectors contiguously from the physical sector of the first one, so a span is
    // read correctly only when it lies inside a single Seg.
    Bytes read(std::uint64_t vs, std::size_t count) const {
        auto [drive, phys] = map(vs);
        return read_plain(paths[static_cast<std::size_t>(drive)], phys, count, swapped);
    }
};

// Partition entries read from an image: number -> (start, data count).
std::map<int, std::pair<std::uint64_t, std::uint64_t>> read_map(const std::string& path,
                                                                bool swapped) {
    // The result is keyed by entry number, which is also the sector that holds the entry.
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> parts;
    // Entry 1 sits in sector 1. Its word at byte 4 is the map's entry count, which every entry
    // must repeat.
    Bytes first = read_plain(path, 1, 1, swapped);
    const std::uint32_t count = be32_at(first, 4);
    for (std::uint32_t n = 1; n <= count; ++n) {
        Bytes e = read_plain(path, n, 1, swapped);
        // Each entry must carry the two signature bytes checked here, repeat the count, agree
        // between its fields at 12 and 84, and hold the fixed value at 88.
        EXPECT_EQ(e[0] << 8 | e[1], 0x504D) << "entry " << n;
        EXPECT_EQ(be32_at(e, 4), count) << "entry " << n;
        EXPECT_EQ(be32_at(e, 12), be32_at(e, 84)) << "entry " << n;
        EXPECT_EQ(be32_at(e, 88), 0x33u) << "entry " << n;
        // The start comes from byte 8 and the data count from byte 84, the two values open_walk
        // uses to place segments.
        parts[static_cast<int>(n)] = {be32_at(e, 8), be32_at(e, 84)};
    }
    return parts;
}

// Rebuilds the volume geometry from disk alone. It finds the byte order from the boot sector, the
// super header from partition 10 on drive A, and then each segment from the header's device list
// and the partition maps.
VolumeWalk open_walk(const ImageLayout& layout) {
    VolumeWalk w;
    w.paths = {layout.path_a, layout.path_b};
    Bytes boot = read_bytes(layout.path_a, 0, 512);
    // The first two boot bytes set the byte order: 0x92,0x14 means swapped and 0x14,0x92 means
    // plain. Any other pair is reported as a failure.
    w.swapped = boot[0] == 0x92 && boot[1] == 0x14;
    EXPECT_TRUE(w.swapped || (boot[0] == 0x14 && boot[1] == 0x92));
    auto parts_a = read_map(layout.path_a, w.swapped);
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> parts_b;
    if (layout.has_b_image)
        parts_b = read_map(layout.path_b, w.swapped);

    // at(10) throws if drive A's map lacks entry 10. The super header is read from that
    // partition's first sector.
    w.super = read_plain(layout.path_a, parts_a.at(10).first, 1, w.swapped);
    // The magic at byte 4 picks the 64-bit or 32-bit layout, and with it the checksummed length:
    // 280 or 232 bytes, with the sum in word 2.
    w.is64 = be32_at(w.super, 4) == kMagic64;
    EXPECT_TRUE(w.is64 || be32_at(w.super, 4) == kMagic32);
    EXPECT_TRUE(record_checksum_ok(w.super.data(), w.is64 ? 280 : 232, 2));
    // The device list is a NUL-terminated, space-separated string starting at byte 36 of the super
    // header.
    const std::string devlist(reinterpret_cast<const char*>(&w.super[36]));
    std::uint64_t first = 0;
    std::size_t pos = 0;
    // Each name like "/dev/hdb2" has 7 characters of prefix. name[7] gives the drive ('a' is drive
    // A, any other letter drive B), and the digits from position 8 give the partition number, here
    // 2.
    while (pos < devlist.size()) {
        std::size_t end = devlist.find(' ', pos);
        if (end == std::string::npos)
            end = devlist.size();
        const std::string name = devlist.substr(pos, end - pos);
        pos = end + 1;
        const int drive = name[7] == 'a' ? 0 : 1;
        const auto& parts = drive == 0 ? parts_a : parts_b;
        const int number = std::stoi(name.substr(8));
        std::uint64_t start = 0, count = 0;
        // A partition absent from the read map can only be on an unwritten drive B. Its size then
        // comes from layout.segments by position, and start stays 0. map() can still place sectors
        // there, but the test never reads them.
        if (parts.count(number) != 0) {
            start = parts.at(number).first;
            count = parts.at(number).second;
        } else {
            count = layout.segments[w.segs.size()].data_sectors;  // drive B not written
        }
        // Segments are concatenated in device-list order, each rounded down to 1024 sectors. For
        // example, counts of 5000 and 3000 give first sectors 0 and 4096, for a total of 6144.
        w.segs.push_back({drive, start, first, count & ~std::uint64_t{1023}});
        first += count & ~std::uint64_t{1023};
    }
    // The header's total volume size (byte 168 as 64-bit, or byte 164 as 32-bit) must equal the
    // sum of the rounded segments.
    const std::uint64_t total = w.is64 ? be64_at(w.super, 168) : be32_at(w.super, 164);
    EXPECT_EQ(total, first);
    return w;
}

// Checks one map's bitmaps and returns the free sectors they describe.
std::uint64_t check_bitmaps(const Bytes& m, bool is64, std::uint64_t chunks, std::uint32_t chunk,
                            const std::vector<RunFact>& allocated, std::uint64_t zone_first) {
    // The bitmap table follows a 108-byte or 72-byte header, and the bitmap count sits at byte 104
    // or 68.
    const std::size_t header = is64 ? 108 : 72;
    const std::uint32_t nb = be32_at(m, is64 ? 104 : 68);
    std::uint32_t n = 0;
    // n is the smallest power with 2^n >= chunks, so 1000 chunks give n = 10. One bitmap exists
    // per block size from 1 up to 2^n chunks, giving nb = 11.
    while ((std::uint64_t{1} << n) < chunks)
        ++n;
    EXPECT_EQ(nb, n + 1);
    // The table holds nb addresses. Each bitmap's byte offset is the end of the table plus its
    // address minus the first address, so the first bitmap starts right after the table.
    const std::uint32_t addr0 = be32_at(m, header);
    std::uint64_t free = 0;
    for (std::uint32_t i = 0; i < nb; ++i) {
        const std::size_t at = header + 4ull * nb + (be32_at(m, header + 4ull * i) - addr0);
        // Bitmap i tracks blocks of 2^i chunks and must have 2^(n-i) bits.
        const std::uint32_t bits = be32_at(m, at);
        EXPECT_EQ(bits, std::uint32_t{1} << (n - i));
        // The word at +12 is the bit count rounded up to 32-bit words: 1024 bits give 32 words.
        // The words themselves begin at +16.
        EXPECT_EQ(be32_at(m, at + 12), (bits + 31) / 32);
        std::uint32_t set = 0;
        for (std::uint32_t w = 0; w < (bits + 31) / 32; ++w) {
            const std::uint32_t word = be32_at(m, at + 16 + 4ull * w);
            // Bits are numbered from the most significant bit of each word, and a zero word is
            // skipped whole.
            for (std::uint32_t j = w * 32; word != 0 && j < w * 32 + 32; ++j) {
                if ((word & (0x80000000u >> (j % 32))) == 0)
                    continue;
                ++set;
                // A set bit j in bitmap i is a free block of chunk << i sectors starting j blocks
                // into the zone. With chunk 2048, i = 3 and j = 5, the block is 16384 sectors
                // starting at zone_first + 81920.
                const std::uint64_t block = std::uint64_t{chunk} << i;
                const std::uint64_t b_first = zone_first + j * block;
                // A free block must end within the zone's chunk count.
                EXPECT_LE((j + 1) * (std::uint64_t{1} << i), chunks)
                    << "free block past the zone end";
                // No allocated run from any inode may overlap a free block; runs in other zones
                // pass trivially.
                for (const RunFact& r : allocated)
                    EXPECT_TRUE(r.start + r.count <= b_first || r.start >= b_first + block)
                        << "run at " << r.start << " lies in a free block";
                free += block;
            }
        }
        // The word at +4 must count the set bits in this bitmap.
        EXPECT_EQ(be32_at(m, at + 4), set);
    }
    // The free sectors summed over all block sizes. The caller compares this with the map's own
    // free field.
    return free;
}

struct WalkCase {
    const char* label;
    bool is64;
    bool swapped;
    bool married;
    // False leaves drive B unwritten even though a married layout still describes it.
    bool write_b;
    std::string model;
    std::uint32_t extra_zones;
    bool big_map;
};

// Test names list the case by its name rather than its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.label; }

class BuilderVolume : public ::testing::TestWithParam<WalkCase> {};

// Every structure of the built volume is walked from the image bytes: the super header, the log,
// the zone-map chain with its bitmaps, the inode table through hash probing, and named paths in
// the directory tree. Each is compared with the layout returned by the builder.
TEST_P(BuilderVolume, StructuresReadBackFromTheImageBytes) {
    const WalkCase& c = GetParam();
    TempDir dir;
    ImageRecipe recipe;
    recipe.is64 = c.is64;
    recipe.swapped = c.swapped;
    recipe.married = c.married;
    recipe.write_drive_b = c.write_b;
    recipe.model = c.model;
    recipe.extra_zone_maps = c.extra_zones;
    recipe.big_zone_map = c.big_map;
    // The long list gives /SwSystem enough entries that the check below finds its data held in a
    // run rather than inline.
    recipe.older_software = {
        "9.2-01-2-540", "9.1-01-2-540", "9.0-01-2-540", "8.3-01-2-540", "8.2-01-2-540",
        "8.1-01-2-540", "8.0-01-2-540", "7.2-01-2-540", "7.1-01-2-540", "7.0-01-2-540",
        "6.2-01-2-540", "6.1-01-2-540", "6.0-01-2-540", "5.2-01-2-540", "5.1-01-2-540",
        "5.0-01-2-540", "4.0-01-2-540", "3.0-01-2-540", "2.0-01-2-540", "1.0-01-2-540",
        "1.1-01-2-540", "1.2-01-2-540", "1.3-01-2-540", "1.4-01-2-540", "1.5-01-2-540"};
    auto layout = build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
    VolumeWalk w = open_walk(layout);
    ASSERT_EQ(w.is64, c.is64);
    EXPECT_EQ(w.swapped, c.swapped);
    // The device list stored on disk must match the one the layout reports.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&w.super[36])), layout.devlist);

    // The copy of the super header closes the first segment.
    EXPECT_EQ(w.read(w.segs[0].rounded - 1, 1), w.super);

    // Transaction log (32-bit volumes): the current stamp and the ones after
    // it hold valid sectors at log start + stamp mod log size.
    if (!w.is64) {
        // The log start, size and current stamp live at bytes 172, 176 and 180. Stamp s lives at
        // log_start + s mod log_size: start 2000, size 64 and stamp 130 give sector 2002. Each
        // sector's first word repeats its stamp.
        const std::uint32_t log_start = be32_at(w.super, 172), log_size = be32_at(w.super, 176);
        const std::uint32_t stamp = be32_at(w.super, 180);
        ASSERT_GT(log_size, 0u);
        for (std::uint32_t s = stamp; s < stamp + 3; ++s) {
            Bytes sec = w.read(log_start + s % log_size, 1);
            EXPECT_EQ(be32_at(sec, 0), s);
            EXPECT_TRUE(record_checksum_ok(sec.data(), 512, 1)) << "log stamp " << s;
        }
    }

    // Zone chain.
    std::uint64_t at = w.is64 ? be64_at(w.super, 208) : be32_at(w.super, 196);
    // The chain head is taken from the super header: the first map's address, its backup and its
    // size, at 208/216/224 for 64-bit or 196/200/204 for 32-bit.
    std::uint64_t backup = w.is64 ? be64_at(w.super, 216) : be32_at(w.super, 200);
    std::uint32_t size =
        static_cast<std::uint32_t>(w.is64 ? be64_at(w.super, 224) : be32_at(w.super, 204));
    std::uint64_t inode_sectors = 0, media_free = 0, second_inode_first = 0;
    std::size_t index = 0;
    std::vector<RunFact> allocated;
    // Runs from every inode are collected once, so each zone's bitmaps can be checked against all
    // allocations.
    for (const InodeFact& f : layout.inodes)
        allocated.insert(allocated.end(), f.runs.begin(), f.runs.end());
    while (at != 0) {
        // The assertion stops the walk before indexing past layout.zones if the on-disk chain is
        // longer than the layout's.
        ASSERT_LT(index, layout.zones.size());
        const ZoneFact& z = layout.zones[index];
        SCOPED_TRACE("map " + std::to_string(index));
        EXPECT_EQ(at, z.map_start);
        EXPECT_EQ(backup, z.backup_map_start);
        EXPECT_EQ(size, z.map_size);
        // Once the chain reaches a map on an unwritten drive B, the walk stops. The totals after
        // the loop are then compared only when the chain was complete.
        const bool on_b = w.map(at).first == 1;
        if (on_b && !layout.has_b_image)
            break;  // the rest of the chain is on the missing drive
        // The primary map and its backup must match byte for byte. The checksum sits in word 24
        // (64-bit) or word 10 (32-bit) of the whole map.
        Bytes m = w.read(at, size);
        EXPECT_EQ(w.read(backup, size), m);
        EXPECT_TRUE(record_checksum_ok(m.data(), m.size(), w.is64 ? 24 : 10));
        std::uint64_t zf, zs, free;
        std::uint32_t type, chunk;
        // Both widths store the map's own address, its size, the zone's first and last sector
        // (last = first + size - 1), the free count, the chunk size and the zone type, at
        // different offsets.
        if (w.is64) {
            EXPECT_EQ(be64_at(m, 0), at);
            EXPECT_EQ(be32_at(m, 76), size);
            zf = be64_at(m, 40);
            zs = be64_at(m, 56);
            EXPECT_EQ(be64_at(m, 48), zf + zs - 1);
            free = be64_at(m, 64);
            chunk = be32_at(m, 80);
            type = be32_at(m, 92);
        } else {
            EXPECT_EQ(be32_at(m, 0), at);
            EXPECT_EQ(be32_at(m, 8), size);
            zf = be32_at(m, 44);
            zs = be32_at(m, 52);
            EXPECT_EQ(be32_at(m, 48), zf + zs - 1);
            free = be32_at(m, 60);
            chunk = be32_at(m, 56);
            type = be32_at(m, 32);
        }
        EXPECT_EQ(type, z.type);
        EXPECT_EQ(zf, z.zone_first);
        EXPECT_EQ(zs, z.zone_size);
        EXPECT_EQ(free, z.free);
        // zs / chunk is the zone's chunk count. The free sectors derived from the bitmaps must
        // equal the map's free field.
        EXPECT_EQ(check_bitmaps(m, w.is64, zs / chunk, chunk, allocated, zf), free);
        // Zone and map stay inside the volume.
        w.map(zf);
        // map() is called only for its failure report: both ends of the zone must fall inside some
        // segment.
        w.map(zf + zs - 1);
        // An inode zone met after the first map sets second_inode_first, and only once. The slot
        // addressing below splits the table at that point.
        if (type == kZoneInode) {
            inode_sectors += zs;
            if (index > 0 && second_inode_first == 0)
                second_inode_first = zf;
        }
        if (type == kZoneMedia)
            media_free += free;
        // The next map's address, backup and size are read from the current map: bytes 16/24/72
        // for 64-bit or 12/16/20 for 32-bit. An address of 0 ends the chain.
        if (w.is64) {
            at = be64_at(m, 16);
            backup = be64_at(m, 24);
            size = be32_at(m, 72);
        } else {
            at = be32_at(m, 12);
            backup = be32_at(m, 16);
            size = be32_at(m, 20);
        }
        ++index;
        // The last map's backup field holds this fixed value rather than an address.
        if (at == 0) {
            EXPECT_EQ(backup, 0xAAAAAAAAu);
        }
    }
    // The map count and media free space can be compared only when the whole chain was walked,
    // that is, when drive B was written or there is no drive B.
    if (layout.has_b_image || !c.married) {
        EXPECT_EQ(index, layout.zones.size());
        EXPECT_EQ(media_free, layout.media_free);
    }
    EXPECT_EQ(inode_sectors, layout.inode_sectors);
    if (c.extra_zones > 0) {
        // Sixty extra zone maps must lengthen the chain past 50 maps.
        EXPECT_GT(index, 50u);
    }
    if (c.big_map) {
        std::uint32_t largest = 0;
        for (const ZoneFact& z : layout.zones)
            largest = std::max(largest, z.map_size);
        EXPECT_GE(largest, 8192u);
    }

    // Inodes: both sectors of the slot hold the same valid image, and an
    // independent probe from the fsid hash reaches every one of them.
    const std::uint32_t n = static_cast<std::uint32_t>(inode_sectors / 2);
    // Each slot takes two sectors. The `& (n - 1)` in probe wraps correctly only when n is a power
    // of two.
    ASSERT_EQ(n, layout.inode_count);
    // With a second inode zone, the first half of the slots are in the first zone and the rest in
    // the second; h is the first zone's slot count.
    const std::uint32_t h = second_inode_first != 0 ? n / 2 : n;
    auto slot_image = [&](std::uint32_t slot) {
        const std::uint64_t vs =
            slot < h ? 1122 + 2ull * slot : second_inode_first + 2ull * (slot - h);
        return w.read(vs, 2);
    };
    auto probe = [&](std::uint32_t fsid) -> std::optional<Bytes> {
        // The home slot is fsid times 67289, masked to the table. With n = 1024, fsid 1 starts at
        // slot 729.
        const std::uint32_t start = (fsid * 67289u) & (n - 1);
        std::uint32_t slot = start;
        do {
            Bytes two = slot_image(slot);
            Bytes img(two.begin(), two.begin() + 512);
            // Linear probing stops and reports not found at a slot that fails its checksum (an
            // empty slot) or whose flags word at 52 lacks bit 31 (the chain ends there). It
            // reports found at a matching fsid, and not found after wrapping back to the start.
            if (!record_checksum_ok(img.data(), 512, 12))
                return std::nullopt;
            if (be32_at(img, 0) == fsid)
                return img;
            if ((be32_at(img, 52) & 0x80000000u) == 0)
                return std::nullopt;
            slot = (slot + 1) & (n - 1);
        } while (slot != start);
        return std::nullopt;
    };
    for (const InodeFact& f : layout.inodes) {
        SCOPED_TRACE("fsid " + std::to_string(f.fsid));
        Bytes two = slot_image(f.slot);
        // The slot's two sectors must be identical.
        EXPECT_TRUE(std::equal(two.begin(), two.begin() + 512, two.begin() + 512));
        auto img = probe(f.fsid);
        ASSERT_TRUE(img.has_value());
        // The stored slot is at byte 16 and the type byte at 40.
        EXPECT_EQ(be32_at(*img, 16), f.slot);
        EXPECT_EQ((*img)[40], f.type);
        // Run entries start at byte 60, each 8 bytes (32-bit) or 12 bytes (64-bit), with the start
        // address first.
        const std::size_t step = w.is64 ? 12 : 8;
        std::uint64_t stream_index = 0;
        for (std::size_t r = 0; r < f.runs.size(); ++r) {
            const std::uint64_t start =
                w.is64 ? be64_at(*img, 60 + step * r) : be32_at(*img, 60 + step * r);
            EXPECT_EQ(start, f.runs[r].start);
            // A stream's first sector in each run must hold the builder's pattern for its position
            // in the stream. stream_index adds up run counts, so runs of 2048 and 4096 sectors
            // check indexes 0 and 2048. Sectors on an unwritten drive B are skipped.
            if (f.type == kTyStream && (w.map(start).first == 0 || layout.has_b_image)) {
                EXPECT_EQ(w.read(start, 1), stream_sector_pattern(f.fsid, stream_index))
                    << "first sector of run " << r;
            }
            stream_index += f.runs[r].count;
        }
    }

    // The directory tree, walked by name from the root.
    auto data_of = [&](const Bytes& img) {
        // The byte length is at 24. A zero run count at 56 means the data is inline from byte 60.
        // Otherwise the first run is read, rounded up to whole sectors and trimmed: 700 bytes read
        // 2 sectors and keep 700.
        const std::uint32_t bytes = be32_at(img, 24);
        if (be32_at(img, 56) == 0)
            return Bytes(img.begin() + 60, img.begin() + 60 + bytes);
        Bytes d = w.read(w.is64 ? be64_at(img, 60) : be32_at(img, 60), (bytes + 511) / 512);
        d.resize(bytes);
        return d;
    };
    auto entries = [&](const Bytes& dir_img) {
        // Entries start at offset 4. Each holds an fsid at +0, its own length at +4 and a
        // NUL-terminated name at +6. A zero length ends the list.
        std::vector<std::pair<std::string, std::uint32_t>> out;
        Bytes d = data_of(dir_img);
        for (std::size_t off = 4; off + 6 < d.size() && d[off + 4] != 0; off += d[off + 4])
            out.emplace_back(reinterpret_cast<const char*>(&d[off + 6]), be32_at(d, off));
        return out;
    };
    auto lookup = [&](const std::string& path) {
        // Resolution starts at fsid 1, the root, and skips the leading '/'. Each component is
        // matched among the current directory's entries and probed by fsid. A missing name or a
        // failed probe gives nullopt. With duplicate names, the last match wins.
        std::optional<Bytes> cur = probe(1);
        std::size_t pos = 1;
        while (cur && pos < path.size()) {
            std::size_t end = path.find('/', pos);
            if (end == std::string::npos)
                end = path.size();
            std::optional<std::uint32_t> next;
            for (const auto& [name, fsid] : entries(*cur))
                if (name == path.substr(pos, end - pos))
                    next = fsid;
            cur = next ? probe(*next) : std::nullopt;
            pos = end + 1;
        }
        return cur;
    };
    auto sw = lookup("/SwSystem");
    ASSERT_TRUE(sw.has_value());
    // At least 452 bytes with exactly one run means /SwSystem is stored in a run rather than
    // inline.
    EXPECT_GE(be32_at(*sw, 24), 452u) << "a directory this long lives in the application zone";
    EXPECT_EQ(be32_at(*sw, 56), 1u);
    std::uint32_t active = 0;
    std::string software;
    // The ACTIVE entry shares its fsid with one named release. The first other entry with that
    // fsid names the active software.
    for (const auto& [name, fsid] : entries(*sw))
        if (name == "ACTIVE")
            active = fsid;
    for (const auto& [name, fsid] : entries(*sw))
        if (name != "ACTIVE" && fsid == active && software.empty())
            software = name;
    EXPECT_EQ(software, layout.software);
    auto model = lookup("/Config/ModelInformation");
    ASSERT_TRUE(model.has_value());
    std::string model_name;
    // Each entry other than "Active" is cut at its '~'; with several such entries, the last one
    // wins.
    for (const auto& [name, fsid] : entries(*model))
        if (name != "Active")
            model_name = name.substr(0, name.find('~'));
    EXPECT_EQ(model_name, layout.model);
    auto loop = lookup("/Resource/LoopSet");
    ASSERT_TRUE(loop.has_value());
    std::uint32_t largest = 0;
    // The largest fsid among LoopSet's entries must be the one the layout reports.
    for (const auto& e : entries(*loop))
        largest = std::max(largest, e.second);
    EXPECT_EQ(largest, layout.loop_set);
    auto disk_config = lookup("/Config/DiskConfigurations/Active");
    ASSERT_TRUE(disk_config.has_value());
    // The Active disk configuration's inode holds 3 in its word at byte 4.
    EXPECT_EQ(be32_at(*disk_config, 4), 3u);
}

// Nine variants cover both widths, swapped order, married pairs with and without drive B, a long
// map chain and a large map.
INSTANTIATE_TEST_SUITE_P(
    Variants, BuilderVolume,
    ::testing::Values(WalkCase{"plain32", false, false, false, true, "TCD540040", 0, false},
                      WalkCase{"plain64", true, false, false, true, "TCD540040", 0, false},
                      WalkCase{"swapped32", false, true, false, true, "TCD540040", 0, false},
                      WalkCase{"swapped64", true, true, false, true, "TCD540040", 0, false},
                      WalkCase{"married32", false, false, true, true, "TCD648250B", 0, false},
                      WalkCase{"married64_swapped", true, true, true, true, "TCD540040", 0, false},
                      WalkCase{"married_without_b", false, false, true, false, "TCD540040", 0,
                               false},
                      WalkCase{"long_chain", false, false, false, true, "TCD540040", 60, false},
                      WalkCase{"big_map", false, false, false, true, "TCD540040", 0, true}),
    LabelOf());

// ---------------------------------------------------------------- specific facts

TEST(BuilderLayout, MarriedPairNamesDriveBByModel) {
    struct Case {
        std::string model;
        std::string letter;
    };
    // The model decides drive B's device letter: "c" for the first model and "b" for the other.
    for (const Case& c : {Case{"TCD648250B", "c"}, Case{"TCD540040", "b"}}) {
        SCOPED_TRACE(c.model);
        TempDir dir;
        ImageRecipe recipe;
        recipe.married = true;
        recipe.model = c.model;
        auto layout = build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
        EXPECT_EQ(layout.devlist, "/dev/hda10 /dev/hda11 /dev/hda12 /dev/hda13 /dev/hd" + c.letter +
                                      "2 /dev/hd" + c.letter + "3");
        // Drive B's boot sector carries its own root= string at byte 4, naming partition 4 on that
        // letter.
        Bytes boot_b = read_sector(layout.path_b, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot_b[4])),
                  "root=/dev/hd" + c.letter + "4");
        ASSERT_EQ(layout.b.partitions.size(), 3u);
        EXPECT_EQ(layout.b.partitions[0].type, "Apple_partition_map");
        // The B zones' maps live on drive B's application partition.
        const ZoneFact& last = layout.zones.back();
        // volume_to_physical places the last zone's map on drive 1, inside drive B's partition 1.
        auto where = layout.volume_to_physical(last.map_start);
        ASSERT_TRUE(where.has_value());
        EXPECT_EQ(where->first, 1);
        EXPECT_GE(where->second, layout.b.partitions[1].start);
        EXPECT_LT(where->second, layout.b.partitions[1].start + layout.b.partitions[1].sectors);
    }
}

TEST(BuilderLayout, BootpageAndKernelHeaders) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.swapped = true;
    recipe.kernel_sectors = 3000;
    recipe.bootpage_name = "bench";
    auto layout = build_drive_images(recipe, dir.file("a.img"));
    Bytes boot = read_sector(layout.path_a, 0);
    // A swapped drive stores the boot bytes pairwise swapped. swap16 restores order before the
    // fields at 2, 3, 4 and 132 are read.
    EXPECT_EQ(boot[0], 0x92);
    EXPECT_EQ(boot[1], 0x14);
    swap16(boot);
    // The values 3 and 6 equal the numbers of the two partitions whose kernel headers the loop
    // below checks.
    EXPECT_EQ(boot[2], 3);
    EXPECT_EQ(boot[3], 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[4])), "root=/dev/hda4");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[132])), "bench");
    for (int number : {3, 6}) {
        // Each kernel partition's first sector holds the fixed word tested at 0 and, at byte 8,
        // kernel_sectors minus 1: 3000 sectors give 2999.
        Bytes k = read_plain(layout.path_a, layout.a.find(number)->start, 1, true);
        EXPECT_EQ(be32_at(k, 0), 0x0052504Fu);
        EXPECT_EQ(be32_at(k, 8), 2999u);
    }
    EXPECT_EQ(layout.kernel_sectors, 3000u);
    // The image past the kernel is untouched (sparse zero).
    const PartitionFact* k1 = layout.a.find(3);
    // Exactly 3000 sectors are written: sector 2999 holds data and sector 3000 is still zero.
    EXPECT_EQ(read_sector(layout.path_a, k1->start + 3000), Bytes(512));
    EXPECT_NE(read_sector(layout.path_a, k1->start + 2999), Bytes(512));
}

TEST(BuilderLayout, CollisionChainsWrapAroundTheInodeTable) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.inode_count = 1024;
    const std::uint32_t last = recipe.inode_count - 1;
    // Three objects whose probing starts in the last slot: they take slots
    // N-1, then 0 and 1 (unless the standard tree already holds those).
    std::vector<std::uint32_t> fsids;
    // Each fsid from fsid_for_slot here has slot `last` as its home, so all three collide there.
    for (std::uint32_t i = 0; i < 3; ++i)
        fsids.push_back(fsid_for_slot(last, recipe.inode_count, 5000, i));
    for (std::uint32_t f : fsids)
        recipe.objects.push_back({f, kTyDb, 1, {'x'}, std::nullopt});
    // This object is forced into slot 700, while its hash_slot still records the home slot
    // computed from its fsid.
    recipe.objects.push_back({9000, kTyDb, 1, {'y'}, std::uint32_t{700}});  // forced slot
    auto layout = build_drive_images(recipe, dir.file("a.img"));

    const InodeFact* first = layout.inode(fsids[0]);
    const InodeFact* second = layout.inode(fsids[1]);
    const InodeFact* third = layout.inode(fsids[2]);
    ASSERT_TRUE(first && second && third);
    // The first object takes its home slot. Probing past slot 1023 wraps to the table's start, so
    // the second lands lower and the third above it, and the first is marked chained because
    // others continue past it.
    EXPECT_EQ(first->slot, last);
    EXPECT_LT(second->slot, first->slot) << "probing wrapped to the start of the table";
    EXPECT_GT(third->slot, second->slot);
    EXPECT_TRUE(first->chained);
    EXPECT_EQ(layout.inode(9000)->slot, 700u);
    EXPECT_EQ(layout.inode(9000)->hash_slot, fsid_home_slot(9000, 1024));
    // Bit 31 of inode_flags on disk follows the layout for every slot.
    for (const InodeFact& f : layout.inodes) {
        // The swap flag is false because the recipe leaves the drive unswapped. mfs_start plus
        // inode_volume_sector gives the slot's physical sector on drive A.
        Bytes img = read_plain(layout.path_a, layout.mfs_start + layout.inode_volume_sector(f.slot),
                               1, false);
        EXPECT_EQ((be32_at(img, 52) & 0x80000000u) != 0, f.chained) << f.fsid;
    }
    // Slots nobody holds are zero.
    std::vector<bool> held(1024);
    // Held slots are marked so the loop below can sample every 37th slot and require the empty
    // ones to be zero.
    for (const InodeFact& f : layout.inodes)
        held[f.slot] = true;
    for (std::uint32_t s = 0; s < 1024; s += 37)
        if (!held[s]) {
            EXPECT_EQ(read_sector(layout.path_a, layout.mfs_start + layout.inode_volume_sector(s)),
                      Bytes(512));
        }
}

TEST(BuilderLayout, LogEntriesFillTheRecordArea) {
    TempDir dir;
    ImageRecipe recipe;
    // map_update leaves kind at its default, which the walk below expects to read back as kind 0.
    LogEntryRecipe map_update;
    map_update.fsid = 100;
    map_update.sector = 123456;
    map_update.count = 2048;
    LogEntryRecipe inode_update;
    inode_update.kind = 1;
    inode_update.fsid = 101;
    inode_update.block_size = 1048576;
    inode_update.blocks = 3;
    inode_update.blocks_used = 3;
    inode_update.runs = {{30000, 2048}, {40000, 4096}};
    LogEntryRecipe next_sector;
    // stamp_offset 1 puts this entry in the log sector after the current one; its kind 2 is
    // checked there at the end.
    next_sector.stamp_offset = 1;
    next_sector.kind = 2;
    recipe.log_entries = {map_update, inode_update, next_sector};
    auto layout = build_drive_images(recipe, dir.file("a.img"));
    auto log_sector = [&](std::uint32_t stamp) {
        // locate turns a volume sector into an image path and byte offset.
        auto [path, offset] = layout.locate(layout.log_start + stamp % layout.log_size);
        return read_bytes(path, offset, 512);
    };
    Bytes first = log_sector(layout.log_stamp);
    ASSERT_TRUE(record_checksum_ok(first.data(), 512, 1));
    // The word at 8 must be 0. The word at 12 is the number of entry bytes that follow the 16-byte
    // sector header.
    EXPECT_EQ(be32_at(first, 8), 0u);
    const std::uint32_t used = be32_at(first, 12);
    // Entries chain by length + 2 and end exactly at the used count.
    std::vector<std::uint32_t> kinds;
    std::size_t off = 16;
    while (off < 16 + used) {
        // Each entry begins with a 16-bit length that excludes itself, so the next entry starts
        // length + 2 bytes on. A kind-0 entry of length 42 takes 44 bytes, moving from 16 to 60.
        const std::size_t length = std::size_t{first[off]} << 8 | first[off + 1];
        kinds.push_back(be32_at(first, off + 20));
        if (kinds.back() == 0) {
            EXPECT_EQ(length, 42u);
            EXPECT_EQ(be32_at(first, off + 32), 123456u);
            EXPECT_EQ(be32_at(first, off + 36), 2048u);
        } else {
            // A kind-1 entry's length is 78 plus its run-list byte count at 76. Two 8-byte runs
            // give 16 and a length of 94, so the second run's start, 40000, lands at byte 88.
            EXPECT_EQ(length, 78u + be32_at(first, off + 76));
            EXPECT_EQ(first[off + 68], kTyStream);
            EXPECT_EQ(be32_at(first, off + 56), 1048576u);
            EXPECT_EQ(be32_at(first, off + 76), 16u);
            EXPECT_EQ(be32_at(first, off + 88), 40000u);
        }
        off += length + 2;
    }
    EXPECT_EQ(off, 16 + used);
    EXPECT_EQ(kinds, (std::vector<std::uint32_t>{0, 1}));
    Bytes second = log_sector(layout.log_stamp + 1);
    EXPECT_TRUE(record_checksum_ok(second.data(), 512, 1));
    // The next log sector's first entry has kind 2 at offset 16 + 20.
    EXPECT_EQ(be32_at(second, 16 + 20), 2u);
}

TEST(BuilderLayout, RestampRepairsADamagedRecord) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.swapped = true;
    auto layout = build_drive_images(recipe, dir.file("a.img"));
    const InodeFact* root = layout.inode(1);
    ASSERT_NE(root, nullptr);
    auto [path, offset] = layout.locate(root->volume_sector);
    Bytes img = read_bytes(path, offset, 512);
    swap16(img);
    ASSERT_TRUE(record_checksum_ok(img.data(), 512, 12));
    // Four zero bytes read the same in either byte order, so the refcount at byte 4 is cleared
    // without swapping.
    write_bytes(path, offset + 4, {0, 0, 0, 0});  // refcount 0
    img = read_bytes(path, offset, 512);
    swap16(img);
    EXPECT_FALSE(record_checksum_ok(img.data(), 512, 12));
    // Restamping recomputes the checksum over 512 bytes with the sum in word 12 and writes it back
    // in the drive's byte order. The zeroed refcount stays in place.
    restamp_volume_record(layout, root->volume_sector, 512, 12);
    img = read_bytes(path, offset, 512);
    swap16(img);
    EXPECT_TRUE(record_checksum_ok(img.data(), 512, 12));
    EXPECT_EQ(be32_at(img, 4), 0u);
}

TEST(BuilderLayout, LargeDrivesStaySparseAndQuick) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.is64 = true;
    recipe.married = true;
    // 600 << 21 sectors of 512 bytes is 600 GiB. The three media sizes add up to 1600 GiB.
    recipe.media_sectors = 600ull << 21;  // 600 GiB
    recipe.media2_sectors = 100ull << 21;
    recipe.b_media_sectors = 900ull << 21;
    recipe.extra_free_entry = true;
    const auto begin = std::chrono::steady_clock::now();
    auto layout = build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
    const auto took = std::chrono::steady_clock::now() - begin;
    // About 0.15 s in an optimised build. The bound leaves room for sanitizer builds on a busy
    // machine; writing 1.6 TB of zeros instead of leaving holes would take minutes.
    EXPECT_LT(took, std::chrono::seconds(10));
    for (const auto& [path, sectors] : {std::pair{layout.path_a, layout.a.total_sectors},
                                        std::pair{layout.path_b, layout.b.total_sectors}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The apparent file size matches the drive's sectors, while st_blocks, counted in 512-byte
        // units, must stay under 64 MiB. The images are therefore mostly holes.
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), sectors * 512);
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64ull << 20) << path;
    }
    // The volume and media totals must exceed the 1600 GiB requested, in sectors.
    EXPECT_GT(layout.total_secs, 1600ull << 21);
    EXPECT_GT(layout.media_sectors, 1590ull << 21);
}

#ifdef DROVIK_MKIMAGE_PATH
TEST(BuilderCommand, HelpListsTheVariantsAndAnImageIsWritten) {
    int rc = 0;
    const std::string help = run(std::string(DROVIK_MKIMAGE_PATH) + " --help", &rc);
    EXPECT_EQ(rc, 0);
    // The help text must name every option tried here.
    for (const char* word : {"--swapped", "--64", "--married", "--eleven", "--extra-free",
                             "--model", "--extra-zones", "--big-zone-map", "--media"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    TempDir dir;
    const std::string out = run(std::string(DROVIK_MKIMAGE_PATH) + " --married --eleven " +
                                    dir.file("a.img") + " " + dir.file("b.img"),
                                &rc);
    ASSERT_EQ(rc, 0) << out;
    // --married --eleven prints a device list of two drive-A and two drive-B partitions. Drive B's
    // boot bytes then start in plain order.
    EXPECT_NE(out.find("/dev/hda10 /dev/hda11 /dev/hdb2 /dev/hdb3"), std::string::npos) << out;
    EXPECT_EQ(read_bytes(dir.file("b.img"), 0, 2), (Bytes{0x14, 0x92}));
    // With --married and only one output path, the command must exit nonzero.
    run(std::string(DROVIK_MKIMAGE_PATH) + " --married " + dir.file("c.img"), &rc);
    EXPECT_NE(rc, 0) << "a married pair without OUT_B is refused";
}
#endif

}  // namespace
}  // namespace drovik::testimg
