// Backups of built images, read back by a reader of this test's own (little-endian fields parsed
// here, streams inflated with plain zlib calls), and the failures a backup can meet.
#include "backup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "backup/verify.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/prompt_recorder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = testimg;

// Little-endian field readers over a byte vector; le64 joins two 32-bit halves, low word first.
// None of them checks bounds, so the tests compare offsets with the file size before reading.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
    return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Inflates one whole zlib stream with plain zlib calls; none unless it ends exactly at its end.
std::optional<std::vector<std::uint8_t>> zlib_inflate(const std::uint8_t* data, std::size_t n) {
    // The zero-initialised z_stream leaves zalloc, zfree and opaque null, so inflateInit uses
    // zlib's default allocator.
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(1 << 16);
    z.next_in = const_cast<std::uint8_t*>(data);
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    // Each pass refills the 64 KiB output buffer and appends the part inflate filled. Z_STREAM_END
    // or any error code ends the loop.
    while (rc == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf.begin(),
                   buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - z.avail_out));
    }
    // Both checks are needed. Input that runs out before the stream's end gives Z_BUF_ERROR, not
    // Z_STREAM_END, and a stream that ends early leaves avail_in above zero.
    const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return ok ? std::optional(out) : std::nullopt;
}

// Creates or truncates the file and writes the bytes; the temporary stream is closed at the end of
// the statement.
void write_new(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A digest of the data extents of a sparse image (holes read as zero and are skipped).
std::size_t image_digest(const std::string& path) {
    // Walks only data extents: SEEK_DATA finds the next data at or after pos and SEEK_HOLE its
    // end. lseek returns -1 once no data remains, which ends the loop.
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t h = 0;
    off_t pos = 0;
    std::vector<char> buf(1 << 20);
    while (true) {
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        for (off_t at = data; at < hole;) {
            const auto n = static_cast<std::size_t>(
                std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
            const ssize_t got = ::pread(fd, buf.data(), n, at);
            // Each chunk's hash and its offset are mixed into h after h is multiplied, so the
            // digest changes if the same bytes move or chunks come in another order.
            h = h * 1000003u ^
                std::hash<std::string_view>{}(
                    std::string_view(buf.data(), static_cast<std::size_t>(got))) ^
                static_cast<std::size_t>(at);
            at += got;
        }
        pos = hole;
    }
    ::close(fd);
    return h;
}

// Builds the drive images in a temp folder, puts them in the drive table as numbers 0 and, for B,
// 1, and opens a volume context on them. dir is declared before tbk, so it already exists when
// tbk's initialiser calls dir.file.
struct Built {
    testing::TempDir dir;
    ti::ImageLayout layout;
    std::unique_ptr<VolumeContext> ctx;
    std::string tbk = dir.file("backup.tbk");

    explicit Built(const ti::ImageRecipe& recipe, bool select_b = true) {
        layout = ti::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
        // Drive B enters the table only for a married recipe with select_b true. Otherwise the
        // context is opened with -1 for B, which the error tests use for a missing B drive.
        const bool b = recipe.married && select_b;
        set_drive_table(b ? std::vector<std::string>{layout.path_a, layout.path_b}
                          : std::vector<std::string>{layout.path_a});
        ctx = create_volume_context(0, b ? 1 : -1);
    }
};

// A system stream whose last run lies in an expansion, beyond the retained volume.
ti::ImageRecipe with_expansion_stream(ti::ImageRecipe r) {
    ti::StreamRecipe s = ti::make_stream(102, 3, 3);
    // The last run goes to drive B on married recipes and to the second place otherwise; either
    // way it lies past the retained volume.
    s.last_run_place = r.married ? ti::MediaPlace::kDriveB : ti::MediaPlace::kSecond;
    r.system_streams.push_back(s);
    return r;
}

// Records each progress call's text and kind and always answers 1, meaning go on. last_error scans
// from the end for the latest Error text, and finished requires the very last call to be the plain
// "All Done!" Finished report.
struct Report {
    std::vector<std::pair<std::string, ProgressKind>> calls;
    ProgressSink sink() {
        return [this](const std::string& t, ProgressKind k, int) {
            calls.emplace_back(t, k);
            return 1;
        };
    }
    std::string last_error() const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->second == ProgressKind::Error)
                return it->first;
        return "";
    }
    bool finished() const {
        return !calls.empty() && calls.back() == std::pair<std::string, ProgressKind>(
                                                     "All Done!", ProgressKind::Finished);
    }
};

