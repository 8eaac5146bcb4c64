/*
 * Tests the mfsinfo report in its three forms: the CRLF text from mfsinfo_text, the field-by-field
 * dialog content from mfsinfo_dialog_content, and the file written by mfsinfo_write_text. Most
 * cases build one or two drive images with the test image builder, register their paths in the
 * drive table and open a volume context over them. Expected values are either fixed by the recipe
 * or read back from the built layout. Cases no built volume reaches, such as a signed boot byte,
 * sizes at the 32-bit limit or an empty media region, use a context filled by hand.
 */
#include "report/mfsinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;

// The checksum field of a zone map header as stored on a (not swapped) image.
std::uint32_t stored_zone_checksum(const ti::ImageLayout& layout, std::size_t zone) {
    // locate turns the map's start sector into the image file and the byte offset that hold it;
    // the field is read big-endian, four bytes in.
    auto [path, offset] = layout.locate(layout.zones[zone].map_start);
    return ti::get_be32(ti::read_bytes(path, offset + 40, 4), 0);
}

// Lowercase hex with no padding and no prefix, the form the report's checksum= field is expected
// to take.
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Members are destroyed in reverse order, so the context goes first and the temporary directory
// holding its image files goes last.
struct OpenedImage {
    testing::TempDir dir;
    ti::ImageLayout layout;
    std::unique_ptr<VolumeContext> ctx;
};

std::unique_ptr<OpenedImage> open_image(const ti::ImageRecipe& recipe) {
    auto img = std::make_unique<OpenedImage>();
    const std::string a = img->dir.file("a.img");
    const std::string b = recipe.married ? img->dir.file("b.img") : "";
    img->layout = ti::build_drive_images(recipe, a, b);
    if (recipe.married) {
        set_drive_table({a, b});
        // The context opens drive table entry 0 as drive A and entry 1 as drive B; the unmarried
        // case passes -1 so no drive B is opened.
        img->ctx = create_volume_context(0, 1);
    } else {
        set_drive_table({a});
        img->ctx = create_volume_context(0, -1);
    }
    return img;
}

