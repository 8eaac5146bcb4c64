// Moving a range of sectors from a source drive to a destination drive: the reads of the next
// pieces run on a second thread while the current piece is written, so that a copy between two
// drives keeps both busy instead of waiting on each in turn.

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "expand/mfscopy.h"

namespace drovik {
namespace {

// Adds sectors [sector, sector + count) of a source drive to the list, joined to the last range
// when they follow it.
void note_unreadable(std::vector<UnreadableRange>& list, int drive, std::uint64_t sector,
                     std::uint64_t count) {
    if (!list.empty()) {
        UnreadableRange& last = list.back();
        if (last.drive == drive && last.sector + last.count == sector && last.area.empty()) {
            last.count += count;
            return;
        }
    }
    list.push_back({drive, sector, count, "", {}});
}

// Fills `piece` from sector `from` of the source. A piece that cannot be read in one go is read
// again sector by sector: what can be read is kept, what cannot becomes zeros and is listed.
void read_piece(const DriveHandle& source, std::uint64_t from, std::span<std::uint8_t> piece,
                int source_drive, std::vector<UnreadableRange>& unreadable) {
    if (read_at(source, from * kSectorSize, piece) == static_cast<std::int64_t>(piece.size())) {
        return;
    }
    const std::uint64_t n = piece.size() / kSectorSize;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::span<std::uint8_t> one = piece.subspan(i * kSectorSize, kSectorSize);
        if (read_at(source, (from + i) * kSectorSize, one) !=
            static_cast<std::int64_t>(kSectorSize)) {
            std::fill(one.begin(), one.end(), std::uint8_t{0});
            note_unreadable(unreadable, source_drive, from + i, 1);
        }
    }
}

// The pieces of one range: piece i covers sectors [i * kCopyChunkSectors, ...) of it.
struct Pieces {
    std::uint64_t count = 0;  // sectors of the range
    std::uint64_t number() const { return (count + kCopyChunkSectors - 1) / kCopyChunkSectors; }
    std::uint64_t first(std::uint64_t i) const { return i * kCopyChunkSectors; }
    std::uint64_t sectors(std::uint64_t i) const {
        return std::min(kCopyChunkSectors, count - first(i));
    }
};

// Pieces start on a page boundary, as the kernel's pages do: the kernel copies between them and
// its page cache at full speed only when both are aligned alike.
constexpr std::size_t kPieceAlign = 4096;

std::span<std::uint8_t> slot(CopyBuffers& buffers, std::uint64_t i, std::uint64_t sectors) {
    std::vector<std::uint8_t>& b =
        buffers.pieces[static_cast<std::size_t>(i % kCopyPiecesInFlight)];
    const std::size_t skip =
        (kPieceAlign - reinterpret_cast<std::uintptr_t>(b.data()) % kPieceAlign) % kPieceAlign;
    return {b.data() + skip, static_cast<std::size_t>(sectors * kSectorSize)};
}

// Makes room for `slots` pieces of up to `sectors` sectors each, with room to align them.
void prepare(CopyBuffers& buffers, std::size_t slots, std::uint64_t sectors) {
    const auto bytes = static_cast<std::size_t>(sectors * kSectorSize) + kPieceAlign;
    buffers.pieces.resize(std::max(buffers.pieces.size(), slots));
    for (std::size_t i = 0; i < slots; ++i) {
        if (buffers.pieces[i].size() < bytes) {
            buffers.pieces[i].resize(bytes);
        }
    }
}

// One piece after the other on the calling thread.
int copy_in_turn(const DriveHandle& source, std::uint64_t from, const DriveHandle& dest,
                 std::uint64_t to, const Pieces& pieces, int source_drive,
                 std::vector<UnreadableRange>& unreadable, std::uint64_t& failed_at,
                 CopyBuffers& buffers) {
    for (std::uint64_t i = 0; i < pieces.number(); ++i) {
        const std::span<std::uint8_t> piece = slot(buffers, 0, pieces.sectors(i));
        read_piece(source, from + pieces.first(i), piece, source_drive, unreadable);
        if (!write_at(dest, (to + pieces.first(i)) * kSectorSize, piece)) {
            failed_at = to + pieces.first(i);
            return -1;
        }
    }
    return 1;
}

}  // namespace

int copy_sectors(const DriveHandle& source, std::uint64_t from, const DriveHandle& dest,
                 std::uint64_t to, std::uint64_t count, int source_drive,
                 std::vector<UnreadableRange>& unreadable, std::uint64_t& failed_at,
                 CopyBuffers& buffers) {
    const Pieces pieces{count};
    if (count == 0) {
        return 1;
    }
    // A hint only: the kernel may read further ahead on the source.
    if (source.valid()) {
        ::posix_fadvise(source.fd(), static_cast<off_t>(from * kSectorSize),
                        static_cast<off_t>(count * kSectorSize), POSIX_FADV_SEQUENTIAL);
    }
    if (pieces.number() == 1) {
        prepare(buffers, 1, count);
        return copy_in_turn(source, from, dest, to, pieces, source_drive, unreadable, failed_at,
                            buffers);
    }
    prepare(buffers, kCopyPiecesInFlight, kCopyChunkSectors);

    // The reader fills piece i into slot i % slots once the writer has written piece i - slots
    // out of it; the writer takes piece i once the reader has filled it. The mutex hands each
    // slot's bytes (and the unreadable list, which only the reader touches until the join) from
    // one thread to the other.
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t filled = 0;   // pieces the reader has filled
    std::uint64_t written = 0;  // pieces the writer has written
    bool stop = false;          // the writer has given up: read no further
    const std::uint64_t slots = kCopyPiecesInFlight;
    auto reader = [&] {
        for (std::uint64_t i = 0; i < pieces.number(); ++i) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || i - written < slots; });
                if (stop) {
                    return;
                }
            }
            read_piece(source, from + pieces.first(i), slot(buffers, i, pieces.sectors(i)),
                       source_drive, unreadable);
            {
                const std::lock_guard lock(mutex);
                filled = i + 1;
            }
            changed.notify_all();
        }
    };
    std::thread reading;
    try {
        reading = std::thread(reader);
    } catch (const std::system_error&) {
        // No thread to be had: the same copy, one piece after the other.
        return copy_in_turn(source, from, dest, to, pieces, source_drive, unreadable, failed_at,
                            buffers);
    }
    int result = 1;
    for (std::uint64_t i = 0; i < pieces.number(); ++i) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return filled > i; });
        }
        if (!write_at(dest, (to + pieces.first(i)) * kSectorSize,
                      slot(buffers, i, pieces.sectors(i)))) {
            failed_at = to + pieces.first(i);
            result = -1;
            break;
        }
        {
            const std::lock_guard lock(mutex);
            written = i + 1;
        }
        changed.notify_all();
    }
    {
        const std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    reading.join();
    return result;
}

int copy_sectors(const DriveHandle& source, std::uint64_t from, const DriveHandle& dest,
                 std::uint64_t to, std::uint64_t count, int source_drive,
                 std::vector<UnreadableRange>& unreadable, std::uint64_t& failed_at) {
    CopyBuffers buffers;
    return copy_sectors(source, from, dest, to, count, source_drive, unreadable, failed_at,
                        buffers);
}

}  // namespace drovik
