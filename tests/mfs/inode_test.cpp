#include "mfs/inode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mfs/checksum.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/address_space_cap.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;

constexpr std::uint32_t kInodes = 256;

using testing::AddressSpaceCap;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return v;
}

// A volume with a few extra objects: inline data, data in runs, an inode in the last slot, and
// three fsids that share one home slot (a collision chain).
struct Volume {
    testing::TempDir dir;
    ti::ImageLayout layout;
    std::unique_ptr<VolumeContext> ctx;
    std::uint32_t last_slot_fsid = 0;
    std::vector<std::uint32_t> chain;
    std::uint32_t stray_fsid = 0;  // stored one slot past the unchained end of the chain

    explicit Volume(bool is64, bool swapped = false, bool second_inode_zone = true,
                    std::uint32_t inodes = kInodes) {
        ti::ImageRecipe recipe;
        recipe.is64 = is64;
        recipe.swapped = swapped;
        recipe.second_inode_zone = second_inode_zone;
        recipe.inode_count = inodes;
        recipe.media_sectors = 65536;
        recipe.media2_sectors = 32768;
        recipe.root_sectors = recipe.var_sectors = recipe.swap_sectors = 2048;
        recipe.objects.push_back(
            {.fsid = 500, .type = tyDb, .data = pattern(451, 1), .slot = std::nullopt});
        recipe.objects.push_back(
            {.fsid = 501, .type = tyFile, .data = pattern(2000, 2), .slot = std::nullopt});
        if (inodes == kInodes) {
            last_slot_fsid = ti::fsid_for_slot(inodes - 1, inodes, 2000);
            recipe.objects.push_back({.fsid = last_slot_fsid,
                                      .type = tyDb,
                                      .data = pattern(10, 3),
                                      .slot = std::nullopt});
            const std::uint32_t home = 77;
            for (std::uint32_t k = 0; k < 3; ++k) {
                chain.push_back(ti::fsid_for_slot(home, inodes, 3000, k));
                recipe.objects.push_back({.fsid = chain.back(),
                                          .type = tyDb,
                                          .data = pattern(8, 4),
                                          .slot = std::nullopt});
            }
            // Its home slot is the chain's last member, whose flag is clear, so probing must
            // never reach it in the next slot.
            stray_fsid = ti::fsid_for_slot(home + 2, inodes, 4000);
            recipe.objects.push_back(
                {.fsid = stray_fsid, .type = tyDb, .data = pattern(8, 5), .slot = home + 3});
        }
        layout = ti::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
        set_drive_table({layout.path_a, layout.path_b});
        ctx = create_volume_context(0, -1);
    }

    // Rewrites the inode of `fsid` in the image after `edit`, with a fresh checksum.
    void edit_inode(std::uint32_t fsid,
                    const std::function<void(std::vector<std::uint8_t>&)>& edit) {
        const ti::InodeFact* f = layout.inode(fsid);
        ASSERT_NE(f, nullptr);
        write_slot(f->volume_sector, edit);
    }
    void write_slot(std::uint64_t vs, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
        auto [path, offset] = layout.locate(vs);
        auto img = ti::read_bytes(path, offset, 512);
        if (layout.recipe.swapped) {
            ti::swap16(img);
        }
        edit(img);
        ti::store_record_checksum(img.data(), 512, 12);
        if (layout.recipe.swapped) {
            ti::swap16(img);
        }
        ti::write_bytes(path, offset, img);
    }
};

class InodeVariants : public ::testing::TestWithParam<bool> {};

