#pragma once
// Mfscopy: copies an opened recorder volume (drive A and, for a married pair, drive B) onto other
// drives without an intermediate file. The destination gets a fresh standard partition map; the
// operating-system and MFS application partitions are copied sector for sector, the media
// partitions only where recordings (the runs of stream inodes) lie, at the same volume sectors.
//
// The copy is planned first (plan_mfscopy): --dry-run prints that plan and the run carries out
// exactly that plan. The source drives are only read, and the source VolumeContext is not changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mfs/volume_context.h"
#include "platform/drive_io.h"
#include "platform/progress.h"

namespace drovik {

inline constexpr int kCopyDefaultSwapMb = 128;
inline constexpr int kCopyMinSwapMb = 64;
inline constexpr int kCopyMaxSwapMb = 2048;
// More spare sectors than this on the destination make the copy return 2.
inline constexpr std::uint64_t kCopySpareThreshold = 2097152;
// copy_sectors moves this many sectors (1 MiB) at a time, and reads ahead of the writes while up
// to kCopyPiecesInFlight pieces are held in memory. Larger pieces gain nothing: once they no
// longer fit the processor's cache, every byte crosses memory twice more.
inline constexpr std::uint64_t kCopyChunkSectors = 2048;
inline constexpr std::size_t kCopyPiecesInFlight = 3;

inline constexpr const char* kCopyTitle = "mfscopy_disk_to_disk";
inline constexpr const char* kCombineRefusal = "Combine 2 drive to 1 is not supported yet!";

// The swap size the dialog hands on: below 64 MB becomes 64, above 2048 MB becomes 128.
int clamp_copy_swap_mb(int mb);

// What the caller asks for.
struct MfscopyOptions {
    int swap_mb = kCopyDefaultSwapMb;  // taken as given; front ends clamp with clamp_copy_swap_mb
    int dest_a = -1;                   // drive-table numbers of the destinations; -1 = none
    int dest_b = -1;
};

// How an entry of the destination map is filled.
enum class CopyAction {
    map,    // the partition map itself (written entry by entry)
    copy,   // copied sector for sector from the source record
    swap,   // a fresh swap signature at the chosen size; the source's bytes are not copied
    media,  // a media region: only its zone maps, non-media zones and recorded runs
    none,   // laid out but not part of the volume or the OS set: left as it lies
};

// One partition of the destination map. Drive A entries first, then drive B entries.
struct LayoutEntry {
    int number = 0;  // 1-based place in its drive's map
    int drive = 0;   // 0 = A, 1 = B
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string name;
    std::string type;
    CopyAction action = CopyAction::none;
    // The source record it is made from: its drive, number and physical start.
    int source_drive = 0;
    int source_number = 0;
    std::uint64_t source_start = 0;
};

// A trailing "Extra"/"Apple_Free" entry after the layout on a destination with room left.
struct ExtraEntry {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// One segment of the destination volume: devlist name i of the source on table entry `entry`.
struct CopySegment {
    std::size_t entry = 0;    // index into CopyPlan::entries
    std::uint64_t first = 0;  // first volume sector (the same as on the source)
    std::uint64_t size = 0;   // the entry's size (the segment's unrounded size)
    std::string source_name;  // e.g. "/dev/hda10"
    std::string name;         // the name the destination's devlist gives it
};

// A run of sectors to move from a source drive to a destination drive.
struct CopyRun {
    int source_drive = 0;  // 0 = A, 1 = B
    std::uint64_t source_sector = 0;
    int dest_drive = 0;
    std::uint64_t dest_sector = 0;
    std::uint64_t count = 0;
    std::int64_t inode = -1;  // the stream inode the run belongs to; -1 for zone maps and zones
};

struct CopyPlan {
    // 0, or 11 / 13 / 15: a married source without a destination B (refused).
    int combine_mode = 0;
    // A married source whose drive-A devlist is not six names before the drive-B names: drive B
    // is laid out on its own (map at 1-63, then its records in order from 64).
    bool drive_by_drive = false;
    std::vector<DevlistEntry> devlist;  // the source's parsed device list
    std::vector<LayoutEntry> entries;
    std::vector<CopySegment> segments;
    std::uint64_t next_a = 0;  // first sector after the layout on destination A
    std::uint64_t next_b = 0;  // the same on destination B (0 without one)
    std::uint64_t dest_a_sectors = 0;
    std::uint64_t dest_b_sectors = 0;
    std::uint32_t map_count_a = 0;  // entries in destination A's map, "Extra" included
    std::uint32_t map_count_b = 0;
    std::optional<ExtraEntry> extra_a;
    std::optional<ExtraEntry> extra_b;
    // Destination B of a source without a drive B gets the fresh drive-B layout (bootpage, map
    // entry and one free entry from sector 64), ready for an expansion.
    bool fresh_drive_b = false;
    std::uint64_t swap_sectors = 0;
    // What the copy moves, in sectors: whole partitions, and the recorded runs of the media
    // regions (stream inode runs, zone maps and the non-media zones lying in them).
    std::uint64_t partition_sectors = 0;
    std::uint64_t media_sectors = 0;
    // The runs of the media regions to copy, in inode-slot order after the zone maps and zones.
    std::vector<CopyRun> media_runs;
    // Inode slots of the source that could not be read: their recordings, if any, are unknown.
    std::vector<std::uint32_t> unreadable_inode_slots;
    std::string devlist_after;
    std::uint64_t total_secs_after = 0;
    std::uint64_t spare_sectors = 0;  // destination sizes minus the layout
    // Why the copy is refused (nothing is written); 0 / empty when it can go ahead.
    int error_number = 0;
    std::string error_message;

