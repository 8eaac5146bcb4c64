// Partition streams: what deflate_partition writes (fast engine and --best) inflates back with
// plain zlib, --best keeps zlib's 16 KiB chunk rule byte for byte, streams made by zlib inflate
// through the fast engine, and inflate_partition writes whole sectors only, reports progress and
// stops on request.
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
    std::uint64_t deflate(const std::vector<std::uint8_t>& data,
                          Compression mode = Compression::fast) {
        write_new(drive, data);
        DriveHandle d = open_path(drive, DriveAccess::read_only);
        DriveHandle f = create_file(file);
        return deflate_partition(d, f, data.size(), mode);
    }
};

// The 16 KiB chunk rule, written with zlib calls of this test's own: default level, each chunk
// with Z_SYNC_FLUSH, the last (a full one when the size is a multiple) with Z_FINISH.
std::vector<std::uint8_t> chunk_rule_stream(const std::vector<std::uint8_t>& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) +
                                  64 * (data.size() / 16384 + 1));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    std::size_t done = 0;
    do {
        const std::size_t n = std::min<std::size_t>(16384, data.size() - done);
        z.next_in = const_cast<std::uint8_t*>(data.data() + done);
        z.avail_in = static_cast<uInt>(n);
        done += n;
        EXPECT_NE(deflate(&z, done == data.size() ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
        EXPECT_EQ(z.avail_in, 0u);
    } while (done < data.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A zlib stream compressed by zlib itself with the given settings, flushing every `chunk` bytes.
std::vector<std::uint8_t> zlib_stream(const std::vector<std::uint8_t>& data, int level,
                                      int window_bits, int flush, std::size_t chunk) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) +
                                  16 * (data.size() / chunk + 1));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(chunk, data.size() - done);
        z.next_in = const_cast<std::uint8_t*>(data.data() + done);
        z.avail_in = static_cast<uInt>(n);
        done += n;
        EXPECT_NE(deflate(&z, done == data.size() ? Z_FINISH : flush), Z_STREAM_ERROR);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST_F(StreamTest, DeflatedStreamsInflateWithPlainZlib) {
    // Sizes around the 16 KiB chunk and the fast engine's 256 KiB piece, and an empty partition.
    const std::size_t sizes[] = {
        0, 512, 32768, 16384 * 3 + 1536, kFastPieceBytes * 2, kFastPieceBytes * 2 + 4608};
    for (Compression mode : {Compression::fast, Compression::best}) {
        for (std::size_t n : sizes) {
            SCOPED_TRACE(std::to_string(n) + (mode == Compression::best ? " best" : " fast"));
            const auto data = content(n);
            const std::uint64_t written = deflate(data, mode);
            const auto stream = testing::read_whole_file(file);
            ASSERT_EQ(written, stream.size());
            std::vector<std::uint8_t> out(n + 16);
            uLongf out_len = static_cast<uLongf>(out.size());
            ASSERT_EQ(uncompress(out.data(), &out_len, stream.data(), stream.size()), Z_OK);
            out.resize(out_len);
            EXPECT_TRUE(out == data);
        }
    }
    // The drive ending inside the partition, a failed read and a failed write are failures,
    // not short streams.
    struct Fault {
        std::string name;
        std::size_t drive_bytes;
        FaultPlan plan;
    };
    const std::vector<Fault> faults = {{"drive ends", 4096, {}},
                                       {"read error", 1 << 20, {.drive_read = 2}},
                                       {"write error", 1 << 20, {.file_write = 1}}};
    for (Compression mode : {Compression::fast, Compression::best}) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(fault.name + (mode == Compression::best ? " best" : " fast"));
            write_new(drive, content(fault.drive_bytes));
            DriveHandle d = open_path(drive, DriveAccess::read_only);
            DriveHandle f = create_file(file);
            set_fault_plan(fault.plan);
            EXPECT_TRUE(stream_failed(deflate_partition(d, f, 1 << 20, mode)));
            clear_fault_plan();
        }
    }
}

TEST_F(StreamTest, BestStreamsFollowTheSixteenKiBChunkRule) {
    // An exact multiple of 16 KiB ends with its last full chunk flushed by Z_FINISH (no empty
    // extra chunk); a remainder makes a short last chunk.
    for (std::size_t n : {std::size_t{16384}, std::size_t{16384 * 3}, std::size_t{16384 * 2 + 100},
                          std::size_t{1000}}) {
        SCOPED_TRACE(n);
        const auto data = content(n);
        const std::uint64_t written = deflate(data, Compression::best);
        const auto stream = testing::read_whole_file(file);
        ASSERT_EQ(written, stream.size());
        EXPECT_TRUE(stream == chunk_rule_stream(data));
    }
}

TEST_F(StreamTest, StreamsMadeByZlibInflateThroughTheFastEngine) {
    // Every level (stored blocks included), small windows, sync and full flushes between chunks.
    struct Case {
        int level, window_bits, flush;
        std::size_t chunk;
    };
    const Case cases[] = {
        {0, 15, Z_NO_FLUSH, 1 << 20}, {1, 15, Z_NO_FLUSH, 1 << 20},
        {6, 15, Z_SYNC_FLUSH, 16384}, {9, 15, Z_FULL_FLUSH, 5000},
        {6, 9, Z_NO_FLUSH, 1 << 20},  {Z_DEFAULT_COMPRESSION, 12, Z_SYNC_FLUSH, 777}};
    const auto data = content(700 * 1024 + 512);
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " window " +
                     std::to_string(c.window_bits) + " flush " + std::to_string(c.flush));
        const auto stream = zlib_stream(data, c.level, c.window_bits, c.flush, c.chunk);
        write_new(file, stream);
        testing::make_blank_image(drive, data.size() / 512);
        DriveHandle f = open_file_for_reading(file);
        DriveHandle d = open_path(drive, DriveAccess::read_write);
        float percent = 0;
        EXPECT_EQ(inflate_partition(f, d, stream.size(), nullptr, 1000, percent), data.size());
        EXPECT_TRUE(testing::read_whole_file(drive) == data);
    }
    // A stream followed by bytes its record counts in, or a record shorter than the stream, is
    // refused.
    auto stream = zlib_stream(data, 6, 15, Z_NO_FLUSH, 1 << 20);
    const std::size_t n = stream.size();
    stream.insert(stream.end(), {1, 2, 3, 4});
    write_new(file, stream);
    for (std::uint64_t length : {std::uint64_t{n + 4}, std::uint64_t{n - 1}}) {
        SCOPED_TRACE(length);
        DriveHandle f = open_file_for_reading(file);
        DriveHandle d = open_path(drive, DriveAccess::read_write);
        float percent = 0;
        EXPECT_EQ(inflate_partition(f, d, length, nullptr, 1000, percent), kStreamFailed);
    }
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
