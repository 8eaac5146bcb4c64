// Zone creation: the layout of a new free media zone map, and its place at the end of the chain
// of a real volume image in each variant.

#include "expand/zone_map.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "disk/segments.h"
#include "mfs/checksum.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Checks how a new free media zone map is laid out, and how appending one extends the zone chain
// of a built volume image. The layout test plans a zone, builds its map, then walks the header,
// the bitmap address array and each bitmap, checking that the set bits of all levels cover the
// zone's chunks exactly once. BitmapWant and ZoneCase hold the expected values for each case. The
// volume tests build drive images for each variant, append a zone in the unused end of the last
// media region, and reopen the volume to follow the chain. They also inject a failure into each
// drive write and into the flush.
struct BitmapWant {
    // Bit count of the bitmap, stored as the first word of its block.
    std::uint32_t bits;
    // Number of set bits, stored as the second word.
    std::uint32_t free;
    // Third word; in every case below it is the index of the highest set bit, or zero when no bit
    // is set.
    std::uint32_t last;
    std::vector<std::uint32_t> set;  // indexes of the set bits
};

// Expected plan for one zone size: chunks is size divided by min_chunk, rounded down, and bitmaps
// lists one entry per level, where a set bit at level i stands for 2^i chunks.
struct ZoneCase {
    const char* label;
    std::uint64_t size;
    std::uint32_t min_chunk;
    std::uint32_t chunks;
    std::vector<BitmapWant> bitmaps;
};
// Lets gtest print a case by its label rather than its raw bytes.
void PrintTo(const ZoneCase& c, std::ostream* os) {
    *os << c.label;
}

class ZoneMapLayout : public ::testing::TestWithParam<std::tuple<ZoneCase, bool>> {};

