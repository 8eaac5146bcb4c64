/*
 * Tests the bootpage operations. fix_bootpage writes sector 0 for one of two fixed options, in the
 * drive's byte order, and then reopens the volume context. backup_bootpage and restore_bootpage
 * copy sector 0 to and from a file byte for byte. Each test builds images in a TempDir, points the
 * drive table at them with set_drive_table, and reads the prompts back through a PromptRecorder. A
 * fault plan makes a chosen read, write or flush fail, and clear_fault_plan must follow each
 * faulted call so that later calls run normally.
 */
#include "layout/bootpage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "mfs/bootpage_fix.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "report/mfsinfo.h"
#include "support/image_builder.h"
#include "support/prompt_recorder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Sector 0 as the fixed option should put it on a drive, written out byte by byte.
Bytes expected_sector(std::uint8_t active, std::uint8_t backup, const char* params, bool swapped) {
    // Every byte not set below stays zero, so comparing a whole sector also catches stray bytes
    // written anywhere else in the 512.
    Bytes s(512, 0);
    s[0] = 0x14;
    s[1] = 0x92;
    s[2] = active;
    s[3] = backup;
    // The params are copied without their terminator; the zero bytes after them end the string.
    std::memcpy(&s[4], params, std::strlen(params));
    std::memcpy(&s[132], "unnamed", 7);
    // The swap exchanges the bytes of every 16-bit word, so active and backup trade places too.
    // That is why the swapped rows of the case table expect 06 03 where the normal rows read 03
    // 06.
    if (swapped) {
        ti::swap16(s);
    }
    return s;
}

// One row per byte order and option: option 0 expects active 3, backup 6 and root=/dev/hda4, and
// option 1 expects 6, 3 and root=/dev/hda7.
struct FixCase {
    bool swapped;
    int option;
    std::uint8_t active, backup;
    const char* params;
    const char* first_four;  // as read from the drive
};

TEST(FixBootpage, WritesTheOptionImageInTheDrivesByteOrderAndReopens) {
    const FixCase cases[] = {
        {false, 0, 3, 6, "root=/dev/hda4", "\x14\x92\x03\x06"},
        {false, 1, 6, 3, "root=/dev/hda7", "\x14\x92\x06\x03"},
        {true, 0, 3, 6, "root=/dev/hda4", "\x92\x14\x06\x03"},
        {true, 1, 6, 3, "root=/dev/hda7", "\x92\x14\x03\x06"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "swapped " << c.swapped << " option " << c.option);
        // A fresh directory per case, so no image from an earlier case is ever read.
        testing::TempDir dir;
        ti::ImageRecipe recipe;
        recipe.swapped = c.swapped;
        // Start from the other option, so that the fix visibly changes the drive.
        recipe.active_boot = c.option == 0 ? 6 : 3;
        // Option 0 starts from active 6, backup 3 and hda7, and option 1 from the reverse, which
        // is always the other row's expected values.
        recipe.backup_boot = c.option == 0 ? 3 : 6;
        recipe.boot_params = c.option == 0 ? "root=/dev/hda7" : "root=/dev/hda4";
        const auto layout = ti::build_drive_images(recipe, dir.file("a.img"));
        // Drive number 0 now names this image.
        set_drive_table({dir.file("a.img")});
        // Drive A is 0 and drive B is -1, meaning there is none.
        auto ctx = create_volume_context(0, -1);
        ASSERT_EQ(ctx->opened, 1);

        testing::PromptRecorder prompts;
        // The second argument picks the drive to write (0 for A), and 1 means success.
        EXPECT_EQ(fix_bootpage(*ctx, 0, c.option), 1);
        const Bytes on_drive = ti::read_sector(dir.file("a.img"), 0);
        EXPECT_EQ(on_drive, expected_sector(c.active, c.backup, c.params, c.swapped));
        // A second check of the first four bytes, written out literally and independent of
        // expected_sector.
        EXPECT_EQ(0, std::memcmp(on_drive.data(), c.first_four, 4));
        EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Bootpage Fix] Bootpage is Fixed!"});

        // The context was reopened: it describes the drive as it now is.
        EXPECT_EQ(ctx->opened, 1);
        // The context holds the bootpage in normal byte order even on a swapped drive, so byte 2
        // is the active partition in every case.
        EXPECT_EQ(ctx->bootpage[2], c.active);
        const std::string report = mfsinfo_text(*ctx);
        // The root partition is reported as active + 1; for example, active 3 gives "Active Root
        // Partition: 4", which matches root=/dev/hda4.
        const std::string root_line = "Active Boot Partition: " + std::to_string(c.active) +
                                      "  Active Root Partition: " + std::to_string(c.active + 1);
        EXPECT_NE(report.find(root_line), std::string::npos) << report.substr(0, 300);
    }
}