struct VariantCase {
    std::string name;
    bool swapped, is64, married;
};

// Every variant, backed up with the fast engine and with --best.
class BackupVariants : public ::testing::TestWithParam<std::tuple<VariantCase, bool>> {};

// Backs up each variant and reads the file field by field: the header, then the partition records
// with their zlib streams, then the media records compared with the image bytes. It ends by
// checking that verify_backup agrees and that neither image's data changed.
TEST_P(BackupVariants, FileHoldsEveryPartitionStreamAndSystemRun) {
    const VariantCase& c = std::get<0>(GetParam());
    const BackupOptions options{.best = std::get<1>(GetParam())};
    ti::ImageRecipe recipe;
    recipe.swapped = c.swapped;
    recipe.is64 = c.is64;
    recipe.married = c.married;
    Built img(with_expansion_stream(recipe));
    ASSERT_EQ(img.ctx->opened, 1);
    const ti::ImageLayout& L = img.layout;
    const std::size_t digest_a = image_digest(L.path_a);
    const std::size_t digest_b = c.married ? image_digest(L.path_b) : 0;

    Report rep;
    ASSERT_EQ(backup_drive(*img.ctx, img.tbk, rep.sink(), options), 1) << rep.last_error();
    EXPECT_TRUE(rep.finished());
    EXPECT_FALSE(std::filesystem::exists(partial_backup_path(img.tbk)));
    const auto f = testing::read_whole_file(img.tbk);
    ASSERT_GE(f.size(), 708u);

    // Header.
    const std::string magic("KESTRELV001\0\0", 13);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 13), magic);
    // Model and software are NUL-terminated strings at offsets 32 and 64.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[32])), L.model);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[64])), L.software);
    EXPECT_EQ(le16(f, 96), c.swapped ? 1 : 0);
    EXPECT_EQ(le16(f, 98), c.is64 ? 1 : 0);
    const std::uint32_t os_count = le32(f, 104), mfs_count = le32(f, 108),
                        media_count = le32(f, 116);
    EXPECT_EQ(le32(f, 120), L.a.find(9)->sectors);
    // Offset 132 holds the file size in 512-byte sectors. Offset 140 holds where the partition
    // records start, which is directly after the 708-byte header.
    EXPECT_EQ(le64(f, 132), f.size() / 512);
    EXPECT_EQ(le64(f, 140), 708u);
    // Records are 40 bytes each, so each start follows from the counts. With 3 OS and 2 MFS
    // records, the MFS records start at 828 and the stream data at 908.
    EXPECT_EQ(le64(f, 148), 708u + 40 * os_count);
    EXPECT_EQ(le64(f, 164), le64(f, 148) + 40 * mfs_count);
    EXPECT_GE(le16(f, 180), 2020);  // finished_at year
    // Bytes 196 to 707 hold a 512-byte copy of drive A's sector 0.
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 196, f.begin() + 708),
              ti::read_sector(L.path_a, 0));

    // Partition records and streams: the active set 2-4, then partitions 10 (stream) and 11
    // (media region, listed only); expansions beyond partition 11 are left out.
    ASSERT_EQ(os_count, 3u);
    ASSERT_EQ(mfs_count, 2u);
    // Starts at 1 and adds the sectors of partitions 2-7, 9, 10 and 11; the sum must equal the
    // field at offset 124.
    std::uint64_t required = 1;
    for (int n : {2, 3, 4, 5, 6, 7, 9, 10, 11})
        required += L.a.find(n)->sectors;
    EXPECT_EQ(le64(f, 124), required);
    std::uint64_t data_at = le64(f, 164);
    // Record i describes partition numbers[i]. The MFS records are numbered 10 + (i - os_count),
    // so i = 3 gives 10 and i = 4 gives 11.
    const int numbers[] = {2, 3, 4, 10, 11};
    for (std::uint32_t i = 0; i < os_count + mfs_count; ++i) {
        // At the first MFS record, data_at has passed every OS stream, so it must equal the MFS
        // data offset stored at 172.
        if (i == os_count) {
            EXPECT_EQ(le64(f, 172), data_at);  // mfs_data_at
        }
        const std::size_t r = 708 + 40 * i;
        const ti::PartitionFact& p = *L.a.find(numbers[i]);
        SCOPED_TRACE("partition " + std::to_string(p.number));
        EXPECT_EQ(le32(f, r), i < os_count ? p.number : 10 + (i - os_count));
        EXPECT_EQ(le32(f, r + 4), 0u);
        EXPECT_EQ(le32(f, r + 8), 0u);
        EXPECT_EQ(le32(f, r + 12), 1u);
        EXPECT_EQ(le64(f, r + 24), p.sectors);
        const std::uint64_t stream = le64(f, r + 32);
        // Partition 11 is listed with a stream length of 0, and its field at r + 16 holds its
        // start sector; streamed records keep 0 there.
        if (p.number == 11) {
            EXPECT_EQ(stream, 0u);
            EXPECT_EQ(le64(f, r + 16), p.start);
            continue;
        }
        EXPECT_EQ(le64(f, r + 16), 0u);
        ASSERT_GT(stream, 0u);
        ASSERT_LE(data_at + stream, f.size());
        // Each stream must inflate to exactly the partition's bytes on drive A and end at its
        // recorded length; data_at then steps to the next stream.
        const auto inflated = zlib_inflate(&f[data_at], stream);
        ASSERT_TRUE(inflated);
        EXPECT_TRUE(*inflated == ti::read_bytes(L.path_a, p.start * 512, p.sectors * 512));
        data_at += stream;
    }
    EXPECT_EQ(le64(f, 156), data_at);  // media_at

    // Media runs: every record equals the volume's bytes; system streams present, recordings
    // only on byte-swapped volumes, nothing beyond the retained volume.
    std::map<std::uint32_t, std::uint32_t> fsid_of_slot;
    for (const ti::InodeFact& in : L.inodes)
        fsid_of_slot[in.slot] = in.fsid;
    std::map<std::uint32_t, std::set<std::uint64_t>> runs;  // fsid -> stored run starts
    // The inode and application zones inside the listed media region (on 64-bit volumes the
    // second inode zone) are stored too, as the first records, of inode 0.
    const ti::SegmentFact* s11 = nullptr;
    for (const ti::SegmentFact& s : L.segments)
        if (s.drive == 0 && s.partition == 11)
            s11 = &s;
    ASSERT_NE(s11, nullptr);
    // Tests a volume sector against partition 11's segment, using the segment's rounded size.
    auto in_media_region = [&](std::uint64_t vs) {
        return vs >= s11->first_volume_sector &&
               vs < s11->first_volume_sector + s11->rounded_sectors;
    };
    std::uint64_t zone_sectors_expected = 0;
    for (const ti::ZoneFact& z : L.zones)
        if (z.type != ti::kZoneMedia && in_media_region(z.zone_first))
            zone_sectors_expected += z.zone_size;
    // Non-media zones inside partition 11 are expected on 64-bit volumes only.
    EXPECT_EQ(zone_sectors_expected != 0, c.is64);
    std::uint64_t zone_sectors = 0;
    bool stream_seen = false;
    std::uint64_t at = data_at;
    std::uint32_t last_inode = 0;
    // Each media record is a 24-byte head (inode at 0, sector count at 4, volume sector at 16)
    // followed by that many sectors of data. Inodes must never decrease from one record to the
    // next.
    for (std::uint32_t i = 0; i < media_count; ++i) {
        ASSERT_LE(at + 24, f.size());
        const std::uint32_t inode = le32(f, at), sectors = le32(f, at + 4);
        const std::uint64_t vs = le64(f, at + 16);
        EXPECT_GE(inode, last_inode);
        last_inode = inode;
        at += 24;
        ASSERT_LE(at + sectors * 512ull, f.size());
        // locate turns a volume sector into the image file and byte offset that hold it, so the
        // stored data is compared with the image itself.
        const auto [path, offset] = L.locate(vs);
        EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(at),
                               f.begin() + static_cast<std::ptrdiff_t>(at + sectors * 512ull),
                               ti::read_bytes(path, offset, sectors * 512ull).begin()))
            << "media record " << i;
        const bool zone_record = std::any_of(L.zones.begin(), L.zones.end(), [&](const auto& z) {
            return z.type != ti::kZoneMedia && vs >= z.zone_first && vs <= z.zone_last;
        });
        // Zone records must be inode 0, come before every stream record and lie in partition 11.
        // Their sectors are summed to match the expected zone total.
        if (zone_record) {
            EXPECT_EQ(inode, 0u) << "media record " << i;
            EXPECT_FALSE(stream_seen) << "media record " << i;
            EXPECT_TRUE(in_media_region(vs)) << "media record " << i;
            zone_sectors += sectors;
        } else {
            stream_seen = true;
            runs[fsid_of_slot.at(inode)].insert(vs);
        }
        at += sectors * 512ull;
    }
    // The records must use up the file exactly. Because inodes never decrease, the field at 112
    // must equal the last one seen.
    EXPECT_EQ(at, f.size());
    EXPECT_EQ(zone_sectors, zone_sectors_expected);
    EXPECT_EQ(le32(f, 112), last_inode);
    const std::uint32_t loop = L.loop_set;
    // fsid 100 has one stored run and 101 has two. 102 has only the first two runs of its inode,
    // so the run placed past the retained volume is not stored.
    EXPECT_EQ(runs[100].size(), 1u);
    EXPECT_EQ(runs[101].size(), 2u);
    const auto& runs102 = L.inode(102)->runs;
    EXPECT_EQ(runs[102], (std::set<std::uint64_t>{runs102[0].start, runs102[1].start}));
    // The recording at loop_set + 100 is stored only on byte-swapped variants.
    EXPECT_EQ(runs.count(loop + 100), c.swapped ? 1u : 0u);
    EXPECT_EQ(runs.count(loop + 101), 0u);  // beyond the retained volume

    // Our own check agrees, with and without the source drives.
    EXPECT_TRUE(verify_backup(img.tbk, nullptr).ok());
    const VerifyResult v = verify_backup(img.tbk, img.ctx.get());
    EXPECT_TRUE(v.ok()) << (v.problems.empty() ? "" : v.problems.front());

    // The backup only reads: both images keep the digests taken before it ran.
    EXPECT_EQ(image_digest(L.path_a), digest_a);
    if (c.married) {
        EXPECT_EQ(image_digest(L.path_b), digest_b);
    }
}