TEST_P(ZoneMapLayout, BitmapsHeaderAndFill) {
    const auto& [c, is64] = GetParam();
    // Memory base the map is built for; each entry of the bitmap address array must equal this
    // base plus the block's offset in the map.
    const std::uint32_t base = 0x00412340;
    // Map at sector 5000, backup at 7000, zone starting at 100000; the header checks below expect
    // exactly these values back.
    const MediaZonePlan zone = plan_media_zone(5000, 7000, 100000, c.size, c.min_chunk, is64);
    ASSERT_EQ(zone.chunks, c.chunks);
    const std::uint64_t zone_size = std::uint64_t{c.chunks} * c.min_chunk;
    ASSERT_EQ(zone.zone_size, zone_size);  // rounded down to whole chunks
    Bytes map = build_media_zone_map(zone, base, is64);
    ASSERT_EQ(map.size(), std::size_t{zone.map_sectors} * 512);
    ASSERT_GE(map.size(), zone_map_bytes(c.chunks, is64));
    // The checksum argument differs between the 32- and 64-bit layouts, matching the
    // mfs_checksum_verify calls in the volume test.
    EXPECT_TRUE(mfs_checksum_verify(map, is64 ? 24 : 10));

    // Header bytes before the address array; the last header word is the bitmap count, which the
    // volume test reads at header - 4.
    const std::size_t header = is64 ? 108 : 72;
    const auto nb = static_cast<std::uint32_t>(c.bitmaps.size());
    if (is64) {
        const auto h = record_from<ZoneMapHeader64>(map);
        EXPECT_EQ(h.map_start(), 5000u);
        EXPECT_EQ(h.backup_map_start(), 7000u);
        EXPECT_EQ(h.next_map_start(), 0u);
        EXPECT_EQ(h.zone_first(), 100000u);
        EXPECT_EQ(h.zone_last(), 100000u + zone_size - 1);
        EXPECT_EQ(h.zone_size(), zone_size);
        EXPECT_EQ(h.free(), zone_size);
        EXPECT_EQ(h.map_size(), zone.map_sectors);
        EXPECT_EQ(h.min_chunk(), c.min_chunk);
        EXPECT_EQ(h.type(), ztMedia);
        EXPECT_EQ(h.logstamp(), 0u);
        EXPECT_EQ(h.num_bitmap(), nb);
    } else {
        const auto h = record_from<ZoneMapHeader32>(map);
        EXPECT_EQ(h.map_start(), 5000u);
        EXPECT_EQ(h.backup_map_start(), 7000u);
        EXPECT_EQ(h.next_map_start(), 0u);
        EXPECT_EQ(h.next_backup_map_start(), 0u);
        EXPECT_EQ(h.zone_first(), 100000u);
        EXPECT_EQ(h.zone_last(), 100000u + zone_size - 1);
        EXPECT_EQ(h.zone_size(), zone_size);
        EXPECT_EQ(h.free(), zone_size);
        EXPECT_EQ(h.min_chunk(), c.min_chunk);
        EXPECT_EQ(h.type(), ztMedia);
        EXPECT_EQ(h.num_bitmap(), nb);
    }

    // Bitmap blocks follow the address array at their strides; addresses are base + offset.
    std::size_t offset = header + 4 * nb;
    std::set<std::uint64_t> covered;
    for (std::uint32_t i = 0; i < nb; ++i) {
        const BitmapWant& want = c.bitmaps[i];
        EXPECT_EQ(get_be32(&map[header + 4 * i]), base + offset) << "bitmap " << i;
        ASSERT_EQ(get_be32(&map[offset]), want.bits) << "bitmap " << i;
        EXPECT_EQ(get_be32(&map[offset + 4]), want.free) << "bitmap " << i;
        EXPECT_EQ(get_be32(&map[offset + 8]), want.last) << "bitmap " << i;
        // Number of 32-bit words that hold the bits, e.g. 8 bits need 1 word and 64 bits need 2.
        const std::uint32_t ints = (want.bits + 31) / 32;
        EXPECT_EQ(get_be32(&map[offset + 12]), ints);
        std::vector<std::uint32_t> set;
        for (std::uint32_t j = 0; j < want.bits; ++j) {
            // Bits are numbered from the most significant bit of each big-endian word.
            if (get_be32(&map[offset + 16 + 4 * (j / 32)]) & (0x80000000u >> (j % 32))) {
                set.push_back(j);
                // A set bit j at level i covers chunks j<<i through (j<<i) + 2^i - 1; insert
                // failing means two levels claim the same chunk.
                for (std::uint64_t k = 0; k < (1ull << i); ++k) {
                    EXPECT_TRUE(covered.insert((std::uint64_t{j} << i) + k).second);
                }
            }
        }
        EXPECT_EQ(set, want.set) << "bitmap " << i;
        // Blocks are spaced wider than their words need, e.g. 8 bits: ints 1, stride 16 + 4 * 2 =
        // 24, which leaves one spare word; 1 bit: stride 20, no spare.
        const std::size_t stride = 16 + 4 * ((std::size_t{want.bits} + 57) / 32);
        if (stride > 16 + 4 * ints) {
            // The spare word after a bitmap keeps the fill.
            EXPECT_EQ(get_be32(&map[offset + 16 + 4 * ints]), 0xAAAAAAAAu) << "bitmap " << i;
        }
        offset += stride;
    }
    // The set bits of all levels cover exactly the zone's chunks.
    EXPECT_EQ(covered.size(), c.chunks);
    if (!covered.empty()) {
        EXPECT_EQ(*covered.rbegin(), c.chunks - 1u);
    }
    // The tail of the last sector keeps the fill.
    EXPECT_EQ(get_be32(&map[map.size() - 4]), 0xAAAAAAAAu);
}

// For 64 chunks, levels 64 down to 2 stay empty and the single bit of the seventh level (i = 6)
// covers all 64 chunks.
std::vector<BitmapWant> power_of_two_64() {
    std::vector<BitmapWant> b;
    for (std::uint32_t bits = 64; bits >= 2; bits /= 2) {
        b.push_back({bits, 0, 0, {}});
    }
    b.push_back({1, 1, 0, {0}});
    return b;
}

