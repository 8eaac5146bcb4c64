#pragma once
// Partition streams of the backup file: one standard zlib stream per stored partition, written
// from a drive and read back onto one. Two compressors make the stream: a fast one (the default,
// several times zlib's speed for a slightly larger file) and zlib at its default level in 16 KiB
// chunks (the smallest file). Every stream is read back with the fast inflater. Buffers are a
// few hundred KiB at most; no partition is ever held in memory.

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
// Pieces the fast compressor reads and the inflater reads and writes: large enough that system
// calls cost little, small enough that memory stays flat.
inline constexpr std::size_t kFastPieceBytes = 262144;

// Which compressor writes a partition stream. Both give a standard zlib stream.
enum class Compression {
    fast,  // the fast engine: the backup's default
    best,  // zlib at Z_DEFAULT_COMPRESSION, 16 KiB chunks with Z_SYNC_FLUSH, Z_FINISH on the last
};

// True for every result of deflate_partition that is not a byte count: kStreamFailed, or a
// (negative) zlib setup code stored in the 64-bit result.
inline bool stream_failed(std::uint64_t result) {
    return result >= (std::uint64_t{1} << 63);
}

// Compresses `bytes` bytes of `drive`, from where it stands, into `file`, from where it stands,
// as one zlib stream. Compression::best: 16 KiB chunks, each deflated by zlib with Z_SYNC_FLUSH
// and the last with Z_FINISH. Compression::fast: the fast engine over 256 KiB pieces. Returns the
// compressed bytes written; kStreamFailed when a read (an error, or the drive ending before
// `bytes`) or a write fails or the compressor reports an error; the compressor's (negative)
// code, converted to 64 bits, when the stream cannot be set up. Test results with
// stream_failed().
std::uint64_t deflate_partition(const DriveHandle& drive, const DriveHandle& file,
                                std::uint64_t bytes, Compression mode = Compression::fast);

// Reads one zlib stream of `stream_bytes` from `file` (from where it stands), in pieces of at
// most 256 KiB, inflates it with the fast inflater, and hands the inflated bytes to `output` as
// they come; `input` is told the size of each chunk read. Returns true when the stream ended
// (zlib's own checksum verified) exactly at `stream_bytes`. False on a read failure or a read of
// zero bytes, a zlib error, a stream that is not finished when `stream_bytes` are consumed or that
// finishes before, or when a callback returns false. `stopped` is set when `input` returned false
// (a stop request).
struct InflateCallbacks {
    std::function<bool(std::span<const std::uint8_t>)> output;
    std::function<bool(std::size_t)> input;  // may be empty
};
bool inflate_stream(const DriveHandle& file, std::uint64_t stream_bytes,
                    const InflateCallbacks& callbacks, bool* stopped = nullptr);

// Inflates a partition stream of `stream_bytes` from `file` onto `drive`, both positioned by the
// caller, with the fast inflater (any zlib stream, whichever compressor made it). Writes whole
// sectors only: bytes that do not fill a sector are held back and put in front of the next output,
// and a partial sector left at the very end is dropped. After each input piece `percent` grows by
// (bytes read / 512) x 100 / file_sectors; when it has grown by more than 2 points since the last
// report, `sink` gets (text, progress, percent), and a stop request (-1) ends the stream with
// result 0. Returns the bytes written to the drive; 0 on a stop request; kStreamFailed when a read
// or a write fails, the stream is damaged or incomplete, or it inflates to more than `max_bytes`
// (the target partition's size, so that a forged file cannot write past it).
std::uint64_t inflate_partition(const DriveHandle& file, const DriveHandle& drive,
                                std::uint64_t stream_bytes, const ProgressSink& sink,
                                std::uint64_t file_sectors, float& percent,
                                std::uint64_t max_bytes = kNoOutputLimit,
                                const std::string& text = {});

}  // namespace drovik