// Crosses the four variants with best off and on; the _fast or _best suffix keeps each instance's
// name unique.
INSTANTIATE_TEST_SUITE_P(
    , BackupVariants,
    ::testing::Combine(::testing::Values(VariantCase{"normal", false, false, false},
                                         VariantCase{"swapped", true, false, false},
                                         VariantCase{"bit64", false, true, false},
                                         VariantCase{"married", false, false, true}),
                       ::testing::Bool()),
    [](const auto& test) {
        return std::get<0>(test.param).name + (std::get<1>(test.param) ? "_best" : "_fast");
    });

TEST(BackupBoundary, RetainedVolumeEndsWithTheFirstMediaRegion) {
    // On both variants partitions 12 and 13 are an expansion; retain_limit is the zone_last of
    // the last map (in chain order) inside partition 11 that the variant's rule looks at:
    // media maps on 32-bit volumes, inode and media maps on 64-bit ones.
    struct Case {
        bool is64;
        std::uint32_t extra_zones;
    };
    for (const Case c : {Case{false, 0}, Case{false, 2}, Case{true, 0}}) {
        ti::ImageRecipe r;
        r.is64 = c.is64;
        r.extra_zone_maps = c.extra_zones;
        Built img(r);
        ASSERT_EQ(img.ctx->opened, 1);
        const ti::SegmentFact* s11 = nullptr;
        for (const ti::SegmentFact& s : img.layout.segments)
            if (s.partition == 11)
                s11 = &s;
        std::uint64_t expected = 0;
        for (const ti::ZoneFact& z : img.layout.zones) {
            // Media maps always count, and inode maps count on 64-bit volumes only. Each counted
            // map that starts inside partition 11 overwrites expected, so the last one in chain
            // order sets the limit.
            const bool counted = z.type == ti::kZoneMedia || (c.is64 && z.type == ti::kZoneInode);
            if (counted && z.zone_first >= s11->first_volume_sector &&
                z.zone_first < s11->first_volume_sector + s11->rounded_sectors)
                expected = z.zone_last;
        }
        SCOPED_TRACE(std::string(c.is64 ? "64-bit" : "32-bit") + " extra zones " +
                     std::to_string(c.extra_zones));
        EXPECT_EQ(boundary_partition(*img.ctx), std::optional<int>(11));
        EXPECT_EQ(retain_limit(*img.ctx), expected);
        // The limit must fall strictly inside partition 11's segment.
        EXPECT_LT(expected, s11->first_volume_sector + s11->rounded_sectors);
    }
}

