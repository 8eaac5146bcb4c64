/*
 * Tests split_volume, which cuts a married volume down to its drive A part. Both header copies get
 * a shorter device list, a new total_secs and a new checksum. The zone map chain is ended at the
 * last map on drive A, and transaction log entries that point into drive B's sectors are removed
 * or trimmed. Expected results are read straight from the images in normal byte order, by helpers
 * here that bypass the core. The tests cover both byte orders, the 64-bit layout, a context opened
 * on drive A alone, clean_log_sectors on its own, refusals that write nothing, and every failed
 * read, write and flush counted through the fault plan.
 */
#include "maint/split.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "mfs/volume.h"
#include "platform/drive_io.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Drive A with partitions 10 and 11, drive B with 2 and 3: "/dev/hda10 /dev/hda11 /dev/hdb2
// /dev/hdb3".
ti::ImageRecipe married_recipe() {
    ti::ImageRecipe recipe;
    recipe.married = true;
    recipe.second_pair = false;
    recipe.inode_count = 256;
    recipe.media_sectors = 65536;
    recipe.b_media_sectors = 65536;
    recipe.root_sectors = recipe.var_sectors = recipe.swap_sectors = 2048;
    return recipe;
}

// The modification time with nanoseconds, used to show that drive B's image was never written.
std::string modified_time(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A volume sector as the drive holds it, read without the core, in normal byte order.
Bytes volume_sectors(const ti::ImageLayout& layout, std::uint64_t vs, std::size_t count = 1) {
    auto [path, offset] = layout.locate(vs);
    Bytes image = ti::read_bytes(path, offset, 512 * count);
    if (layout.recipe.swapped) {
        ti::swap16(image);
    }
    return image;
}

std::string text_at(const Bytes& b, std::size_t offset, std::size_t width) {
    std::string s;
    // Stops at the first zero byte or after width bytes, whichever comes first.
    for (std::size_t i = offset; i < offset + width && b[i] != 0; ++i) {
        s += static_cast<char>(b[i]);
    }
    return s;
}

// The first volume sector that belongs to drive B.
std::uint32_t drive_b_start(const ti::ImageLayout& layout) {
    // Segments are searched in order, so the first one on drive 1 gives B's starting volume
    // sector; 0 if none is on B.
    for (const auto& s : layout.segments) {
        if (s.drive == 1) {
            return static_cast<std::uint32_t>(s.first_volume_sector);
        }
    }
    return 0;
}

// Owns the TempDir, so the images last as long as the pair. Both images are always built; with_b
// only decides whether drive B is in the table and in the context.
struct Pair {
    testing::TempDir dir;
    ti::ImageLayout layout;
    std::unique_ptr<VolumeContext> ctx;

    explicit Pair(const ti::ImageRecipe& recipe, bool with_b = true) {
        layout = ti::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
        if (with_b) {
            set_drive_table({layout.path_a, layout.path_b});
            ctx = create_volume_context(0, 1);
        } else {
            set_drive_table({layout.path_a});
            ctx = create_volume_context(0, -1);
        }
    }
};

struct SplitCase {
    std::string name;
    // Aggregate order is name, is64, swapped, with_b: {"Swapped", false, true} is a swapped 32-bit
    // case.
    bool is64 = false;
    bool swapped = false;
    bool with_b = true;
};

class SplitMarried : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitMarried, KeepsTheDriveAPartAndLeavesDriveBAlone) {
    const SplitCase& c = GetParam();
    ti::ImageRecipe recipe = married_recipe();
    recipe.is64 = c.is64;
    recipe.swapped = c.swapped;
    Pair pair(recipe, c.with_b);
    const ti::ImageLayout& layout = pair.layout;
    ASSERT_EQ(pair.ctx->opened, 1);
    pair.ctx->error.clear();  // the married warning of an open on drive A alone
    // Everything before drive B's first volume sector is kept: the rounded sizes of drive A's two
    // segments added together.
    const std::uint64_t kept = drive_b_start(layout);
    ASSERT_EQ(kept, layout.segments[0].rounded_sectors + layout.segments[1].rounded_sectors);
    const std::string b_time = modified_time(layout.path_b);

