#include "mfs/inode.h"

#include <algorithm>
#include <cstring>

#include "disk/sector_io.h"
#include "mfs/checksum.h"
#include "mfs/records.h"
#include "platform/drive_io.h"

namespace drovik {
namespace {

constexpr std::size_t kRunSize32 = 8;
constexpr std::size_t kRunSize64 = 12;
constexpr std::size_t kDirHeaderSize = 4;
constexpr std::size_t kDirNameOffset = 6;
constexpr std::size_t kFirstSwappedBytes64 = 60;

// The drive handles one call works with: the context's own when open, otherwise handles opened
// for this call alone and closed when it ends.
class CallHandles {
  public:
    explicit CallHandles(VolumeContext& ctx, DriveAccess access = DriveAccess::read_only)
        : ctx_(ctx), access_(access) {}

    // The handle for drive 0 (A) or 1 (B); nullptr when that drive cannot be opened.
    const DriveHandle* get(int drive) {
        if (drive == 0) {
            return pick(ctx_.handle_a, own_a_, ctx_.drive_a);
        }
        if (!ctx_.has_drive_b()) {
            return nullptr;
        }
        return pick(ctx_.handle_b, own_b_, ctx_.drive_b);
    }

  private:
    // The context's handle when it is open with the access this call needs, else one of our own.
    const DriveHandle* pick(const DriveHandle& held, DriveHandle& own, int number) {
        if (held.valid() && (access_ == DriveAccess::read_only || held.writable())) {
            return &held;
        }
        if (!own.valid()) {
            own = open_drive(number, access_);
        }
        return own.valid() ? &own : nullptr;
    }

