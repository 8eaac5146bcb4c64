// Synthetic recorder drive images for tests.
//
// The builder writes sparse image files of a recorder drive A (and a drive B
// of a married pair) and returns an ImageLayout holding every fact a test may
// want to assert or damage: partition places, the volume-sector map, zone
// maps, inode slots and the system strings.
//
// This code is deliberately independent of the core library under src/: it
// has its own big-endian writers and its own checksum, so that a misreading
// shared by both sides cannot go unnoticed.
//
// Empty inode slots are left all zero. A zero slot does not pass the inode
// checksum, so a reader treats it as absent, which also ends a probe sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drovik::testimg {

constexpr std::uint32_t kMagic32 = 0xABBAFEED;
constexpr std::uint32_t kMagic64 = 0xEBBAFEED;
constexpr std::uint32_t kInodeSignature = 0x494E4F44;  // "INOD"
constexpr std::uint32_t kFirstInodeSector = 1122;

enum ZoneType : std::uint32_t { kZoneInode = 0, kZoneApplication = 1, kZoneMedia = 2 };
enum ObjectType : std::uint8_t { kTyFile = 1, kTyStream = 2, kTyDir = 4, kTyDb = 8 };
enum class SwapStyle { kNew, kOld, kNone };
// Which media zone a stream's data lives in.
enum class MediaPlace { kFirst, kSecond, kDriveB };

// A stream inode: a system stream (fsid <= loop set) or a recording.
struct StreamRecipe {
    std::uint32_t fsid = 0;
    std::uint32_t chunks = 1;                  // allocated media chunks
    std::uint32_t runs = 1;                    // data runs; runs are separated by one free chunk
    std::optional<std::uint32_t> blocks_used;  // default: chunks
    std::uint32_t refcount = 1;
    MediaPlace place = MediaPlace::kFirst;
    std::optional<std::uint32_t> slot;  // force this inode slot (no probing)
    // Put the last run in another media zone (e.g. an expansion beyond the retained volume).
    std::optional<MediaPlace> last_run_place;
};

inline StreamRecipe make_stream(std::uint32_t fsid, std::uint32_t chunks = 1, std::uint32_t runs = 1,
                              MediaPlace place = MediaPlace::kFirst) {
    StreamRecipe s;
    s.fsid = fsid;
    s.chunks = chunks;
    s.runs = runs;
    s.place = place;
    return s;
}

// A database object or file with inline data, outside the standard tree.
struct ObjectRecipe {
    std::uint32_t fsid = 0;
    std::uint8_t type = kTyDb;
    std::uint32_t refcount = 1;
    std::vector<std::uint8_t> data;  // inline when < 452 bytes, else in the app zone
    std::optional<std::uint32_t> slot;
};

// One transaction-log entry, placed in the record area of a log sector.
struct LogEntryRecipe {
    std::uint32_t stamp_offset = 0;  // sector of stamp log_stamp + stamp_offset
    std::uint32_t kind = 0;          // 0 map update, 1 inode update (stream), 2 commit
    std::uint32_t fsid = 0;
    // map update
    bool free = false;
    std::uint32_t sector = 0;
    std::uint32_t count = 0;
    // inode update: stream inode image with these runs
    std::uint32_t block_size = 512;
    std::uint32_t blocks = 0;
    std::uint32_t blocks_used = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::uint8_t inode_type = kTyStream;  // type byte of the inode image (entry offset 68)
};

struct ImageRecipe {
    // Variants.
    bool swapped = false;           // every 16-bit word of every sector exchanged on disk
    bool is64 = false;              // 64-bit volume (0xEBBAFEED)
    bool married = false;           // volume spans drive A and drive B
    bool write_drive_b = true;      // false: a married volume whose B image is not written
    bool second_pair = true;        // 13 partitions on drive A; false gives 11
    bool extra_free_entry = false;  // trailing "Extra"/"Apple_Free" entry on drive A
    bool extra_free_entry_b = false;
    std::uint64_t extra_free_sectors = 4194304;  // size of the free entry (and drive growth)

    // Drive A partition data counts, in sectors. 0 for the MFS application
    // regions means "as small as the volume structures allow" (rounded up to
    // 1024).
    std::uint32_t bootstrap_sectors = 2048;
    std::uint32_t kernel_part_sectors = 8192;
    std::uint32_t root_sectors = 65536;
    std::uint32_t swap_sectors = 131072;
    std::uint32_t var_sectors = 65536;
    std::uint64_t app_sectors = 0;
    std::uint64_t media_sectors = 524288;
    std::uint64_t app2_sectors = 0;
    std::uint64_t media2_sectors = 262144;
    // Drive B (married).
    std::uint64_t b_app_sectors = 0;
    std::uint64_t b_media_sectors = 524288;
    // Whole drive sizes; 0 = the end of the last partition.
    std::uint64_t drive_a_sectors = 0;
    std::uint64_t drive_b_sectors = 0;

    // Bootpage.
    std::uint8_t active_boot = 3;
    std::uint8_t backup_boot = 6;
    std::string boot_params = "root=/dev/hda4";
    std::string bootpage_name = "unnamed";
    std::optional<std::string> boot_params_b;  // default root=/dev/hdb4 (hdc4 for TCD648)