// Runs each zone case in both the 32- and 64-bit layout.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneMapLayout,
    ::testing::Combine(
        ::testing::Values(ZoneCase{"one_chunk", 8192, 8192, 1, {{1, 1, 0, {0}}}},
                          ZoneCase{"two_chunks", 16384, 8192, 2, {{2, 0, 0, {}}, {1, 1, 0, {0}}}},
                          ZoneCase{"five_chunks",
                                   5 * 8192,
                                   8192,
                                   5,
                                   {{8, 1, 4, {4}}, {4, 0, 0, {}}, {2, 1, 0, {0}}, {1, 0, 0, {}}}},
                          ZoneCase{"power_of_two_with_spare_words", 64 * 2048, 2048, 64,
                                   power_of_two_64()},
                          // 37 chunks of a size that is no multiple of the chunk: 64-bit bitmap 0
                          // with bit 36 set, a spare word after it.
                          ZoneCase{"rounded_down",
                                   37 * 20480 + 20479,
                                   20480,
                                   37,
                                   {{64, 1, 36, {36}},
                                    {32, 0, 0, {}},
                                    {16, 1, 8, {8}},
                                    {8, 0, 0, {}},
                                    {4, 0, 0, {}},
                                    {2, 1, 0, {0}},
                                    {1, 0, 0, {}}}}),
        ::testing::Bool()),
    [](const auto& param_info) {
        // Test names are the label plus _32 or _64, e.g. five_chunks_64.
        return std::string(std::get<0>(param_info.param).label) +
               (std::get<1>(param_info.param) ? "_64" : "_32");
    });

TEST(ZoneMapBytes, CountsHeaderArrayAndStrides) {
    EXPECT_EQ(zone_map_bytes(1, false), 100u);  // 76 + 20 + 4
    EXPECT_EQ(zone_map_bytes(5, false), 184u);  // 76 + 80 + 4 x (1 + 2 + 2 + 2)
    // The 64-bit size exceeds the 32-bit one by 36, the difference between the 108- and 72-byte
    // headers.
    EXPECT_EQ(zone_map_bytes(5, true), 220u);
    // The 100 bytes for one chunk fit in a single 512-byte sector.
    EXPECT_EQ(zone_map_sectors(1, false), 1u);
}

// ---------------------------------------------------------------- on a volume

struct VolumeCase {
    const char* label;
    bool is64;
    bool swapped;
};
void PrintTo(const VolumeCase& c, std::ostream* os) {
    *os << c.label;
}

class AppendMediaZone : public ::testing::TestWithParam<VolumeCase> {
  protected:
    // Builds fresh drive images for each test and points the drive table at them, so every test
    // starts from an unchanged volume.
    void SetUp() override {
        recipe_.is64 = GetParam().is64;
        recipe_.swapped = GetParam().swapped;
        recipe_.inode_count = 256;
        layout_ = ti::build_drive_images(recipe_, dir_.file("a.img"));
        set_drive_table({layout_.path_a});
    }
    // A place for a map pair and a zone in the unused end of the last media region.
    struct Place {
        std::uint64_t map, backup, zone_first;
    };
    // Puts the map 64 sectors and the backup 32 sectors before the end of the last region, and
    // starts the zone at the volume's current total sector count.
    Place place() const {
        const auto& last = layout_.segments.back();
        const std::uint64_t end = last.first_volume_sector + last.rounded_sectors;
        return {end - 64, end - 32, layout_.total_secs};
    }
    // Undoes the 16-bit swap of swapped images, so maps compare and verify in their unswapped byte
    // order.
    Bytes read_map(std::uint64_t vs, std::uint32_t sectors) const {
        auto [path, offset] = layout_.locate(vs);
        Bytes b = ti::read_bytes(path, offset, std::size_t{sectors} * 512);
        if (recipe_.swapped) {
            ti::swap16(b);
        }
        return b;
    }

    testing::TempDir dir_;
    ti::ImageRecipe recipe_;
    ti::ImageLayout layout_;
};

