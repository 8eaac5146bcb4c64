// Restores of built images' backups onto larger, old and exactly sized targets, checked with
// parted, blkid and this test's own readers; the layouts of crafted files; refusals that leave
// the target byte-identical; failures injected in every phase; stop requests.
#include "backup/restore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "backup/restore_rig.h"
#include "mfs/inode.h"
#include "platform/bad_sectors.h"

namespace drovik {
namespace {

using namespace restoretest;

// ---------------------------------------------------------------- round trips

enum class TargetKind { larger_blank, larger_old, exact };

struct RoundTripCase {
    std::string name;
    bool swapped, is64, married;
    TargetKind target;
    std::uint32_t extra_zones = 0;  // small media zones cut from the end of the first region
    // The second inode zone at the end of the first media region also on a 32-bit volume.
    bool inode_zone_in_media = false;
};

// A system stream whose last run lies beyond the retained volume: the restore trims it.
ti::ImageRecipe recipe_for(const RoundTripCase& c) {
    ti::ImageRecipe r;
    r.swapped = c.swapped;
    r.is64 = c.is64;
    r.married = c.married;
    r.extra_zone_maps = c.extra_zones;
    if (c.inode_zone_in_media) {
        r.inode_zone2_in_media = true;
    }
    r.var_sectors = 8192;  // keeps the zeroing of /var quick
    ti::StreamRecipe s = ti::make_stream(102, 3, 3);
    s.last_run_place = c.married ? ti::MediaPlace::kDriveB : ti::MediaPlace::kSecond;
    r.system_streams.push_back(s);
    return r;
}

constexpr std::uint64_t kSpareForExpansion = 3000000;

// blkid finds a swap area in the partition taken out on its own (un-swapped).
void expect_blkid_swap(const testing::TempDir& dir, const std::string& image, std::uint64_t start,
                       std::uint64_t sectors, bool swapped) {
    if (std::system("command -v blkid >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "blkid is not installed";
    }
    const std::string part = dir.file("swap.img");
    testing::make_blank_image(part, sectors);
    Bytes page = ti::read_bytes(image, start * 512, 4096);
    if (swapped) {
        ti::swap16(page);
    }
    ti::write_bytes(part, 0, page);
    int status = 0;
    const std::string out = expandtest::run_command("blkid -p -o export " + part, &status);
    EXPECT_NE(out.find("TYPE=swap"), std::string::npos) << out;
    std::filesystem::remove(part);
}

void expect_restored(const Source& src, const std::string& target, const RestorePlan& plan) {
    const bool swapped = src.recipe.swapped;
    const ti::DriveLayout& L = src.layout.a;
    auto size_of = [&](int n) { return L.find(n)->sectors; };

    // Bootpage, unchanged.
    EXPECT_EQ(ti::read_sector(target, 0), ti::read_sector(src.layout.path_a, 0));

    // The map: fixed names and the layout rule, worked out here from the source's sizes.
    const std::uint64_t drive = expandtest::image_sectors(target);
    struct Want {
        const char* name;
        const char* type;
        std::uint64_t start, size;
    };
    std::vector<Want> want(11);
    std::uint64_t at = 64;
    want[10] = {"MFS media region", "MFS", at, size_of(11)};
    at += size_of(11);
    const char* names[] = {"Bootstrap 1", "Kernel 1", "Root 1",
                           "Bootstrap 2", "Kernel 2", "Root 2"};
    for (int k = 0; k < 6; ++k) {
        const std::uint64_t size = size_of(2 + k % 3);
        want[1 + k] = {names[k], k % 3 == 2 ? "Ext2" : "Image", at, size};
        at += size;
    }
    want[0] = {"Apple", "Apple_partition_map", 1, 63};
    want[7] = {"Linux swap", "Swap", at, 128 * 2048};
    at += 128 * 2048;
    want[8] = {"/var", "Ext2", at, size_of(9)};
    at += size_of(9);
    want[9] = {"MFS application region", "MFS", at, size_of(10)};
    at += size_of(10);
    const std::uint64_t end = at;
    EXPECT_EQ(plan.layout_end, end);
    const bool extra = drive > end;
    const std::vector<PartitionEntry> map = read_map(target, swapped);
    ASSERT_EQ(map.size(), extra ? 12u : 11u);
    PartitionList list;
    for (std::size_t k = 0; k < map.size(); ++k) {
        const PartitionEntry& e = map[k];
        SCOPED_TRACE("entry " + std::to_string(k + 1));
        EXPECT_EQ(e.map_entries(), map.size());
        EXPECT_EQ(e.status(), 0x33u);
        if (k < 11) {
            EXPECT_EQ(e.name(), want[k].name);
            EXPECT_EQ(e.type(), want[k].type);
            EXPECT_EQ(e.physical_start(), want[k].start);
            EXPECT_EQ(e.block_count(), want[k].size);
            EXPECT_EQ(e.data_count(), want[k].size);
        } else {
            EXPECT_EQ(e.name(), "Extra");
            EXPECT_EQ(e.type(), "Apple_Free");
            EXPECT_EQ(e.physical_start(), end);
            EXPECT_EQ(e.block_count(), drive - end - 1);
        }
        // What the plan (and so --dry-run) holds is what was written.
        const RestorePartition& p = k < plan.table.size() ? plan.table[k] : *plan.extra;
        EXPECT_EQ(p.name, e.name());
        EXPECT_EQ(p.start, e.physical_start());
        EXPECT_EQ(p.size, e.block_count());
        // parted shows an Apple_Free entry as free space of its own reckoning: not compared.
        list.records.push_back({e, k < 11 ? 0 : -1, static_cast<int>(k + 1)});
    }
    list.count_a = static_cast<int>(map.size());
    expandtest::expect_parted_reads(src.dir, target, swapped, list, 0);

    // The stored OS set, byte for byte; swap signature; /var zeroed.
    for (int n : {2, 3, 4}) {
        EXPECT_TRUE(ti::read_bytes(target, want[n - 1].start * 512, size_of(n) * 512) ==
                    ti::read_bytes(src.layout.path_a, L.find(n)->start * 512, size_of(n) * 512))
            << "partition " << n;
    }
    expect_blkid_swap(src.dir, target, want[7].start, want[7].size, swapped);
    EXPECT_TRUE(all_zero(target, want[8].start, want[8].size));

    // The volume opens with its checksums verified and reads the source's facts.
    set_drive_table({target});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    EXPECT_TRUE(ctx->error.empty()) << ctx->error.message;
    // Every inode of both inode zones reads back (checksum verified), and the system facts,
    // read through them, are the source's.
    for (const ti::InodeFact& in : src.layout.inodes) {
        const auto read = read_inode(*ctx, in.slot);
        EXPECT_TRUE(read && read->fsid() == in.fsid) << "fsid " << in.fsid;
    }
    EXPECT_EQ(ctx->software, src.software);
    EXPECT_EQ(ctx->model, src.model);
    EXPECT_EQ(ctx->loop_set, src.loop_set);
    const std::string devlist = ctx->is_64bit ? ctx->super64.devlist() : ctx->super32.devlist();
    EXPECT_EQ(devlist, "/dev/hda10 /dev/hda11");
    EXPECT_EQ(expandtest::total_secs(*ctx), rounded_size(size_of(10)) + rounded_size(size_of(11)));

    // The chain ends at retain_limit: before the first map that lies beyond it (a zone of the
    // first media region may itself reach past the limit: the 64-bit rule looks at the last
    // map of the region, and the second inode zone lies behind the zones cut from its end).
    ASSERT_FALSE(ctx->zone_maps.empty());
    std::size_t kept = 0;
    while (kept < src.layout.zones.size() && src.layout.zones[kept].map_start <= src.retain) {
        ++kept;
    }
    EXPECT_EQ(ctx->zone_maps.size(), kept);
    for (const ZoneMapRecord& z : ctx->zone_maps) {
        EXPECT_LE(ctx->is_64bit ? z.h64.map_start() : z.h32.map_start(), src.retain);
    }
    const ZoneMapRecord& last = ctx->zone_maps.back();
    EXPECT_EQ(ctx->is_64bit ? last.h64.next_map_start() : last.h32.next_map_start(), 0u);

    // Every stored run at its volume sector.
    const Bytes file = testing::read_whole_file(src.tbk);
    const std::vector<MediaRecord> media = media_records(src.tbk);
    ASSERT_FALSE(media.empty());
    for (const MediaRecord& m : media) {
        std::uint64_t physical = 0;
        if (ctx->is_64bit) {
            physical = volume_to_physical(ctx->segments64, m.volume_sector);
        } else {
            physical =
                volume_to_physical(ctx->segments32, static_cast<std::uint32_t>(m.volume_sector));
        }
        ASSERT_NE(physical, 0u);
        EXPECT_TRUE(
            ti::read_bytes(target, physical * 512, m.sectors * 512ull) ==
            Bytes(file.begin() + static_cast<std::ptrdiff_t>(m.data_at),
                  file.begin() + static_cast<std::ptrdiff_t>(m.data_at + m.sectors * 512ull)))
            << "run at " << m.volume_sector;
    }

    // The stream with a run beyond the volume lost that run; the others kept theirs.
    const ti::InodeFact* trimmed = src.layout.inode(102);
    const auto in102 = read_inode(*ctx, trimmed->slot);
    ASSERT_TRUE(in102);
    EXPECT_EQ(in102->numblocks(), 2u);
    EXPECT_EQ(in102->blocksused(), 0u);
    const auto runs = inode_data_runs(*in102, ctx->is_64bit != 0);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, trimmed->runs[0].start);
    EXPECT_EQ(runs[1].first, trimmed->runs[1].start);
    const ti::InodeFact* whole = src.layout.inode(101);
    const auto in101 = read_inode(*ctx, whole->slot);
    ASSERT_TRUE(in101);
    EXPECT_EQ(in101->numblocks(), 2u);
    EXPECT_NE(in101->blocksused(), 0u);
}

class RestoreRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RestoreRoundTrip, GivesABootableDriveOfTheBackedUpVolume) {
    const RoundTripCase& c = GetParam();
    Source src(recipe_for(c));
    const std::string target = src.dir.file("target.img");
    if (c.target == TargetKind::larger_old) {
        // A recorder drive of another shape, its map, headers and data in the way.
        ti::ImageRecipe old;
        old.swapped = !c.swapped;
        old.media_sectors = 1048576;
        ti::build_drive_images(old, target, src.dir.file("old_b.img"));
    } else {
        testing::make_blank_image(target, 1);
    }
    // Size the target from the layout the plan finds.
    std::filesystem::resize_file(target, 8000000ull * 512);
    const std::uint64_t end = plan_onto(src.tbk, target).layout_end;
    ASSERT_GT(end, 0u);
    const std::uint64_t sectors = c.target == TargetKind::exact ? end : end + kSpareForExpansion;
    std::filesystem::resize_file(target, sectors * 512);
    const RestorePlan plan = plan_onto(src.tbk, target);
    ASSERT_FALSE(plan.refused()) << plan.error;
    // Inode zones inside the media region (the second one, on 64-bit volumes): the region
    // is not stored, but these sectors are, and must come back.
    struct MediaInodeZone {
        std::uint64_t target_start, sectors;
        Bytes source;
    };
    std::vector<MediaInodeZone> media_inode_zones;
    for (const ti::ZoneFact& z : src.layout.zones) {
        const VolumeSegment64* seg = find_segment(plan.segments, z.zone_first);
        if (z.type == ti::kZoneInode && seg != nullptr && seg->partition == 11) {
            const auto [path, offset] = src.layout.locate(z.zone_first);
            media_inode_zones.push_back({seg->physical_start + z.zone_first - seg->first,
                                         z.zone_size,
                                         ti::read_bytes(path, offset, z.zone_size * 512)});
        }
    }
    EXPECT_EQ(media_inode_zones.empty(), !c.is64 && !c.inode_zone_in_media);
    if (c.target == TargetKind::larger_old) {
        // Old data where /var and the media-region inode zones go: the restore must clear or
        // overwrite it.
        ti::write_bytes(target, plan.table[8].start * 512, Bytes(64 * 512, 0xA5));
        for (const MediaInodeZone& z : media_inode_zones) {
            ti::write_bytes(target, z.target_start * 512, Bytes(z.sectors * 512, 0xA5));
        }
    }

