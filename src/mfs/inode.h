#pragma once
// Inodes: where inode n lives, fsid lookup by hashing, data reads, directories and path walks.
// Each function serves both volume variants, chosen by the context's 64-bit flag.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/byte_order.h"
#include "mfs/volume_context.h"

namespace drovik {

inline constexpr std::uint8_t tyFile = 1;
inline constexpr std::uint8_t tyStream = 2;
inline constexpr std::uint8_t tyDir = 4;
inline constexpr std::uint8_t tyDb = 8;

inline constexpr std::uint32_t kFirstInodeSector = 1122;
inline constexpr std::uint32_t kFsidHashFactor = 67289;
inline constexpr std::uint32_t kInodeChainFlag = 0x80000000u;
inline constexpr std::size_t kInodeDataOffset = 60;
inline constexpr std::size_t kInlineDataMax = 452;
// The most data read_inode_data gives: directories and database objects are kilobytes, so a
// larger Size can only come from a damaged or crafted inode and is not allocated.
inline constexpr std::uint64_t kMaxInodeDataSize = 16 * 1024 * 1024;

struct Inode {
    std::array<std::uint8_t, kSectorSize> bytes{};

    std::uint32_t fsid() const { return get_be32(&bytes[0]); }
    void set_fsid(std::uint32_t v) { put_be32(&bytes[0], v); }
    std::uint32_t refcount() const { return get_be32(&bytes[4]); }
    void set_refcount(std::uint32_t v) { put_be32(&bytes[4], v); }
    std::uint32_t bootcycle() const { return get_be32(&bytes[8]); }
    std::uint32_t bootsecs() const { return get_be32(&bytes[12]); }
    std::uint32_t inode() const { return get_be32(&bytes[16]); }
    void set_inode(std::uint32_t v) { put_be32(&bytes[16], v); }
    std::uint32_t bytes_or_blocks() const { return get_be32(&bytes[20]); }
    std::uint32_t size() const { return get_be32(&bytes[24]); }
    void set_size(std::uint32_t v) { put_be32(&bytes[24], v); }
    std::uint32_t blocksize() const { return get_be32(&bytes[28]); }
    std::uint32_t blocksused() const { return get_be32(&bytes[32]); }
    std::uint32_t lastmodified() const { return get_be32(&bytes[36]); }
    std::uint8_t type() const { return bytes[40]; }
    void set_type(std::uint8_t v) { bytes[40] = v; }
    std::uint8_t zone() const { return bytes[41]; }
    std::uint32_t signature() const { return get_be32(&bytes[44]); }
    std::uint32_t checksum() const { return get_be32(&bytes[48]); }
    std::uint32_t inode_flags() const { return get_be32(&bytes[52]); }
    void set_inode_flags(std::uint32_t v) { put_be32(&bytes[52], v); }
    std::uint32_t numblocks() const { return get_be32(&bytes[56]); }
    void set_numblocks(std::uint32_t v) { put_be32(&bytes[56], v); }
};

// One data run of an inode.
struct DataRun {
    std::uint64_t first = 0;  // first volume sector
    std::uint32_t count = 0;  // sectors
};

// The data runs of an inode that fit inside its 512 bytes (8-byte pairs on 32-bit volumes,
// 12-byte triples on 64-bit ones); a numblocks larger than the room is cut to what fits.
std::vector<DataRun> inode_data_runs(const Inode& inode, bool is64);

struct DirEntry {
    std::uint32_t fsid = 0;
    std::uint8_t length = 0;  // bytes to the next entry
    std::uint8_t kind = 0;    // the byte after the length (not interpreted)
    std::string name;
};

// Number of inodes: inode sectors / 2.
std::uint32_t inode_count(const VolumeContext& ctx);

// The volume sector of inode slot n (both copies start there), or none when n >= inode_count.
std::optional<std::uint64_t> inode_sector(const VolumeContext& ctx, std::uint32_t n);

// Reads inode n; none when n is out of range, its drive cannot be opened, the read fails or the
// checksum does not verify. Sectors are read from the drive their segment lies on; a drive the
// context holds no handle for is opened for the call and closed again.
std::optional<Inode> read_inode(VolumeContext& ctx, std::uint32_t n);

// Finds the inode holding `fsid` by hashing with linear probing along the collision chain.
std::optional<Inode> find_inode_by_fsid(VolumeContext& ctx, std::uint32_t fsid);

// The data of a file, directory or database inode: Size rounded up to 512 bytes, with out_size
// set to Size. None (out_size 0) for streams, Size 0, inline data of 452 bytes or more, Size above
// kMaxInodeDataSize, runs that leave their segment or their drive or end before Size is covered,
// and failed reads.
std::optional<std::vector<std::uint8_t>> read_inode_data(VolumeContext& ctx, const Inode& inode,
                                                         std::uint32_t& out_size);

// Writes the image to both sectors of slot inode.inode(). The caller stores the checksum first.
// Returns 1, or -1 when the slot is out of range or not inside one segment, its drive cannot be
// opened or a write fails.
int write_inode(VolumeContext& ctx, const Inode& inode);

// The entries of directory data (after its 4-byte header), in order. The walk stops at an entry
// whose length is zero, negative or runs past the data, or whose name is not terminated.
std::vector<DirEntry> dir_entries(std::span<const std::uint8_t> data);

// The first entry whose name equals the start of `name` (the remaining path), or none.
std::optional<DirEntry> find_dir_entry(std::span<const std::uint8_t> data, std::string_view name);

// Walks `path` from the root directory (fsid 1); none when a step fails.
std::optional<Inode> lookup_path(VolumeContext& ctx, std::string_view path);

}  // namespace drovik