TEST_P(InodeVariants, SlotsLieWhereTheBuilderPutThemAndReadBack) {
    Volume v(GetParam());
    VolumeContext& ctx = *v.ctx;
    ASSERT_EQ(ctx.opened, 1) << ctx.error.message;
    ASSERT_EQ(inode_count(ctx), kInodes);
    for (const auto& f : v.layout.inodes) {
        EXPECT_EQ(inode_sector(ctx, f.slot), f.volume_sector) << f.fsid;
        auto inode = read_inode(ctx, f.slot);
        ASSERT_TRUE(inode) << f.fsid;
        EXPECT_EQ(inode->fsid(), f.fsid);
        EXPECT_EQ(inode->inode(), f.slot);
        EXPECT_EQ(inode->type(), f.type);
    }
    // The last slot lies at the end of the second inode zone; one past it does not exist.
    ASSERT_EQ(v.layout.inode(v.last_slot_fsid)->slot, kInodes - 1);
    EXPECT_EQ(inode_sector(ctx, kInodes - 1),
              v.layout.second_inode_zone_first + 2 * (kInodes / 2 - 1));
    EXPECT_EQ(read_inode(ctx, kInodes - 1)->fsid(), v.last_slot_fsid);
    EXPECT_FALSE(inode_sector(ctx, kInodes));
    EXPECT_FALSE(read_inode(ctx, kInodes));
    // An empty (all zero) slot fails its checksum and reads as absent.
    std::vector<bool> used(kInodes, false);
    for (const auto& f : v.layout.inodes) {
        used[f.slot] = true;
    }
    const auto empty = std::find(used.begin(), used.end(), false) - used.begin();
    EXPECT_FALSE(read_inode(ctx, static_cast<std::uint32_t>(empty)));
}

TEST_P(InodeVariants, FindsEveryFsidAlongItsProbeSequence) {
    Volume v(GetParam());
    VolumeContext& ctx = *v.ctx;
    for (const auto& f : v.layout.inodes) {
        if (f.fsid == v.stray_fsid) {
            continue;
        }
        auto inode = find_inode_by_fsid(ctx, f.fsid);
        ASSERT_TRUE(inode) << f.fsid;
        EXPECT_EQ(inode->inode(), f.slot);
    }
    // Probing stops at a slot whose inode is not part of a collision chain.
    ASSERT_TRUE(read_inode(ctx, v.layout.inode(v.stray_fsid)->slot));
    EXPECT_FALSE(find_inode_by_fsid(ctx, v.stray_fsid));
    // The root's home slot comes from the hash; the chain members sit one after another.
    EXPECT_EQ(v.layout.inode(1)->hash_slot, kFsidHashFactor & (kInodes - 1));
    EXPECT_EQ(v.layout.inode(v.chain[2])->slot, v.layout.inode(v.chain[0])->slot + 2);
    EXPECT_TRUE(v.layout.inode(v.chain[0])->chained);
    // A fsid whose home slot holds an unchained inode is absent.
    const auto unchained = std::find_if(v.layout.inodes.begin(), v.layout.inodes.end(),
                                        [](const auto& f) { return !f.chained; });
    ASSERT_NE(unchained, v.layout.inodes.end());
    EXPECT_FALSE(find_inode_by_fsid(ctx, ti::fsid_for_slot(unchained->slot, kInodes, 5000)));
    // A fsid sharing the chain's home slot probes along the chain and ends at its last member.
    EXPECT_FALSE(find_inode_by_fsid(ctx, ti::fsid_for_slot(77, kInodes, 3000, 3)));
}

TEST_P(InodeVariants, ReadsInlineAndRunData) {
    Volume v(GetParam());
    VolumeContext& ctx = *v.ctx;
    std::uint32_t size = 99;

    auto inline_data = read_inode_data(ctx, *find_inode_by_fsid(ctx, 500), size);
    ASSERT_TRUE(inline_data);
    EXPECT_EQ(size, 451u);
    ASSERT_EQ(inline_data->size(), 512u);
    const auto want = pattern(451, 1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), inline_data->begin()));
    EXPECT_TRUE(
        std::all_of(inline_data->begin() + 451, inline_data->end(), [](auto b) { return b == 0; }));

    ASSERT_FALSE(v.layout.inode(501)->runs.empty());
    auto run_data = read_inode_data(ctx, *find_inode_by_fsid(ctx, 501), size);
    ASSERT_TRUE(run_data);
    EXPECT_EQ(size, 2000u);
    ASSERT_EQ(run_data->size(), 2048u);
    const auto want2 = pattern(2000, 2);
    EXPECT_TRUE(std::equal(want2.begin(), want2.end(), run_data->begin()));

    // Streams carry no readable data.
    auto stream = find_inode_by_fsid(ctx, 100);
    ASSERT_TRUE(stream);
    size = 99;
    EXPECT_FALSE(read_inode_data(ctx, *stream, size));
    EXPECT_EQ(size, 0u);
}