    Reports reports;
    const int result = restore_onto(src.tbk, target, "", reports);
    EXPECT_EQ(result, c.target == TargetKind::exact ? 1 : 2) << reports.errors();
    EXPECT_TRUE(reports.finished()) << reports.errors();
    EXPECT_EQ(plan.offers_expansion(), result == 2);
    expect_restored(src, target, plan);
    for (const MediaInodeZone& z : media_inode_zones) {
        EXPECT_TRUE(ti::read_bytes(target, z.target_start * 512, z.sectors * 512) == z.source)
            << "inode zone at sector " << z.target_start;
    }
}

INSTANTIATE_TEST_SUITE_P(
    , RestoreRoundTrip,
    ::testing::Values(
        RoundTripCase{"normal_larger", false, false, false, TargetKind::larger_blank},
        RoundTripCase{"normal_old", false, false, false, TargetKind::larger_old},
        RoundTripCase{"normal_exact", false, false, false, TargetKind::exact},
        RoundTripCase{"swapped_larger", true, false, false, TargetKind::larger_blank},
        RoundTripCase{"swapped_old", true, false, false, TargetKind::larger_old},
        RoundTripCase{"swapped_exact", true, false, false, TargetKind::exact},
        RoundTripCase{"swapped_inode_zone_in_media", true, false, false, TargetKind::larger_old, 0,
                      true},
        RoundTripCase{"bit64_larger", false, true, false, TargetKind::larger_blank},
        RoundTripCase{"bit64_old", false, true, false, TargetKind::larger_old},
        RoundTripCase{"bit64_exact", false, true, false, TargetKind::exact},
        RoundTripCase{"bit64_extra_zones", false, true, false, TargetKind::larger_old, 2},
        RoundTripCase{"bit64_married_larger", false, true, true, TargetKind::larger_blank},
        RoundTripCase{"bit64_married_old", false, true, true, TargetKind::larger_old},
        RoundTripCase{"married_larger", false, false, true, TargetKind::larger_blank},
        RoundTripCase{"married_old", false, false, true, TargetKind::larger_old},
        RoundTripCase{"married_exact", false, false, true, TargetKind::exact}),
    [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------- crafted layouts

// A normal source whose backup gets both OS sets and further MFS records (application regions
// with a small stream, media regions listed only), as other recorders' backups hold them.
TEST(RestoreLayout, SixOsRecordsAndFiveMfsRecordsFollowTheExtendedRule) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    TbkParts parts = TbkParts::read(src.tbk);
    ASSERT_EQ(parts.os.size(), 3u);
    ASSERT_EQ(parts.mfs.size(), 2u);
    for (int k = 0; k < 3; ++k) {
        Bytes rec = parts.os[static_cast<std::size_t>(k)];
        put_le32(rec, 0, static_cast<std::uint32_t>(5 + k));
        put_le64(rec, 24, le64(rec, 24) + 1024);  // the second set a little larger
        parts.os.push_back(rec);
        parts.os_streams.push_back(parts.os_streams[static_cast<std::size_t>(k)]);
    }
    Bytes pattern(16 * 512);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const Bytes stream = deflate_bytes(pattern);
    parts.mfs.push_back(make_record(12, 4096, stream.size()));
    parts.mfs_streams.push_back(stream);
    parts.mfs.push_back(make_record(13, 8192, 0));
    parts.mfs_streams.push_back({});
    parts.mfs.push_back(make_record(14, 2048, stream.size()));
    parts.mfs_streams.push_back(stream);
    const std::string tbk = src.dir.file("crafted.tbk");
    parts.write(tbk);

    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 4000000);
    const RestorePlan plan = plan_onto(tbk, target);
    ASSERT_FALSE(plan.refused()) << plan.error;
    ASSERT_EQ(plan.table.size(), 14u);  // 9 + 5 MFS records
    auto entry = [&](int n) { return plan.table[static_cast<std::size_t>(n - 1)]; };
    const ti::DriveLayout& L = src.layout.a;
    // Media regions behind the map, highest number first.
    EXPECT_EQ(entry(13).start, 64u);
    EXPECT_EQ(entry(13).name, "MFS media region 2");
    EXPECT_EQ(entry(11).start, 64u + 8192);
    EXPECT_EQ(entry(2).start, 64u + 8192 + L.find(11)->sectors);
    // The second OS set from its own records.
    for (int n = 5; n <= 7; ++n) {
        EXPECT_EQ(entry(n).size, L.find(n - 3)->sectors + 1024) << n;
        EXPECT_EQ(entry(n).start, entry(n - 1).start + entry(n - 1).size);
    }
    // Application regions after /var in ascending number, named counting on.
    EXPECT_EQ(entry(10).start, entry(9).start + entry(9).size);
    EXPECT_EQ(entry(12).start, entry(10).start + entry(10).size);
    EXPECT_EQ(entry(14).start, entry(12).start + 4096);
    EXPECT_EQ(entry(12).name, "MFS application region 2");
    EXPECT_EQ(entry(14).name, "MFS application region 3");
    EXPECT_EQ(entry(14).type, "MFS");
    EXPECT_EQ(plan.layout_end, entry(14).start + 2048);

    Reports reports;
    ASSERT_GE(restore_onto(tbk, target, "", reports), 1) << reports.errors();
    EXPECT_TRUE(reports.finished()) << reports.errors();
    const std::vector<PartitionEntry> map = read_map(target, false);
    ASSERT_EQ(map.size(), 15u);
    for (std::size_t k = 0; k < plan.table.size(); ++k) {
        EXPECT_EQ(map[k].name(), plan.table[k].name);
        EXPECT_EQ(map[k].physical_start(), plan.table[k].start);
    }
    // Both OS sets inflated; the extra application regions hold their streams.
    for (int n : {2, 5}) {
        EXPECT_TRUE(
            ti::read_bytes(target, entry(n).start * 512, L.find(2)->sectors * 512) ==
            ti::read_bytes(src.layout.path_a, L.find(2)->start * 512, L.find(2)->sectors * 512));
    }
    EXPECT_EQ(ti::read_bytes(target, entry(14).start * 512, pattern.size()), pattern);
}

TEST(RestoreLayout, ThreeMfsRecordsNameTheThirdAndTwoGiveElevenEntries) {
    ti::ImageRecipe r;
    r.var_sectors = 0x40000001;  // out of range: /var gets 128 MB
    r.var_sectors = 4096;
    Source src(r);
    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 4000000);
    RestorePlan plan = plan_onto(src.tbk, target);
    ASSERT_FALSE(plan.refused()) << plan.error;
    EXPECT_EQ(plan.table.size(), 11u);
    EXPECT_EQ(plan.table[8].size, 4096u);
    EXPECT_EQ(plan.var_mb, 2u);