    VolumeContext& ctx_;
    DriveAccess access_;
    DriveHandle own_a_;
    DriveHandle own_b_;
};

// Where a run of volume sectors lies: the segment's drive and the physical sector of its start,
// or none when the run is unmapped or crosses the end of its segment.
struct PhysicalRun {
    int drive = 0;
    std::uint64_t sector = 0;
};

std::optional<PhysicalRun> locate_run(const VolumeContext& ctx, std::uint64_t s, std::uint64_t n) {
    if (ctx.is_64bit) {
        const auto* seg = find_segment(ctx.segments64, s);
        if (!seg || s + n > seg->first + seg->size) {
            return std::nullopt;
        }
        return PhysicalRun{seg->drive, seg->physical_start + (s - seg->first)};
    }
    if (s > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    const auto* seg = find_segment(ctx.segments32, static_cast<std::uint32_t>(s));
    if (!seg || s + n > std::uint64_t{seg->first} + seg->size) {
        return std::nullopt;
    }
    return PhysicalRun{seg->drive, std::uint64_t{seg->physical_start} + (s - seg->first)};
}

// The handle a run of n volume sectors at s is read through: that of the drive its segment lies
// on (drive B segments through drive B), so that data on a drive B is never taken from the same
// offsets of drive A. Nullptr when the run is unmapped or crosses the end of its segment, when
// its drive cannot be opened, or when the run ends past the end of that drive: a segment's size
// comes from a partition entry that may be forged, the drive's own size cannot be.
const DriveHandle* run_handle(const VolumeContext& ctx, CallHandles& handles, std::uint64_t s,
                              std::uint64_t n) {
    const auto run = locate_run(ctx, s, n);
    if (!run) {
        return nullptr;
    }
    const DriveHandle* handle = handles.get(run->drive);
    if (!handle || run->sector + n > drive_size_sectors(*handle)) {
        return nullptr;
    }
    return handle;
}

// Reads n sectors at volume sector s into `out` through the segment map. 32-bit volumes are
// un-swapped per segment; 64-bit reads are taken as they lie.
bool read_sectors(const VolumeContext& ctx, CallHandles& handles, std::uint64_t s, std::uint32_t n,
                  std::span<std::uint8_t> out) {
    const DriveHandle* handle = run_handle(ctx, handles, s, n);
    if (!handle) {
        return false;
    }
    const std::int64_t want = std::int64_t{n} * static_cast<std::int64_t>(kSectorSize);
    const std::int64_t got = ctx.is_64bit ? read_volume_sectors(ctx.segments64, *handle, out, s, n)
                                          : read_volume_sectors(ctx.segments32, *handle, out,
                                                                static_cast<std::uint32_t>(s), n);
    return got == want;
}

// The second inode zone's first sector: the zone_first of the second ztInode zone map, if any.
std::optional<std::uint64_t> second_inode_zone_first(const VolumeContext& ctx) {
    bool seen_first = false;
    for (const auto& record : ctx.zone_maps) {
        const std::uint32_t type = ctx.is_64bit ? record.h64.type() : record.h32.type();
        if (type != ztInode) {
            continue;
        }
        if (seen_first) {
            return ctx.is_64bit ? record.h64.zone_first() : record.h32.zone_first();
        }
        seen_first = true;
    }
    return std::nullopt;
}

}  // namespace

std::vector<DataRun> inode_data_runs(const Inode& inode, bool is64) {
    const std::size_t run_size = is64 ? kRunSize64 : kRunSize32;
    const std::size_t room = (kSectorSize - kInodeDataOffset) / run_size;
    const std::size_t count = std::min<std::size_t>(inode.numblocks(), room);
    std::vector<DataRun> runs;
    runs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &inode.bytes[kInodeDataOffset + i * run_size];
        if (is64) {
            runs.push_back({get_be64(p), get_be32(p + 8)});
        } else {
            runs.push_back({get_be32(p), get_be32(p + 4)});
        }
    }
    return runs;
}

std::uint32_t inode_count(const VolumeContext& ctx) {
    return ctx.inode_sectors / 2;
}

std::optional<std::uint64_t> inode_sector(const VolumeContext& ctx, std::uint32_t n) {
    const std::uint32_t count = inode_count(ctx);
    if (n >= count) {
        return std::nullopt;
    }
    const std::uint32_t half = count / 2;
    const auto second = second_inode_zone_first(ctx);
    if (n < half || !second) {
        return std::uint64_t{kFirstInodeSector} + 2 * std::uint64_t{n};
    }
    return *second + 2 * std::uint64_t{n - half};
}

std::optional<Inode> read_inode(VolumeContext& ctx, std::uint32_t n) {
    const auto sector = inode_sector(ctx, n);
    if (!sector) {
        return std::nullopt;
    }
    CallHandles handles(ctx);
    Inode inode;
    if (!read_sectors(ctx, handles, *sector, 1, inode.bytes)) {
        return std::nullopt;
    }
    if (!mfs_checksum_verify(inode.bytes, kInodeChecksumWord)) {
        return std::nullopt;
    }
    return inode;
}

std::optional<Inode> find_inode_by_fsid(VolumeContext& ctx, std::uint32_t fsid) {
    const std::uint32_t count = inode_count(ctx);
    if (count == 0) {
        return std::nullopt;
    }
    const std::uint32_t mask = count - 1;
    const std::uint32_t start = (fsid * kFsidHashFactor) & mask;
    std::uint32_t slot = start;
    // Bounded by the slot count as well, so that no probe sequence can run for ever.
    for (std::uint32_t probes = 0; probes < count; ++probes) {
        auto inode = read_inode(ctx, slot);
        if (!inode) {
            return std::nullopt;
        }
        if (inode->fsid() == fsid) {
            return inode;
        }
        if ((inode->inode_flags() & kInodeChainFlag) == 0) {
            return std::nullopt;
        }
        slot = (slot + 1) & mask;
        if (slot == start) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_inode_data(VolumeContext& ctx, const Inode& inode,
                                                         std::uint32_t& out_size) {
    out_size = 0;
    const std::uint32_t size = inode.size();
    if (inode.type() == tyStream || size == 0) {
        return std::nullopt;
    }
    const std::uint64_t needed_total = (std::uint64_t{size} + kSectorSize - 1) / kSectorSize;
    if (needed_total * kSectorSize > kMaxInodeDataSize) {
        return std::nullopt;  // far beyond any directory or database object
    }

    if (inode.numblocks() == 0) {
        if (size >= kInlineDataMax) {
            return std::nullopt;  // inline data never holds this much
        }
        std::vector<std::uint8_t> data(kSectorSize, 0);
        std::memcpy(data.data(), &inode.bytes[kInodeDataOffset], size);
        out_size = size;
        return data;
    }

    // Plan the reads first: every run must lie inside its segment and its drive and the runs
    // together must cover Size, so the buffer is only as large as data that really exists.
    CallHandles handles(ctx);
    struct Piece {
        std::uint64_t first;
        std::uint32_t count;
    };
    std::vector<Piece> pieces;
    std::uint64_t needed = needed_total;
    for (const DataRun& run : inode_data_runs(inode, ctx.is_64bit != 0)) {
        if (needed == 0) {
            break;
        }
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(run.count, needed));
        if (take == 0) {
            continue;
        }
        if (!run_handle(ctx, handles, run.first, take)) {
            return std::nullopt;
        }
        pieces.push_back({run.first, take});
        needed -= take;
    }
    if (needed != 0) {
        return std::nullopt;  // the runs end before the data does
    }

    std::vector<std::uint8_t> data(static_cast<std::size_t>(needed_total) * kSectorSize);
    std::size_t offset = 0;
    for (const Piece& piece : pieces) {
        const std::size_t bytes = std::size_t{piece.count} * kSectorSize;
        if (!read_sectors(ctx, handles, piece.first, piece.count,
                          std::span(data).subspan(offset, bytes))) {
            return std::nullopt;
        }
        offset += bytes;
    }
    out_size = size;
    return data;
}

int write_inode(VolumeContext& ctx, const Inode& inode) {
    const auto sector = inode_sector(ctx, inode.inode());
    if (!sector) {
        return -1;
    }
    // Both copies of the slot must lie inside one segment: an inode is never written over
    // whatever follows the volume's partition on the drive.
    const auto run = locate_run(ctx, *sector, 2);
    if (!run) {
        return -1;
    }
    CallHandles handles(ctx, DriveAccess::read_write);
    const DriveHandle* handle = handles.get(run->drive);
    if (!handle) {
        return -1;
    }
    std::array<std::uint8_t, 2 * kSectorSize> image{};
    std::copy(inode.bytes.begin(), inode.bytes.end(), image.begin());
    if (ctx.byte_swapped) {
        // 64-bit volumes are read without a swap; their writes swap the fixed header words only.
        swap_bytes16(image.data(), ctx.is_64bit ? kFirstSwappedBytes64 : kSectorSize);
    }
    std::copy(image.begin(), image.begin() + kSectorSize, image.begin() + kSectorSize);
    return write_at(*handle, run->sector * kSectorSize, image) ? 1 : -1;
}

std::vector<DirEntry> dir_entries(std::span<const std::uint8_t> data) {
    std::vector<DirEntry> entries;
    std::size_t offset = kDirHeaderSize;
    while (offset + kDirNameOffset < data.size()) {
        const auto length = static_cast<std::int8_t>(data[offset + 4]);
        // A length must at least cover the fixed part and a terminated name, and stay inside
        // the data; anything else is a damaged directory and ends the walk.
        if (length <= static_cast<std::int8_t>(kDirNameOffset) ||
            offset + static_cast<std::size_t>(length) > data.size()) {
            break;
        }
        const std::size_t end = offset + static_cast<std::size_t>(length);
        const auto* name_begin = &data[offset + kDirNameOffset];
        const auto* nul = static_cast<const std::uint8_t*>(
            std::memchr(name_begin, 0, end - (offset + kDirNameOffset)));
        if (!nul) {
            break;
        }
        DirEntry e;
        e.fsid = get_be32(&data[offset]);
        e.length = static_cast<std::uint8_t>(length);
        e.kind = data[offset + 5];
        e.name.assign(reinterpret_cast<const char*>(name_begin),
                      static_cast<std::size_t>(nul - name_begin));
        entries.push_back(std::move(e));
        offset = end;
    }
    return entries;
}

std::optional<DirEntry> find_dir_entry(std::span<const std::uint8_t> data, std::string_view name) {
    for (auto& e : dir_entries(data)) {
        if (name.starts_with(e.name)) {
            return std::move(e);
        }
    }
    return std::nullopt;
}

std::optional<Inode> lookup_path(VolumeContext& ctx, std::string_view path) {
    auto current = find_inode_by_fsid(ctx, 1);  // fsid 1 is the root directory
    if (!current) {
        return std::nullopt;
    }
    std::string_view rest = path;
    while (true) {
        while (!rest.empty() && rest.front() == '/') {
            rest.remove_prefix(1);
        }
        if (rest.empty()) {
            return current;
        }
        std::uint32_t size = 0;
        const auto data = read_inode_data(ctx, *current, size);
        if (!data) {
            return std::nullopt;
        }
        const auto entry = find_dir_entry(std::span(*data).first(size), rest);
        if (!entry) {
            return std::nullopt;
        }
        current = find_inode_by_fsid(ctx, entry->fsid);
        if (!current) {
            return std::nullopt;
        }
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos || slash + 1 >= rest.size()) {
            return current;
        }
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace drovik
