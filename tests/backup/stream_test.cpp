// Partition streams: what deflate_partition writes inflates back with plain zlib, and
// inflate_partition writes whole sectors only, reports progress and stops on request.
#include "backup/stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "support/temp_dir.h"

namespace drovik {
namespace {

std::vector<std::uint8_t> content(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = (i / 700) % 3 == 0 ? static_cast<std::uint8_t>(x >> 24)
                                  : static_cast<std::uint8_t>(i % 13);
    }
    return b;
}

void write_new(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct StreamTest : ::testing::Test {
    testing::TempDir dir;
    std::string drive = dir.file("drive.img");
    std::string file = dir.file("stream.z");
    void TearDown() override { clear_fault_plan(); }

    // Deflates `data` from a drive image through deflate_partition; returns the stream length.
    std::uint64_t deflate(const std::vector<std::uint8_t>& data) {
        write_new(drive, data);
        DriveHandle d = open_path(drive, DriveAccess::read_only);
        DriveHandle f = create_file(file);
        return deflate_partition(d, f, data.size());
    }
};

TEST_F(StreamTest, DeflatedStreamsInflateWithPlainZlib) {
    // Sizes around the 16 KiB chunk: an exact multiple ends with its last full chunk.
    for (std::size_t n : {std::size_t{512}, std::size_t{32768}, std::size_t{16384 * 3 + 1536}}) {
        SCOPED_TRACE(n);
        const auto data = content(n);
        const std::uint64_t written = deflate(data);
        const auto stream = testing::read_whole_file(file);
        ASSERT_EQ(written, stream.size());
        std::vector<std::uint8_t> out(n + 16);
        uLongf out_len = static_cast<uLongf>(out.size());
        ASSERT_EQ(uncompress(out.data(), &out_len, stream.data(), stream.size()), Z_OK);
        out.resize(out_len);
        EXPECT_TRUE(out == data);
    }
    // The drive ending inside the partition is a failure, not a short stream.
    write_new(drive, content(4096));
    DriveHandle d = open_path(drive, DriveAccess::read_only);
    DriveHandle f = create_file(file);
    EXPECT_TRUE(stream_failed(deflate_partition(d, f, 8192)));
}

TEST_F(StreamTest, InflateWritesWholeSectorsAndDropsAPartialEnd) {
    // 3 sectors and 100 bytes: the 100 bytes are held back and finally dropped.
    const auto data = content(3 * 512 + 100);
    const std::uint64_t n = deflate(data);
    testing::make_blank_image(drive, 8);
    DriveHandle f = open_file_for_reading(file);
    DriveHandle d = open_path(drive, DriveAccess::read_write);
    float percent = 0;
    EXPECT_EQ(inflate_partition(f, d, n, nullptr, 1000, percent), 3u * 512);
    const auto out = testing::read_whole_file(drive);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1536, out.begin()));
    EXPECT_EQ(out[1536], 0);

    // A stream larger than the target may hold is refused rather than written past it.
    DriveHandle f2 = open_file_for_reading(file);
    ASSERT_NE(seek_to_byte(d, 0), kSeekFailed);
    EXPECT_EQ(inflate_partition(f2, d, n, nullptr, 1000, percent, 1024), kStreamFailed);
}

TEST_F(StreamTest, InflateReportsProgressStopsOnRequestAndRefusesDamage) {
    const auto data = content(1 << 20);
    const std::uint64_t n = deflate(data);
    ASSERT_GT(n, 3 * kStreamChunkBytes);
    testing::make_blank_image(drive, 4096);
    const std::uint64_t file_sectors = n / 512;  // the stream is the whole "file"
    std::vector<int> reports;
    ProgressSink sink = [&](const std::string&, ProgressKind, int p) {
        reports.push_back(p);
        return 1;
    };
    {
        DriveHandle f = open_file_for_reading(file);
        DriveHandle d = open_path(drive, DriveAccess::read_write);
        float percent = 0;
        EXPECT_EQ(inflate_partition(f, d, n, sink, file_sectors, percent), data.size());
        EXPECT_NEAR(percent, 100.0f, 1.0f);
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 1; i < reports.size(); ++i)
            EXPECT_GT(reports[i] - reports[i - 1], 1);  // only growth above 2 points is reported
    }
    {
        DriveHandle f = open_file_for_reading(file);
        DriveHandle d = open_path(drive, DriveAccess::read_write);
        float percent = 0;
        ProgressSink stop = [](const std::string&, ProgressKind, int) { return -1; };
        EXPECT_EQ(inflate_partition(f, d, n, stop, file_sectors, percent), 0u);
    }
    // A flipped byte, a cut stream and a failed read all fail.
    auto stream = testing::read_whole_file(file);
    struct Damage {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t length;
        FaultPlan plan;
    };
    auto flipped = stream;
    flipped[stream.size() / 2] ^= 0x10;
    const std::vector<Damage> damages = {{"flipped", flipped, n, {}},
                                         {"cut", stream, n - 40, {}},
                                         {"read error", stream, n, {.file_read = 2}}};
    for (const Damage& dmg : damages) {
        SCOPED_TRACE(dmg.name);
        write_new(file, dmg.bytes);
        DriveHandle f = open_file_for_reading(file);
        DriveHandle d = open_path(drive, DriveAccess::read_write);
        float percent = 0;
        set_fault_plan(dmg.plan);
        EXPECT_EQ(inflate_partition(f, d, dmg.length, nullptr, file_sectors, percent),
                  kStreamFailed);
        clear_fault_plan();
    }
}

}  // namespace
}  // namespace drovik