    SplitReport report;
    ASSERT_EQ(split_volume(*pair.ctx, &report), 1);
    // The 64-bit layout skips the log clean-up, and the report says so.
    EXPECT_EQ(report.log_skipped, c.is64);
    EXPECT_EQ(pair.ctx->opened, 1);
    EXPECT_TRUE(pair.ctx->error.empty()) << pair.ctx->error.message;
    EXPECT_EQ(pair.ctx->devlist_count, 2);
    // After the split, handle_a is no longer valid, though opened stays 1.
    EXPECT_FALSE(pair.ctx->handle_a.valid());

    // Both header copies: devlist, total_secs, checksum.
    for (std::uint64_t vs : {std::uint64_t{0}, layout.super_copy_volume_sector}) {
        const Bytes h = volume_sectors(layout, vs);
        // The device list sits at offset 36 in a field of 132 bytes on 64-bit headers and 128
        // bytes otherwise, and now names only drive A's partitions.
        EXPECT_EQ(text_at(h, 36, c.is64 ? 132 : 128), "/dev/hda10 /dev/hda11") << vs;
        // total_secs is the 64-bit field at 168 or the 32-bit field at 164, and equals the kept
        // sector count.
        EXPECT_EQ(c.is64 ? ti::get_be64(h, 168) : ti::get_be32(h, 164), kept) << vs;
        EXPECT_TRUE(ti::record_checksum_ok(h.data(), layout.header_bytes(), 2)) << vs;
    }

    // The chain ends at the last map of drive A's part, in both copies.
    std::size_t last_a = 0;
    // last_a ends as the highest index whose map starts before the kept sectors.
    for (std::size_t i = 0; i < layout.zones.size(); ++i) {
        if (layout.zones[i].map_start < kept) {
            last_a = i;
        }
    }
    // A zone must follow last_a, or there was no chain into drive B to cut.
    ASSERT_LT(last_a + 1, layout.zones.size()) << "the chain went on into drive B";
    const ti::ZoneFact& end = layout.zones[last_a];
    // The primary and the backup copy of that last map must both be cut.
    for (std::uint64_t at : {end.map_start, end.backup_map_start}) {
        const Bytes m = volume_sectors(layout, at, end.map_size);
        if (c.is64) {
            EXPECT_EQ(ti::get_be64(m, 16), 0u);
            EXPECT_EQ(ti::get_be64(m, 24), 0u);
            EXPECT_EQ(ti::get_be64(m, 32), 0u);
            EXPECT_EQ(ti::get_be32(m, 72), 0u);
            EXPECT_EQ(ti::get_be32(m, 84), 0u);
            // Field 0 still holds the map's own start.
            EXPECT_EQ(ti::get_be64(m, 0), end.map_start);
        } else {
            for (std::size_t field : {12u, 20u, 24u, 28u}) {
                EXPECT_EQ(ti::get_be32(m, field), 0u) << field;
            }
            EXPECT_EQ(ti::get_be32(m, 16), layout.zones[last_a + 1].backup_map_start)
                << "next_backup_map_start stays";
        }
        // The map's checksum covers all of its sectors, with 24 or 10 as the checksum argument
        // depending on the layout.
        EXPECT_TRUE(ti::record_checksum_ok(m.data(), m.size(), c.is64 ? 24 : 10)) << at;
    }