    // OS content.
    std::uint32_t kernel_sectors = 2560;  // header word at byte 8 holds this - 1
    SwapStyle swap_style = SwapStyle::kNew;

    // MFS volume.
    std::uint32_t state = 0;
    std::uint32_t inode_count = 2048;  // N, a power of two
    bool second_inode_zone = true;
    // Where the second inode zone lies: in the first application region right
    // after the first inode zone, or at the end of the first media region. The
    // default puts it in the application region on 32-bit volumes and in the
    // media region on 64-bit ones, the placements the backup's partition-
    // boundary rules of each variant recognise.
    std::optional<bool> inode_zone2_in_media;
    std::uint32_t app_zone_sectors = 16384;
    std::uint32_t app2_zone_sectors = 2048;  // 0: no application zone in pair 2 / on B
    std::uint32_t app_chunk = 8;
    std::uint32_t media_chunk = 2048;
    std::uint32_t extra_zone_maps = 0;  // small media zones cut from the end of region 1
    std::uint32_t extra_zone_chunks = 1;
    bool big_zone_map = false;  // first media zone of 2^24 one-sector chunks: map >= 8192 sectors
    std::uint32_t chain_end_marker = 0xAAAAAAAA;  // or 0xDEADBEEF
    std::uint32_t log_sectors = 16;               // 32-bit volumes only
    std::uint32_t log_stamp = 1000;
    std::uint32_t log_valid_sectors = 3;
    std::vector<LogEntryRecipe> log_entries;
    // Packs the entries back to back over the valid sectors in recipe order (stamp_offset is
    // ignored), 496 bytes per record area, so that an entry may run on into the next sector;
    // that sector's continued field counts the bytes carried over.
    bool log_entries_packed = false;

    // Database. The standard tree uses these fsids: 1 "/", 2 "/Config",
    // 3 "/Resource", 4 "/SwSystem", 5 "/Config/ModelInformation",
    // 6 "/Resource/LoopSet", 7 "/Config/DiskConfigurations", 8 the loop-set
    // "Base" entry, 20 the active software object (entries "ACTIVE" and the
    // version name), 200.. the older versions, 30 the model object (entries
    // "Active" and model + suffix), 40 "DiskConfigurations/Active", loop_set
    // the "Current" loop-set entry. Default streams: 100 and 101 (system),
    // loop_set + 100 and loop_set + 101 (recordings; the second one lies on
    // drive B of a married pair, else in the second media zone if any).
    // A repeated fsid is refused.
    std::string model = "TCD540040";
    std::string model_suffix = "~1";  // model entry name = model + suffix
    std::string software = "9.3-01-2-540";
    std::vector<std::string> older_software = {"9.2-01-2-540"};
    std::uint32_t loop_set = 1000;
    bool supersize_on = false;  // DiskConfigurations/Active refcount 0 (else 3)
    bool with_model = true;
    bool with_software = true;
    bool with_loop_set = true;
    bool with_disk_config = true;
    std::vector<StreamRecipe> system_streams = {make_stream(100), make_stream(101, 2, 2)};
    std::vector<StreamRecipe> recordings;  // default: two recordings above the loop set
    bool default_recordings = true;
    std::vector<ObjectRecipe> objects;
    std::uint32_t stream_content_cap = 4096;  // sectors of pattern written per stream
    // Benchmarks: sectors of realistic content (text, tables, zeros, compressed-looking data)
    // written into the active root partition, which grows to hold them. Written piece by piece
    // after the rest of the image; 0 writes none.
    std::uint64_t fill_sectors = 0;
};

struct PartitionFact {
    int number = 0;
    std::string name;
    std::string type;
    std::uint64_t start = 0;
    std::uint64_t sectors = 0;
};

struct DriveLayout {
    std::uint64_t total_sectors = 0;
    std::vector<PartitionFact> partitions;  // in map order; partitions[i].number == i + 1
    const PartitionFact* find(int number) const;
};

struct SegmentFact {
    int drive = 0;  // 0 = A, 1 = B
    int partition = 0;
    std::string name;  // devlist name, e.g. "/dev/hda10"
    std::uint64_t physical_start = 0;
    std::uint64_t data_sectors = 0;     // unrounded
    std::uint64_t rounded_sectors = 0;  // rounded down to 1024
    std::uint64_t first_volume_sector = 0;
};

struct ZoneFact {
    std::uint32_t type = 0;
    std::uint64_t map_start = 0;
    std::uint64_t backup_map_start = 0;
    std::uint32_t map_size = 0;
    std::uint32_t num_bitmap = 0;
    std::uint64_t zone_first = 0;
    std::uint64_t zone_last = 0;
    std::uint64_t zone_size = 0;
    std::uint32_t min_chunk = 0;
    std::uint64_t free = 0;
    std::uint32_t first_bitmap_address = 0;
};

struct RunFact {
    std::uint64_t start = 0;
    std::uint32_t count = 0;
};