// Each case builds an image, may leave drive B out, and changes the opened context in memory only.
// It then expects -1, that exact last Error text, no Finished report, and neither the backup nor
// its partial file on disk.
TEST(BackupErrors, EachRefusalReportsItsTextAndLeavesNoFile) {
    struct Case {
        std::string name;
        std::function<ti::ImageRecipe()> recipe;
        bool select_b;
        std::function<void(VolumeContext&)> damage;
        std::string text;
    };
    auto married_eleven = [] {
        ti::ImageRecipe r;
        r.married = true;
        r.second_pair = false;
        return r;
    };
    const std::vector<Case> cases = {
        {"married, drive B first in the devlist, no drive B", married_eleven, false,
         [](VolumeContext& ctx) {
             ctx.super32.set_devlist("/dev/hda10 /dev/hdb2 /dev/hdb3 /dev/hda11");
         },
         "You must attach your Tivo B drive to backup properly. Backup failed!"},
        {"married, no drive B", married_eleven, false, [](VolumeContext&) {},
         "Non-standard partition map found. Backup failed!"},
        {"devlist without a space", [] { return ti::ImageRecipe{}; }, false,
         [](VolumeContext& ctx) { ctx.super32.set_devlist("/dev/hda10"); },
         "Not a Tivo Drive. Backup failed!"},
        {"devlist name not /dev/hd", [] { return ti::ImageRecipe{}; }, false,
         [](VolumeContext& ctx) { ctx.super32.set_devlist("/dev/hda10 /dev/sda11"); },
         "Not a Tivo Drive. Backup failed!"},
        {"zone maps unreadable", [] { return ti::ImageRecipe{}; }, false,
         [](VolumeContext& ctx) { ctx.zone_maps.clear(); }, "Error reading zonemap!"},
        {"retained volume ends in partition 10",
         [] {
             ti::ImageRecipe r;
             r.is64 = true;
             r.inode_zone2_in_media = false;
             return r;
         },
         false, [](VolumeContext&) {}, "Backup failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built img(c.recipe(), c.select_b);
        ASSERT_EQ(img.ctx->opened, 1);
        c.damage(*img.ctx);
        Report rep;
        EXPECT_EQ(backup_drive(*img.ctx, img.tbk, rep.sink()), -1);
        EXPECT_EQ(rep.last_error(), c.text);
        EXPECT_FALSE(rep.finished());
        EXPECT_FALSE(std::filesystem::exists(img.tbk));
        EXPECT_FALSE(std::filesystem::exists(partial_backup_path(img.tbk)));
    }
}

// Removing drive B's image after the context was opened makes the backup's own access to B fail.
// The failure is recorded in the context's error slot with a title, a number and a message.
TEST(BackupErrors, DriveBThatCannotBeOpenedGoesToTheErrorSlot) {
    ti::ImageRecipe r;
    r.married = true;
    Built img(r);
    ASSERT_EQ(img.ctx->opened, 1);
    std::filesystem::remove(img.layout.path_b);
    Report rep;
    EXPECT_EQ(backup_drive(*img.ctx, img.tbk, rep.sink()), -1);
    EXPECT_EQ(img.ctx->error.title, "Backup");
    EXPECT_EQ(img.ctx->error.number, 4);
    EXPECT_EQ(img.ctx->error.message, "rror Reading Tio B drive. Backup failed!!");
    EXPECT_FALSE(std::filesystem::exists(img.tbk));
}

// A stop request (-1 from the sink) ends the backup at the next partition or at the media pass,
// and leaves no file behind.
TEST(BackupErrors, AStopRequestEndsTheRunWithoutAFile) {
    // Three stop points, one run each. The sink answers -1 to the Progress call whose zero-based
    // index reaches stop_at.
    for (int stop_at : {1, 4, 5}) {  // at partition 2, at partition 10, before the media pass
        SCOPED_TRACE(stop_at);
        Built img(ti::ImageRecipe{});
        ASSERT_EQ(img.ctx->opened, 1);
        Report rep;
        int progress_calls = 0;
        const ProgressSink stopping = [&](const std::string& t, ProgressKind k, int p) {
            rep.sink()(t, k, p);
            // With stop_at = 4, Progress calls 0-3 get 1 and call 4 and every later one gets -1;
            // other kinds always get 1.
            return k == ProgressKind::Progress && progress_calls++ >= stop_at ? -1 : 1;
        };
        EXPECT_EQ(backup_drive(*img.ctx, img.tbk, stopping), -1);
        EXPECT_EQ(rep.last_error(), "Backup stopped.");
        EXPECT_FALSE(rep.finished());
        EXPECT_FALSE(std::filesystem::exists(img.tbk));
        EXPECT_FALSE(std::filesystem::exists(partial_backup_path(img.tbk)));
    }
}

class BackupFaults : public ::testing::Test {
  protected:
    // The fault plan outlives the test, so it is cleared after each test even when an assertion
    // ended the test early.
    void TearDown() override { clear_fault_plan(); }
};

// The media pass passes over an inode sector it cannot read, as before; the user is now told
// which inodes were passed over, in the final message and in a warning.
TEST_F(BackupFaults, AnUnreadableInodeIsPassedOverAndNamed) {
    ti::ImageRecipe recipe;
    recipe.inode_count = 256;
    Built img(recipe);
    ASSERT_EQ(img.ctx->opened, 1);
    // An empty plan injects nothing, but the clean run's read count is then used to aim the fault
    // below.
    set_fault_plan({});
    Report clean;
    ASSERT_EQ(backup_drive(*img.ctx, img.tbk, clean.sink()), 1);
    ASSERT_TRUE(clean.finished());
    // The last read of the run is the last inode slot's sector (an empty slot).
    const std::uint64_t last_read = io_counts().drive_reads;
    testing::PromptRecorder prompts;
    // Failing the read numbered by the clean run's total hits the sector of the last inode slot.
    // With 256 inodes that is inode 255, and the backup still succeeds.
    set_fault_plan({.drive_read = last_read});
    Report rep;
    EXPECT_EQ(backup_drive(*img.ctx, img.tbk, rep.sink()), 1);
    clear_fault_plan();
    const std::string named =
        "The sectors of inodes 255 could not be read; the media of any recording they hold is "
        "not in the backup.";
    ASSERT_FALSE(rep.calls.empty());
    EXPECT_EQ(rep.calls.back(),
              (std::pair<std::string, ProgressKind>("All Done! " + named, ProgressKind::Finished)));
    // The same sentence is also shown once as a prompt line under "[Backup]".
    EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Backup] " + named});
}

