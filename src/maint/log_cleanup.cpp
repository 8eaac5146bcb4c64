/*
 * Removes or trims journal log entries that refer to sectors at or beyond a limit.
 * read_log_sequence reads consecutive log sectors by stamp from the 32-bit super header and stops
 * at the first failed read. clean_log_sectors walks each usable sector's record area from its
 * continued offset and passes each whole entry to examine. It then edits the area in place through
 * replace_in_area, joining an entry that spans into the next-stamp sector. Every sector marked
 * changed gets a fresh checksum at the end.
 */
#include "maint/log_cleanup.h"

#include <algorithm>
#include <optional>
#include <span>

#include "mfs/checksum.h"
#include "mfs/records.h"

namespace drovik {
namespace {

// The record area is the 496 bytes after the 16-byte sector header.
constexpr std::size_t kAreaOffset = 16;
constexpr std::uint32_t kAreaSize = 496;
// The number of bytes at the area's start that finish the previous sector's last entry.
constexpr std::size_t kContinuedOffset = 8;
constexpr std::size_t kUsedOffset = 12;

constexpr std::uint32_t kMinExamined = 25;  // entries this short or shorter are left alone
constexpr std::size_t kKindOffset = 20;
constexpr std::uint32_t kMapUpdate = 0;
constexpr std::uint32_t kInodeUpdate = 1;
constexpr std::uint32_t kMapUpdateMinLength = 42;
constexpr std::size_t kMapSectorOffset = 32;
constexpr std::uint32_t kInodeUpdateMinLength = 78;
constexpr std::size_t kBlocksOffset = 52;
constexpr std::size_t kBlockSizeOffset = 56;
constexpr std::size_t kBlocksUsedOffset = 60;
constexpr std::size_t kTypeOffset = 68;
constexpr std::uint8_t kStreamType = 2;
constexpr std::size_t kRunListLengthOffset = 76;
constexpr std::size_t kRunListOffset = 80;
constexpr std::size_t kPairSize = 8;

using Entry = std::vector<std::uint8_t>;

std::uint32_t used_of(const LogSector& s) {
    return get_be32(&s.bytes[kUsedOffset]);
}
std::uint32_t continued_of(const LogSector& s) {
    return get_be32(&s.bytes[kContinuedOffset]);
}
std::uint8_t* area(LogSector& s) {
    return &s.bytes[kAreaOffset];
}

// Replaces the `old_size` bytes at `at` of the sector's record area by `with` (no longer than
// them): what follows moves down, the freed tail is zeroed and the used count lowered.
void replace_in_area(LogSector& s, std::uint32_t at, std::uint32_t old_size,
                     std::span<const std::uint8_t> with) {
    // For example, with used 100, at 10, old 30 and new 20, bytes 40 to 99 move to 30 to 89, 90 to
    // 99 are zeroed, and used becomes 90. The new size must not exceed the old one, which keeps
    // the forward copy moving bytes down.
    const std::uint32_t used = used_of(s);
    const auto new_size = static_cast<std::uint32_t>(with.size());
    std::uint8_t* a = area(s);
    std::copy(with.begin(), with.end(), a + at);
    std::copy(a + at + old_size, a + used, a + at + new_size);
    const std::uint32_t new_used = used - (old_size - new_size);
    std::fill(a + new_used, a + used, 0);
    put_be32(&s.bytes[kUsedOffset], new_used);
    s.changed = true;
}

enum class Verdict { keep, remove, shrink };

struct Examined {
    Verdict verdict = Verdict::keep;
    Entry shrunk;  // for shrink
    int pairs_removed = 0;
};

// The rules for one whole entry (length field included).
Examined examine(const Entry& e, std::uint32_t limit) {
    Examined result;
    // The 16-bit length excludes its own two bytes. Offset 80 of the whole entry is therefore 78
    // bytes into the counted length.
    const std::uint32_t length = get_be16(e.data());
    if (length <= kMinExamined) {
        return result;
    }
    const std::uint32_t kind = get_be32(&e[kKindOffset]);
    // A long-enough map update goes whole when its sector is at or past the limit. Otherwise it
    // stays.
    if (kind == kMapUpdate && length >= kMapUpdateMinLength) {
        if (get_be32(&e[kMapSectorOffset]) >= limit) {
            result.verdict = Verdict::remove;
        }
        return result;
    }
    if (kind != kInodeUpdate || length < kInodeUpdateMinLength || e[kTypeOffset] != kStreamType) {
        return result;
    }
    const std::uint32_t list_length = get_be32(&e[kRunListLengthOffset]);
    // The run list must fit inside the entry. Adding in 64 bits keeps a huge list length from
    // wrapping. For example, a list length of 16 needs a length of at least 94.
    if (std::uint64_t{length} < std::uint64_t{list_length} + kInodeUpdateMinLength) {
        return result;
    }
    // List bytes beyond whole pairs are not examined and are copied after the kept pairs.
    const std::size_t pairs = list_length / kPairSize;
    if (pairs == 0) {
        return result;
    }
    // Counts in sectors: blocks of `unit` sectors. A block size under one sector has no such
    // unit; the pairs still go, the counts stay.
    const std::uint64_t unit = get_be32(&e[kBlockSizeOffset]) / kSectorSize;
    std::uint64_t blocks = std::uint64_t{get_be32(&e[kBlocksOffset])} * unit;
    std::uint64_t used = std::uint64_t{get_be32(&e[kBlocksUsedOffset])} * unit;
    Entry kept_pairs;
    std::uint64_t previous_count = 0;
    int removed = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::uint8_t* pair = &e[kRunListOffset + k * kPairSize];
        const std::uint32_t sector = get_be32(pair);
        const std::uint64_t count = get_be32(pair + 4);
        if (sector >= limit) {
            ++removed;
            blocks = blocks >= count ? blocks - count : 0;
            if (used > previous_count) {
                // used drops only while it is above the preceding pair's count. For example, with
                // used 100, preceding count 30 and run 50, used becomes 50. With used 60, it
                // becomes 30.
                used = used <= previous_count + count ? previous_count : used - count;
            }
        } else {
            kept_pairs.insert(kept_pairs.end(), pair, pair + kPairSize);
        }
        // The preceding count is taken from every pair, removed or kept.
        previous_count = count;
    }
    if (removed == 0) {
        return result;
    }
    // For example, removing 1 of 3 pairs drops 8 bytes from both the length and the list length.
    const auto dropped = static_cast<std::uint32_t>(removed * kPairSize);
    Entry out(e.begin(), e.begin() + kRunListOffset);
    out.insert(out.end(), kept_pairs.begin(), kept_pairs.end());
    out.insert(out.end(),
               e.begin() + static_cast<std::ptrdiff_t>(kRunListOffset + pairs * kPairSize),
               e.end());
    put_be16(out.data(), static_cast<std::uint16_t>(length - dropped));
    put_be32(&out[kRunListLengthOffset], list_length - dropped);
    if (unit != 0) {
        // Sector counts are converted back to blocks, rounding down. For example, unit 8 and 10
        // blocks give 80 sectors. Removing a run of 16 leaves 64 sectors, or 8 blocks.
        put_be32(&out[kBlocksOffset], static_cast<std::uint32_t>(blocks / unit));
        put_be32(&out[kBlocksUsedOffset], static_cast<std::uint32_t>(used / unit));
    }
    result.verdict = Verdict::shrink;
    result.shrunk = std::move(out);
    result.pairs_removed = removed;
    return result;
}

void count(LogCleanupStats& stats, const Examined& x) {
    if (x.verdict == Verdict::remove) {
        ++stats.entries_removed;
    } else if (x.verdict == Verdict::shrink) {
        ++stats.entries_trimmed;
        stats.pairs_removed += x.pairs_removed;
    }
}

bool usable(const LogSector& s) {
    // Sectors failing this are left unedited and are not used as the second half of a spanning
    // entry.
    return used_of(s) <= kAreaSize && continued_of(s) <= used_of(s);
}

// An entry whose first `head` bytes end sector `s` at offset `at` and whose `tail` bytes open
// sector `n`: examined whole and written back into both.
void clean_spanning_entry(LogSector& s, std::uint32_t at, LogSector& n, std::uint32_t tail,
                          std::uint32_t limit, LogCleanupStats& stats) {
    // The head is everything from `at` to the end of the used area, because the entry runs past
    // it.
    const std::uint32_t head = used_of(s) - at;
    Entry e(area(s) + at, area(s) + at + head);
    e.insert(e.end(), area(n), area(n) + tail);
    const Examined x = examine(e, limit);
    count(stats, x);
    if (x.verdict == Verdict::keep) {
        return;
    }
    const std::span<const std::uint8_t> none;
    if (x.verdict == Verdict::remove) {
        replace_in_area(s, at, head, none);
        replace_in_area(n, 0, tail, none);
        // The next sector no longer opens with a continuation.
        put_be32(&n.bytes[kContinuedOffset], 0);
        return;
    }
    const auto size = static_cast<std::uint32_t>(x.shrunk.size());
    if (size > head) {
        replace_in_area(s, at, head, std::span(x.shrunk).first(head));
        replace_in_area(n, 0, tail, std::span(x.shrunk).subspan(head));
        // For example, with head 40 and a shrunk entry of 56, 16 bytes open sector n and its
        // continued count becomes 16.
        put_be32(&n.bytes[kContinuedOffset], size - head);
    } else {
        // The shrunk entry fits in the head's old space, so n loses its tail entirely.
        replace_in_area(s, at, head, x.shrunk);
        replace_in_area(n, 0, tail, none);
        put_be32(&n.bytes[kContinuedOffset], 0);
    }
}

}  // namespace

