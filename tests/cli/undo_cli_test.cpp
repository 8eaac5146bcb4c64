// Undo files from the command line: every in-place subcommand writes one and says where, drovik-cli
// undo puts the drives back, and the refusals write nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "layout/bootpage.h"
#include "support/cli_runner.h"
#include "support/content_hash.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using testing::CliRun;
using testing::run_cli;

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Writes `bytes` to a new file at `path` (replacing one that is there).
void write_new_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // The file is first made as an image of zero sectors, and then the bytes are written from
    // offset 0.
    testing::make_blank_image(path, 0);
    testing::write_file_bytes(path, 0, bytes);
}

// The commands the tests run keep their undo files in a scratch folder, never in the state
// folder of whoever runs the tests. Set once, for every test of this program.
[[maybe_unused]] const bool kScratchStateFolder = [] {
    // The TempDir is static, so the folder lives until the program ends. The lambda runs once
    // during static initialization, before any test. The overwrite flag 1 replaces any
    // XDG_STATE_HOME the caller had set, and a run given its own environment still overrides it.
    static testing::TempDir state;
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    return true;
}();

// Runs drovik-cli with standard input from /dev/null (no terminal) and the given environment.
bool contains(const std::string& text, const std::string& part) {
    // Finds part anywhere in text; an empty part always matches.
    return text.find(part) != std::string::npos;
}

// Gives the same small sizes as the maintenance tests and leaves every other field at its default.
ti::ImageRecipe small_recipe() {
    ti::ImageRecipe recipe;
    recipe.inode_count = 256;
    recipe.media_sectors = 65536;
    recipe.media2_sectors = 32768;
    recipe.b_media_sectors = 65536;
    recipe.root_sectors = recipe.var_sectors = recipe.swap_sectors = 2048;
    return recipe;
}

// Returns drive A's hash, followed by drive B's only when the layout has a B image. Comparing two
// of these vectors compares both drives at once.
std::vector<std::string> hashes(const ti::ImageLayout& layout) {
    std::vector<std::string> h{testing::content_hash(layout.path_a)};
    if (layout.has_b_image) {
        h.push_back(testing::content_hash(layout.path_b));
    }
    return h;
}

// Done when: drovik-mkimage, drovik-cli mfsadd, drovik-cli undo, and the image is as it was,
// byte for byte.
TEST(UndoCli, MfsaddThenUndoGivesTheImageBackByteForByte) {
    // The state folder is given per run through env, so the default undo folder becomes
    // state/drovik/undo/.
    testing::TempDir dir;
    const std::string image = dir.file("a.img"), copy = dir.file("copy.img");
    const std::string state = dir.file("state");
    const std::string env = "XDG_STATE_HOME=" + state;
    // DROVIK_MKIMAGE_PATH must expand to a string literal. It is joined to the next literal before
    // the std::string + applies.
    ASSERT_EQ(std::system((DROVIK_MKIMAGE_PATH " --extra-free -q " + image).c_str()), 0);
    // The copy is kept as the reference for the byte-for-byte checks made after each undo step.
    ASSERT_EQ(std::system(("cp --sparse=always " + image + " " + copy).c_str()), 0);

    const CliRun add = run_cli(dir, "mfsadd --yes -a " + image, env);
    ASSERT_EQ(add.code, 0) << add.err;
    const std::string folder = state + "/drovik/undo/";
    ASSERT_TRUE(contains(add.out, "Undo file: " + folder)) << add.out;
    // "Undo file: " is 11 characters long. The path is taken from there up to the first newline,
    // which relies on that line being the first line of stdout.
    const std::string file = add.out.substr(11, add.out.find('\n') - 11);
    EXPECT_TRUE(file.ends_with("-mfsadd.undo")) << file;
    EXPECT_TRUE(std::filesystem::exists(file));
    // mfsadd must have changed the image; otherwise the later match with the copy would prove
    // nothing.
    ASSERT_FALSE(testing::same_bytes(image, copy)) << "mfsadd wrote";

    const CliRun list = run_cli(dir, "undo --list", env);
    EXPECT_EQ(list.code, 0) << list.err;
    // The list shows the file's path, then an indented line beginning with the operation name,
    // then the drive it recorded.
    EXPECT_TRUE(contains(list.out, file + "\n  mfsadd, ")) << list.out;
    EXPECT_TRUE(contains(list.out, "  drive A: " + image + ", ")) << list.out;

    const CliRun dry = run_cli(dir, "undo --dry-run " + file, env);
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_TRUE(contains(dry.out, "Dry run: nothing was written.")) << dry.out;
    // The image still differs from the copy after the dry run.
    EXPECT_FALSE(testing::same_bytes(image, copy));

    const CliRun refused = run_cli(dir, "undo " + file, env);
    EXPECT_EQ(refused.code, 1) << "no terminal and no --yes";
    EXPECT_TRUE(
        contains(refused.err, "[Undo] You are about to write to Tivo drive(s). Are you sure?"))
        << refused.err;

    const CliRun undo = run_cli(dir, "undo --yes " + file, env);
    EXPECT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(contains(undo.out, "Undone: the drives are back as they were before mfsadd"))
        << undo.out;
    EXPECT_TRUE(contains(undo.out, "the volume opens again")) << undo.out;
    EXPECT_TRUE(testing::same_bytes(image, copy)) << "byte for byte";

    // Done twice, the drive no longer holds what mfsadd wrote.
    const CliRun again = run_cli(dir, "undo --yes " + file, env);
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(contains(again.out, "no longer hold what the operation wrote")) << again.out;
    EXPECT_TRUE(contains(again.err, "the undo was refused; nothing was written")) << again.err;
    EXPECT_TRUE(testing::same_bytes(image, copy));
}