    // The volume opens on drive A alone, without the married warning, with the kept maps.
    set_drive_table({layout.path_a});
    auto alone = create_volume_context(0, -1);
    ASSERT_EQ(alone->opened, 1);
    EXPECT_TRUE(alone->error.empty()) << alone->error.message;
    // Only the maps up to and including last_a are loaded.
    EXPECT_EQ(alone->zone_maps.size(), last_a + 1);
    EXPECT_EQ(modified_time(layout.path_b), b_time) << "drive B is never written";
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitMarried,
                         ::testing::Values(SplitCase{"Normal"}, SplitCase{"Swapped", false, true},
                                           SplitCase{"SixtyFour", true},
                                           SplitCase{"DriveAAlone", false, false, false}),
                         [](const auto& test) { return test.param.name; });

// --- the transaction log -----------------------------------------------------------------------

ti::LogEntryRecipe map_update(std::uint32_t fsid, std::uint32_t sector) {
    ti::LogEntryRecipe e;
    e.kind = 0;
    e.fsid = fsid;
    e.sector = sector;
    e.count = 2048;
    return e;
}

ti::LogEntryRecipe inode_update(std::uint32_t fsid, std::uint32_t blocks, std::uint32_t used,
                                std::vector<std::pair<std::uint32_t, std::uint32_t>> runs,
                                std::uint8_t type = ti::kTyStream) {
    ti::LogEntryRecipe e;
    e.kind = 1;
    e.fsid = fsid;
    // At 2048 sectors a block, a run of 4096 sectors is two blocks.
    e.block_size = 1048576;  // 2048 sectors a block
    e.blocks = blocks;
    e.blocks_used = used;
    e.runs = std::move(runs);
    e.inode_type = type;
    return e;
}

ti::LogEntryRecipe commit(std::uint32_t fsid) {
    ti::LogEntryRecipe e;
    e.kind = 2;
    e.fsid = fsid;
    return e;
}

std::size_t entry_size(const ti::LogEntryRecipe& e) {
    // 44 bytes for a map update, 80 plus 8 per run for an inode update, and 24 for a commit. An
    // inode update with 4 runs takes 80 + 32 = 112.
    return e.kind == 0 ? 44 : e.kind == 1 ? 80 + 8 * e.runs.size() : 24;
}

// An entry as a line, from a recipe or from the bytes on the drive.
std::string describe_entry(const ti::LogEntryRecipe& e) {
    // The recipe and the bytes both turn into this same text, so expected and actual logs compare
    // as string lists.
    std::string s = "kind " + std::to_string(e.kind) + " fsid " + std::to_string(e.fsid);
    if (e.kind == 0) {
        s += " sector " + std::to_string(e.sector);
    } else if (e.kind == 1) {
        s += " type " + std::to_string(e.inode_type) + " blocks " + std::to_string(e.blocks) +
             " used " + std::to_string(e.blocks_used) + " runs";
        for (auto [first, count] : e.runs) {
            s += " " + std::to_string(first) + "+" + std::to_string(count);
        }
    }
    return s;
}

std::string describe_entry(const Bytes& e) {
    ti::LogEntryRecipe r;
    // The big-endian length at the start does not count its own two bytes: a map update stores 42
    // and takes 44.
    const std::size_t length = std::size_t{e[0]} << 8 | e[1];
    EXPECT_EQ(length + 2, e.size());
    // Kind at 20 and fsid at 16, in every kind of entry.
    r.kind = ti::get_be32(e, 20);
    r.fsid = ti::get_be32(e, 16);
    if (r.kind == 0) {
        EXPECT_EQ(length, 42u);
        r.sector = ti::get_be32(e, 32);
    } else if (r.kind == 1) {
        // The run list's length in bytes is at 76. The runs follow at 80 as pairs of first sector
        // and sector count.
        const std::uint32_t list = ti::get_be32(e, 76);
        EXPECT_EQ(length, 78u + list);
        r.inode_type = e[68];
        r.blocks = ti::get_be32(e, 52);
        r.blocks_used = ti::get_be32(e, 60);
        for (std::size_t at = 80; at < 80 + list; at += 8) {
            r.runs.emplace_back(ti::get_be32(e, at), ti::get_be32(e, at + 4));
        }
    }
    return describe_entry(r);
}