struct InodeFact {
    std::uint32_t fsid = 0;
    std::uint32_t slot = 0;
    std::uint32_t hash_slot = 0;      // where probing began
    std::uint64_t volume_sector = 0;  // first of the slot's two sectors
    std::uint8_t type = 0;
    std::uint32_t refcount = 0;
    std::string path;                // "/Config/ModelInformation", "" for unnamed
    bool chained = false;            // bit 31 of inode_flags set
    std::uint32_t size = 0;          // the Size field
    std::vector<RunFact> runs;       // empty: inline data
    std::vector<std::uint8_t> data;  // directory/object data as written
};

struct ImageLayout {
    ImageRecipe recipe;
    std::string path_a, path_b;
    bool has_b_image = false;
    DriveLayout a, b;
    std::uint64_t mfs_start = 0;  // physical sector of partition 10 on drive A
    std::string devlist;
    std::uint64_t total_secs = 0;
    std::vector<SegmentFact> segments;
    std::uint64_t super_copy_volume_sector = 0;
    std::vector<ZoneFact> zones;  // chain order
    std::uint32_t inode_sectors = 0;
    std::uint32_t inode_count = 0;
    std::uint64_t second_inode_zone_first = 0;  // 0 when there is none
    std::uint64_t media_sectors = 0;
    std::uint64_t media_free = 0;
    std::uint32_t kernel_sectors = 0;
    std::string software, model;
    std::uint32_t loop_set = 0;
    std::vector<InodeFact> inodes;
    std::uint64_t log_start = 0;
    std::uint32_t log_size = 0;
    std::uint32_t log_stamp = 0;
    PartitionFact swap;

    // Drive (0/1) and physical sector of a volume sector; nullopt when unmapped.
    std::optional<std::pair<int, std::uint64_t>> volume_to_physical(std::uint64_t vs) const;
    std::uint64_t inode_volume_sector(std::uint32_t slot) const;
    const InodeFact* inode(std::uint32_t fsid) const;
    const InodeFact* inode_at(const std::string& path) const;
    // Byte offset in the drive image and the image path of a volume sector.
    std::pair<std::string, std::uint64_t> locate(std::uint64_t vs) const;
    std::uint32_t header_bytes() const { return recipe.is64 ? 280u : 232u; }
};

// Builds drive A (and drive B when married and write_drive_b) and returns the
// layout. Throws std::runtime_error when the recipe cannot be laid out.
ImageLayout build_drive_images(const ImageRecipe& recipe, const std::string& path_a,
                               const std::string& path_b = "");

// Inode hash: the slot where probing for fsid starts.
std::uint32_t fsid_home_slot(std::uint32_t fsid, std::uint32_t inode_count);
// The n-th (from 0) fsid above `above` whose home slot is `slot`.
std::uint32_t fsid_for_slot(std::uint32_t slot, std::uint32_t inode_count, std::uint32_t above = 0,
                            std::uint32_t nth = 0);

// Checksum: CRC-32 (reflected 0xEDB88320, init 0, no final xor) with the
// record's own field at word index k read as DE AD F0 0D.
std::uint32_t record_checksum(const std::uint8_t* data, std::size_t length, std::size_t k);
void store_record_checksum(std::uint8_t* data, std::size_t length, std::size_t k);
bool record_checksum_ok(const std::uint8_t* data, std::size_t length, std::size_t k);

// Deterministic sector content of stream `fsid` at its sector `index`
// (counted over its runs in order); sectors at or past the content cap are
// zero on disk.
std::vector<std::uint8_t> stream_sector_pattern(std::uint32_t fsid, std::uint64_t index);

// Writes `sectors` sectors of realistic content at `sector` of an image, swapped when asked
// (see ImageRecipe::fill_sectors); the content of sector i depends on i only.
void fill_realistic(const std::string& path, std::uint64_t sector, std::uint64_t sectors,
                    bool swapped);

// Image patching helpers for tests.
void write_bytes(const std::string& path, std::uint64_t offset,
                 const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::string& path, std::uint64_t offset,
                                     std::size_t length);
std::vector<std::uint8_t> read_sector(const std::string& path, std::uint64_t sector);
// Reads a record of `length` bytes at `offset`, un-swaps it when `swapped`,
// stores its checksum at word k, and writes it back in the drive's order.
void restamp_checksum(const std::string& path, std::uint64_t offset, std::size_t length,
                      std::size_t k, bool swapped);
// Same for a record addressed by volume sector (super header, zone map,
// inode, log sector) of a built layout.
void restamp_volume_record(const ImageLayout& layout, std::uint64_t volume_sector,
                           std::size_t length, std::size_t k);
void swap16(std::vector<std::uint8_t>& buffer);

// Big-endian helpers for tests that patch fields.
void put_be32(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint32_t value);
std::uint32_t get_be32(const std::vector<std::uint8_t>& buffer, std::size_t offset);
std::uint64_t get_be64(const std::vector<std::uint8_t>& buffer, std::size_t offset);

// A short human-readable description of the layout (drovik-mkimage prints it).
std::string describe(const ImageLayout& layout);

}  // namespace drovik::testimg