// Every in-place subcommand records an undo file where --undo-file says, and undo puts the
// drives back; --no-undo records none.
TEST(UndoCli, EveryInPlaceSubcommandRecordsAndIsUndone) {
    // recipe and prepare are optional. recipe adjusts the build; prepare runs after the images
    // exist and before the command.
    struct Case {
        const char* name;
        std::function<void(ti::ImageRecipe&)> recipe;
        std::function<void(const ti::ImageLayout&, const testing::TempDir&)> prepare;
        std::string args;  // {a}, {b} and {dir} stand for the drives and the scratch folder
    };
    const Case cases[] = {
        {"mfsadd", [](ti::ImageRecipe& r) { r.extra_free_entry = true; }, nullptr, "mfsadd -a {a}"},
        {"supersize", nullptr, nullptr, "supersize on -a {a}"},
        {"split", [](ti::ImageRecipe& r) { r.married = true; }, nullptr, "split -a {a} -b {b}"},
        {"fix-divorce-s3", [](ti::ImageRecipe& r) { r.model = "TCD648250B"; },
         [](const ti::ImageLayout& layout, const testing::TempDir&) {
             // The same change is made at volume sector 0 and at the copy. A 32-bit big-endian
             // value 65536 past total_secs is written at offset 164, and the record checksum is
             // stored again afterwards.
             for (std::uint64_t vs : {std::uint64_t{0}, layout.super_copy_volume_sector}) {
                 auto [path, offset] = layout.locate(vs);
                 Bytes image = ti::read_bytes(path, offset, 512);
                 ti::put_be32(image, 164, static_cast<std::uint32_t>(layout.total_secs + 65536));
                 ti::store_record_checksum(image.data(), 232, 2);
                 ti::write_bytes(path, offset, image);
             }
         },
         "fix-divorce-s3 -a {a}"},
        {"delete-format", nullptr, nullptr, "delete-format -a {a}"},
        {"bootpage fix", nullptr, nullptr, "bootpage fix --option 2 -a {a}"},
        {"bootpage restore", nullptr,
         [](const ti::ImageLayout&, const testing::TempDir& dir) {
             // Writes a bootpage made by make_bootpage to boot.tbp in the test folder, for
             // bootpage restore to read.
             const Bootpage page = make_bootpage(6, 3, "root=/dev/hda7");
             write_new_file(dir.file("boot.tbp"), Bytes(page.bytes.begin(), page.bytes.end()));
         },
         "bootpage restore -a {a} {dir}/boot.tbp"},
        {"fix-swap", [](ti::ImageRecipe& r) { r.swap_style = ti::SwapStyle::kNone; }, nullptr,
         "fix-swap -a {a}"},
        {"kernel restore", nullptr,
         [](const ti::ImageLayout&, const testing::TempDir& dir) {
             // This is a 1048576-byte kernel file of 0x5A bytes whose first four bytes are set to
             // fixed values.
             Bytes kernel(1048576, 0x5A);
             kernel[1] = 0x52;
             kernel[2] = 0x50;
             kernel[3] = 0x4F;
             kernel[0] = 0;
             write_new_file(dir.file("k.tak"), kernel);
         },
         "kernel restore -a {a} {dir}/k.tak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        ti::ImageRecipe recipe = small_recipe();
        if (c.recipe) {
            c.recipe(recipe);
        }
        // A B image is built only for married recipes; the other cases pass an empty path.
        const auto layout = ti::build_drive_images(recipe, dir.file("a.img"),
                                                   recipe.married ? dir.file("b.img") : "");
        if (c.prepare) {
            c.prepare(layout, dir);
        }
        std::string args = c.args;
        // Each placeholder is replaced wherever it occurs. The search starts again from the
        // beginning after each replacement, so "split -a {a} -b {b}" gets both drive paths.
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"{a}", layout.path_a}, {"{b}", layout.path_b}, {"{dir}", dir.path().string()}}) {
            for (auto at = args.find(key); at != std::string::npos; at = args.find(key)) {
                args.replace(at, key.size(), value);
            }
        }
        // The hashes must differ after the command and match again after the undo.
        const std::vector<std::string> before = hashes(layout);
        const std::string file = dir.file("run.undo");
        // --undo-file puts the file at the given path, and stdout must name that exact path.
        const CliRun run = run_cli(dir, args + " --yes --undo-file " + file);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(contains(run.out, "Undo file: " + file + "\n")) << run.out;
        ASSERT_NE(hashes(layout), before);

        const CliRun undo = run_cli(dir, "undo --yes " + file);
        EXPECT_EQ(undo.code, 0) << undo.out << undo.err;
        EXPECT_EQ(hashes(layout), before);

        // This third run works on the image the undo restored. It uses a state folder that does
        // not exist yet, and after a successful --no-undo run that folder must still be missing.
        const std::string state = dir.file("state");
        const CliRun off = run_cli(dir, args + " --yes --no-undo", "XDG_STATE_HOME=" + state);
        EXPECT_EQ(off.code, 0) << off.err;
        EXPECT_FALSE(contains(off.out, "Undo file:"));
        EXPECT_FALSE(std::filesystem::exists(state)) << "no undo file, no folder";
        EXPECT_NE(hashes(layout), before);
    }
}

