/*
 * Tests the low-level record accessors and drive helpers. The super header and zone map header
 * setters are checked by reading raw big-endian bytes back at fixed offsets, in both the 32- and
 * 64-bit layouts. `zone_bitmap` finds a bitmap through the address array of an in-memory zone map
 * image, and must refuse addresses or sizes that reach outside it. `read_log_sector` and the
 * drive-handle helpers work on real temporary image files through a `VolumeContext`. Each test
 * builds its own state, and the one that sets the global drive table clears it again at the end.
 */
#include "mfs/records.h"

#include <gtest/gtest.h>

#include <vector>

#include "disk/sector_io.h"
#include "mfs/checksum.h"
#include "mfs/volume_context.h"
#include "platform/drive_table.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

// Every setter stores big-endian, so each byte check reads a field's most significant byte at its
// first offset: total_secs at 164, log_stamp at 180, zonemap_ptr at 196, and the device list text
// from 36.
TEST(Records, SuperHeaderFieldsSitAtTheirOffsets) {
    SuperHeader32 h;
    h.set_magic(kMagic32);
    h.set_total_secs(0x01020304);
    h.set_zonemap_ptr(0x11223344);
    h.set_log_stamp(0xA0B0C0D0);
    h.set_devlist("/dev/hda10 /dev/hda11");
    EXPECT_EQ(h.bytes[4], 0xAB);
    EXPECT_EQ(h.bytes[164], 0x01);
    EXPECT_EQ(h.bytes[196], 0x11);
    EXPECT_EQ(h.bytes[180], 0xA0);
    EXPECT_EQ(h.bytes[36], '/');
    EXPECT_EQ(h.devlist(), "/dev/hda10 /dev/hda11");

    // The 64-bit header widens total_secs and zonemap_ptr to 8 bytes: total_secs sits at 168..175
    // and zonemap_ptr at 208..215, with 0x0A in its first byte and 0x11 in its last.
    SuperHeader64 g;
    g.set_total_secs(0x0000000100000002ull);
    g.set_zonemap_ptr(0x0A0B0C0D0E0F1011ull);
    EXPECT_EQ(get_be32(&g.bytes[168]), 1u);  // high half first
    EXPECT_EQ(get_be32(&g.bytes[172]), 2u);
    EXPECT_EQ(g.bytes[208], 0x0A);
    EXPECT_EQ(g.bytes[215], 0x11);
}

// The 32-bit zone map header keeps type at 32 (ztMedia reads back as 2), free at 60 and num_bitmap
// at 68. The 64-bit header moves these fields: zone_first is 8 bytes at 40, map_size is at 76,
// checksum at 96 and num_bitmap at 104.
TEST(Records, ZoneMapHeaderLayouts) {
    ZoneMapHeader32 z;
    z.set_type(ztMedia);
    z.set_free(77);
    z.set_num_bitmap(3);
    EXPECT_EQ(get_be32(&z.bytes[32]), 2u);
    EXPECT_EQ(get_be32(&z.bytes[60]), 77u);
    EXPECT_EQ(get_be32(&z.bytes[68]), 3u);

    ZoneMapHeader64 w;
    w.set_zone_first(0x100000000ull);
    w.set_map_size(9);
    w.set_type(ztInode);
    w.set_checksum(0xDEAD);
    w.set_num_bitmap(5);
    EXPECT_EQ(get_be64(&w.bytes[40]), 0x100000000ull);
    EXPECT_EQ(get_be32(&w.bytes[76]), 9u);
    EXPECT_EQ(get_be32(&w.bytes[96]), 0xDEADu);
    EXPECT_EQ(get_be32(&w.bytes[104]), 5u);
}

// A 32-bit zone map image with two bitmaps for a zone of 8 blocks.
std::vector<std::uint8_t> small_map() {
    // Each bitmap has a 16-byte head followed by its 32-bit words. The head words are the bit
    // count at +0, the free count at +4 and the word count at +12. Bitmap 0 is therefore 16 + 4 =
    // 20 bytes long. Since addresses are read relative to the first one, 0x1014 - 0x1000 = 20 puts
    // bitmap 1 at offset 100.
    std::vector<std::uint8_t> map(512, 0);
    put_be32(&map[68], 2);        // num_bitmap
    put_be32(&map[72], 0x1000);   // address of bitmap 0
    put_be32(&map[76], 0x1014);   // bitmap 1 starts 20 bytes later
    // Two addresses take 8 bytes after offset 72, so bitmap 0's data starts at 80.
    std::uint8_t* b0 = &map[80];  // right after the address array
    put_be32(b0, 8);
    put_be32(b0 + 4, 2);
    put_be32(b0 + 12, 1);
    // Bits count from the most significant end: 0x81 is 1000 0001, which marks bits 0 and 7.
    put_be32(b0 + 16, 0x81000000);  // blocks 0 and 7 free
    // Bitmap 1 covers 4 bits and leaves its free count at 0. Its single data word sits at 100 + 16
    // = 116.
    std::uint8_t* b1 = &map[100];
    put_be32(b1, 4);
    put_be32(b1 + 12, 1);
    return map;
}

