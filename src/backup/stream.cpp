#include "backup/stream.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "disk/byte_order.h"

namespace drovik {
namespace {

// Ends a zlib deflate stream whatever way the routine leaves.
struct DeflateGuard {
    z_stream* z;
    ~DeflateGuard() { deflateEnd(z); }
};

// The fast engine's level: 2 of 0-3. On mixed system files with a third of zeros it gives a
// stream 1.13 times the size of zlib's default level at more than ten times its speed; level 3
// saves 1.5 % more and halves the speed, level 1 is hardly faster and 1 % larger.
constexpr std::uint32_t kFastLevel = 2;
constexpr std::uint32_t kFastLevelBufBytes = ISAL_DEF_LVL2_DEFAULT;

// The drive is read front to back: ask the kernel to read ahead generously, so that the next
// piece is on its way while this one is compressed.
void read_sequentially(const DriveHandle& drive) {
    ::posix_fadvise(drive.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// zlib at its default level in 16 KiB chunks, each with Z_SYNC_FLUSH and the last with Z_FINISH.
std::uint64_t deflate_best(const DriveHandle& drive, const DriveHandle& file, std::uint64_t bytes) {
    z_stream z{};
    const int setup = deflateInit(&z, Z_DEFAULT_COMPRESSION);
    if (setup != Z_OK) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(setup));
    }
    DeflateGuard guard{&z};
    std::vector<std::uint8_t> in(kStreamChunkBytes);
    std::vector<std::uint8_t> out(kStreamChunkBytes);
    std::uint64_t done = 0;
    std::uint64_t written = 0;
    do {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, kStreamChunkBytes));
        if (want > 0) {
            const std::int64_t got = read_drive(drive, std::span(in.data(), want));
            if (got != static_cast<std::int64_t>(want)) {
                return kStreamFailed;  // an error, or the drive ended inside the partition
            }
        }
        done += want;
        const int flush = done == bytes ? Z_FINISH : Z_SYNC_FLUSH;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(want);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                return kStreamFailed;
            }
            const std::size_t have = out.size() - z.avail_out;
            if (have > 0 && !write_drive(file, std::span<const std::uint8_t>(out.data(), have))) {
                return kStreamFailed;
            }
            written += have;
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) {
            // With room left in the output buffer, Z_FINISH has ended the stream.
            break;
        }
    } while (true);
    return written;
}

// The fast engine: one zlib stream (zlib header, Adler-32 trailer) over 256 KiB pieces, no
// flushes between them.
std::uint64_t deflate_fast(const DriveHandle& drive, const DriveHandle& file, std::uint64_t bytes) {
    auto z = std::make_unique<isal_zstream>();
    std::vector<std::uint8_t> level_buf(kFastLevelBufBytes);
    isal_deflate_init(z.get());
    z->level = kFastLevel;
    z->level_buf = level_buf.data();
    z->level_buf_size = static_cast<std::uint32_t>(level_buf.size());
    z->gzip_flag = IGZIP_ZLIB;
    z->flush = NO_FLUSH;
    read_sequentially(drive);
    std::vector<std::uint8_t> in(
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kFastPieceBytes)));
    std::vector<std::uint8_t> out(kFastPieceBytes);
    std::uint64_t done = 0;
    std::uint64_t written = 0;
    int rounds_after_end = 0;
    while (z->internal_state.state != ZSTATE_END) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, in.size()));
        if (want > 0) {
            const std::int64_t got = read_drive(drive, std::span(in.data(), want));
            if (got != static_cast<std::int64_t>(want)) {
                return kStreamFailed;  // an error, or the drive ended inside the partition
            }
        } else if (z->end_of_stream != 0 && ++rounds_after_end > 4) {
            return kStreamFailed;  // all input given with room for output, and still no end
        }
        done += want;
        z->next_in = in.data();
        z->avail_in = static_cast<std::uint32_t>(want);
        z->end_of_stream = done == bytes ? 1 : 0;
        do {
            z->next_out = out.data();
            z->avail_out = static_cast<std::uint32_t>(out.size());
            if (isal_deflate(z.get()) != COMP_OK) {
                return kStreamFailed;
            }
            const std::size_t have = out.size() - z->avail_out;
            if (have > 0 && !write_drive(file, std::span<const std::uint8_t>(out.data(), have))) {
                return kStreamFailed;
            }
            written += have;
        } while (z->avail_out == 0);
        if (z->avail_in != 0) {
            return kStreamFailed;  // the engine left input behind with room for output
        }
    }
    return written;
}

