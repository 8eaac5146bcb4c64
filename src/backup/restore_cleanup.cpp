/*
 * Overwrites drive sectors with zeros and rewrites volume metadata after a restore.
 * rewrite_devlist narrows the volume header to the partitions up to boundary_partition, and
 * trim_media_inodes drops stream-inode data runs that reach past a limit. Both work on an opened
 * context through volume sectors, and each stores a fresh checksum after changing a header or
 * inode, before writing it.
 */
#include "backup/restore_cleanup.h"

#include <algorithm>
#include <set>
#include <string>

#include "backup/backup.h"
#include "mfs/checksum.h"
#include "mfs/inode.h"
#include "mfs/volume_run_io.h"

namespace drovik {
namespace {

constexpr std::uint64_t kZeroPieceSectors = 1024;
constexpr int kFirstMfsNumber = 10;
constexpr std::size_t kRunSize32 = 8;
constexpr std::size_t kRunSize64 = 12;
// Only this many leading bytes of a 64-bit inode are swapped when the volume is byte-swapped.
constexpr std::size_t kSwappedInodeBytes64 = 60;

// The rounded sizes of the first `count` segments, or none when the chain is shorter.
template <typename Chain>
std::optional<std::uint64_t> first_segments_total(const Chain& chain, int count) {
    // A count of 0 or one past the chain's length yields nothing, so the caller can treat the
    // boundary as unusable.
    if (count < 1 || static_cast<std::size_t>(count) > chain.size()) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += rounded_size(chain[static_cast<std::size_t>(i)].size);
    }
    return total;
}

// Stores `runs` in the inode's run slots, clearing the slots freed behind them.
void store_runs(Inode& inode, const std::vector<DataRun>& runs, std::size_t old_count, bool is64) {
    const std::size_t size = is64 ? kRunSize64 : kRunSize32;
    // Every slot the inode used before is zeroed, and the kept runs are packed from slot 0. With 3
    // old runs and 1 kept, slots 1 and 2 end up all zero.
    for (std::size_t i = 0; i < old_count; ++i) {
        std::uint8_t* p = &inode.bytes[kInodeDataOffset + i * size];
        std::fill(p, p + size, 0);
        if (i >= runs.size()) {
            continue;
        }
        if (is64) {
            put_be64(p, runs[i].first);
            put_be32(p + 8, runs[i].count);
        } else {
            put_be32(p, static_cast<std::uint32_t>(runs[i].first));
            put_be32(p + 4, runs[i].count);
        }
    }
}

}  // namespace

int zero_partition(const DriveHandle& drive, std::uint64_t start, std::uint64_t sectors) {
    if (sectors == 0 || !drive) {
        return -1;
    }
    // The zero buffer is sized for at most one piece and reused for every piece.
    const std::vector<std::uint8_t> zeros(
        static_cast<std::size_t>(std::min(sectors, kZeroPieceSectors) * kSectorSize), 0);
    if (seek_to_byte(drive, start * kSectorSize) != start * kSectorSize) {
        return -1;
    }
    std::uint64_t done = 0;
    // Seeks once, then writes the pieces one after another. For example, 2500 sectors are written
    // as 1024, 1024 and 452.
    while (done < sectors) {
        const std::uint64_t piece = std::min(sectors - done, kZeroPieceSectors);
        if (!write_drive(drive,
                         std::span(zeros.data(), static_cast<std::size_t>(piece) * kSectorSize))) {
            return -1;
        }
        done += piece;
    }
    return 1;
}