// The decoded entries in order, and each sector's continued count.
struct LogRead {
    std::vector<std::string> entries;
    std::vector<std::uint32_t> continued;
};

// Reads the log sectors of `count` stamps and walks their entries, checking each sector: its
// stamp and checksum, a used count within the record area, a zero tail, and entries that end at
// the used count or run on into the next sector by exactly its continued count.
LogRead read_log(const ti::ImageLayout& layout, std::uint32_t count) {
    std::vector<Bytes> sectors;
    LogRead out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t stamp = layout.log_stamp + i;
        // Stamps wrap around the log: with 16 sectors, stamp 1006 is sector 14 and stamp 1008 is
        // sector 0.
        Bytes s = volume_sectors(layout, layout.log_start + stamp % layout.log_size);
        EXPECT_EQ(ti::get_be32(s, 0), stamp);
        EXPECT_TRUE(ti::record_checksum_ok(s.data(), 512, 1)) << "stamp " << stamp;
        // The used count is at 12. The record area is the 496 bytes after the 16-byte sector
        // header.
        const std::uint32_t used = ti::get_be32(s, 12);
        EXPECT_LE(used, 496u);
        EXPECT_EQ(Bytes(s.begin() + 16 + used, s.end()), Bytes(496 - used)) << "stamp " << stamp;
        // The continued count at 8 says how many leading bytes finish an entry from the sector
        // before.
        out.continued.push_back(ti::get_be32(s, 8));
        sectors.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        const Bytes& s = sectors[i];
        const std::uint32_t used = ti::get_be32(s, 12);
        // Walking starts past those leading bytes, so the tail of the previous entry is not read
        // as an entry of its own.
        std::size_t at = out.continued[i];
        while (at < used) {
            const std::size_t size = (std::size_t{s[16 + at]} << 8 | s[17 + at]) + 2;
            Bytes entry(s.begin() + 16 + static_cast<std::ptrdiff_t>(at),
                        s.begin() + 16 +
                            static_cast<std::ptrdiff_t>(std::min(at + size, std::size_t{used})));
            // An entry cut off at the used count must take exactly the rest of its bytes from the
            // start of the next sector.
            if (at + size > used) {
                const std::size_t tail = at + size - used;
                if (i + 1 >= sectors.size()) {
                    ADD_FAILURE() << "entry runs past the last sector";
                    break;
                }
                EXPECT_EQ(out.continued[i + 1], tail) << "stamp " << layout.log_stamp + i + 1;
                entry.insert(entry.end(), sectors[i + 1].begin() + 16,
                             sectors[i + 1].begin() + 16 + static_cast<std::ptrdiff_t>(tail));
            }
            out.entries.push_back(describe_entry(entry));
            at += size;
        }
    }
    return out;
}

class SplitLog : public ::testing::TestWithParam<bool> {};