    bool refused() const { return error_number != 0; }
    // 2 when the destination has more than kCopySpareThreshold sectors beyond the layout, else 1.
    int success_result() const { return spare_sectors > kCopySpareThreshold ? 2 : 1; }
    std::uint64_t bytes_to_copy() const {
        return (partition_sectors + media_sectors) * kSectorSize;
    }
};

// Sectors of a source drive that stayed unreadable after a retry sector by sector. They are
// written to the destination as zeros.
struct UnreadableRange {
    int drive = 0;  // source drive: 0 = A, 1 = B
    std::uint64_t sector = 0;
    std::uint64_t count = 0;
    std::string area;                   // "Partition 4", "MFS media", ...
    std::vector<std::uint32_t> inodes;  // the recordings (inode numbers) the sectors belong to
};

// The request of one copy: the caller fills the options; mfscopy fills the rest.
struct CopyRequest {
    MfscopyOptions options;
    CopyPlan plan;
    // The destination volume, allocated by mfscopy once the destinations are open. After a copy
    // that returned 1 or 2 it is opened (mfs_initialize ran on it); its error slot holds the
    // reason of a failure that set one.
    std::unique_ptr<VolumeContext> destination;
    std::vector<UnreadableRange> unreadable;
    std::uint64_t sectors_written = 0;
    std::uint64_t unreadable_sectors() const;
};

// Plans the copy of `source` onto the destinations of `options` without writing: reads the
// source's inodes (to count the recorded runs) and the destination sizes. A refusal is stored in
// the plan's error fields.
CopyPlan plan_mfscopy(const VolumeContext& source, const MfscopyOptions& options);

// The text --dry-run prints: the destination layout, the bytes to move and the spare capacity.
std::string describe_copy_plan(const CopyPlan& plan);

// Copies `source` onto the destinations of request.options. Returns 1 (copied), 2 (copied, and
// the destination has more than kCopySpareThreshold sectors beyond the layout) or -1 (failed or
// refused; the reason went to the sink as an error line and, where one was allocated, into the
// destination context's error slot). Unreadable source sectors do not stop the copy: they are
// zero-filled, listed in request.unreadable, reported, and make the result -1. The source
// context is not changed.
int mfscopy(CopyRequest& request, const VolumeContext& source, const ProgressSink& sink);

// Carries out request.plan, made by plan_mfscopy from the same source and request.options (so
// that what --dry-run printed is what is written). Results as mfscopy.
int run_copy_plan(CopyRequest& request, const VolumeContext& source, const ProgressSink& sink);

// Rewrites the destination's super header from its segment chain: total_secs is the sum of the
// segments' sizes rounded down to 1024, the device list names drive A's segments "/dev/hda10",
// "/dev/hda11", ... and drive B's "/dev/hdb2", ... ("/dev/hdc2", ... on a "TCD648" model), with
// the checksum stored, at volume sector 0 and in the last sector of the first segment, through
// the context's read-write drive A handle. Returns 1, or -1 on a failed read or write.
int finish_copied_volume(VolumeContext& dest);

// The piece buffers of copy_sectors. A caller that copies many ranges keeps one and passes it to
// every call, so that the buffers are allocated once.
struct CopyBuffers {
    std::vector<std::vector<std::uint8_t>> pieces;
};

// Copies `count` sectors from sector `from` of `source` to sector `to` of `dest` in chunks of
// kCopyChunkSectors, in order. While a chunk is written, a second thread reads the next ones
// (more than one chunk only), so that both drives stay busy. A chunk that cannot be read is read
// again sector by sector; sectors that stay unreadable are written as zeros and appended to
// `unreadable` (source drive `source_drive`, merged with the range before when adjacent).
// Returns 1, or -1 at the first failed write (`failed_at` then holds the destination sector that
// could not be written); nothing is written after it. The handles are used by this call alone
// until it returns.
int copy_sectors(const DriveHandle& source, std::uint64_t from, const DriveHandle& dest,
                 std::uint64_t to, std::uint64_t count, int source_drive,
                 std::vector<UnreadableRange>& unreadable, std::uint64_t& failed_at,
                 CopyBuffers& buffers);
int copy_sectors(const DriveHandle& source, std::uint64_t from, const DriveHandle& dest,
                 std::uint64_t to, std::uint64_t count, int source_drive,
                 std::vector<UnreadableRange>& unreadable, std::uint64_t& failed_at);

}  // namespace drovik
