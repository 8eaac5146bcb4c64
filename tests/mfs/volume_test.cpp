/*
 * Tests opening a volume from images built on one or two drives. The `Images` fixture builds the
 * drive files, registers them in the global drive table, and can patch bytes addressed by volume
 * sector. After such an edit it can restamp a zone map or the super header so that only the
 * intended damage remains. Parameterised suites cover layout variants (byte-swapped, 64-bit,
 * married), damaged drives with their expected error number, message and result, and device list
 * parsing. After every open, the tests check that both drive handles are closed and that the
 * process's file descriptor count is unchanged.
 */
#include "mfs/volume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/drive_table.h"
#include "support/address_space_cap.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;

// The count is taken from /proc/self/fd and includes the iterator's own descriptor. That extra
// entry appears in every count, so comparing two counts stays valid.
int open_fd_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

using testing::AddressSpaceCap;

struct Images {
    testing::TempDir dir;
    ti::ImageLayout layout;

    explicit Images(const ti::ImageRecipe& recipe) {
        layout = ti::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
        set_drive_table({layout.path_a, layout.path_b});
    }
    // A byte offset inside the record at volume sector vs.
    std::pair<std::string, std::uint64_t> at(std::uint64_t vs, std::uint64_t byte = 0) const {
        // `locate` turns a volume sector into the image file and byte offset where that sector
        // lies.
        auto [path, offset] = layout.locate(vs);
        return {path, offset + byte};
    }
    void patch(std::uint64_t vs, std::uint64_t byte, const std::vector<std::uint8_t>& bytes) const {
        auto [path, offset] = at(vs, byte);
        ti::write_bytes(path, offset, bytes);
    }
    void patch_be32(std::uint64_t vs, std::uint64_t byte, std::uint32_t value) const {
        std::vector<std::uint8_t> b(4);
        ti::put_be32(b, 0, value);
        patch(vs, byte, b);
    }
    // This is the index of the word that holds a zone map's checksum, and it differs between the
    // two layouts.
    std::uint32_t map_checksum_word() const { return layout.recipe.is64 ? 24 : 10; }
    // The checksum covers the whole map, map_size sectors of 512 bytes each.
    void restamp_map(std::size_t i) const {
        ti::restamp_volume_record(layout, layout.zones[i].map_start,
                                  std::size_t{layout.zones[i].map_size} * 512, map_checksum_word());
    }
    // The super header's checksum is held in word 2 of header_bytes().
    void restamp_super() const { ti::restamp_volume_record(layout, 0, layout.header_bytes(), 2); }
    // Byte offset of partition entry n on drive A.
    static std::uint64_t entry(int n) { return std::uint64_t(n) * 512; }
    // Forges the data count of the drive-A partition holding volume sector vs.
    void forge_data_count(std::uint64_t vs, std::uint32_t count) const {
        // Only drive-A segments are searched. The count is written at byte 84 of the segment's
        // partition entry.
        for (const auto& seg : layout.segments) {
            if (seg.drive == 0 && vs >= seg.first_volume_sector &&
                vs < seg.first_volume_sector + seg.data_sectors) {
                std::vector<std::uint8_t> b(4);
                ti::put_be32(b, 0, count);
                ti::write_bytes(layout.path_a, entry(seg.partition) + 84, b);
                return;
            }
        }
        ADD_FAILURE() << "no drive-A segment holds volume sector " << vs;
    }
};

// These are small sizes, so an image stays a few tens of megabytes while still having every
// partition.
ti::ImageRecipe small_recipe() {
    ti::ImageRecipe recipe;
    recipe.inode_count = 256;
    recipe.media_sectors = 65536;
    recipe.media2_sectors = 32768;
    recipe.b_media_sectors = 65536;
    recipe.swap_sectors = 2048;
    recipe.root_sectors = 2048;
    recipe.var_sectors = 2048;
    return recipe;
}

// --- opening intact volumes ----------------------------------------------