TEST_P(SplitLog, EntriesIntoTheDivorcedPartAreRemovedOrTrimmed) {
    ti::ImageRecipe recipe = married_recipe();
    recipe.swapped = GetParam();
    recipe.log_sectors = 16;
    recipe.log_stamp = 1006;  // stamps 1006..1009 lie in sectors 14, 15, 0, 1 of the log
    recipe.log_valid_sectors = 4;
    recipe.log_entries_packed = true;
    // The first sector of drive B's part; the builder gives the same figure for any recipe of
    // these sizes.
    const std::uint32_t limit = [&] {
        testing::TempDir probe;
        return drive_b_start(
            ti::build_drive_images(married_recipe(), probe.file("a.img"), probe.file("b.img")));
    }();
    // A short name for the limit, used in the entries below.
    const std::uint32_t l = limit;
    const std::vector<ti::LogEntryRecipe> input = {
        map_update(1, 2000),
        inode_update(2, 5, 5, {{3000, 2048}, {l + 100, 2048}, {5000, 2048}, {l + 9000, 4096}}),
        map_update(3, l),
        inode_update(4, 2, 2, {{3000, 2048}, {l + 100, 2048}}, ti::kTyFile),
        inode_update(5, 2, 1, {{3000, 2048}, {l + 100, 2048}}),
        commit(6),
        inode_update(7, 2, 2, {{l + 5, 2048}, {3000, 2048}}),  // runs on into stamp 1007
        map_update(8, l + 2048),
        inode_update(9, 3, 3, {{3000, 4096}, {l + 5, 2048}}),
        inode_update(10, 2, 2, {{3000, 2048}, {7000, 2048}}),
        commit(11),
        commit(12),
        inode_update(13, 3, 3, {{3000, 2048}, {5000, 2048}, {7000, 2048}}),
        inode_update(14, 3, 3, {{l, 2048}, {4000, 2048}, {l + 4096, 2048}}),  // into 1008
        map_update(15, l - 1),
        inode_update(16, 3, 2, {{3000, 2048}, {l + 100, 2048}, {5000, 2048}}),
        inode_update(17, 3, 3, {{3000, 2048}, {5000, 2048}, {7000, 2048}}),
        inode_update(18, 3, 3, {{3000, 2048}, {5000, 2048}, {7000, 2048}}),
        inode_update(19, 3, 3, {{3000, 2048}, {5000, 2048}, {7000, 2048}}),
        map_update(20, l + 50000),  // runs on into 1009
        map_update(21, 0),
    };
    // Where the entries lie: these three run on into the next sector.
    std::vector<std::size_t> starts;
    // Offsets of each entry in the packed stream; offset / 496 gives the sector an entry starts
    // in.
    std::size_t at = 0;
    for (const auto& e : input) {
        starts.push_back(at);
        at += entry_size(e);
    }
    auto spans = [&](std::size_t i) {
        // True when an entry's first and last bytes fall in different sectors.
        return starts[i] / 496 != (starts[i] + entry_size(input[i]) - 1) / 496;
    };
    ASSERT_TRUE(spans(6) && spans(13) && spans(19));
    // Entry 14 takes 80 + 24 = 104 bytes: 92 in its first sector and 12 in the next.
    ASSERT_EQ(starts[13] + 92, 2 * 496u) << "entry 14 keeps 92 bytes in its first sector";
    recipe.log_entries = input;

    Pair pair(recipe);
    ASSERT_EQ(pair.ctx->opened, 1);
    ASSERT_EQ(drive_b_start(pair.layout), limit);
    SplitReport report;
    ASSERT_EQ(split_volume(*pair.ctx, &report), 1);

    // Map updates at or past the limit (entries 3, 8 and 20) are gone, while entry 15 at l - 1
    // stays. Stream runs at or past the limit are dropped, blocks becomes the kept sectors / 2048,
    // and used becomes the kept blocks among the first used. Entry 16: blocks 3 and used 2 become
    // 2 and 1.
    const std::vector<ti::LogEntryRecipe> expected = {
        map_update(1, 2000),
        inode_update(2, 2, 2, {{3000, 2048}, {5000, 2048}}),
        inode_update(4, 2, 2, {{3000, 2048}, {l + 100, 2048}}, ti::kTyFile),  // not a stream
        inode_update(5, 1, 1, {{3000, 2048}}),  // the used count was within the kept run
        commit(6),
        inode_update(7, 1, 1, {{3000, 2048}}),
        inode_update(9, 2, 2, {{3000, 4096}}),
        inode_update(10, 2, 2, {{3000, 2048}, {7000, 2048}}),
        commit(11),
        commit(12),
        inode_update(13, 3, 3, {{3000, 2048}, {5000, 2048}, {7000, 2048}}),
        inode_update(14, 1, 1, {{4000, 2048}}),
        map_update(15, l - 1),
        inode_update(16, 2, 1, {{3000, 2048}, {5000, 2048}}),
        inode_update(17, 3, 3, {{3000, 2048}, {5000, 2048}, {7000, 2048}}),
        inode_update(18, 3, 3, {{3000, 2048}, {5000, 2048}, {7000, 2048}}),
        inode_update(19, 3, 3, {{3000, 2048}, {5000, 2048}, {7000, 2048}}),
        map_update(21, 0),
    };
    std::vector<std::string> want;
    for (const auto& e : expected) {
        want.push_back(describe_entry(e));
    }
    const LogRead log = read_log(pair.layout, 4);
    EXPECT_EQ(log.entries, want);
    // Entry 7 shrank to 88 bytes, 80 of them in the first sector; entry 14 shrank into its first
    // sector; entry 20 went.
    EXPECT_EQ(log.continued, (std::vector<std::uint32_t>{0, 8, 0, 0}));
    // Entries 3, 8 and 20 were removed.
    EXPECT_EQ(report.log.entries_removed, 3);
    // Entries 2, 5, 7, 9, 14 and 16 were trimmed; entry 4 is a file, not a stream, and is kept
    // whole.
    EXPECT_EQ(report.log.entries_trimmed, 6);
    EXPECT_EQ(report.log.sectors_changed, 4);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, SplitLog, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Swapped" : "Normal"; });

// Sectors the clean-up cannot read as a whole are left as they are: a used count beyond the
// record area, and an entry that runs on into a sector that does not follow it.
TEST(SplitLogSectors, SectorsThatCannotBeReadWholeStayAsTheyAre) {
    // One sector holding a single map update at map_at whose sector field, at byte 32 of the
    // entry, is block.
    auto sector = [](std::uint32_t stamp, std::uint32_t continued, std::uint32_t used,
                     std::uint32_t map_at, std::uint32_t block) {
        LogSector s;
        s.stamp = stamp;
        Bytes b(512);
        ti::put_be32(b, 0, stamp);
        ti::put_be32(b, 8, continued);
        ti::put_be32(b, 12, used);
        // The entry's length bytes are 0 and 42, so it spans 44 bytes.
        b[16 + map_at + 1] = 42;  // a map update of length 42
        ti::put_be32(b, 16 + map_at + 32, block);
        std::copy(b.begin(), b.end(), s.bytes.begin());
        return s;
    };
    std::vector<LogSector> sectors = {
        sector(7, 0, 497, 0, 900000),    // used count past the record area: passed over
        sector(8, 0, 464, 452, 900000),  // the last entry runs on, but stamp 10 follows
        sector(10, 32, 76, 32, 10),      // kept
    };
    const auto before = sectors;
    // Both block figures of 900000 are past the limit of 100000, so only the passing over keeps
    // those entries.
    const LogCleanupStats stats = clean_log_sectors(sectors, 100000);
    EXPECT_EQ(stats.entries_removed, 0);
    EXPECT_EQ(stats.sectors_changed, 0);
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        EXPECT_EQ(sectors[i].bytes, before[i].bytes) << i;
        EXPECT_FALSE(sectors[i].changed) << i;
    }
}

