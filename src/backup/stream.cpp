#include "backup/stream.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "disk/byte_order.h"

namespace drovik {
namespace {

// Ends a deflate or inflate stream whatever way the routine leaves.
struct DeflateGuard {
    z_stream* z;
    ~DeflateGuard() { deflateEnd(z); }
};
struct InflateGuard {
    z_stream* z;
    ~InflateGuard() { inflateEnd(z); }
};

}  // namespace

std::uint64_t deflate_partition(const DriveHandle& drive, const DriveHandle& file,
                                std::uint64_t bytes) {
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

bool inflate_stream(const DriveHandle& file, std::uint64_t stream_bytes,
                    const InflateCallbacks& callbacks, bool* stopped) {
    if (stopped != nullptr) {
        *stopped = false;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    InflateGuard guard{&z};
    std::vector<std::uint8_t> in(kStreamChunkBytes);
    std::vector<std::uint8_t> out(kStreamChunkBytes);
    std::uint64_t consumed = 0;
    bool ended = false;
    while (consumed < stream_bytes) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(stream_bytes - consumed, kStreamChunkBytes));
        const std::int64_t got = read_drive(file, std::span(in.data(), want));
        if (got <= 0) {
            return false;
        }
        consumed += static_cast<std::uint64_t>(got);
        if (ended) {
            return false;  // bytes after the end of the zlib stream
        }
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(got);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR ||
                rc == Z_STREAM_ERROR) {
                return false;
            }
            const std::size_t have = out.size() - z.avail_out;
            if (have > 0 && !callbacks.output(std::span<const std::uint8_t>(out.data(), have))) {
                return false;
            }
            if (rc == Z_STREAM_END) {
                ended = true;
                break;
            }
        } while (z.avail_out == 0);
        if (ended && z.avail_in != 0) {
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
    pending.reserve(kStreamChunkBytes + kSectorSize);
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