    TbkParts parts = TbkParts::read(src.tbk);
    parts.mfs.push_back(make_record(12, 2048, parts.mfs_streams[0].size()));
    parts.mfs_streams.push_back(parts.mfs_streams[0]);
    // A var_sectors of 0 or beyond 0x40000000 gives /var its default 128 MB.
    put_le32(parts.header, 120, 0x40000001);
    const std::string tbk = src.dir.file("three.tbk");
    parts.write(tbk);
    plan = plan_onto(tbk, target);
    ASSERT_FALSE(plan.refused()) << plan.error;
    ASSERT_EQ(plan.table.size(), 12u);
    EXPECT_EQ(plan.table[11].name, "MFS application region 2");
    EXPECT_EQ(plan.table[11].type, "MFS");
    EXPECT_EQ(plan.table[11].start, plan.table[9].start + plan.table[9].size);
    EXPECT_EQ(plan.table[8].size, 128u * 2048);
    EXPECT_EQ(plan.var_mb, 128u);
}

// ---------------------------------------------------------------- refusals

struct Damage {
    std::string name;
    std::function<void(Bytes&)> apply;
    std::string error;  // part of the reported error
};

TEST(RestoreRefusal, DamagedFilesLeaveTheTargetByteIdentical) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    const Bytes good = testing::read_whole_file(src.tbk);
    const std::uint64_t os_data_at = le64(good, 164), media_at = le64(good, 156);
    const std::vector<MediaRecord> media = media_records(src.tbk);
    ASSERT_GE(media.size(), 2u);
    const std::uint64_t first_record = media[0].data_at - 24;
    auto cut = [](std::uint64_t size, bool fix_sectors) {
        return [size, fix_sectors](Bytes& f) {
            f.resize(size);
            if (fix_sectors && f.size() >= 140) {
                put_le64(f, 132, f.size() / 512);
            }
        };
    };
    const std::vector<Damage> cases = {
        {"bad magic", [](Bytes& f) { f[3] ^= 0x20; }, "Not a valid backup file!"},
        {"magic without its zero bytes", [](Bytes& f) { f[11] = '!'; }, "Not a valid backup file!"},
        {"truncated in the header", cut(100, false), "Error reading backup file! Restore failed!"},
        {"truncated in the bootpage", cut(400, false), "Error reading bootpage!"},
        {"truncated in the records", cut(708 + 60, true), "Not a valid backup file!"},
        {"truncated in a stream", cut(os_data_at + 100, true), "Not a valid backup file!"},
        {"truncated in the media section", cut(good.size() - 700, true),
         "Not a valid backup file!"},
        {"truncated, file_sectors as before", cut(good.size() - 512, false),
         "Not a valid backup file!"},
        {"too many OS records", [](Bytes& f) { put_le32(f, 104, 40); }, "Not a valid backup file!"},
        {"too many MFS records", [](Bytes& f) { put_le32(f, 108, 13); },
         "Not a valid backup file!"},
        {"too many media records", [](Bytes& f) { put_le32(f, 116, le32(f, 116) + 1); },
         "Not a valid backup file! Media record"},
        {"too few media records", [](Bytes& f) { put_le32(f, 116, le32(f, 116) - 1); },
         "follow the last media record"},
        {"media_at past the end", [](Bytes& f) { put_le64(f, 156, f.size() + 4096); },
         "Not a valid backup file!"},
        {"a stream past the end",
         [](Bytes& f) { put_le64(f, 708 + 32, le64(f, 708 + 32) + (1ull << 40)); },
         "Not a valid backup file!"},
        {"media run data past the end",
         [&](Bytes& f) { put_le32(f, first_record + 4, 0x00FFFFFF); },
         "runs past the end of the file"},
        {"volume_sector outside the layout",
         [&](Bytes& f) { put_le64(f, first_record + 16, 0xFFFFFFF0ull); },
         "Error writing media inode 0"},
        {"run crossing the end of its region",
         [&](Bytes& f) {
             const std::uint64_t s10 = rounded_size(src.layout.a.find(10)->sectors);
             const std::uint64_t s11 = rounded_size(src.layout.a.find(11)->sectors);
             put_le64(f, first_record + 16, s10 + s11 - 1);
         },
         "Error writing media inode 0"},
        {"file_sectors larger than the file", [](Bytes& f) { put_le64(f, 132, le64(f, 132) + 1); },
         "file_sectors"},
        {"OS records of no set", [](Bytes& f) { put_le32(f, 708, 5); }, "OS partition records"},
        {"MFS records out of order", [](Bytes& f) { put_le32(f, 708 + 3 * 40 + 40, 12); },
         "numbered 12, not 11"},
        {"partition 10 without data",
         [&](Bytes& f) {
             // Its stream moved to the media region's record: the offsets still add up.
             const std::uint64_t len = le64(f, 708 + 3 * 40 + 32);
             put_le64(f, 708 + 3 * 40 + 32, 0);
             put_le64(f, 708 + 4 * 40 + 32, len);
         },
         "Partition 10 has no stored data"},
    };
    (void)media_at;
    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 4000000);
    ti::write_bytes(target, 0, Bytes(4096, 0x5A));  // something to overwrite
    const std::string before = fingerprint(target);
    const std::string tbk = src.dir.file("damaged.tbk");
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        Bytes f = good;
        d.apply(f);
        write_file(tbk, f);
        Reports reports;
        EXPECT_EQ(restore_onto(tbk, target, "", reports), -1);
        EXPECT_NE(reports.errors().find(d.error), std::string::npos) << reports.errors();
        EXPECT_EQ(fingerprint(target), before);
        // The dry run finds the same.
        EXPECT_EQ(plan_onto(tbk, target).error + "\n", reports.errors());
    }
}