TEST_F(BackupFaults, AFailedTransferFailsTheBackupAndKeepsTheOlderFile) {
    Built img(with_expansion_stream(ti::ImageRecipe{}));
    ASSERT_EQ(img.ctx->opened, 1);
    set_fault_plan({});
    Report first;
    ASSERT_EQ(backup_drive(*img.ctx, img.tbk, first.sink()), 1);
    const IoCounts counts = io_counts();
    ASSERT_GT(counts.file_writes, 10u);
    const std::vector<std::uint8_t> older = {'o', 'l', 'd'};
    struct Fault {
        std::string name;
        FaultPlan plan;
    };
    // The clean run's write count indexes the faults: write w is the final header rewrite and w -
    // 2 a media write.
    const std::uint64_t w = counts.file_writes;
    const std::vector<Fault> faults = {
        {"header write", {.file_write = 1}},      {"first stream write", {.file_write = 4 + 5}},
        {"a media write", {.file_write = w - 2}}, {"final header rewrite", {.file_write = w}},
        {"bootpage read", {.drive_read = 1}},     {"partition read", {.drive_read = 10}},
        {"flush", {.fail_flush = true}},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Before each fault the target is replaced by a 3-byte older file. A failed backup must
        // leave that file byte for byte and remove its partial file.
        testing::write_file_bytes(img.tbk, 0, older);
        std::filesystem::resize_file(img.tbk, older.size());
        set_fault_plan(fault.plan);
        Report rep;
        EXPECT_EQ(backup_drive(*img.ctx, img.tbk, rep.sink()), -1);
        clear_fault_plan();
        EXPECT_FALSE(rep.last_error().empty());
        EXPECT_FALSE(rep.finished());
        EXPECT_EQ(testing::read_whole_file(img.tbk), older);
        EXPECT_FALSE(std::filesystem::exists(partial_backup_path(img.tbk)));
    }
}