TEST(InodeData, DamagedSizesAndRunsYieldNothing) {
    Volume v(false);
    // Inline data can never be 452 bytes or more.
    v.edit_inode(500, [](auto& img) { ti::put_be32(img, 24, 452); });
    // A size far beyond the runs must not be read (nor allocated).
    v.edit_inode(501, [](auto& img) { ti::put_be32(img, 24, 0xFFFFFF00u); });
    // A run that leaves the volume.
    v.edit_inode(v.chain[0], [](auto& img) {
        ti::put_be32(img, 24, 1000);
        ti::put_be32(img, 56, 1);
        ti::put_be32(img, 60, 0xFFFFF000u);
        ti::put_be32(img, 64, 2);
    });
    // More runs claimed than an inode can hold: only those that fit are used.
    v.edit_inode(v.chain[1], [](auto& img) {
        ti::put_be32(img, 24, 100000);
        ti::put_be32(img, 56, 0xFFFFFFFFu);
    });
    VolumeContext& ctx = *v.ctx;
    for (std::uint32_t fsid : {500u, 501u, v.chain[0], v.chain[1]}) {
        auto inode = find_inode_by_fsid(ctx, fsid);
        ASSERT_TRUE(inode) << fsid;
        std::uint32_t size = 99;
        EXPECT_FALSE(read_inode_data(ctx, *inode, size)) << fsid;
    }
    EXPECT_EQ(inode_data_runs(*find_inode_by_fsid(ctx, v.chain[1]), false).size(), 56u);
    EXPECT_EQ(inode_data_runs(*find_inode_by_fsid(ctx, v.chain[1]), true).size(), 37u);
}

TEST(InodeData, SizeIsBoundedEvenWhenItsRunIsReal) {
    // One run over real sectors of the media region: up to the bound the data is read, one byte
    // more is refused.
    Volume v(false);
    const auto& media = v.layout.segments[1];
    ASSERT_GE(media.data_sectors, kMaxInodeDataSize / 512 + 1);
    for (const std::uint64_t size : {kMaxInodeDataSize, kMaxInodeDataSize + 1}) {
        v.edit_inode(v.chain[2], [&](auto& img) {
            ti::put_be32(img, 24, static_cast<std::uint32_t>(size));
            ti::put_be32(img, 56, 1);
            ti::put_be32(img, 60, static_cast<std::uint32_t>(media.first_volume_sector));
            ti::put_be32(img, 64, static_cast<std::uint32_t>((size + 511) / 512));
        });
        auto inode = find_inode_by_fsid(*v.ctx, v.chain[2]);
        ASSERT_TRUE(inode);
        std::uint32_t got = 0;
        const auto data = read_inode_data(*v.ctx, *inode, got);
        EXPECT_EQ(data.has_value(), size == kMaxInodeDataSize) << size;
        EXPECT_EQ(got, data ? size : 0u) << size;
    }
}

TEST(InodeData, RunPastTheDriveEndIsNotAllocatedAndTheOpenFallsBack) {
    // The last partition of drive A claims far more than the drive holds, and the root
    // directory's one run lies in that forged part, right after the drive's end.
    Volume v(false);
    const auto& last = v.layout.segments.back();
    ASSERT_EQ(last.drive, 0);
    ASSERT_EQ(last.physical_start + last.data_sectors, v.layout.a.total_sectors);
    std::vector<std::uint8_t> count(4);
    ti::put_be32(count, 0, 0x00800000);
    ti::write_bytes(v.layout.path_a, std::uint64_t(last.partition) * 512 + 84, count);
    constexpr auto kSize = static_cast<std::uint32_t>(kMaxInodeDataSize);
    v.edit_inode(1, [&](auto& img) {
        ti::put_be32(img, 24, kSize);
        ti::put_be32(img, 56, 1);
        ti::put_be32(img, 60,
                     static_cast<std::uint32_t>(last.first_volume_sector + last.data_sectors));
        ti::put_be32(img, 64, kSize / 512);
    });

    // Less room than the run claims: reading it would fail the open with "Out of memory!".
    AddressSpaceCap cap(8u << 20);
    VolumeContext& ctx = *v.ctx;
    ASSERT_EQ(mfs_initialize(ctx), 1) << ctx.error.message;
    EXPECT_EQ(ctx.error.number, 0) << ctx.error.message;
    EXPECT_EQ(ctx.model, "not set in MFS");
    EXPECT_EQ(ctx.software, "unknown");
    EXPECT_EQ(ctx.loop_set, 0u);
    auto root = find_inode_by_fsid(ctx, 1);
    ASSERT_TRUE(root);
    std::uint32_t size = 99;
    EXPECT_FALSE(read_inode_data(ctx, *root, size));
    EXPECT_EQ(size, 0u);
}