TEST(MfsinfoText, SingleDrive32BitReportByteForByte) {
    ti::ImageRecipe recipe;
    recipe.second_pair = false;
    // 4194304 sectors of 512 bytes make the 2.0G media region; with the 22528-sector application
    // region the total is 22528 + 4194304 = 4216832. Hours are cut down, not rounded: 4194304 /
    // 1873920 gives 2 SA hours and 4194304 / 2146596 gives 1 DTV hour.
    recipe.media_sectors = 4194304;
    auto img = open_image(recipe);
    // Nothing below means anything unless the volume opened, so a failed open stops the test here
    // instead of showing up as a long string mismatch.
    ASSERT_EQ(img->ctx->opened, 1);
    // This media size yields four zones, printed as Z0 to Z3 below.
    ASSERT_EQ(img->layout.zones.size(), 4u);
    const auto& z = img->layout.zones;
    // Free counts and checksums depend on how the builder fills the zones: taken from the image.
    auto tail = [&](std::size_t i) {
        return "\tfree=" + std::to_string(z[i].free) +
               " checksum=" + hex(stored_zone_checksum(img->layout, i)) +
               " logstamp=1000 num_bitmap=" + std::to_string(z[i].num_bitmap) + "\r\n";
    };

    // Partition lengths and bases are in sectors, and the size column is length × 512 bytes: for
    // example, 63 sectors = 32256 bytes = 31.5K, and 65536 sectors = 32.0M.
    const std::string expected =
        "Mfsinfo (Drive 0)\r\n\r\n"
        "Boot Page\r\n"
        "\tBoot Page: root=/dev/hda4\r\n"
        "\tActive Boot Partition: 3  Active Root Partition: 4\r\n"
        "\tBackup Boot Partition: 6  Backup Root Partition: 7\r\n"
        "\r\nMFS Super Header\r\n"
        "\tstate=0 magic=abbafeed\r\n"
        "devlist=/dev/hda10 /dev/hda11\r\n"
        "zonemap_ptr=1 total_secs=4216832\r\n"
        "\r\nZone Maps\r\n"
        "Z0:\ttype=0\r\n\tmap_start=1 map_size=2 backup_map_start=22519\r\n"
        "\tnext_map_start=3 next_map_size=2 next_backup_map_start=22521\r\n"
        "\tzone_first=1122 zone_last=3169 zone_size=2048 min(chunk)=2\r\n" +
        tail(0) +
        "Z1:\ttype=0\r\n\tmap_start=3 map_size=2 backup_map_start=22521\r\n"
        "\tnext_map_start=5 next_map_size=2 next_backup_map_start=22523\r\n"
        "\tzone_first=3170 zone_last=5217 zone_size=2048 min(chunk)=2\r\n" +
        tail(1) +
        "Z2:\ttype=1\r\n\tmap_start=5 map_size=2 backup_map_start=22523\r\n"
        "\tnext_map_start=7 next_map_size=2 next_backup_map_start=22525\r\n"
        "\tzone_first=5218 zone_last=21601 zone_size=16384 min(chunk)=8\r\n" +
        tail(2) +
        "Z3:\ttype=2\r\n\tmap_start=7 map_size=2 backup_map_start=22525\r\n"
        "\tnext_map_start=0 next_map_size=0 next_backup_map_start=2863311530\r\n"
        "\tzone_first=22528 zone_last=4216831 zone_size=4194304 min(chunk)=2048\r\n" +
        tail(3) +
        "\r\nPartition Maps\r\n"
        " #:                  type name                            length base      ( size  )\r\n"
        "  1   Apple_partition_map Apple                               63@1         (  31.5K)\r\n"
        "  2                 Image Bootstrap 1                       2048@64        (   1.0M)\r\n"
        "  3                 Image Kernel 1                          8192@2112      (   4.0M)\r\n"
        "  4                  Ext2 Root 1                           65536@10304     (  32.0M)\r\n"
        "  5                 Image Bootstrap 2                       2048@75840     (   1.0M)\r\n"
        "  6                 Image Kernel 2                          8192@77888     (   4.0M)\r\n"
        "  7                  Ext2 Root 2                           65536@86080     (  32.0M)\r\n"
        "  8                  Swap Linux swap                      131072@151616    (  64.0M)\r\n"
        "  9                  Ext2 /var                             65536@282688    (  32.0M)\r\n"
        " 10                   MFS MFS application region           22528@348224    (  11.0M)\r\n"
        " 11                   MFS MFS media region               4194304@370752    (   2.0G)\r\n"
        "\r\nTotal SA SD Hours: 2\tTotal DTV SD Hours: 1\t100 % Free\r\n"
        "Software: 9.3-01-2-540\tTivo Model: TCD540040";
    EXPECT_EQ(mfsinfo_text(*img->ctx), expected);
}