int rewrite_devlist(VolumeContext& ctx) {
    const std::optional<int> boundary = boundary_partition(ctx);
    // A boundary below 11 would leave only partition 10, so there is nothing to rewrite.
    if (!boundary || *boundary < kFirstMfsNumber + 1) {
        return 0;
    }
    std::string devlist = "/dev/hda10";
    for (int n = kFirstMfsNumber + 1; n <= *boundary; ++n) {
        devlist += " /dev/hda" + std::to_string(n);
    }
    // Partition 10 is segment 0, so boundary 12 keeps 12 - 9 = 3 segments (10, 11 and 12).
    const int keep = *boundary - (kFirstMfsNumber - 1);
    const auto total = ctx.is_64bit ? first_segments_total(ctx.segments64, keep)
                                    : first_segments_total(ctx.segments32, keep);
    if (!total) {
        return -1;
    }
    std::array<std::uint8_t, kSectorSize> sector{};
    // Sector 0 is read first so the bytes after the header are written back unchanged.
    if (read_volume_run(ctx, 0, sector) != 1) {
        return -1;
    }
    if (ctx.is_64bit) {
        if (devlist.size() >= SuperHeader64::kDevlistSize) {
            return -1;
        }
        ctx.super64.set_devlist(devlist);
        ctx.super64.set_total_secs(*total);
        mfs_checksum_store(ctx.super64.bytes, kSuperChecksumWord);
        std::copy(ctx.super64.bytes.begin(), ctx.super64.bytes.end(), sector.begin());
    } else {
        if (devlist.size() >= SuperHeader32::kDevlistSize || *total > 0xFFFFFFFFu) {
            return -1;
        }
        ctx.super32.set_devlist(devlist);
        ctx.super32.set_total_secs(static_cast<std::uint32_t>(*total));
        mfs_checksum_store(ctx.super32.bytes, kSuperChecksumWord);
        std::copy(ctx.super32.bytes.begin(), ctx.super32.bytes.end(), sector.begin());
        // Only the 32-bit header is swapped back. The 64-bit one is written as held in the
        // context.
        if (ctx.byte_swapped) {
            swap_bytes16(sector);
        }
    }
    // The second copy goes in the last sector of the first segment.
    const std::uint64_t copy_at = ctx.is_64bit ? segment_end(ctx.segments64, 0) - 1
                                               : std::uint64_t{segment_end(ctx.segments32, 0)} - 1;
    if (write_volume_run(ctx, 0, sector) != 1 || write_volume_run(ctx, copy_at, sector) != 1) {
        return -1;
    }
    return 1;
}

int trim_media_inodes(VolumeContext& ctx, const std::vector<std::uint32_t>& inodes,
                      std::uint64_t limit) {
    const bool is64 = ctx.is_64bit != 0;
    // A number listed twice is trimmed only once.
    std::set<std::uint32_t> done;
    for (const std::uint32_t n : inodes) {
        if (!done.insert(n).second) {
            continue;
        }
        const auto sector = inode_sector(ctx, n);
        if (!sector) {
            continue;  // no such inode on this volume: nothing to trim
        }
        Inode inode;
        if (read_volume_run(ctx, *sector, inode.bytes) != 1) {
            return -1;
        }
        if (is64 && ctx.byte_swapped) {
            swap_bytes16(inode.bytes.data(), kSwappedInodeBytes64);
        }
        // Anything that isn't a verified stream inode with this number and at least one block is
        // left alone.
        if (!mfs_checksum_verify(inode.bytes, kInodeChecksumWord) || inode.inode() != n ||
            inode.type() != tyStream || inode.numblocks() == 0) {
            continue;
        }
        const std::vector<DataRun> runs = inode_data_runs(inode, is64);
        std::vector<DataRun> kept;
        for (const DataRun& run : runs) {
            const std::uint64_t last = run.first + run.count - 1;
            // A run is kept only if both its first and last sectors are at or below the limit.
            // With limit 1000, a run starting at 990 with 20 sectors ends at 1009 and is dropped.
            if (run.first > limit || (run.count > 0 && last > limit)) {
                continue;
            }
            kept.push_back(run);
        }
        // If no run was dropped, the inode is not written.
        if (kept.size() == runs.size()) {
            continue;
        }
        store_runs(inode, kept, runs.size(), is64);
        // numblocks drops by one for each removed run.
        inode.set_numblocks(inode.numblocks() -
                            static_cast<std::uint32_t>(runs.size() - kept.size()));
        put_be32(&inode.bytes[32], 0);  // blocksused
        mfs_checksum_store(inode.bytes, kInodeChecksumWord);
        if (write_inode(ctx, inode) != 1) {
            return -1;
        }
    }
    return 1;
}

}  // namespace drovik