TEST(RestoreRefusal, TooSmallTargetsAreRefusedByEitherCheck) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    const Bytes file = testing::read_whole_file(src.tbk);
    const std::uint64_t required = le64(file, 124);
    const std::string a = src.dir.file("a.img"), b = src.dir.file("b.img");

    // First check: backup + swap against drive A (and B).
    const std::uint64_t needed = required + 128 * 2048;
    testing::make_blank_image(a, needed - 1);
    std::string before = fingerprint(a);
    Reports first;
    EXPECT_EQ(restore_onto(src.tbk, a, "", first), -1);
    EXPECT_EQ(first.errors(), "Destination drive is too small. You need " + std::to_string(needed) +
                                  " sectors at least.\n");
    EXPECT_EQ(fingerprint(a), before);

    // The figure is printed in full above 32 bits.
    const std::uint64_t huge = (1ull << 32) + 5;
    Bytes patched = file;
    put_le64(patched, 124, huge);
    const std::string big_tbk = src.dir.file("big.tbk");
    write_file(big_tbk, patched);
    Reports wide;
    EXPECT_EQ(restore_onto(big_tbk, a, "", wide), -1);
    EXPECT_NE(wide.errors().find("You need " + std::to_string(huge + 128 * 2048) + " sectors"),
              std::string::npos)
        << wide.errors();
    EXPECT_EQ(fingerprint(a), before);

    // Second check: with drive B the first passes, but the layout does not fit on drive A.
    const std::uint64_t end = [&] {
        testing::make_blank_image(a, 4000000);
        return plan_onto(src.tbk, a).layout_end;
    }();
    testing::make_blank_image(a, end - 1);
    testing::make_blank_image(b, 1000000);
    before = fingerprint(a) + fingerprint(b);
    Reports second;
    EXPECT_EQ(restore_onto(src.tbk, a, b, second), -1);
    EXPECT_EQ(second.errors(), "New drive is too small! sectors: " + std::to_string(end - 1) +
                                   "  required: " + std::to_string(end) + " (1)\n");
    EXPECT_EQ(fingerprint(a) + fingerprint(b), before);

    // Swap below 64 MB is raised to 64 MB.
    testing::make_blank_image(a, 4000000);
    EXPECT_EQ(plan_onto(src.tbk, a, "", 10).table[7].size, 64u * 2048);
}

