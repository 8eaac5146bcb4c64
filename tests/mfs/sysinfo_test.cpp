/*
 * Tests how the volume reads three facts from directories in a built image. The software version
 * comes from /SwSystem, the model from /Config/ModelInformation and the loop set from
 * /Resource/LoopSet. The `Database` fixture builds one drive image, registers it as drive 0 and
 * opens a context. Its `rewrite` then replaces a directory inode's inline entries directly in the
 * image file, so each case can call a reader again on fresh entries. The tests also check that
 * `mfs_initialize` succeeds with the defaults "unknown", "not set in MFS" and 0 when a directory
 * is missing, not a live directory, or yields no match.
 */
#include "mfs/sysinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mfs/inode.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;

using Entries = std::vector<std::pair<std::string, std::uint32_t>>;  // name, fsid

struct Database {
    testing::TempDir dir;
    ti::ImageLayout layout;
    std::unique_ptr<VolumeContext> ctx;

    // These sizes override whatever the caller's recipe held. Drive B is given as -1, so only
    // drive A is opened.
    explicit Database(ti::ImageRecipe recipe = {}) {
        recipe.inode_count = 256;
        recipe.media_sectors = 65536;
        recipe.media2_sectors = 32768;
        recipe.root_sectors = recipe.var_sectors = recipe.swap_sectors = 2048;
        layout = ti::build_drive_images(recipe, dir.file("a.img"));
        set_drive_table({layout.path_a});
        ctx = create_volume_context(0, -1);
    }

    // Replaces the inline data of the directory at `path` by `entries`; `type` and `refcount`
    // overwrite the inode's own when given.
    void rewrite(const std::string& path, const Entries& entries, int type = -1,
                 int refcount = -1) {
        // The inline data starts with one zero word, and the entries follow it.
        std::vector<std::uint8_t> data(4, 0);
        for (const auto& [name, fsid] : entries) {
            // An entry holds an fsid at +0, its length at +4, its type at +5 and the name with a
            // NUL from +6, rounded up to a multiple of 4. For "ACTIVE" that is 6 + 6 + 1 = 13,
            // rounded to 16. For "9.3" it is 10, rounded to 12.
            const std::size_t len = (6 + name.size() + 1 + 3) & ~std::size_t{3};
            std::vector<std::uint8_t> e(len, 0);
            ti::put_be32(e, 0, fsid);
            e[4] = static_cast<std::uint8_t>(len);
            e[5] = tyDb;
            std::copy(name.begin(), name.end(), e.begin() + 6);
            data.insert(data.end(), e.begin(), e.end());
        }
        // Inline data starts at byte 60 of the 512-byte inode, which leaves 452 bytes for it.
        ASSERT_LT(data.size(), 452u);
        const ti::InodeFact* f = layout.inode_at(path);
        ASSERT_NE(f, nullptr) << path;
        auto [file, offset] = layout.locate(f->volume_sector);
        auto img = ti::read_bytes(file, offset, 512);
        // Old entries past the new data are zeroed, so no stale names remain.
        std::fill(img.begin() + 60, img.end(), 0);
        std::copy(data.begin(), data.end(), img.begin() + 60);
        // Byte 24 holds the data size, which bounds the directory walk.
        ti::put_be32(img, 24, static_cast<std::uint32_t>(data.size()));
        ti::put_be32(img, 56, 0);
        // The type byte at 40 and the refcount at 4 are replaced only for a non-negative argument.
        if (type >= 0) {
            img[40] = static_cast<std::uint8_t>(type);
        }
        if (refcount >= 0) {
            ti::put_be32(img, 4, static_cast<std::uint32_t>(refcount));
        }
        // The checksum is recomputed over the edited 512 bytes so that the inode still matches it.
        ti::store_record_checksum(img.data(), 512, 12);
        ti::write_bytes(file, offset, img);
    }
};

// The version is the name of a non-active entry whose fsid equals that of the first active entry.
// An entry counts as active when its name matches the start of "ACTIVE", so "ACT" and "" count
// too. Without any active entry, fsid 0 is looked for. In EmptyNameCountsAsActive the first entry,
// "", sets fsid 6, and "y" is the only non-active name with fsid 6. Names are cut to 55
// characters.
TEST(SystemInfo, SoftwareVersionIsTheNameSharingTheActiveFsid) {
    Database db;
    ASSERT_EQ(db.ctx->opened, 1);
    const std::string long_name(70, 'v');
    struct Case {
        const char* name;
        Entries entries;
        int result;
        std::string software;
    } cases[] = {
        {"Active", {{"ACTIVE", 7}, {"9.3-01-2-240", 7}, {"9.2-01-2-240", 5}}, 1, "9.3-01-2-240"},
        {"ActiveListedLast",
         {{"9.2-01-2-240", 5}, {"9.3-01-2-240", 7}, {"ACTIVE", 7}},
         1,
         "9.3-01-2-240"},
        {"NoActiveTakesFsidZero", {{"9.3", 5}, {"9.2", 0}}, 1, "9.2"},
        {"NoActiveNoFsidZero", {{"9.3", 5}, {"9.2", 6}}, 0, ""},
        {"ShortNameCountsAsActive", {{"ACT", 5}, {"9.1", 5}}, 1, "9.1"},
        {"EmptyNameCountsAsActive", {{"", 6}, {"ACTIVE", 5}, {"x", 5}, {"y", 6}}, 1, "y"},
        {"ActiveWithoutPartner", {{"ACTIVE", 7}, {"9.2", 5}}, 0, ""},
        {"EmptyDirectory", {}, 0, ""},
        {"LongNameIsCut", {{"ACTIVE", 9}, {long_name, 9}}, 1, long_name.substr(0, 55)},
    };
    for (const auto& c : cases) {
        db.rewrite("/SwSystem", c.entries);
        // The "before" value shows that a failed read leaves the field untouched.
        db.ctx->software = "before";
        EXPECT_EQ(read_software_version(*db.ctx), c.result) << c.name;
        EXPECT_EQ(db.ctx->software, c.result ? c.software : "before") << c.name;
    }
    // Through the open, a failed read gives the default.
    db.rewrite("/SwSystem", {{"9.3", 5}});
    // With {"9.3", 5} there is no active entry and no fsid 0, so the read fails, yet the open
    // still succeeds with the default.
    ASSERT_EQ(mfs_initialize(*db.ctx), 1);
    EXPECT_EQ(db.ctx->software, "unknown");
}