TEST(BackupVerify, DamagedCopiesFail) {
    Built img(ti::ImageRecipe{});
    ASSERT_EQ(img.ctx->opened, 1);
    Report rep;
    ASSERT_EQ(backup_drive(*img.ctx, img.tbk, rep.sink()), 1);
    const auto good = testing::read_whole_file(img.tbk);
    // Offsets come from the good file: 164 holds where the first OS stream starts and 156 where
    // the media records start.
    const std::uint64_t os_data_at = le64(good, 164);
    const std::uint64_t media_at = le64(good, 156);
    const std::string copy = img.dir.file("copy.tbk");
    struct Damage {
        std::string name;
        std::function<void()> apply;
        bool with_source;
    };
    const std::vector<Damage> damages = {
        {"flipped byte in a stream",
         [&] {
             auto d = good;
             // Flips one bit halfway into the first OS stream, whose length is at 708 + 32.
             d[os_data_at + le64(good, 708 + 32) / 2] ^= 0x40;
             write_new(copy, d);
         },
         false},
        {"truncated file",
         [&] { write_new(copy, std::vector<std::uint8_t>(good.begin(), good.end() - 700)); },
         false},
        {"wrong magic",
         [&] {
             auto d = good;
             // Changes one byte inside the 13-byte magic.
             d[10] = '2';
             write_new(copy, d);
         },
         false},
        {"media run changed on the source",
         [&] {
             write_new(copy, good);
             // Changes two bytes of the first media run on the image while the file stays intact,
             // so only a verify given the source can notice.
             const auto [path, offset] = img.layout.locate(le64(good, media_at + 16));
             ti::write_bytes(path, offset + 100, {0xAB, 0xCD});
         },
         true},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::filesystem::remove(copy);
        d.apply();
        const VerifyResult v = verify_backup(copy, d.with_source ? img.ctx.get() : nullptr);
        EXPECT_FALSE(v.ok());
    }
}