TEST(RestoreLayout, ExtraEntryOfAHugeDriveHoldsTheLargest32BitSize) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    const std::string a = src.dir.file("huge.img");
    testing::make_blank_image(a, (1ull << 32) + 2000000);
    Reports reports;
    ASSERT_EQ(restore_onto(src.tbk, a, "", reports), 2) << reports.errors();
    const std::vector<PartitionEntry> map = read_map(a, false);
    ASSERT_EQ(map.size(), 12u);
    EXPECT_EQ(map[11].name(), "Extra");
    EXPECT_EQ(map[11].block_count(), 0xFFFFFFFFu);
    EXPECT_EQ(map[11].data_count(), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- failures while writing

class RestoreFaults : public ::testing::Test {
  protected:
    void TearDown() override { clear_fault_plan(); }
};

TEST_F(RestoreFaults, AFailedWriteInEveryPhaseFailsTheRestore) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;  // four pieces of zeros
    ti::StreamRecipe s = ti::make_stream(102, 3, 3);
    s.last_run_place = ti::MediaPlace::kSecond;
    r.system_streams.push_back(s);
    Source src(r);
    const std::string target = src.dir.file("target.img");

    // A clean run, counting the drive writes at each step.
    testing::make_blank_image(target, 4000000);
    set_fault_plan({});
    std::map<std::string, std::uint64_t> writes_at;
    Reports counting;
    ProgressSink inner = counting.sink();
    set_drive_table({target});
    VolumeContext ctx;
    ctx.drive_a = 0;
    const int ok =
        restore_drive(ctx, src.tbk, {}, [&](const std::string& t, ProgressKind k, int p) {
            writes_at.emplace(t, io_counts().drive_writes);
            return inner(t, k, p);
        });
    ASSERT_EQ(ok, 2) << counting.errors();
    const std::uint64_t total = io_counts().drive_writes;
    // The header naming the restored partitions (twice) comes first in the clean-up.
    const std::uint64_t clean = writes_at.at("Cleaning Up") + 2;
    const std::uint64_t var_pieces = 4;
    // Then swap, /var pieces, header twice, zone map twice, one trimmed inode.
    ASSERT_EQ(total, clean + 1 + var_pieces + 2 + 2 + 1);

    struct Phase {
        const char* name;
        std::uint64_t write;
        const char* error;
    };
    const Phase phases[] = {
        {"bootpage", 1, "Error writing to target drive! Restore failed!"},
        {"map", 2, "Error writing to target drive! Restore failed!"},
        {"stream", writes_at.at("Partition 2") + 1,
         "Error restoring partition 2! New drive is not usable."},
        {"media run", writes_at.at("Restoring Media Partitions") + 1,
         "Error writing media inode 0! New drive is not usable."},
        {"restored device list", clean - 1,
         "Error writing the MFS device list! New drive is not usable."},
        {"swap signature", clean + 1, "Error writing swap signature! New drive is not usable."},
        {"/var", clean + 2, "Error clearing /var partition! New drive is not usable."},
        {"devlist", clean + 1 + var_pieces + 1,
         "Error writing the MFS device list! New drive is not usable."},
        {"zone chain", clean + 1 + var_pieces + 3,
         "Error cutting the zone map chain! New drive is not usable."},
        {"inode trim", clean + 1 + var_pieces + 5,
         "Error trimming media inodes! New drive is not usable."},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        testing::make_blank_image(target, 4000000);
        FaultPlan plan;
        plan.drive_write = phase.write;
        set_fault_plan(plan);
        Reports reports;
        EXPECT_EQ(restore_onto(src.tbk, target, "", reports), -1);
        EXPECT_NE(reports.errors().find(phase.error), std::string::npos) << reports.errors();
        EXPECT_FALSE(reports.finished());
    }
    // A flush that fails is a failure too.
    testing::make_blank_image(target, 4000000);
    FaultPlan flush;
    flush.fail_flush = true;
    set_fault_plan(flush);
    Reports reports;
    EXPECT_EQ(restore_onto(src.tbk, target, "", reports), -1);
    EXPECT_NE(reports.errors().find("not usable"), std::string::npos) << reports.errors();
}