std::uint32_t log_sector_location(const VolumeContext& ctx, std::uint32_t stamp) {
    const std::uint32_t size = ctx.super32.log_size();
    // Wraps the stamp around the log. For example, start 1000, size 64 and stamp 130 give sector
    // 1002. A log of size 0 gives 0.
    return size == 0 ? 0 : ctx.super32.log_start() + stamp % size;
}

std::vector<LogSector> read_log_sequence(VolumeContext& ctx, bool* unreadable) {
    std::vector<LogSector> sectors;
    // Only 32-bit volumes with a log are read. Otherwise the result is empty.
    if (ctx.is_64bit || ctx.super32.log_size() == 0) {
        return sectors;
    }
    const std::uint32_t size = ctx.super32.log_size();
    std::uint32_t stamp = ctx.super32.log_stamp();
    // Each sector holds one stamp, so no more than `size` of them can follow one another.
    for (std::uint32_t i = 0; i < size; ++i, ++stamp) {
        LogSector s;
        s.stamp = stamp;
        const int got = read_log_sector(ctx, s.bytes, stamp);
        if (got != static_cast<int>(kSectorSize)) {
            // A result of -2 is reported through *unreadable. Any result other than a full sector
            // ends the sequence.
            if (got == -2 && unreadable != nullptr) {
                *unreadable = true;
            }
            break;
        }
        sectors.push_back(s);
    }
    return sectors;
}