INSTANTIATE_TEST_SUITE_P(Both, InodeVariants, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Volume64" : "Volume32"; });

TEST(InodeLookup, VolumeWithoutSecondInodeZoneKeepsEverySlotInTheFirst) {
    Volume v(false, false, false);
    ASSERT_EQ(v.ctx->opened, 1);
    EXPECT_EQ(inode_sector(*v.ctx, kInodes - 1), kFirstInodeSector + 2 * (kInodes - 1));
    EXPECT_EQ(read_inode(*v.ctx, kInodes - 1)->fsid(), v.last_slot_fsid);
}

TEST(InodeLookup, ProbeSequenceEndsWhenItWrapsToItsStart) {
    // Every slot full and chained: a missing fsid probes all slots once and gives up.
    constexpr std::uint32_t kSmall = 32;
    Volume v(false, false, false, kSmall);
    std::vector<bool> used(kSmall, false);
    for (const auto& f : v.layout.inodes) {
        used[f.slot] = true;
        v.edit_inode(f.fsid, [](auto& img) { ti::put_be32(img, 52, kInodeChainFlag); });
    }
    for (std::uint32_t slot = 0; slot < kSmall; ++slot) {
        if (!used[slot]) {
            v.write_slot(v.layout.inode_volume_sector(slot), [&](auto& img) {
                std::fill(img.begin(), img.end(), 0);
                ti::put_be32(img, 0, 0x70000000u + slot);
                ti::put_be32(img, 4, 1);
                ti::put_be32(img, 16, slot);
                img[40] = tyDb;
                ti::put_be32(img, 52, kInodeChainFlag);
            });
        }
    }
    EXPECT_FALSE(find_inode_by_fsid(*v.ctx, 0x6FFFFFFFu));
    // Entries are still found, across the end of the table too.
    for (std::uint32_t slot : {0u, kSmall - 1}) {
        auto inode = read_inode(*v.ctx, slot);
        ASSERT_TRUE(inode);
        EXPECT_EQ(find_inode_by_fsid(*v.ctx, inode->fsid())->inode(), slot);
    }
}

TEST(InodeLookup, WalksPaths) {
    Volume v(false);
    VolumeContext& ctx = *v.ctx;
    struct Case {
        const char* path;
        std::uint32_t fsid;  // 0: none
    } cases[] = {{"/", 1},
                 {"", 1},
                 {"/Config/ModelInformation", 5},
                 {"Config/ModelInformation/", 5},
                 {"//SwSystem", 4},
                 {"/Resource/LoopSet", 6},
                 {"/Config/DiskConfigurations/Active", 40},
                 {"/Nope", 0},
                 {"/Config/Nope", 0},
                 {"/SwSystem/ACTIVE/deeper", 0}};
    for (const auto& c : cases) {
        auto inode = lookup_path(ctx, c.path);
        if (c.fsid == 0) {
            EXPECT_FALSE(inode) << c.path;
        } else {
            ASSERT_TRUE(inode) << c.path;
            EXPECT_EQ(inode->fsid(), c.fsid) << c.path;
        }
    }
}

TEST(InodeLookup, CorruptEntryLengthStopsTheDirectoryWalk) {
    Volume v(false);
    // Root entries: Config (16 bytes from offset 4), Resource, SwSystem. Zero Resource's length.
    v.edit_inode(1, [](auto& img) { img[60 + 20 + 4] = 0; });
    ASSERT_EQ(mfs_initialize(*v.ctx), 1);
    EXPECT_EQ(v.ctx->model, "TCD540040");  // reached through Config, before the damage
    EXPECT_EQ(v.ctx->loop_set, 0u);
    EXPECT_EQ(v.ctx->software, "unknown");
    EXPECT_FALSE(lookup_path(*v.ctx, "/SwSystem"));
}

// Directory data with its 4-byte header; each entry given as raw bytes.
std::vector<std::uint8_t> dir_bytes(const std::vector<std::vector<std::uint8_t>>& entries) {
    std::vector<std::uint8_t> d(4, 0);
    for (const auto& e : entries) {
        d.insert(d.end(), e.begin(), e.end());
    }
    return d;
}

std::vector<std::uint8_t> entry(std::uint32_t fsid, const std::string& name, int length = -1) {
    std::vector<std::uint8_t> e(4);
    ti::put_be32(e, 0, fsid);
    const std::size_t natural = (6 + name.size() + 1 + 3) & ~std::size_t{3};
    e.push_back(static_cast<std::uint8_t>(length < 0 ? natural : static_cast<std::size_t>(length)));
    e.push_back(tyDir);
    e.insert(e.end(), name.begin(), name.end());
    e.resize(std::max(e.size() + 1, natural), 0);
    return e;
}

TEST(DirEntries, WalkStopsAtDamagedEntries) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::vector<std::string> names;
    } cases[] = {
        {"Intact", dir_bytes({entry(2, "Config"), entry(3, "Resource")}), {"Config", "Resource"}},
        {"ZeroLength",
         dir_bytes({entry(2, "Config"), entry(3, "Resource", 0), entry(4, "X")}),
         {"Config"}},
        {"NegativeLength", dir_bytes({entry(2, "Config", 0xF0), entry(3, "Resource")}), {}},
        {"PastTheEnd", dir_bytes({entry(2, "Config"), entry(3, "Resource", 100)}), {"Config"}},
        {"TooShortForAName", dir_bytes({entry(2, "Config", 6), entry(3, "Resource")}), {}},
        {"NameNotTerminated", dir_bytes({entry(2, "Configuration", 12)}), {}},
        {"HeaderOnly", std::vector<std::uint8_t>(4, 0), {}},
        {"TruncatedEntry", std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 2, 16}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& e : dir_entries(c.data)) {
            got.push_back(e.name);
        }
        EXPECT_EQ(got, c.names) << c.name;
    }
}