struct VariantCase {
    const char* name;
    bool swapped;
    bool is64;
    bool married;
};

// Test names list the case by its name rather than its bytes.
void PrintTo(const VariantCase& c, std::ostream* os) {
    *os << c.name;
}

// Each variant builds its own image and checks the opened context against the builder's layout.
class VolumeOpenVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(VolumeOpenVariants, OpensWithTheBuiltTotalsAndFacts) {
    const VariantCase& c = GetParam();
    ti::ImageRecipe recipe = small_recipe();
    recipe.swapped = c.swapped;
    recipe.is64 = c.is64;
    recipe.married = c.married;
    recipe.model = "TCD649080";
    recipe.software = "11.0k-01-2-649";
    recipe.loop_set = 1234;
    recipe.kernel_sectors = 3000;
    Images img(recipe);
    const auto& L = img.layout;

    const int fds = open_fd_count();
    // Drive B is number 1 only for married images. -1 means no drive B.
    auto ctx = create_volume_context(0, c.married ? 1 : -1);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->error.number, 0) << ctx->error.message;
    EXPECT_EQ(ctx->opened, 1);
    EXPECT_EQ(ctx->byte_swapped, c.swapped ? 1 : 0);
    EXPECT_EQ(ctx->is_64bit, c.is64 ? 1 : 0);
    EXPECT_EQ(ctx->inode_sectors, L.inode_sectors);
    // Two inode sectors per inode.
    EXPECT_EQ(ctx->inode_sectors / 2, L.inode_count);
    EXPECT_EQ(ctx->media_sectors, L.media_sectors);
    EXPECT_EQ(ctx->media_free, L.media_free);
    EXPECT_EQ(ctx->kernel_sectors, L.kernel_sectors);
    EXPECT_EQ(ctx->software, "11.0k-01-2-649");
    EXPECT_EQ(ctx->model, "TCD649080");
    EXPECT_EQ(ctx->loop_set, 1234u);
    EXPECT_EQ(ctx->zone_maps.size(), L.zones.size());
    EXPECT_EQ(ctx->partitions.count_a, static_cast<int>(L.a.partitions.size()));
    EXPECT_EQ(ctx->partitions.count_b, c.married ? static_cast<int>(L.b.partitions.size()) : 0);
    // The bootpage's first byte reads 0x14 even on a byte-swapped drive.
    EXPECT_EQ(ctx->bootpage[0], 0x14);  // kept in normal order

    // The segment map matches the builder's, in the variant's chain only.
    ASSERT_EQ(ctx->devlist_count, static_cast<int>(L.segments.size()));
    // Only the segment vector for the volume's width is filled, and the other one stays empty.
    const std::size_t segs = c.is64 ? ctx->segments64.size() : ctx->segments32.size();
    EXPECT_EQ(c.is64 ? ctx->segments32.size() : ctx->segments64.size(), 0u);
    ASSERT_EQ(segs, L.segments.size());
    for (std::size_t i = 0; i < segs; ++i) {
        const auto& want = L.segments[i];
        EXPECT_EQ(ctx->devlist[i].name, want.name);
        if (c.is64) {
            const auto& s = ctx->segments64[i];
            EXPECT_EQ(s.first, want.first_volume_sector);
            EXPECT_EQ(s.physical_start, want.physical_start);
            EXPECT_EQ(s.size, want.data_sectors);
            EXPECT_EQ(s.drive, want.drive);
        } else {
            const auto& s = ctx->segments32[i];
            EXPECT_EQ(s.first, want.first_volume_sector);
            EXPECT_EQ(s.physical_start, want.physical_start);
            EXPECT_EQ(s.size, want.data_sectors);
            EXPECT_EQ(s.drive, want.drive);
            EXPECT_EQ(s.swapped, c.swapped ? 1 : 0);
        }
    }
    // A 64-bit volume leaves the 32-bit header all zero.
    if (c.is64) {
        EXPECT_EQ(ctx->super32.bytes, SuperHeader32{}.bytes);
        EXPECT_EQ(ctx->super64.magic(), kMagic64);
        EXPECT_EQ(ctx->super64.total_secs(), L.total_secs);
    } else {
        EXPECT_EQ(ctx->super32.magic(), kMagic32);
        EXPECT_EQ(ctx->super32.total_secs(), L.total_secs);
    }
    // Both drives are closed again.
    EXPECT_FALSE(ctx->handle_a.valid());
    EXPECT_FALSE(ctx->handle_b.valid());
    // The open closes both drives before returning, so no descriptor is left behind.
    EXPECT_EQ(open_fd_count(), fds);

    // A reopen rebuilds the same state rather than adding to it.
    ASSERT_EQ(mfs_initialize(*ctx), 1);
    EXPECT_EQ(ctx->zone_maps.size(), L.zones.size());
    EXPECT_EQ(ctx->partitions.records.size(),
              L.a.partitions.size() + (c.married ? L.b.partitions.size() : 0));
    EXPECT_EQ(ctx->media_sectors, L.media_sectors);
}