TEST(BackupPeer, PythonZlibInflatesAStream) {
    // Skipped rather than failed where python3 or its zlib module is missing.
    if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with zlib is not available";
    Built img(ti::ImageRecipe{});
    Report rep;
    ASSERT_EQ(backup_drive(*img.ctx, img.tbk, rep.sink()), 1);
    const auto f = testing::read_whole_file(img.tbk);
    // The root partition's stream (third OS record).
    std::uint64_t at = le64(f, 164);
    // Adds the stream lengths of the first two OS records to the start at 164, reaching the third
    // record's stream. Its own length sits at 708 + 80 + 32.
    for (int i = 0; i < 2; ++i)
        at += le64(f, 708 + 40 * i + 32);
    const std::uint64_t n = le64(f, 708 + 80 + 32);
    const std::string stream = img.dir.file("root.z"), plain = img.dir.file("root.bin");
    write_new(stream, std::vector<std::uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(at),
                                                f.begin() + static_cast<std::ptrdiff_t>(at + n)));
    const std::string cmd =
        "python3 -c 'import sys,zlib; "
        "open(sys.argv[2],\"wb\").write(zlib.decompress(open(sys.argv[1],\"rb\").read()))' " +
        stream + " " + plain;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Partition 4 is the one the stream came from; the file Python wrote must equal its bytes on
    // drive A.
    const ti::PartitionFact& root = *img.layout.a.find(4);
    EXPECT_TRUE(testing::read_whole_file(plain) ==
                ti::read_bytes(img.layout.path_a, root.start * 512, root.sectors * 512));
}

}  // namespace
}  // namespace drovik