// The fast inflater's result codes that end a stream as damaged.
bool inflate_fault(int rc) {
    return rc < 0 || rc == ISAL_NEED_DICT;
}

}  // namespace

std::uint64_t deflate_partition(const DriveHandle& drive, const DriveHandle& file,
                                std::uint64_t bytes, Compression mode) {
    return mode == Compression::best ? deflate_best(drive, file, bytes)
                                     : deflate_fast(drive, file, bytes);
}

bool inflate_stream(const DriveHandle& file, std::uint64_t stream_bytes,
                    const InflateCallbacks& callbacks, bool* stopped) {
    if (stopped != nullptr) {
        *stopped = false;
    }
    auto z = std::make_unique<inflate_state>();
    isal_inflate_init(z.get());
    z->crc_flag = ISAL_ZLIB;  // zlib header and Adler-32 trailer, checked
    std::vector<std::uint8_t> in(
        static_cast<std::size_t>(std::min<std::uint64_t>(stream_bytes, kFastPieceBytes)));
    std::vector<std::uint8_t> out(kFastPieceBytes);
    std::uint64_t consumed = 0;
    bool ended = false;
    while (consumed < stream_bytes) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(stream_bytes - consumed, in.size()));
        const std::int64_t got = read_drive(file, std::span(in.data(), want));
        if (got <= 0) {
            return false;
        }
        consumed += static_cast<std::uint64_t>(got);
        if (ended) {
            return false;  // bytes after the end of the zlib stream
        }
        z->next_in = in.data();
        z->avail_in = static_cast<std::uint32_t>(got);
        do {
            z->next_out = out.data();
            z->avail_out = static_cast<std::uint32_t>(out.size());
            if (inflate_fault(isal_inflate(z.get()))) {
                return false;
            }
            const std::size_t have = out.size() - z->avail_out;
            if (have > 0 && !callbacks.output(std::span<const std::uint8_t>(out.data(), have))) {
                return false;
            }
            if (z->block_state == ISAL_BLOCK_FINISH) {
                ended = true;
                break;
            }
        } while (z->avail_out == 0);
        if (ended && z->avail_in != 0) {
            return false;  // the stream ends before its recorded length
        }
        if (callbacks.input && !callbacks.input(static_cast<std::size_t>(got))) {
            if (stopped != nullptr) {
                *stopped = true;
            }
            return false;
        }
    }
    return ended;
}

std::uint64_t inflate_partition(const DriveHandle& file, const DriveHandle& drive,
                                std::uint64_t stream_bytes, const ProgressSink& sink,
                                std::uint64_t file_sectors, float& percent, std::uint64_t max_bytes,
                                const std::string& text) {
    // Output reaches the drive in whole sectors; the bytes of a partial sector wait in `pending`.
    std::vector<std::uint8_t> pending;
    pending.reserve(kFastPieceBytes + kSectorSize);
    std::uint64_t written = 0;
    bool write_failed = false;
    float last_reported = percent;
    InflateCallbacks callbacks;
    callbacks.output = [&](std::span<const std::uint8_t> data) {
        pending.insert(pending.end(), data.begin(), data.end());
        const std::size_t whole = pending.size() / kSectorSize * kSectorSize;
        if (whole == 0) {
            return true;
        }
        if (written + whole > max_bytes ||
            !write_drive(drive, std::span<const std::uint8_t>(pending.data(), whole))) {
            write_failed = true;
            return false;
        }
        written += whole;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
        return true;
    };
    callbacks.input = [&](std::size_t got) {
        if (file_sectors > 0) {
            percent +=
                static_cast<float>(got / kSectorSize) * 100.0f / static_cast<float>(file_sectors);
        }
        if (percent - last_reported > 2.0f) {
            last_reported = percent;
            if (report(sink, text, ProgressKind::Progress, static_cast<int>(percent)) == -1) {
                return false;
            }
        }
        return true;
    };
    bool stopped = false;
    const bool ok = inflate_stream(file, stream_bytes, callbacks, &stopped);
    if (stopped && !write_failed) {
        return 0;
    }
    if (!ok) {
        return kStreamFailed;
    }
    return written;  // a partial sector left at the very end is dropped
}

}  // namespace drovik