// The clean-up cuts the zone-map chain and trims the inodes by what it reads of the chain: a map
// it cannot read ends the restore (rather than a clean-up from the maps before it, which would
// cut recordings away and then report the drive as restored).
TEST_F(RestoreFaults, AZoneMapTheCleanUpCannotReadFailsTheRestore) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    ASSERT_GE(src.layout.zones.size(), 2u);
    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 4000000);
    const RestorePlan plan = plan_onto(src.tbk, target);
    ASSERT_FALSE(plan.refused()) << plan.error;
    // The first map, and the last one that lies on the restored drive.
    const ti::ZoneFact* last = nullptr;
    for (const ti::ZoneFact& z : src.layout.zones) {
        if (find_segment(plan.segments, z.map_start) != nullptr) {
            last = &z;
        }
    }
    const ti::ZoneFact* first = &src.layout.zones.front();
    ASSERT_NE(last, first);
    for (const ti::ZoneFact* map : {first, last}) {
        SCOPED_TRACE(map->map_start);
        const VolumeSegment64* seg = find_segment(plan.segments, map->map_start);
        ASSERT_NE(seg, nullptr);
        testing::make_blank_image(target, 4000000);
        set_fault_plan({});
        set_bad_sectors(target, seg->physical_start + (map->map_start - seg->first), 1);
        Reports reports;
        EXPECT_EQ(restore_onto(src.tbk, target, "", reports), -1);
        EXPECT_EQ(reports.errors(),
                  "Error opening the restored volume! New drive is not usable.\n");
        EXPECT_FALSE(reports.finished());
        clear_fault_plan();
    }
}