TEST_P(AppendMediaZone, ChainReachesTheNewMapWithBothCopies) {
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    const std::uint64_t media_before = ctx->media_sectors;
    const std::size_t maps_before = ctx->zone_maps.size();
    const Place p = place();
    // A size of 5 chunks plus 100 is rounded down to 5 chunks, which the media count check below
    // relies on.
    ASSERT_EQ(append_media_zone(*ctx, p.map, p.backup, p.zone_first, 5 * 2048 + 100, 2048), 0);

    // Reinitializing rereads the zone chain from disk, so the new map must be reachable from the
    // previous map's link.
    ASSERT_EQ(mfs_initialize(*ctx), 1);
    EXPECT_TRUE(ctx->error.empty()) << ctx->error.message;
    ASSERT_EQ(ctx->zone_maps.size(), maps_before + 1);
    EXPECT_EQ(ctx->media_sectors, media_before + 5 * 2048);
    const ZoneMapRecord& added = ctx->zone_maps.back();
    const bool is64 = recipe_.is64;
    EXPECT_EQ(is64 ? added.h64.map_start() : added.h32.map_start(), p.map);
    EXPECT_EQ(is64 ? added.h64.next_map_start() : added.h32.next_map_start(), 0u);
    EXPECT_EQ(is64 ? added.h64.zone_first() : added.h32.zone_first(), p.zone_first);

    // Both copies are the same verified image; the previous map's backup carries the link too.
    const Bytes primary = read_map(p.map, 1);
    EXPECT_EQ(primary, read_map(p.backup, 1));
    EXPECT_TRUE(mfs_checksum_verify(primary, is64 ? 24 : 10));
    const ti::ZoneFact& prev = layout_.zones.back();
    const Bytes prev_backup = read_map(prev.backup_map_start, prev.map_size);
    EXPECT_EQ(prev_backup, read_map(prev.map_start, prev.map_size));
    EXPECT_TRUE(mfs_checksum_verify(prev_backup, is64 ? 24 : 10));
    // The new map's memory image follows the previous one's.
    const std::size_t header = is64 ? 108 : 72;
    // Recovers the previous map's memory base: its first bitmap address is base + header + 4 *
    // num_bitmap, as in the layout test.
    const std::uint32_t prev_base =
        prev.first_bitmap_address - static_cast<std::uint32_t>(header) - 4 * prev.num_bitmap;
    const std::uint32_t nb = get_be32(&primary[header - 4]);
    // The new base lies 520 bytes past the end of the previous map's sectors in memory, and its
    // first bitmap follows its own header and address array.
    EXPECT_EQ(get_be32(&primary[header]), prev_base + 512 * prev.map_size + 520 + header + 4 * nb);
}

// A fault-free append of one chunk sets the expected write count; then a failure is injected into
// each write in turn, and finally into the flush, and every run must report -1.
TEST_P(AppendMediaZone, EveryFailedWriteFails) {
    const Place p = place();
    std::uint64_t writes = 0;
    {
        auto ctx = create_volume_context(0, -1);
        set_fault_plan({});
        ASSERT_EQ(append_media_zone(*ctx, p.map, p.backup, p.zone_first, 2048, 2048), 0);
        // Counts the writes from the fault-free append done just above.
        writes = io_counts().drive_writes;
    }
    EXPECT_EQ(writes, 4u);
    for (std::uint64_t k = 1; k <= writes; ++k) {
        auto ctx = create_volume_context(0, -1);
        // Fails only the k-th drive write of this append.
        set_fault_plan({.drive_write = k});
        EXPECT_EQ(append_media_zone(*ctx, p.map, p.backup, p.zone_first, 2048, 2048), -1) << k;
    }
    auto ctx = create_volume_context(0, -1);
    set_fault_plan({.fail_flush = true});
    EXPECT_EQ(append_media_zone(*ctx, p.map, p.backup, p.zone_first, 2048, 2048), -1);
    // Removes the fault plan so later tests write normally.
    clear_fault_plan();
}

// The swapped variant is run only with the 32-bit layout.
INSTANTIATE_TEST_SUITE_P(Variants, AppendMediaZone,
                         ::testing::Values(VolumeCase{"v32", false, false},
                                           VolumeCase{"v64", true, false},
                                           VolumeCase{"swapped", false, true}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace drovik
