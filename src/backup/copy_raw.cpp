/*
 * Copies raw bytes between a drive and a file, starting wherever each handle already stands, in
 * pieces of at most kRawPieceBytes, with optional 16-bit byte swapping. Copying to a file writes
 * exactly what was read and stops at a short read. Copying to a drive pads every piece to whole
 * sectors, so its count can exceed the file's length. Any read or write error returns kCopyFailed.
 */
#include "backup/copy_raw.h"

#include <algorithm>
#include <span>
#include <vector>

#include "disk/byte_order.h"

namespace drovik {

std::uint64_t copy_raw_to_file(const DriveHandle& drive, const DriveHandle& file,
                               std::uint64_t bytes, bool swap) {
    if (bytes == 0) {
        return 0;
    }
    // The buffer is no bigger than the whole copy, so a small copy never allocates a full piece.
    std::vector<std::uint8_t> piece(
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kRawPieceBytes)));
    std::uint64_t done = 0;
    while (done < bytes) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, piece.size()));
        const std::int64_t got = read_drive(drive, std::span(piece.data(), want));
        if (got < 0) {
            return kCopyFailed;
        }
        const auto have = static_cast<std::size_t>(got);
        if (swap) {
            // Only whole words are swapped: with 5 bytes read, the first 4 are swapped and the odd
            // last byte is written as read.
            swap_bytes16(std::span(piece.data(), have & ~std::size_t{1}));
        }
        if (have > 0 && !write_drive(file, std::span<const std::uint8_t>(piece.data(), have))) {
            return kCopyFailed;
        }
        done += have;
        if (have < want) {
            break;  // the drive ended: the caller sees the short count
        }
    }
    return done;
}

std::uint64_t copy_raw_to_drive(const DriveHandle& file, const DriveHandle& drive,
                                std::uint64_t bytes, bool swap) {
    if (bytes == 0) {
        return kCopyFailed;
    }
    std::vector<std::uint8_t> piece(
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kRawPieceBytes)));
    std::uint64_t done = 0;
    while (done < bytes) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, piece.size()));
        const std::int64_t got = read_drive(file, std::span(piece.data(), want));
        if (got < 0) {
            return kCopyFailed;
        }
        if (got == 0) {
            break;  // end of the file
        }
        // The drive takes whole sectors: a partial last sector is padded with zeros.
        const auto have = static_cast<std::size_t>(got);
        const std::size_t rounded = (have + kSectorSize - 1) / kSectorSize * kSectorSize;
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(have),
                  piece.begin() + static_cast<std::ptrdiff_t>(std::min(rounded, piece.size())), 0);
        // The buffer grows only when `bytes` is not a sector multiple and its last sector would
        // not fit; the new bytes are zeros.
        if (rounded > piece.size()) {
            piece.resize(rounded, 0);
        }
        if (swap) {
            swap_bytes16(std::span(piece.data(), rounded));
        }
        if (!write_drive(drive, std::span<const std::uint8_t>(piece.data(), rounded))) {
            return kCopyFailed;
        }
        // The padding is counted too, so the total can exceed the file's length.
        done += rounded;
        if (have < want) {
            break;
        }
    }
    return done;
}

}  // namespace drovik
