/*
 * Maps volume sectors to segments of a chain by a linear scan in chain order. find_segment is the
 * base of the other lookups: segment_end and volume_to_physical each find the holding segment
 * first and fall back to a fixed value (all ones, or 0) when none holds the sector.
 */
#include "disk/segments.h"

namespace drovik {
namespace {

template <typename Chain, typename Sector>
auto find_in(const Chain& chain, Sector s) -> const typename Chain::value_type* {
    for (const auto& seg : chain) {
        // Membership uses the rounded size and a 64-bit difference. Example: first 2048, size 5000
        // rounds to 4096, so sector 6143 is held (6143 - 2048 = 4095) but 6144 and the unrounded
        // tail are not.
        if (s >= seg.first && static_cast<std::uint64_t>(s) - seg.first < rounded_size(seg.size)) {
            return &seg;
        }
    }
    return nullptr;
}

}  // namespace

const VolumeSegment32* find_segment(const SegmentChain32& chain, std::uint32_t s) {
    return find_in(chain, s);
}
const VolumeSegment64* find_segment(const SegmentChain64& chain, std::uint64_t s) {
    return find_in(chain, s);
}

std::uint32_t segment_end(const SegmentChain32& chain, std::uint32_t s) {
    const auto* seg = find_segment(chain, s);
    // With that segment, the result is 2048 + 4096 = 6144, the first sector past it.
    return seg ? static_cast<std::uint32_t>(seg->first + rounded_size(seg->size)) : ~std::uint32_t{0};
}
std::uint64_t segment_end(const SegmentChain64& chain, std::uint64_t s) {
    const auto* seg = find_segment(chain, s);
    return seg ? seg->first + rounded_size(seg->size) : ~std::uint64_t{0};
}

std::uint32_t volume_to_physical(const SegmentChain32& chain, std::uint32_t s) {
    const auto* seg = find_segment(chain, s);
    // Example: physical_start 100, first 2048, s 3000 gives 100 + 952 = 1052.
    return seg ? seg->physical_start + (s - seg->first) : 0;
}
std::uint64_t volume_to_physical(const SegmentChain64& chain, std::uint64_t s) {
    const auto* seg = find_segment(chain, s);
    return seg ? seg->physical_start + (s - seg->first) : 0;
}

}  // namespace drovik