TEST(FixBootpage, FailsQuietlyWhenTheDriveCannotBeOpened) {
    testing::TempDir dir;
    testing::make_blank_image(dir.file("a.img"), 64);
    set_drive_table({dir.file("a.img")});
    // A context that was never opened; only its drive numbers are set.
    VolumeContext ctx;
    ctx.drive_a = 0;
    ctx.drive_b = -1;
    testing::PromptRecorder prompts;
    // Drive slot 1 with drive_b at -1 leaves nothing to write to.
    EXPECT_EQ(fix_bootpage(ctx, 1, 0), -1) << "no drive B to write to";
    // Drive 7 is past the one-entry drive table, so it cannot be opened.
    ctx.drive_a = 7;
    EXPECT_EQ(fix_bootpage(ctx, 0, 0), -1);
    // Both failures are silent: not one prompt is shown.
    EXPECT_TRUE(prompts.prompts().empty());
    // The image on drive 0 was never touched.
    EXPECT_EQ(ti::read_sector(dir.file("a.img"), 0), Bytes(512, 0));
}

TEST(BootpageBackup, RoundTripKeepsTheDrivesByteOrder) {
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "normal");
        testing::TempDir dir;
        ti::ImageRecipe recipe;
        recipe.swapped = swapped;
        ti::build_drive_images(recipe, dir.file("a.img"));
        set_drive_table({dir.file("a.img")});
        const Bytes original = ti::read_sector(dir.file("a.img"), 0);
        // The first byte shows the order the image was built in: 0x92 on a swapped drive.
        EXPECT_EQ(original[0], swapped ? 0x92 : 0x14);

        testing::PromptRecorder prompts;
        ASSERT_EQ(backup_bootpage(0, dir.file("boot.tbp")), 1);
        // The backup does no byte-order conversion, so a swapped drive gives a swapped file.
        EXPECT_EQ(testing::read_whole_file(dir.file("boot.tbp")), original) << "verbatim copy";

        // Sector 0 is zeroed so that the restore has to rewrite it visibly.
        testing::write_file_bytes(dir.file("a.img"), 0, Bytes(512, 0));
        ASSERT_EQ(restore_bootpage(0, dir.file("boot.tbp")), 1);
        EXPECT_EQ(ti::read_sector(dir.file("a.img"), 0), original);
        // Both operations report to the same recorder, in call order.
        EXPECT_EQ(prompts.lines(),
                  (std::vector<std::string>{"[Bootpage Backup] Bootpage is Backed Up!",
                                            "[Bootpage Restore] Bootpage is Restored!"}));
    }
}

TEST(BootpageBackup, ReplacesAnOldFileAndReportsAnUnopenableDrive) {
    testing::TempDir dir;
    testing::make_blank_image(dir.file("a.img"), 64);
    // Only the first four bytes of sector 0 are set; the rest stay zero.
    testing::write_file_bytes(dir.file("a.img"), 0, {0x14, 0x92, 3, 6});
    // An existing four-sector file, longer than one bootpage.
    testing::make_blank_image(dir.file("old.tbp"), 4);
    // The second drive's image is never created.
    set_drive_table({dir.file("a.img"), dir.file("missing.img")});

    testing::PromptRecorder prompts;
    ASSERT_EQ(backup_bootpage(0, dir.file("old.tbp")), 1);
    // The old file is replaced, not merely overwritten: its length is now exactly one sector.
    EXPECT_EQ(testing::read_whole_file(dir.file("old.tbp")), ti::read_sector(dir.file("a.img"), 0));

    prompts.clear();
    EXPECT_EQ(backup_bootpage(1, dir.file("b.tbp")), -1);
    EXPECT_EQ(prompts.lines(),
              std::vector<std::string>{"[Bootpage Backup] BootpageBackup failed!"});
    // A backup whose drive fails to open leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.tbp")));

    prompts.clear();
    // A target in a directory that does not exist fails with the same message.
    EXPECT_EQ(backup_bootpage(0, dir.file("no/dir/b.tbp")), -1);
    EXPECT_EQ(prompts.lines(),
              std::vector<std::string>{"[Bootpage Backup] BootpageBackup failed!"});
}

