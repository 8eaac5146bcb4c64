#pragma once
// Partition streams of the backup file: one zlib stream (zlib format, default level) per stored
// partition, written from a drive and read back onto one. 16 KiB buffers in and out; no
// partition is ever held in memory.

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>

#include "platform/drive_io.h"
#include "platform/progress.h"

namespace drovik {

inline constexpr std::size_t kStreamChunkBytes = 16384;
// The failure value of the stream routines: all ones.
inline constexpr std::uint64_t kStreamFailed = ~std::uint64_t{0};
inline constexpr std::uint64_t kNoOutputLimit = std::numeric_limits<std::uint64_t>::max();

// True for every result of deflate_partition that is not a byte count: kStreamFailed, or a
// (negative) zlib setup code stored in the 64-bit result.
inline bool stream_failed(std::uint64_t result) {
    return result >= (std::uint64_t{1} << 63);
}

// Compresses `bytes` bytes of `drive`, from where it stands, into `file`, from where it stands:
// 16 KiB chunks, each deflated with Z_SYNC_FLUSH and the last with Z_FINISH. Returns the
// compressed bytes written; kStreamFailed when a read (an error, or the drive ending before
// `bytes`) or a write fails or zlib reports an error; zlib's (negative) code, converted to 64
// bits, when the stream cannot be set up. Test results with stream_failed().
std::uint64_t deflate_partition(const DriveHandle& drive, const DriveHandle& file,
                                std::uint64_t bytes);

// Reads one zlib stream of `stream_bytes` from `file` (from where it stands), in chunks of at
// most 16 KiB, and hands the inflated bytes to `output` as they come; `input` is told the size
// of each chunk read. Returns true when the stream ended (zlib's own checksum verified) exactly
// at `stream_bytes`. False on a read failure or a read of zero bytes, a zlib error, a stream that
// is not finished when `stream_bytes` are consumed or that finishes before, or when a callback
// returns false. `stopped` is set when `input` returned false (a stop request).
struct InflateCallbacks {
    std::function<bool(std::span<const std::uint8_t>)> output;
    std::function<bool(std::size_t)> input;  // may be empty
};
bool inflate_stream(const DriveHandle& file, std::uint64_t stream_bytes,
                    const InflateCallbacks& callbacks, bool* stopped = nullptr);

// Inflates a partition stream of `stream_bytes` from `file` onto `drive`, both positioned by the
// caller. Writes whole sectors only: bytes that do not fill a sector are held back and put in
// front of the next output, and a partial sector left at the very end is dropped. After each
// input chunk `percent` grows by (bytes read / 512) x 100 / file_sectors; when it has grown by
// more than 2 points since the last report, `sink` gets (text, progress, percent), and a stop
// request (-1) ends the stream with result 0.
// Returns the bytes written to the drive; 0 on a stop request; kStreamFailed when a read or a
// write fails, the stream is damaged or incomplete, or it inflates to more than `max_bytes`
// (the target partition's size, so that a forged file cannot write past it).
std::uint64_t inflate_partition(const DriveHandle& file, const DriveHandle& drive,
                                std::uint64_t stream_bytes, const ProgressSink& sink,
                                std::uint64_t file_sectors, float& percent,
                                std::uint64_t max_bytes = kNoOutputLimit,
                                const std::string& text = {});

}  // namespace drovik