// Each variant is checked only on the lines where it differs from the plain single-drive report,
// with the values taken from the built layout.
TEST(MfsinfoText, VariantsShowTheirOwnKeyLines) {
    {
        ti::ImageRecipe recipe;
        recipe.swapped = true;
        auto img = open_image(recipe);
        ASSERT_EQ(img->ctx->opened, 1);
        const std::string text = mfsinfo_text(*img->ctx);
        // A swapped image adds "(Byte Swapped)" to the text caption, while the dialog spells its
        // caption "Bootpage"; being unmarried, it has no drive B piece, and the dialog title
        // appends the model passed in.
        EXPECT_NE(text.find("Boot Page (Byte Swapped)\r\n\tBoot Page: root=/dev/hda4\r\n"),
                  std::string::npos);
        EXPECT_NE(text.find("\tstate=0 magic=abbafeed\r\n"), std::string::npos);
        EXPECT_EQ(text.find("Tivo B drive"), std::string::npos);
        const auto d = mfsinfo_dialog_content(*img->ctx, "WDC", "");
        EXPECT_EQ(d.bootpage_caption, "Bootpage (Byte Swapped)");
        EXPECT_EQ(d.title, "Mfsinfo (Drive 0 - WDC)");
    }
    {
        ti::ImageRecipe recipe;
        recipe.is64 = true;
        auto img = open_image(recipe);
        ASSERT_EQ(img->ctx->opened, 1);
        const auto& z = img->layout.zones;
        const std::string text = mfsinfo_text(*img->ctx);
        // The 64-bit super header prints its own magic, and its zone fields come from the 64-bit
        // layout, so each one is compared with the builder's values.
        EXPECT_NE(text.find("\tstate=0 magic=ebbafeed\r\n"), std::string::npos);
        EXPECT_NE(text.find("zonemap_ptr=" + std::to_string(z[0].map_start) +
                            " total_secs=" + std::to_string(img->layout.total_secs) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(text.find("Z1:\ttype=" + std::to_string(z[1].type) +
                            "\r\n\tmap_start=" + std::to_string(z[1].map_start) +
                            " map_size=" + std::to_string(z[1].map_size) +
                            " backup_map_start=" + std::to_string(z[1].backup_map_start) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(text.find("\tzone_first=" + std::to_string(z[1].zone_first) +
                            " zone_last=" + std::to_string(z[1].zone_last) +
                            " zone_size=" + std::to_string(z[1].zone_size) +
                            " min(chunk)=" + std::to_string(z[1].min_chunk) + "\r\n"),
                  std::string::npos);
        const auto d = mfsinfo_dialog_content(*img->ctx, "m", "");
        EXPECT_EQ(d.bootpage_caption, "Boot Page");
        // The dialog joins fields with newlines and three spaces, where the text report uses CRLF
        // and a single space.
        EXPECT_TRUE(d.super_text.starts_with("state=0   magic=ebbafeed\ndevlist=/dev/hda10 "));
        // The dialog splits each zone into four lines, so zone 1's first line is at index 4.
        ASSERT_EQ(d.zone_lines.size(), 4 * z.size());
        EXPECT_EQ(d.zone_lines[4],
                  "Zone 1:  type=" + std::to_string(z[1].type) +
                      " map_start=" + std::to_string(z[1].map_start) +
                      "  map_size=" + std::to_string(z[1].map_size) +
                      " backup_map_start=" + std::to_string(z[1].backup_map_start));
    }
}

TEST(MfsinfoText, MarriedPairNumbersDriveBAgain) {
    ti::ImageRecipe recipe;
    recipe.married = true;
    auto img = open_image(recipe);
    ASSERT_EQ(img->ctx->opened, 1);
    const std::string text = mfsinfo_text(*img->ctx);
    // rfind(s, 0) returns 0 only when the text begins with s.
    EXPECT_EQ(text.rfind("Mfsinfo (Drive A: 0, Drive B: 1)\r\n\r\n", 0), 0u);
    const auto b_piece = text.find("\r\nTivo B drive \r\n");
    ASSERT_NE(b_piece, std::string::npos);
    // Searching again from just past the first hit shows the drive B piece appears exactly once.
    EXPECT_EQ(text.find("\r\nTivo B drive \r\n", b_piece + 1), std::string::npos);
    // The piece is 17 characters (CRLF, a 13-character caption, CRLF), so drive B's first entry
    // starts at b_piece + 17.
    const auto& b_parts = img->layout.b.partitions;
    ASSERT_FALSE(b_parts.empty());
    // Drive B's entries follow the piece, numbered from 1 again.
    EXPECT_EQ(text.substr(b_piece + 17, 25), "  1   Apple_partition_map");
    // If A's entry 13 is missing, find returns npos, the largest size_t, so the check fails in
    // that case too.
    EXPECT_LT(text.find("\r\n 13 "), b_piece) << "drive A's 13 entries come before the piece";

    const auto d = mfsinfo_dialog_content(*img->ctx, "A model", "B model");
    EXPECT_EQ(d.title, "Mfsinfo (Drive A: 0 - A model, Drive B: 1 - B model)");
    ASSERT_TRUE(d.has_zone_maps);
    // Between the drives the dialog puts three rows: a blank row, a row of asterisks naming drive
    // B, and another blank row. So B's entries begin at 13 + 3 = 16.
    ASSERT_EQ(d.partition_rows.size(), 13 + 3 + b_parts.size());
    EXPECT_EQ(d.partition_rows[13].number, "");
    EXPECT_EQ(d.partition_rows[14].number, "*");
    EXPECT_EQ(d.partition_rows[14].type, "*******");
    EXPECT_EQ(d.partition_rows[14].name, "Tivo B Drive");
    EXPECT_EQ(d.partition_rows[14].length, "*******");
    EXPECT_EQ(d.partition_rows[15].name, "");
    EXPECT_EQ(d.partition_rows[16].number, "1");
    EXPECT_EQ(d.partition_rows[16].type, "Apple_partition_map");
}

// A context filled by hand for the cases no real volume reaches.
VolumeContext hand_context() {
    VolumeContext ctx;
    ctx.drive_a = 3;
    ctx.drive_b = -1;
    ctx.opened = 1;
    // Byte 2 is the active boot partition; 0xFF read as signed gives -1, and the active root is
    // shown as one past it, 0.
    ctx.bootpage[0] = 0x14;
    ctx.bootpage[1] = 0x92;
    ctx.bootpage[2] = 0xFF;  // read as a signed byte: -1
    // Byte 3 is the backup boot partition; its root is shown as the next one, 7.
    ctx.bootpage[3] = 6;
    ctx.super32.set_magic(kMagic32);
    ctx.super32.set_devlist("/dev/sda10 /dev/sda11");
    auto add = [&](int drive, int number, std::uint32_t count, std::uint32_t start,
                   const std::string& name) {
        PartitionRecord r;
        r.entry = PartitionEntry::make(2, start, count, name, "MFS");
        r.drive = drive;
        r.number = number;
        ctx.partitions.records.push_back(r);
        (drive == 0 ? ctx.partitions.count_a : ctx.partitions.count_b)++;
    };
    add(0, 1, 1, 1, "one");
    // All ones for both count and start reaches the 32-bit limit of the length and base columns.
    add(0, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, "huge");
    add(1, 1, 1023, 2, "b");
    ctx.drive_b = 4;
    ctx.software = "sw";
    ctx.model = "md";
    return ctx;
}

// Size ladder: 1 sector = 512 bytes shows as " 512.0 " with a blank unit; 1023 sectors = 523776
// bytes shows as 511.5K; 4294967295 sectors shows as 2.0T. The ten-digit length and base fill
// their columns, leaving no space before "(".
TEST(MfsinfoText, SizeLadderSignedBytesAndEmptyMedia) {
    VolumeContext ctx = hand_context();
    const std::string text = mfsinfo_text(ctx);
    EXPECT_NE(text.find("\tActive Boot Partition: -1  Active Root Partition: 0\r\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("  1                   MFS one                                  1@1         "
                  "( 512.0 )\r\n"),
        std::string::npos);
    EXPECT_NE(
        text.find("  2                   MFS huge                        4294967295@4294967295"
                  "(   2.0T)\r\n"),
        std::string::npos);
    EXPECT_NE(
        text.find("\r\nTivo B drive \r\n"
                  "  1                   MFS b                                 1023@2         "
                  "( 511.5K)\r\n"),
        std::string::npos);
    // No media zones: nothing to divide by; the free share shows as 0.
    EXPECT_TRUE(
        text.ends_with("\r\nTotal SA SD Hours: 0\tTotal DTV SD Hours: 0\t  0 % Free\r\nSoftware: "
                       "sw\tTivo Model: md"));

    // The dialog pads the free share wider than the text report does.
    const auto d = mfsinfo_dialog_content(ctx, "x", "y");
    EXPECT_EQ(
        d.misc_text,
        "Total SA SD Hours: 0\tTotal DTV SD Hours: 0\t     0 % Free\tSoftware: sw\tTivo Model: md");
    // Two drive A rows, the three separator rows, then one drive B row.
    ASSERT_EQ(d.partition_rows.size(), 2u + 3u + 1u);
    EXPECT_EQ(d.partition_rows[0].size, " 512.0 ");
    EXPECT_EQ(d.partition_rows[1].size, "   2.0T");
    EXPECT_EQ(d.partition_rows[1].length, "4294967295");
    // A device list not naming /dev/hd drives cannot tell a marriage.
    EXPECT_EQ(d.partition_rows[3].name, "Tivo B Drive (A & B are not married)");
    EXPECT_EQ(d.bootpage_text,
              "Boot Page: \nActive Boot Partition: -1  Active Root Partition: 0  Backup Boot "
              "Partition: 6  Backup Root Partition: 7  ");
}

TEST(MfsinfoText, CapacityFromMediaTotals) {
    VolumeContext ctx = hand_context();
    // media_free = 5621765 / 4 = 1405441, just under 25 % of media_sectors, yet 25 is expected. So
    // the free share is rounded, while the hours are cut down.
    ctx.media_sectors = 1873920ULL * 3 + 5;  // 3 SA hours; 2146596 x 2 = 4293192 -> 2 DTV hours
    ctx.media_free = ctx.media_sectors / 4;
    EXPECT_NE(mfsinfo_text(ctx).find("Total SA SD Hours: 3\tTotal DTV SD Hours: 2\t 25 % Free"),
              std::string::npos);
}

TEST(MfsinfoDialog, UnopenedContextWithoutZoneMapsShowsOnlyHeaders) {
    VolumeContext ctx = hand_context();
    // With opened set to 0, the boot page and super header are still shown, but zone maps,
    // partitions and totals are dropped. zonemap_ptr and total_secs print 0 because the hand
    // context never sets them.
    ctx.opened = 0;
    const auto d = mfsinfo_dialog_content(ctx, "x", "y");
    EXPECT_FALSE(d.has_zone_maps);
    EXPECT_TRUE(d.partition_rows.empty());
    EXPECT_TRUE(d.misc_text.empty());
    EXPECT_FALSE(d.bootpage_text.empty());
    EXPECT_EQ(
        d.super_text,
        "state=0   magic=abbafeed\ndevlist=/dev/sda10 /dev/sda11\nzonemap_ptr=0   total_secs=0\n");
}

TEST(MfsinfoWrite, WritesTheReportOrFails) {
    testing::TempDir dir;
    VolumeContext ctx = hand_context();
    const std::string path = dir.file("report.txt");
    // The old file is longer than the report, so equal contents after the write show the file was
    // truncated, not overwritten in place.
    testing::make_blank_image(path, 200);  // a longer old file
    ASSERT_EQ(mfsinfo_write_text(&ctx, path), 1);
    const auto bytes = testing::read_whole_file(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), mfsinfo_text(ctx)) << "old content cut";

    // A null context fails before any file is created.
    EXPECT_EQ(mfsinfo_write_text(nullptr, dir.file("none.txt")), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.txt")));
    EXPECT_EQ(mfsinfo_write_text(&ctx, dir.file("no/such/dir/r.txt")), -1);
    if (std::filesystem::exists("/dev/full")) {
        // /dev/full opens but every write to it fails, so this checks that write errors are
        // reported, not just open errors.
        EXPECT_EQ(mfsinfo_write_text(&ctx, "/dev/full"), -1) << "a lost write is a failure";
    }
    // The report is flushed before it counts as written.
    set_fault_plan({.fail_flush = true});
    EXPECT_EQ(mfsinfo_write_text(&ctx, path), -1);
    // The fault plan is cleared so later writes in this process go through normally.
    clear_fault_plan();
}

}  // namespace
}  // namespace drovik