// A failed read, write or flush used to end the bootpage backup, restore and fix with -1 and no
// word, so the command line exited 1 in silence. Each now says it failed.
TEST(BootpageFailures, FailedTransfersSaySo) {
    testing::TempDir dir;
    // A default recipe is enough; the bytes themselves are not checked here.
    ti::build_drive_images(ti::ImageRecipe{}, dir.file("a.img"));
    set_drive_table({dir.file("a.img")});
    {
        // Swallows the prompt from the set-up backup, so each case below starts with an empty
        // recorder.
        testing::PromptRecorder quiet;
        // This creates the boot.tbp that the restore cases read.
        ASSERT_EQ(backup_bootpage(0, dir.file("boot.tbp")), 1);
    }
    struct Case {
        const char* name;
        // A count of 1 makes the first transfer of that kind fail.
        FaultPlan plan;
        std::function<int()> run;
        const char* line;
    };
    const Case cases[] = {
        {"backup: drive read",
         {.drive_read = 1},
         [&] { return backup_bootpage(0, dir.file("b.tbp")); },
         "[Bootpage Backup] BootpageBackup failed!"},
        {"backup: file write",
         {.file_write = 1},
         [&] { return backup_bootpage(0, dir.file("b.tbp")); },
         "[Bootpage Backup] BootpageBackup failed!"},
        {"backup: file flush",
         {.fail_flush = true},
         [&] { return backup_bootpage(0, dir.file("b.tbp")); },
         "[Bootpage Backup] BootpageBackup failed!"},
        {"restore: file read",
         {.file_read = 1},
         [&] { return restore_bootpage(0, dir.file("boot.tbp")); },
         "[Bootpage Restore] Error reading the bootpage backup file. Restore failed!"},
        {"restore: drive write",
         {.drive_write = 1},
         [&] { return restore_bootpage(0, dir.file("boot.tbp")); },
         "[Bootpage Restore] Error writing the bootpage. Restore failed!"},
        {"fix: drive write",
         {.drive_write = 1},
         [&] {
             // The context is opened inside the run, under the fault plan; a plan that fails only
             // writes lets its reads through.
             auto ctx = create_volume_context(0, -1);
             return fix_bootpage(*ctx, 0, 0);
         },
         "[Bootpage Fix] Error writing the bootpage. Bootpage Fix failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PromptRecorder prompts;
        // The plan is set for the run alone and cleared before the checks, so a failing
        // expectation cannot leave later cases faulted.
        set_fault_plan(c.plan);
        EXPECT_EQ(c.run(), -1);
        clear_fault_plan();
        // Each failure gives exactly one message, and never a success line as well.
        EXPECT_EQ(prompts.lines(), std::vector<std::string>{c.line});
    }
}

TEST(BootpageRestore, RefusesWhatIsNotABootpageBackupBeforeOpeningTheDrive) {
    struct Case {
        const char* what;
        Bytes file;
        bool exists;
        const char* message;  // empty: quiet failure
    };
    Bytes zeros(512, 0);
    // A file one byte short that starts with the right two bytes, so the length is checked as well
    // as the start.
    Bytes short_file(511, 0);
    short_file[0] = 0x14;
    short_file[1] = 0x92;
    const Case cases[] = {
        {"starts 00 00", zeros, true, "[Bootpage Restore] Not a bootpage backup. Aborting!"},
        {"511 bytes", short_file, true, "[Bootpage Restore] Not a bootpage backup. Aborting!"},
        {"empty", {}, true, "[Bootpage Restore] Not a bootpage backup. Aborting!"},
        {"missing", {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        testing::make_blank_image(dir.file("a.img"), 64);
        // Sector 0 gets nonzero bytes, so any write to it would show.
        testing::write_file_bytes(dir.file("a.img"), 0, {0x33, 0xC0, 0x8E, 0x01});
        const Bytes before = ti::read_sector(dir.file("a.img"), 0);
        if (c.exists) {
            // make_blank_image with 0 sectors creates an empty file, which the contents then
            // overwrite.
            testing::make_blank_image(dir.file("f.tbp"), 0);
            if (!c.file.empty()) {
                testing::write_file_bytes(dir.file("f.tbp"), 0, c.file);
            }
        }
        // Drive 1 does not exist: the file is judged before any drive is opened.
        set_drive_table({dir.file("a.img"), dir.file("gone.img")});
        // For drive 1 the refusal message still comes from the file check, since that drive's
        // image does not exist.
        for (int drive : {0, 1}) {
            testing::PromptRecorder prompts;
            EXPECT_EQ(restore_bootpage(drive, dir.file("f.tbp")), -1);
            if (*c.message != 0) {
                EXPECT_EQ(prompts.lines(), std::vector<std::string>{c.message});
            } else {
                EXPECT_TRUE(prompts.prompts().empty());
            }
        }
        EXPECT_EQ(ti::read_sector(dir.file("a.img"), 0), before);
        // The restore did not create the missing drive image.
        EXPECT_FALSE(std::filesystem::exists(dir.file("gone.img")));
    }
}

TEST(BootpageRestore, WritesASwappedBackupOntoAnyDriveUnchanged) {
    testing::TempDir dir;
    testing::make_blank_image(dir.file("a.img"), 64);
    // The 0xA5 filler makes every byte of the sector count in the comparison.
    Bytes file(512, 0xA5);
    // The file starts with the two bytes in swapped order, and restore accepts it as it is.
    file[0] = 0x92;
    file[1] = 0x14;
    testing::make_blank_image(dir.file("s.tbp"), 1);
    testing::write_file_bytes(dir.file("s.tbp"), 0, file);
    set_drive_table({dir.file("a.img")});
    testing::PromptRecorder prompts;
    ASSERT_EQ(restore_bootpage(0, dir.file("s.tbp")), 1);
    EXPECT_EQ(ti::read_sector(dir.file("a.img"), 0), file);
    EXPECT_EQ(ti::read_sector(dir.file("a.img"), 1), Bytes(512, 0)) << "only sector 0 written";
}

}  // namespace
}  // namespace drovik