// Each variant is named after its `name` field in the generated test names.
INSTANTIATE_TEST_SUITE_P(Variants, VolumeOpenVariants,
                         ::testing::Values(VariantCase{"plain32", false, false, false},
                                           VariantCase{"swapped32", true, false, false},
                                           VariantCase{"plain64", false, true, false},
                                           VariantCase{"married32", false, false, true},
                                           VariantCase{"married64", false, true, true},
                                           VariantCase{"swappedMarried32", true, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(VolumeOpen, SwappedDriveWith64BitVolumeKeepsTheHeaderUnswappedAndIsRefused) {
    // 64-bit reads take sectors as they lie, so on a byte-swapped drive the 64-bit header holds
    // the drive's bytes; its device list then cannot be parsed and the open stops cleanly.
    ti::ImageRecipe recipe = small_recipe();
    recipe.swapped = true;
    recipe.is64 = true;
    Images img(recipe);
    auto ctx = create_volume_context(0, -1);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->is_64bit, 1);
    const auto raw = ti::read_sector(img.layout.path_a, img.layout.mfs_start);
    EXPECT_TRUE(std::equal(ctx->super64.bytes.begin(), ctx->super64.bytes.end(), raw.begin()));
    EXPECT_EQ(ctx->super32.bytes, SuperHeader32{}.bytes);
    // The refusal sets opened to 0 but reports no error number.
    EXPECT_EQ(ctx->opened, 0);
    EXPECT_EQ(ctx->error.number, 0);
    EXPECT_TRUE(ctx->segments64.empty());
    EXPECT_FALSE(ctx->handle_a.valid());
}

// --- damaged drives ----------------------------------------------------------

struct DamageCase {
    // The defaults describe a hard failure (-1) with no error number or message.
    const char* name;
    bool married = false;
    bool select_b = false;
    std::function<void(Images&)> damage;
    int result = -1;
    int number = 0;
    const char* message = "";
};

// Test names list the case by its name rather than its bytes.
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

void truncate_file(const std::string& path, std::uint64_t bytes) {
    std::filesystem::resize_file(path, bytes);
}

// Partition entry 1 holds the map's entry count at byte 4.
void set_map_entries(const std::string& path, std::uint32_t count) {
    std::vector<std::uint8_t> b(4);
    ti::put_be32(b, 0, count);
    ti::write_bytes(path, Images::entry(1) + 4, b);
}

// Removing a drive's file gives error 4 and emptying it gives 5. A message names drive B only when
// the failure is on B. Result 1 with number 9 or 12 means the volume opened with a warning, and -1
// means it did not open.
const DamageCase kDamageCases[] = {
    {"DriveAMissing", false, false, [](Images& i) { std::filesystem::remove(i.layout.path_a); }, -1,
     4, "Cannot open a Tivo Drive!"},
    {"DriveBMissing", true, true, [](Images& i) { std::filesystem::remove(i.layout.path_b); }, -1,
     4, "Cannot open a Tivo Drive!"},
    {"DriveAEmpty", false, false, [](Images& i) { truncate_file(i.layout.path_a, 0); }, -1, 5,
     "Cannot read from a Tivo Drive!"},
    {"DriveBEmpty", true, true, [](Images& i) { truncate_file(i.layout.path_b, 0); }, -1, 5,
     "Cannot read from Tivo B Drive!"},
    {"MapLongerThanDriveA", false, false,
     [](Images& i) {
         // The map claims 40 entries, but the file keeps only the existing entries plus one
         // sector.
         set_map_entries(i.layout.path_a, 40);
         truncate_file(i.layout.path_a, (i.layout.a.partitions.size() + 1) * 512);
     },
     -1, 6, "Error reading partition table!"},
    {"MapLongerThanDriveB", true, true,
     [](Images& i) {
         set_map_entries(i.layout.path_b, 40);
         truncate_file(i.layout.path_b, (i.layout.b.partitions.size() + 1) * 512);
     },
     -1, 6, "Error reading partition table on Tivo B drive!"},
    {"BadSignatureA", false, false,
     [](Images& i) {
         // Zeroing the first two bytes of partition entry 5 destroys its signature.
         ti::write_bytes(i.layout.path_a, Images::entry(5), {0, 0});
     },
     -1, 7, "Wrong Tivo partition signature!"},
    {"BadSignatureB", true, true,
     [](Images& i) {
         // On drive B, entry 2's signature is replaced by "XX".
         ti::write_bytes(i.layout.path_b, Images::entry(2), {'X', 'X'});
     },
     -1, 7, "Wrong Tivo partition signature on Tivo B drive!"},
    {"SuperHeaderBeyondEnd", false, false,
     [](Images& i) { truncate_file(i.layout.path_a, i.layout.mfs_start * 512); }, -1, 8,
     "Cannot read Tivo super header!"},
    {"ZoneMapWithoutAddresses", false, false,
     [](Images& i) { i.patch(i.layout.zones[0].map_start, 0, std::vector<std::uint8_t>(8, 0)); },
     -1, 9, "Error reading from zonemap!"},
    {"ZoneMapCrc", false, false,
     [](Images& i) { i.patch(i.layout.zones[1].map_start, 500, {0x5A}); }, 1, 9,
     "Warning!  Zone MAP CRC does not match!"},
    {"MarriedButOnlyASelected", true, false, [](Images&) {}, 1, 9,
     "Warning!\nYour A drive is married to B drive but only A drive is selected."},
    {"NextMapHugeIsNotRead", false, false,
     [](Images& i) {
         // A next-map length far beyond its segment must be refused before any allocation.
         i.patch_be32(i.layout.zones[2].map_start, 20, 0x7FFFFFFF);
         // The map is restamped, so only the size check can catch the bad length.
         i.restamp_map(2);
     },
     1, 9, "Warning! Error reading from zonemap!"},
    {"ZoneMapPastTheDriveEnd", false, false,
     [](Images& i) {
         // Map 4's partition claims 8 GiB, room for a 4 GiB map, but the drive ends long before:
         // the map is refused before a buffer is allocated for it.
         i.forge_data_count(i.layout.zones[4].map_start, 0x01000000);
         // 0x01000000 sectors of 512 bytes is 8 GiB, and 0x800000 sectors is 4 GiB.
         i.patch_be32(i.layout.zones[3].map_start, 20, 0x800000);
         i.restamp_map(3);
     },
     1, 9, "Warning! Error reading from zonemap!"},
    {"KernelHeaderBeyondEnd", false, false,
     [](Images& i) {
         std::vector<std::uint8_t> b(4);
         ti::put_be32(b, 0, 0x7FFFFF00);
         // Entry 3's word at +8 is set to a sector far past the end of drive A. The open still
         // succeeds, with error 12.
         ti::write_bytes(i.layout.path_a, Images::entry(3) + 8, b);
     },
     1, 12, "Cannot read kernel header!"},
    {"NoBootpageMagic", false, false,
     [](Images& i) {
         // Bytes 0 and 1 of drive A are overwritten, and the open fails silently with no error
         // number.
         ti::write_bytes(i.layout.path_a, 0, {0x12, 0x34});
     },
     -1, 0, ""},
    {"UnknownSuperMagic", false, false, [](Images& i) { i.patch_be32(0, 4, 0xABBAFEEE); }, -1, 0,
     ""},
    {"DevlistWithoutSpace", false, false,
     [](Images& i) {
         // The list holds a single name and no space, so parse_devlist returns -1. The restamp
         // keeps a checksum warning from appearing.
         std::vector<std::uint8_t> text(128, 0);
         const std::string one = "/dev/hda10";
         std::copy(one.begin(), one.end(), text.begin());
         i.patch(0, 36, text);
         i.restamp_super();
     },
     -1, 0, ""},
};

class VolumeOpenDamage : public ::testing::TestWithParam<DamageCase> {};

// Each case damages a fresh image and then opens it. It checks the result, the error fields, that
// the volume is marked opened only on success, and that no descriptor stays open.
TEST_P(VolumeOpenDamage, ReportsTheErrorOfTheOpen) {
    const DamageCase& c = GetParam();
    ti::ImageRecipe recipe = small_recipe();
    recipe.married = c.married;
    Images img(recipe);
    c.damage(img);

    const int fds = open_fd_count();
    std::unique_ptr<VolumeContext> ctx;
    {
        // Opening a small drive, however damaged, never needs gigabytes.
        AddressSpaceCap cap(std::uint64_t{1} << 30);
        // Under the 1 GiB cap, any attempt to allocate a buffer from a forged huge size fails, so
        // a case that reached such an allocation would not finish with its expected result.
        ctx = create_volume_context(0, c.select_b ? 1 : -1);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(mfs_initialize(*ctx), c.result);  // the same outcome on a second open
    }
    EXPECT_EQ(ctx->error.number, c.number);
    EXPECT_EQ(ctx->error.message, c.message);
    if (c.number != 0) {
        // Only a reported error carries the title "mfs_initialize".
        EXPECT_EQ(ctx->error.title, "mfs_initialize");
    }
    EXPECT_EQ(ctx->opened, c.result == 1 ? 1 : 0);
    EXPECT_FALSE(ctx->handle_a.valid());
    EXPECT_FALSE(ctx->handle_b.valid());
    EXPECT_EQ(open_fd_count(), fds);
    // Warning-9 cases other than the CRC mismatch are expected to load some zone maps, but not all
    // of them.
    if (c.result == 1 && c.number == 9 &&
        std::string(c.message) != "Warning!  Zone MAP CRC does not match!") {
        EXPECT_LT(ctx->zone_maps.size(), img.layout.zones.size());  // a partial chain
        EXPECT_GT(ctx->zone_maps.size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, VolumeOpenDamage, ::testing::ValuesIn(kDamageCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(VolumeOpen, DriveBNumberedZeroIsADriveB) {
    // On Linux any drive may be number 0, so a drive B numbered 0 must count as present.
    ti::ImageRecipe recipe = small_recipe();
    recipe.married = true;
    Images img(recipe);
    // Swapping the table entries makes drive B number 0 and drive A number 1.
    set_drive_table({img.layout.path_b, img.layout.path_a});
    auto ctx = create_volume_context(1, 0);
    ASSERT_EQ(ctx->opened, 1);
    EXPECT_EQ(ctx->error.number, 0) << ctx->error.message;
    EXPECT_EQ(ctx->partitions.count_b, static_cast<int>(img.layout.b.partitions.size()));
    EXPECT_EQ(ctx->zone_maps.size(), img.layout.zones.size());
    EXPECT_EQ(ctx->media_sectors, img.layout.media_sectors);
    EXPECT_FALSE(ctx->handle_b.valid());
}

TEST(VolumeOpen, MarriedWithoutBLeavesTheBPartitionsUnmapped) {
    ti::ImageRecipe recipe = small_recipe();
    recipe.married = true;
    Images img(recipe);
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    EXPECT_EQ(ctx->partitions.count_b, 0);
    for (const auto& s : ctx->segments32) {
        EXPECT_EQ(s.drive, 0);
    }
    // The two segments the builder put on drive B are left out, and every remaining segment is on
    // drive A.
    EXPECT_EQ(ctx->segments32.size(), img.layout.segments.size() - 2);
    // The inode zones lie on drive A: the facts are still read.
    EXPECT_EQ(ctx->model, recipe.model);
}

TEST(VolumeOpen, SuperHeaderCrcWarnsOnStandardErrorOnly) {
    Images img(small_recipe());
    // Byte 0 of the super header is changed without a restamp, so its checksum no longer matches.
    img.patch_be32(0, 0, 0xBAD0BAD0);  // state word, checksum not restamped
    ::testing::internal::CaptureStderr();
    auto ctx = create_volume_context(0, -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning! SuperBlock CRC error."), std::string::npos);
    EXPECT_EQ(ctx->opened, 1);
    EXPECT_EQ(ctx->error.number, 0);
}

TEST(VolumeOpen, SkipChecksumsSilencesWarningsAndIsResetOnlyBySuccess) {
    Images img(small_recipe());
    img.patch_be32(0, 0, 0xBAD0BAD0);
    img.patch(img.layout.zones[1].map_start, 500, {0x5A});

    auto ctx = create_volume_context(0, -1);
    // The zone map CRC damage gives error 9 here, while the super header CRC only warns on stderr.
    EXPECT_EQ(ctx->error.number, 9);  // the damage shows without the flag
    ctx->error.clear();

    // With the flag set, neither CRC is checked, nothing is written to stderr, and a successful
    // open clears the flag.
    ctx->skip_checksums = 1;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(mfs_initialize(*ctx), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx->error.number, 0);
    EXPECT_EQ(ctx->skip_checksums, 0);

    // The drive table now lists only a missing file, so the open fails with error 4 and the flag
    // stays set.
    ctx->skip_checksums = 1;
    set_drive_table({img.dir.file("missing.img")});
    EXPECT_EQ(mfs_initialize(*ctx), -1);
    EXPECT_EQ(ctx->error.number, 4);
    EXPECT_EQ(ctx->skip_checksums, 1);
    EXPECT_EQ(ctx->opened, 0);
}

// The builder makes more than 50 maps. The open loads exactly 50 and still succeeds without an
// error.
TEST(VolumeOpen, ZoneChainStopsAfterFiftyMaps) {
    ti::ImageRecipe recipe = small_recipe();
    recipe.second_pair = false;
    recipe.extra_zone_maps = 50;
    recipe.media_sectors = 262144;
    recipe.media_chunk = 1024;
    Images img(recipe);
    ASSERT_GT(img.layout.zones.size(), 50u);
    auto ctx = create_volume_context(0, -1);
    EXPECT_EQ(ctx->opened, 1);
    EXPECT_EQ(ctx->error.number, 0);
    ASSERT_EQ(ctx->zone_maps.size(), 50u);
    // The 50th map still points to a successor, so the open stopped at the count rather than at
    // the end of the chain.
    EXPECT_NE(ctx->zone_maps.back().h32.next_map_start(), 0u);  // the 50th still had a successor
}

// Damage at byte 600 of the largest map is reported or ignored depending on the map_size word at
// byte 8. The checks run in order on the same image, so the 8191 case follows the 8192 patch.
TEST(VolumeOpen, ZoneMapsOf8192SectorsOrMoreAreNotVerified) {
    ti::ImageRecipe recipe = small_recipe();
    recipe.second_pair = false;
    recipe.big_zone_map = true;
    Images img(recipe);
    std::size_t big = 0;
    while (big < img.layout.zones.size() && img.layout.zones[big].map_size < 8192) {
        ++big;
    }
    ASSERT_LT(big, img.layout.zones.size());
    ASSERT_GT(img.layout.zones[big].map_size, 8192u);
    img.patch(img.layout.zones[big].map_start, 600, {0xA5, 0xA5});
    // The map's own map_size decides: at 8192 and above its damage goes unnoticed, one sector
    // less and the same damage is reported.
    struct Case {
        std::uint32_t map_size;  // 0: as built
        int warning;
    };
    for (const Case c : {Case{0, 0}, Case{8192, 0}, Case{8191, 9}}) {
        if (c.map_size != 0) {
            img.patch_be32(img.layout.zones[big].map_start, 8, c.map_size);
        }
        auto ctx = create_volume_context(0, -1);
        EXPECT_EQ(ctx->opened, 1);
        EXPECT_EQ(ctx->error.number, c.warning) << c.map_size << ": " << ctx->error.message;
        EXPECT_EQ(ctx->zone_maps.size(), img.layout.zones.size());
    }
}

// The list names hda14, which the 11-entry map lacks. That name is kept in the device list but
// yields no segment.
TEST(VolumeOpen, DevlistPartitionMissingFromTheMapIsSkipped) {
    ti::ImageRecipe recipe = small_recipe();
    recipe.second_pair = false;  // 11 partitions: hda14 does not exist
    Images img(recipe);
    std::vector<std::uint8_t> text(128, 0);
    const std::string list = "/dev/hda10 /dev/hda14 /dev/hda11";
    std::copy(list.begin(), list.end(), text.begin());
    img.patch(0, 36, text);
    img.restamp_super();

    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    EXPECT_EQ(ctx->devlist_count, 3);
    ASSERT_EQ(ctx->segments32.size(), 2u);
    EXPECT_EQ(ctx->segments32[1].partition, 11);
    // The skipped name does not shift volume sectors: hda11 starts where the builder's second
    // segment does, and the media total is unchanged.
    EXPECT_EQ(ctx->segments32[1].first, img.layout.segments[1].first_volume_sector);
    EXPECT_EQ(ctx->media_sectors, img.layout.media_sectors);
}

// --- the device list ---------------------------------------------------------------

struct DevlistCase {
    const char* name;
    std::string text;
    int result;
    std::vector<std::tuple<std::string, int, int>> entries;  // name, drive, partition
    int mentions_b;
    int a_after_b;
};

// Test names list the case by its name rather than its bytes.
void PrintTo(const DevlistCase& c, std::ostream* os) {
    *os << c.name;
}

class Devlist : public ::testing::TestWithParam<DevlistCase> {};

// Each case runs against both widths: a 128-byte field for 32-bit and a 132-byte field for 64-bit,
// both at offset 36.
TEST_P(Devlist, ParsesAndClassifies) {
    const DevlistCase& c = GetParam();
    for (bool is64 : {false, true}) {
        VolumeContext ctx;
        ctx.is_64bit = is64;
        // Written straight into the field, unterminated when it fills it.
        auto* field = is64 ? &ctx.super64.bytes[36] : &ctx.super32.bytes[36];
        // Text longer than the field is cut to fit, and such a field has no terminating NUL.
        const std::size_t width = is64 ? 132 : 128;
        std::copy_n(c.text.begin(), std::min(c.text.size(), width), field);

        EXPECT_EQ(parse_devlist(ctx), c.result) << is64;
        if (c.result == 1) {
            ASSERT_EQ(ctx.devlist_count, static_cast<int>(c.entries.size()));
            for (std::size_t i = 0; i < c.entries.size(); ++i) {
                EXPECT_EQ(ctx.devlist[i].name, std::get<0>(c.entries[i]));
                EXPECT_EQ(ctx.devlist[i].drive, std::get<1>(c.entries[i]));
                EXPECT_EQ(ctx.devlist[i].partition, std::get<2>(c.entries[i]));
            }
        }
        // The two list walks are checked for every case, including those the parser rejects.
        EXPECT_EQ(devlist_mentions_drive_b(ctx), c.mentions_b);
        EXPECT_EQ(devlist_a_after_b(ctx), c.a_after_b);
    }
}

// Builds n space-separated names, "/dev/hda2" up to "/dev/hda<n+1>".
std::string many_names(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += (i ? " " : "") + std::string("/dev/hda") + std::to_string(i + 2);
    }
    return s;
}

// Drive letter a maps to 0, and b or c map to 1. Names are cut to 11 characters, and at most 12
// are kept. BadPrefix, the 13th name "x" and a 137-character text that fills both fields all make
// the walks return -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Devlist,
    ::testing::Values(DevlistCase{"OneDrive",
                                  "/dev/hda10 /dev/hda11",
                                  1,
                                  {{"/dev/hda10", 0, 10}, {"/dev/hda11", 0, 11}},
                                  1,
                                  0},
                      DevlistCase{"Married",
                                  "/dev/hda10 /dev/hdb2 /dev/hdb3",
                                  1,
                                  {{"/dev/hda10", 0, 10}, {"/dev/hdb2", 1, 2}, {"/dev/hdb3", 1, 3}},
                                  0,
                                  0},
                      DevlistCase{"LetterC",
                                  "/dev/hda10 /dev/hda11 /dev/hdc2 /dev/hdc3",
                                  1,
                                  {{"/dev/hda10", 0, 10},
                                   {"/dev/hda11", 0, 11},
                                   {"/dev/hdc2", 1, 2},
                                   {"/dev/hdc3", 1, 3}},
                                  0,
                                  0},
                      DevlistCase{"AAfterB",
                                  "/dev/hdb2 /dev/hda10",
                                  1,
                                  {{"/dev/hdb2", 1, 2}, {"/dev/hda10", 0, 10}},
                                  0,
                                  1},
                      DevlistCase{"TrailingSpace",
                                  "/dev/hda10 /dev/hda11 ",
                                  1,
                                  {{"/dev/hda10", 0, 10}, {"/dev/hda11", 0, 11}},
                                  1,
                                  0},
                      DevlistCase{"NoSpace", "/dev/hda10", -1, {}, 1, 0},
                      DevlistCase{"BadPrefix", "/dev/sda10 /dev/hda11", -1, {}, -1, -1},
                      DevlistCase{"LongNameCut",
                                  "/dev/hda10xyzzy /dev/hda11",
                                  1,
                                  {{"/dev/hda10x", 0, 10}, {"/dev/hda11", 0, 11}},
                                  1,
                                  0},
                      DevlistCase{"TwelveAtMost",
                                  many_names(12) + " x",
                                  1,
                                  {{"/dev/hda2", 0, 2},
                                   {"/dev/hda3", 0, 3},
                                   {"/dev/hda4", 0, 4},
                                   {"/dev/hda5", 0, 5},
                                   {"/dev/hda6", 0, 6},
                                   {"/dev/hda7", 0, 7},
                                   {"/dev/hda8", 0, 8},
                                   {"/dev/hda9", 0, 9},
                                   {"/dev/hda10", 0, 10},
                                   {"/dev/hda11", 0, 11},
                                   {"/dev/hda12", 0, 12},
                                   {"/dev/hda13", 0, 13}},
                                  -1,  // the walks see every name, the 13th too
                                  -1},
                      DevlistCase{
                          "FillsTheField", std::string(126, 'x') + " /dev/hda11", -1, {}, -1, -1}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace drovik