// --- refusals and failures ---------------------------------------------------------------------

TEST(SplitRefused, NothingToSplitWritesNothing) {
    struct Case {
        std::string name;
        bool married;
        std::string devlist;  // written over the header when not empty
    };
    const Case cases[] = {
        {"DriveAOnly", false, ""},
        {"DriveAAfterB", true, "/dev/hda10 /dev/hdb2 /dev/hda11 /dev/hdb3"},
        {"DriveBFirst", true, "/dev/hdb2 /dev/hdb3 /dev/hda10"},
        {"BadName", true, "/dev/hda10 /dev/hda11 /dev/sdb2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ti::ImageRecipe recipe = married_recipe();
        recipe.married = c.married;
        testing::TempDir dir;
        auto layout = ti::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
        if (!c.devlist.empty()) {
            for (std::uint64_t vs : {std::uint64_t{0}, layout.super_copy_volume_sector}) {
                auto [path, offset] = layout.locate(vs);
                // The new list is zero-padded to the whole 128-byte field.
                Bytes field(128);
                std::copy(c.devlist.begin(), c.devlist.end(), field.begin());
                ti::write_bytes(path, offset + 36, field);
                // The checksum is restamped, so the header is refused for its device list and not
                // for a bad checksum.
                ti::restamp_volume_record(layout, vs, 232, 2);
            }
        }
        set_drive_table({layout.path_a});
        auto ctx = create_volume_context(0, -1);
        // Clears the married warning from opening on drive A alone.
        ctx->error.clear();
        set_fault_plan({});
        EXPECT_EQ(split_volume(*ctx), -1);
        EXPECT_EQ(io_counts().drive_writes, 0u);
        // A refusal leaves no error in the context either.
        EXPECT_TRUE(ctx->error.empty()) << ctx->error.message;
        clear_fault_plan();
    }
}

// The log is read to its first sector that does not follow; a sector that cannot be read ended
// the log the same way, and the split went on writing with the rest of the log unclean. The
// split now stops before its first write and says why.
TEST(SplitFailure, AnUnreadableLogSectorStopsTheSplitBeforeAnyWrite) {
    ti::ImageRecipe recipe = married_recipe();
    // One map update past drive A's part, so the split has a log sector to rewrite.
    recipe.log_entries = {map_update(1, 0xFFFFFF00u)};
    std::uint64_t plan_reads = 0;
    {
        Pair pair(recipe);
        SplitPlan plan;
        set_fault_plan({});
        // Planning alone, with an empty plan so that only its reads are counted.
        ASSERT_EQ(plan_split(*pair.ctx, plan), 1);
        plan_reads = io_counts().drive_reads;  // the last one finds the end of the log
        clear_fault_plan();
    }
    Pair pair(recipe);
    // The first 4096 sectors of drive A, compared again after the failed split.
    const auto before = ti::read_bytes(pair.layout.path_a, 0, 4096 * 512);
    // The split reads as the plan did, so failing read number plan_reads hits the read that was to
    // find the end of the log.
    set_fault_plan({.drive_read = plan_reads});
    EXPECT_EQ(split_volume(*pair.ctx), -1);
    EXPECT_EQ(io_counts().drive_writes, 0u);
    clear_fault_plan();
    EXPECT_EQ(pair.ctx->error.title, "split_volume");
    EXPECT_EQ(pair.ctx->error.message,
              "Cannot read the transaction log of A drive! Nothing was written.");
    EXPECT_EQ(ti::read_bytes(pair.layout.path_a, 0, 4096 * 512), before);
}

TEST(SplitFailure, EveryFailedWriteAndAFailedFlushFail) {
    ti::ImageRecipe recipe = married_recipe();
    recipe.log_entries = {map_update(1, 0xFFFFFF00u)};
    std::uint64_t writes = 0;
    {
        Pair pair(recipe);
        set_fault_plan({});
        ASSERT_EQ(split_volume(*pair.ctx), 1);
        writes = io_counts().drive_writes;
    }
    ASSERT_EQ(writes, 5u) << "two header copies, two zone-map copies, one log sector";
    // Each write from 1 to writes fails in turn, and n = writes + 1 fails the flush instead.
    for (std::uint64_t n = 1; n <= writes + 1; ++n) {
        SCOPED_TRACE(n);
        // A fresh pair for every run, since a split that failed partway has already changed the
        // images.
        Pair pair(recipe);
        if (n <= writes) {
            set_fault_plan({.drive_write = n});
        } else {
            set_fault_plan({.fail_flush = true});
        }
        EXPECT_EQ(split_volume(*pair.ctx), -1);
        EXPECT_EQ(pair.ctx->error.title, "split_volume");
        clear_fault_plan();
    }
}

}  // namespace
}  // namespace drovik