// An undo file that cannot be created stops the command before it asks or writes anything.
TEST(UndoCli, AnUndoFileThatCannotBeCreatedStopsTheCommand) {
    testing::TempDir dir;
    ti::ImageRecipe recipe = small_recipe();
    const auto layout = ti::build_drive_images(recipe, dir.file("a.img"));
    const std::vector<std::string> before = hashes(layout);
    // taken.undo holds one byte. At the end it must still hold that one byte, which shows it was
    // never overwritten.
    write_new_file(dir.file("taken.undo"), Bytes{1});
    struct Case {
        const char* name;
        std::string option;
        std::string env;
    };
    const Case cases[] = {
        {"missing folder", "--undo-file " + dir.file("none/x.undo"), ""},
        {"existing file", "--undo-file " + dir.file("taken.undo"), ""},
        {"state folder is a file", "", "XDG_STATE_HOME=" + dir.file("taken.undo")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run =
            run_cli(dir, "supersize on --yes -a " + layout.path_a + " " + c.option, c.env);
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(contains(run.err, "the operation was not started")) << run.err;
        // Any [MfsSupersize] text would mean the command had prompted or run before the failure.
        EXPECT_FALSE(contains(run.err, "[MfsSupersize]")) << "not asked, not run";
        EXPECT_EQ(hashes(layout), before);
    }
    EXPECT_EQ(testing::read_whole_file(dir.file("taken.undo")), Bytes{1});
    // --no-undo together with --undo-file is a usage error, and so is undo without a file; both
    // exit 2.
    EXPECT_EQ(run_cli(dir, "supersize on -a x --no-undo --undo-file y").code, 2);
    EXPECT_EQ(run_cli(dir, "undo").code, 2);
}

// The drives are looked for where the file recorded them, or where -a and -b say.
TEST(UndoCli, DrivesMovedElsewhereAreNamedWithAAndB) {
    testing::TempDir dir;
    ti::ImageRecipe recipe = small_recipe();
    recipe.married = true;
    // An extra free entry on B gives mfsadd something to write on both drives.
    recipe.extra_free_entry_b = true;
    const auto layout = ti::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
    const std::vector<std::string> before = hashes(layout);
    const std::string file = dir.file("add.undo");
    ASSERT_EQ(run_cli(dir, "mfsadd --yes -a " + layout.path_a + " -b " + layout.path_b +
                               " --undo-file " + file)
                  .code,
              0);
    // After the rename, the B path recorded in the undo file no longer exists, so the undo must
    // fail and name that path.
    std::filesystem::rename(layout.path_b, dir.file("moved-b.img"));
    const CliRun missing = run_cli(dir, "undo --yes " + file);
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(contains(missing.out, "drive B (" + layout.path_b + ") cannot be opened"))
        << missing.out;
    const CliRun moved = run_cli(dir, "undo --yes -b " + dir.file("moved-b.img") + " " + file);
    EXPECT_EQ(moved.code, 0) << moved.out << moved.err;
    // B is moved back before hashing, because hashes reads layout.path_b.
    std::filesystem::rename(dir.file("moved-b.img"), layout.path_b);
    EXPECT_EQ(hashes(layout), before);
}

}  // namespace
}  // namespace drovik