TEST(Records, BitmapsInsideAZoneMap) {
    auto map = small_map();
    auto b0 = zone_bitmap(map, false, 0);
    ASSERT_TRUE(b0);
    EXPECT_EQ(b0->bits(), 8u);
    EXPECT_EQ(b0->free(), 2u);
    EXPECT_TRUE(b0->is_free(0));
    EXPECT_FALSE(b0->is_free(1));
    EXPECT_TRUE(b0->is_free(7));
    // An index at or past bits() reads as not free instead of reaching into the next bitmap.
    EXPECT_FALSE(b0->is_free(8)) << "beyond the bitmap";
    auto b1 = zone_bitmap(map, false, 1);
    ASSERT_TRUE(b1);
    EXPECT_EQ(b1->bits(), 4u);
    // Bit 3 from the top of the word is 0x10000000. This shows that set_free_bit writes through to
    // the image's own bytes.
    b1->set_free_bit(3, true);
    EXPECT_EQ(get_be32(&map[116]), 0x10000000u);
    EXPECT_FALSE(zone_bitmap(map, false, 2)) << "only two bitmaps";
}

// Each case starts from a fresh map and corrupts one value. Address 0x9000 would place bitmap 1 at
// 80 + 0x8000. Address 0x0FFF falls before bitmap 0. A word count of 0x40000000 needs 2^32 bytes,
// a size that wraps to 0 in 32 bits. A num_bitmap of 0x7FFFFFFF needs an address array far larger
// than 512 bytes.
TEST(Records, CorruptBitmapAddressesStayInsideTheImage) {
    auto map = small_map();
    put_be32(&map[76], 0x9000);  // far past the image
    EXPECT_FALSE(zone_bitmap(map, false, 1));
    map = small_map();
    put_be32(&map[76], 0x0FFF);  // before bitmap 0
    EXPECT_FALSE(zone_bitmap(map, false, 1));
    map = small_map();
    put_be32(&map[80 + 12], 0x40000000);  // ints far beyond the image
    EXPECT_FALSE(zone_bitmap(map, false, 0));
    map = small_map();
    put_be32(&map[68], 0x7FFFFFFF);  // address array larger than the image
    EXPECT_FALSE(zone_bitmap(map, false, 0));
}

// A log sector is accepted only when it is read through an open drive-A handle, sits in the slot
// its stamp maps to, holds that stamp in its first word and has a matching checksum.
TEST(Records, LogSectorNeedsItsStampAndChecksum) {
    testing::TempDir dir;
    const auto path = dir.file("log.img");
    testing::make_blank_image(path, 200);
    VolumeContext ctx;
    // The single segment places volume sector 15 at physical sector 115, which is 100 sectors
    // further on.
    ctx.segments32 = {{100, 1024, 0, 10, 0, 0}};
    ctx.super32.set_log_start(10);
    ctx.super32.set_log_size(8);
    // Stamp 21 lives at log start + 21 mod 8 = volume sector 15, physical 115.
    std::vector<std::uint8_t> sector(512, 0x3C);
    put_be32(&sector[0], 21);
    // The checksum goes into word kLogChecksumWord. The flip of byte 300 below breaks it.
    mfs_checksum_store(sector, kLogChecksumWord);
    testing::write_file_bytes(path, 115 * 512, sector);

    std::vector<std::uint8_t> buf(512);
    EXPECT_EQ(read_log_sector(ctx, buf, 21), -1) << "no open drive A handle";
    ctx.handle_a = open_path(path);
    EXPECT_EQ(read_log_sector(ctx, buf, 21), 512);
    EXPECT_EQ(buf, sector);
    // 29 mod 8 is also 5, so the read hits the same sector, but that sector's stamp word holds 21.
    EXPECT_EQ(read_log_sector(ctx, buf, 29), -1) << "same slot, other stamp";
    sector[300] ^= 1;
    testing::write_file_bytes(path, 115 * 512, sector);
    EXPECT_EQ(read_log_sector(ctx, buf, 21), -1) << "checksum mismatch";
    // A log of size 0 has no slots, so every stamp is refused.
    ctx.super32.set_log_size(0);
    EXPECT_EQ(read_log_sector(ctx, buf, 21), -1) << "an empty log";
}

// The drive table maps drive numbers to paths, and `drive_a` and `drive_b` index into it.
TEST(Records, DriveHandlesReopenAndClose) {
    testing::TempDir dir;
    testing::make_blank_image(dir.file("a"), 4);
    testing::make_blank_image(dir.file("b"), 4);
    set_drive_table({dir.file("a"), dir.file("b")});
    VolumeContext ctx;
    ctx.drive_a = 0;
    ctx.drive_b = 1;
    EXPECT_EQ(reopen_drive_handles(ctx), 1);
    EXPECT_TRUE(ctx.handle_a.valid());
    EXPECT_TRUE(ctx.handle_b.valid());
    const int fd_a = ctx.handle_a.fd();
    // A second reopen leaves an already open handle as it is, so the file descriptor number does
    // not change.
    EXPECT_EQ(reopen_drive_handles(ctx), 1);
    EXPECT_EQ(ctx.handle_a.fd(), fd_a) << "an open handle is kept";
    EXPECT_EQ(close_drive_handles(ctx), 1);
    EXPECT_FALSE(ctx.handle_a.valid());
    EXPECT_FALSE(ctx.handle_b.valid());
    // The table holds only indexes 0 and 1, so the reopen fails with -1.
    ctx.drive_b = 7;  // not in the table
    EXPECT_EQ(reopen_drive_handles(ctx), -1);
    // The drive table is global, so clearing it keeps later tests from seeing these temporary
    // paths.
    set_drive_table({});
}

}  // namespace
}  // namespace drovik
