#pragma once
// Restore of a truncated backup (.tbk) onto a new drive A: a fresh partition map laid out for the
// backup's partitions, the stored OS and application-region streams inflated into it, the stored
// stream runs copied back to their volume sectors, a new swap signature and an empty /var, and the
// volume cut back to what the backup kept (device list, zone-map chain, stream inodes).
//
// The restore is planned first (plan_restore) from the file and the drive sizes alone, and the
// plan is checked whole before anything is written: a refused plan leaves the drives
// byte-identical. --dry-run prints the same plan the restore then carries out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/tbk_format.h"
#include "disk/segments.h"
#include "mfs/volume_context.h"
#include "platform/progress.h"

namespace drovik {

inline constexpr std::uint32_t kDefaultSwapMb = 128;
inline constexpr std::uint32_t kMinSwapMb = 64;
inline constexpr std::uint32_t kDefaultVarMb = 128;
inline constexpr std::uint64_t kSectorsPerMb = 2048;
// A var_sectors above this (or 0) gives /var its default size.
inline constexpr std::uint64_t kMaxVarSectors = 0x40000000;
// More spare sectors than this and the restore offers to expand (result 2).
inline constexpr std::uint64_t kExpandOfferSectors = 2097152;

struct RestoreOptions {
    // Size of the new swap partition in MB; values below kMinSwapMb are raised to it.
    std::uint32_t swap_mb = kDefaultSwapMb;
};

// One entry of the new partition map. `number` is its position: entry k lies at sector k + 1.
struct RestorePartition {
    int number = 0;
    std::string name;
    std::string type;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// One stored partition stream and where it is inflated.
struct RestoreStream {
    int number = 0;                 // partition number on the new drive
    bool is_os = false;             // an OS partition (else an MFS application region)
    std::uint64_t file_offset = 0;  // where the zlib stream starts in the file
    std::uint64_t stream_bytes = 0;
    std::uint64_t target_start = 0;    // first sector of the partition on drive A
    std::uint64_t target_sectors = 0;  // the partition's size: the stream may not inflate past it
};

// One stored media run and where it goes.
struct RestoreMediaRun {
    std::uint32_t index = 0;  // record index in the file, from 0
    std::uint32_t inode = 0;
    std::uint64_t volume_sector = 0;
    std::uint32_t sector_count = 0;
    std::uint64_t data_at = 0;          // file offset of the run's data (after its record)
    std::uint64_t physical_sector = 0;  // on drive A, through the new segments
};

struct RestorePlan {
    // The text of the refusal (reported as the restore's error); empty when the plan can be
    // carried out.
    std::string error;
    bool refused() const { return !error.empty(); }

    std::string backup_path;
    int drive_a = -1;
    int drive_b = -1;  // -1 when none
    TbkHeader header;
    std::array<std::uint8_t, 512> bootpage{};  // as stored: written unchanged to sector 0
    std::uint64_t file_bytes = 0;
    bool byte_swapped = false;
    bool is_64bit = false;
    std::uint32_t swap_mb = kDefaultSwapMb;
    std::uint32_t var_mb = kDefaultVarMb;

    std::uint64_t drive_a_sectors = 0;
    std::uint64_t drive_b_sectors = 0;  // 0 without drive B
    // First size check: required_sectors + swap; against drive A + drive B.
    std::uint64_t needed_sectors = 0;
    // Second size check: the sector after the last application region; against drive A.
    std::uint64_t layout_end = 0;

    // The new map, in map order (table[k].number == k + 1), and the "Extra"/"Apple_Free" entry
    // that follows it when drive A is larger than the layout.
    std::vector<RestorePartition> table;
    std::optional<RestorePartition> extra;
    std::uint32_t map_entries = 0;  // the map entry count every entry carries

    // The volume's segments on the new drive: one per entry from partition 10 on, in map order.
    SegmentChain64 segments;
    std::vector<RestoreStream> streams;  // OS streams, then MFS streams, in file order
    std::vector<RestoreMediaRun> media_runs;

    // (drive A + drive B) - swap - required_sectors, 0 when negative.
    std::uint64_t spare_sectors = 0;
    bool offers_expansion() const { return spare_sectors > kExpandOfferSectors; }
};

// Reads the backup file's header and records and the sizes of the target drives (numbers
// target.drive_a and target.drive_b) and plans the whole restore. Checks everything that can be
// checked before writing: the magic; 3 or 6 OS records numbered 2 to 7; 2 to 12 MFS records
// numbered 10, 11, ... in order; every offset and stream length against the file's real length;
// file_sectors; every media record walkable to the file's end and each run lying inside one new
// segment; both size checks; a map whose fields hold every start and size. Opens nothing for
// writing. A refusal sets plan.error.
RestorePlan plan_restore(const VolumeContext& target, const std::string& backup_path,
                         const RestoreOptions& options);

// What --dry-run prints: the partition map (number, name, type, start, size), the sizes checked
// and the spare capacity; or the refusal.
std::string describe_restore_plan(const RestorePlan& plan);

// Carries out a plan made by plan_restore for `target` (re-checking the drive sizes and the file
// length first). `target` is the restore's own context holding the drive numbers; it is left
// opened on the restored volume after a successful run. Progress and errors go to `sink`; a stop
// request (-1 from the sink) ends the restore with an error.
// Returns -1 on failure, 1 on success, 2 on success with more than kExpandOfferSectors spare
// sectors (the caller then offers to expand). The final re-open failing reports "Error! New
// drive might not be usable in TiVo" and returns 1.
int run_restore_plan(VolumeContext& target, const RestorePlan& plan, const ProgressSink& sink);

// plan_restore, then run_restore_plan; a refused plan is reported through `sink` and returns -1
// with nothing written.
int restore_drive(VolumeContext& target, const std::string& backup_path,
                  const RestoreOptions& options, const ProgressSink& sink);

}  // namespace drovik