TEST(DirEntries, FindMatchesAnEntryNameAtTheStartOfTheRemainingPath) {
    const auto data = dir_bytes({entry(9, "Conf_x"), entry(2, "Config"), entry(3, "Resource")});
    auto e = find_dir_entry(data, "Config/ModelInformation");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fsid, 2u);
    EXPECT_EQ(e->name, "Config");
    EXPECT_FALSE(find_dir_entry(data, "Conf"));
    EXPECT_EQ(find_dir_entry(data, "Resource")->fsid, 3u);
    // An empty name matches anything.
    EXPECT_EQ(find_dir_entry(dir_bytes({entry(5, "")}), "Anything")->fsid, 5u);
}

TEST(InodeWrite, RoundTripOnASwapped32BitDrive) {
    Volume v(false, true);
    VolumeContext& ctx = *v.ctx;
    ASSERT_EQ(ctx.byte_swapped, 1);
    for (std::uint32_t fsid : {30u, v.last_slot_fsid}) {  // one slot in each inode zone
        auto inode = find_inode_by_fsid(ctx, fsid);
        ASSERT_TRUE(inode);
        inode->set_refcount(7);
        inode->bytes[300] = 0xC3;
        mfs_checksum_store(inode->bytes, kInodeChecksumWord);
        ASSERT_EQ(write_inode(ctx, *inode), 1);

        auto back = read_inode(ctx, inode->inode());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->bytes, inode->bytes);
        // Both sectors of the slot hold the image in the drive's swapped order.
        auto [path, offset] = v.layout.locate(v.layout.inode(fsid)->volume_sector);
        auto raw = ti::read_bytes(path, offset, 1024);
        ti::swap16(raw);
        EXPECT_TRUE(std::equal(inode->bytes.begin(), inode->bytes.end(), raw.begin()));
        EXPECT_TRUE(std::equal(inode->bytes.begin(), inode->bytes.end(), raw.begin() + 512));
    }
    Inode outside;
    outside.set_inode(kInodes);
    EXPECT_EQ(write_inode(ctx, outside), -1);
    EXPECT_FALSE(ctx.handle_a.valid());
}

}  // namespace
}  // namespace drovik