// The clean-up reads the restored header once, to name the restored partitions, then opens the
// volume, whose first read is the bootpage. Either failing ends the restore before anything
// more is written.
TEST_F(RestoreFaults, AFailedReadInTheCleanUpOpenEndsTheRestore) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 4000000);
    set_fault_plan({});
    std::optional<std::uint64_t> reads_before_clean_up;
    Reports counting;
    ProgressSink inner = counting.sink();
    set_drive_table({target});
    VolumeContext ctx;
    ctx.drive_a = 0;
    ASSERT_EQ(restore_drive(ctx, src.tbk, {},
                            [&](const std::string& t, ProgressKind k, int p) {
                                if (t == "Cleaning Up") {
                                    reads_before_clean_up = io_counts().drive_reads;
                                }
                                return inner(t, k, p);
                            }),
              2)
        << counting.errors();
    ASSERT_TRUE(reads_before_clean_up);

    for (const std::uint64_t read : {*reads_before_clean_up + 1, *reads_before_clean_up + 2}) {
        SCOPED_TRACE("drive read " + std::to_string(read));
        testing::make_blank_image(target, 4000000);
        FaultPlan plan;
        plan.drive_read = read;
        set_fault_plan(plan);
        Reports reports;
        EXPECT_EQ(restore_onto(src.tbk, target, "", reports), -1);
        EXPECT_EQ(reports.errors(),
                  "Error opening the restored volume! New drive is not usable.\n");
        EXPECT_FALSE(reports.finished());
        EXPECT_TRUE(io_counts().fault_fired);
        EXPECT_EQ(io_counts().writes_after_fault, 0u);
    }
}

TEST(RestoreStop, AStopRequestEndsTheRestoreWithAnError) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 4000000);
    const std::string before = fingerprint(target);

    Reports early;
    early.stop_at = "Processing...";
    EXPECT_EQ(restore_onto(src.tbk, target, "", early), -1);
    EXPECT_EQ(early.errors(), "Restore stopped! Nothing was written.\n");
    EXPECT_EQ(fingerprint(target), before);

    for (const char* at : {"Partition 3", "Restoring Media Partitions", "Cleaning Up"}) {
        Reports late;
        late.stop_at = at;
        EXPECT_EQ(restore_onto(src.tbk, target, "", late), -1) << at;
        EXPECT_EQ(late.errors(), "Restore stopped! New drive is not usable.\n") << at;
    }
}

}  // namespace
}  // namespace drovik

namespace drovik {
namespace {

Bytes inflate_all(const Bytes& stream) {
    z_stream z{};
    inflateInit(&z);
    Bytes out;
    Bytes buf(1 << 16);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf.begin(),
                   buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - z.avail_out));
    }
    inflateEnd(&z);
    return out;
}

// A zone map whose checksum no longer verifies (and that no clean-up step rewrites) makes the
// final open report it: the restore ends with its warning and result 1, not "All Done!".
TEST(RestoreFinalOpen, AVolumeThatDoesNotVerifyIsReportedAsPossiblyUnusable) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    TbkParts parts = TbkParts::read(src.tbk);
    Bytes region = inflate_all(parts.mfs_streams[0]);
    const ti::ZoneFact& first_map = src.layout.zones.front();
    ASSERT_LT(first_map.map_start * 512 + 100, region.size());
    region[first_map.map_start * 512 + 100] ^= 0xFF;  // inside the first map's bitmap
    parts.mfs_streams[0] = deflate_bytes(region);
    put_le64(parts.mfs[0], 32, parts.mfs_streams[0].size());
    const std::string tbk = src.dir.file("bad_map.tbk");
    parts.write(tbk);

    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 4000000);
    Reports reports;
    EXPECT_EQ(restore_onto(tbk, target, "", reports), 1);
    EXPECT_EQ(reports.errors(), "Error! New drive might not be usable in TiVo\n");
    EXPECT_FALSE(reports.finished());
}

}  // namespace
}  // namespace drovik

