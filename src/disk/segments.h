#pragma once
// The volume-sector map: which volume sector lies on which partition of which drive.

#include <cstdint>
#include <vector>

namespace drovik {

inline constexpr std::uint32_t kSegmentRounding = 1024;

struct VolumeSegment32 {
    std::uint32_t physical_start = 0;  // first sector of the partition on its drive
    std::uint32_t size = 0;            // the partition's data count, not rounded
    std::uint32_t first = 0;           // first volume sector
    std::int32_t partition = 0;        // 1-based partition number
    std::int32_t drive = 0;            // 0 = A, 1 = B
    std::int32_t swapped = 0;          // 1 when the volume's drive A is byte-swapped
};

struct VolumeSegment64 {
    std::uint64_t physical_start = 0;
    std::uint64_t size = 0;
    std::uint64_t first = 0;
    std::int32_t partition = 0;
    std::int32_t drive = 0;
    std::int32_t swapped = 0;
};

// Chains in device-list order.
using SegmentChain32 = std::vector<VolumeSegment32>;
using SegmentChain64 = std::vector<VolumeSegment64>;

// The size a segment contributes to the volume: rounded down to a multiple of 1024 sectors.
inline std::uint64_t rounded_size(std::uint64_t size) { return size / kSegmentRounding * kSegmentRounding; }

// The first segment that holds volume sector s, or nullptr.
const VolumeSegment32* find_segment(const SegmentChain32& chain, std::uint32_t s);
const VolumeSegment64* find_segment(const SegmentChain64& chain, std::uint64_t s);

// first + rounded size of the segment holding s; all ones when none holds it.
std::uint32_t segment_end(const SegmentChain32& chain, std::uint32_t s);
std::uint64_t segment_end(const SegmentChain64& chain, std::uint64_t s);

// The physical sector of volume sector s, or 0 when no segment holds it.
std::uint32_t volume_to_physical(const SegmentChain32& chain, std::uint32_t s);
std::uint64_t volume_to_physical(const SegmentChain64& chain, std::uint64_t s);

}  // namespace drovik