LogCleanupStats clean_log_sectors(std::vector<LogSector>& sectors, std::uint32_t limit) {
    LogCleanupStats stats;
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        LogSector& s = sectors[i];
        if (!usable(s)) {
            continue;  // passed over
        }
        std::uint32_t at = continued_of(s);
        // Two bytes are needed to read the next entry's length.
        while (at + 2 <= used_of(s)) {
            const std::uint32_t size = std::uint32_t{get_be16(area(s) + at)} + 2;
            const std::uint32_t used = used_of(s);
            if (at + size > used) {
                // Runs on into the next sector; only one that continues there as its opening
                // bytes can be put together.
                const std::uint32_t tail = at + size - used;
                if (i + 1 < sectors.size()) {
                    LogSector& n = sectors[i + 1];
                    // A mismatch leaves the entry untouched. Either way, it is the sector's last
                    // entry, so the walk ends.
                    if (n.stamp == s.stamp + 1 && usable(n) && continued_of(n) == tail) {
                        clean_spanning_entry(s, at, n, tail, limit, stats);
                    }
                }
                break;
            }
            const Entry e(area(s) + at, area(s) + at + size);
            const Examined x = examine(e, limit);
            count(stats, x);
            if (x.verdict == Verdict::remove) {
                // The following bytes moved down to `at`, so `at` stays put.
                replace_in_area(s, at, size, std::span<const std::uint8_t>{});
                continue;
            }
            if (x.verdict == Verdict::shrink) {
                replace_in_area(s, at, size, x.shrunk);
                // Skips past the trimmed entry, which keeps its place.
                at += static_cast<std::uint32_t>(x.shrunk.size());
                continue;
            }
            at += size;
        }
    }
    // Checksums are stored once per sector, after every edit, including those made to the second
    // sector of a spanning entry.
    for (LogSector& s : sectors) {
        if (s.changed) {
            mfs_checksum_store(s.bytes, kLogChecksumWord);
            ++stats.sectors_changed;
        }
    }
    return stats;
}

}  // namespace drovik