// The model key must be exactly "Active", so case matters here. The partner's name is taken up to
// its first '~' and cut to 31 characters.
TEST(SystemInfo, ModelIsTheActiveNameUpToItsTilde) {
    Database db;
    struct Case {
        const char* name;
        Entries entries;
        int result;
        std::string model;
    } cases[] = {
        {"Tilde", {{"Active", 3}, {"TCD648250B~1", 3}, {"TCD540040~1", 4}}, 1, "TCD648250B"},
        {"NoTilde", {{"Active", 3}, {"TCD540040", 3}}, 1, "TCD540040"},
        {"UpperCaseKeyDoesNotMatch", {{"ACTIVE", 3}, {"TCD540040", 3}}, 0, ""},
        {"NoPartner", {{"Active", 3}, {"TCD540040~1", 4}}, 0, ""},
        {"LongNameIsCut",
         {{"Active", 2}, {std::string(40, 'M') + "~2", 2}},
         1,
         std::string(31, 'M')},
    };
    for (const auto& c : cases) {
        db.rewrite("/Config/ModelInformation", c.entries);
        db.ctx->model = "before";
        EXPECT_EQ(read_model(*db.ctx), c.result) << c.name;
        EXPECT_EQ(db.ctx->model, c.result ? c.model : "before") << c.name;
    }
    // Fsid 3 has no partner, so the open falls back to the default model.
    db.rewrite("/Config/ModelInformation", {{"Active", 3}, {"TCD540040~1", 4}});
    ASSERT_EQ(mfs_initialize(*db.ctx), 1);
    EXPECT_EQ(db.ctx->model, "not set in MFS");
}

// The loop set is the largest fsid among all entries, and an empty directory gives 0.
TEST(SystemInfo, LoopSetIsTheLargestFsid) {
    Database db;
    EXPECT_EQ(read_loop_set(*db.ctx), 1000u);  // the builder's default
    db.rewrite("/Resource/LoopSet", {{"a", 5}, {"b", 0x80000001u}, {"c", 7}});
    // 0x80000001 wins over 5 and 7, so fsids are compared as unsigned values.
    EXPECT_EQ(read_loop_set(*db.ctx), 0x80000001u);
    db.rewrite("/Resource/LoopSet", {});
    EXPECT_EQ(read_loop_set(*db.ctx), 0u);
}

// A refcount of 0, or an inode type other than a directory (tyDb, tyFile), makes each reader fail.
// The open still succeeds and all three facts take their defaults.
TEST(SystemInfo, DirectoryMustBeALiveDirectory) {
    Database db;
    db.rewrite("/SwSystem", {{"ACTIVE", 7}, {"9.3", 7}}, -1, 0);  // refcount 0
    db.rewrite("/Config/ModelInformation", {{"Active", 3}, {"TCD540040", 3}}, tyDb);
    db.rewrite("/Resource/LoopSet", {{"a", 5}}, tyFile);
    ASSERT_EQ(mfs_initialize(*db.ctx), 1);
    EXPECT_EQ(db.ctx->software, "unknown");
    EXPECT_EQ(db.ctx->model, "not set in MFS");
    EXPECT_EQ(db.ctx->loop_set, 0u);
}

// With none of the three directories built, the open reports no error and keeps the defaults.
TEST(SystemInfo, MissingDirectoriesGiveTheDefaults) {
    ti::ImageRecipe recipe;
    recipe.with_model = false;
    recipe.with_software = false;
    recipe.with_loop_set = false;
    Database db(recipe);
    ASSERT_EQ(db.ctx->opened, 1);
    EXPECT_EQ(db.ctx->error.number, 0);
    EXPECT_EQ(db.ctx->software, "unknown");
    EXPECT_EQ(db.ctx->model, "not set in MFS");
    EXPECT_EQ(db.ctx->loop_set, 0u);
}

}  // namespace
}  // namespace drovik