namespace drovik {
namespace {

// A stream whose offsets add up but whose data is damaged is found only while it is inflated.
TEST(RestoreStream, ADamagedStreamEndsTheRestoreSayingTheDriveIsNotUsable) {
    ti::ImageRecipe r;
    r.var_sectors = 4096;
    Source src(r);
    TbkParts parts = TbkParts::read(src.tbk);
    Bytes& kernel = parts.os_streams[1];
    ASSERT_GT(kernel.size(), 64u);
    for (std::size_t i = kernel.size() / 2; i < kernel.size() / 2 + 16; ++i) {
        kernel[i] ^= 0x5A;
    }
    const std::string tbk = src.dir.file("damaged_stream.tbk");
    parts.write(tbk);
    const std::string target = src.dir.file("target.img");
    testing::make_blank_image(target, 4000000);
    ASSERT_FALSE(plan_onto(tbk, target).refused());
    Reports reports;
    EXPECT_EQ(restore_onto(tbk, target, "", reports), -1);
    EXPECT_EQ(reports.errors(), "Error restoring partition 3! New drive is not usable.\n");
}

}  // namespace
}  // namespace drovik

namespace drovik {
namespace {

// An inode zone inside a media region comes back from the records that hold it; sectors of it
// that no record holds (a backup made before such zones were kept, or one holding part of the
// zone) are cleared, so that old data there cannot read as inodes.
TEST(RestoreInodeZones, StoredSectorsAreKeptAndTheRestCleared) {
    ti::ImageRecipe r;
    r.is64 = true;
    r.var_sectors = 4096;
    Source src(r);
    const ti::ZoneFact* zone = nullptr;
    for (const ti::ZoneFact& z : src.layout.zones) {
        if (z.type == ti::kZoneInode && z.zone_first == src.layout.second_inode_zone_first) {
            zone = &z;
        }
    }
    ASSERT_NE(zone, nullptr);
    const auto [src_path, src_offset] = src.layout.locate(zone->zone_first);
    const Bytes source_zone = ti::read_bytes(src_path, src_offset, zone->zone_size * 512);

    const TbkParts parts = TbkParts::read(src.tbk);
    const std::vector<MediaRecord> media = media_records(src.tbk);
    ASSERT_FALSE(media.empty());
    ASSERT_EQ(media[0].inode, 0u);
    ASSERT_EQ(media[0].volume_sector, zone->zone_first);
    ASSERT_EQ(media[0].sectors, zone->zone_size);
    const std::size_t zone_record_bytes = 24 + zone->zone_size * 512;

    struct Case {
        const char* name;
        std::uint32_t kept;  // leading sectors of the zone still in the file
    };
    for (const Case c :
         {Case{"zone not in the file", 0},
          Case{"first half in the file", static_cast<std::uint32_t>(zone->zone_size / 2)}}) {
        SCOPED_TRACE(c.name);
        TbkParts cut = parts;
        Bytes section;
        if (c.kept > 0) {
            Bytes record(parts.media.begin(), parts.media.begin() + 24);
            put_le32(record, 4, c.kept);
            section = record;
            section.insert(section.end(), parts.media.begin() + 24,
                           parts.media.begin() + 24 + c.kept * 512);
        }
        section.insert(section.end(),
                       parts.media.begin() + static_cast<std::ptrdiff_t>(zone_record_bytes),
                       parts.media.end());
        cut.media = section;
        put_le32(cut.header, 116,
                 static_cast<std::uint32_t>(media.size() - 1 + (c.kept > 0 ? 1 : 0)));
        const std::string tbk = src.dir.file("cut.tbk");
        cut.write(tbk);

        const std::string target = src.dir.file("target.img");
        testing::make_blank_image(target, 4000000);
        const RestorePlan plan = plan_onto(tbk, target);
        ASSERT_FALSE(plan.refused()) << plan.error;
        const VolumeSegment64* seg = find_segment(plan.segments, zone->zone_first);
        ASSERT_NE(seg, nullptr);
        const std::uint64_t at = seg->physical_start + zone->zone_first - seg->first;
        ti::write_bytes(target, at * 512, Bytes(zone->zone_size * 512, 0xA5));

        Reports reports;
        EXPECT_GT(restore_onto(tbk, target, "", reports), 0) << reports.errors();
        const Bytes restored = ti::read_bytes(target, at * 512, zone->zone_size * 512);
        EXPECT_TRUE(
            std::equal(restored.begin(), restored.begin() + c.kept * 512, source_zone.begin()));
        EXPECT_TRUE(all_zero(target, at + c.kept, zone->zone_size - c.kept));
    }
}

}  // namespace
}  // namespace drovik
