#include "disk/sector_io.h"

#include "disk/byte_order.h"

namespace drovik {
namespace {

// Where a checked run lies: its segment and the byte offset on that segment's drive.
template <typename Segment>
struct Run {
    const Segment* segment = nullptr;
    std::uint64_t offset = 0;
    std::size_t bytes = 0;
};

// Applies the common refusal rules; returns a run with a null segment when refused.
template <typename Chain>
auto check_run(const Chain& chain, std::uint64_t s, std::uint32_t n, std::size_t buffer_size)
    -> Run<typename Chain::value_type> {
    Run<typename Chain::value_type> run;
    const auto* seg = find_segment(chain, static_cast<decltype(chain.front().first)>(s));
    if (!seg) {
        return run;
    }
    // Compared in 64 bits so that a long run cannot wrap around and slip past the check.
    if (s + n > static_cast<std::uint64_t>(seg->first) + seg->size) {
        return run;
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * kSectorSize;
    if (buffer_size < bytes) {
        return run;
    }
    run.segment = seg;
    run.offset = (static_cast<std::uint64_t>(seg->physical_start) + (s - seg->first)) * kSectorSize;
    run.bytes = bytes;
    return run;
}

inline constexpr std::int64_t kRefused = -2;

// Returns the bytes read, -1 on an I/O error, or kRefused when the rules refuse the run.
template <typename Chain>
std::int64_t read_run(const Chain& chain, const DriveHandle& a, const DriveHandle* b,
                      std::span<std::uint8_t> buffer, std::uint64_t s, std::uint32_t n, bool may_swap) {
    if (n == 0) {
        return 0;
    }
    auto run = check_run(chain, s, n, buffer.size());
    if (!run.segment) {
        return kRefused;
    }
    const DriveHandle& handle = (b && run.segment->drive == 1) ? *b : a;
    std::int64_t got = read_at(handle, run.offset, buffer.first(run.bytes));
    if (got > 0 && may_swap && run.segment->swapped) {
        swap_bytes16(buffer.first(run.bytes));
    }
    return got;
}

template <typename Chain>
int write_run(const Chain& chain, const DriveHandle& a, const DriveHandle* b,
              std::span<const std::uint8_t> buffer, std::uint64_t s, std::uint32_t n,
              bool absent_handle_fails) {
    if (n == 0) {
        return 0;
    }
    auto run = check_run(chain, s, n, buffer.size());
    if (!run.segment) {
        return -1;
    }
    const DriveHandle& handle = (b && run.segment->drive == 1) ? *b : a;
    if (absent_handle_fails && !handle.valid()) {
        return -1;
    }
    return write_at(handle, run.offset, buffer.first(run.bytes)) ? 1 : 0;
}

// The two-handle reads answer with a flag: -1 refused, 0 for n = 0 or a failed or short read
// (a short read would leave part of the buffer stale), 1 when every byte arrived.
int read_flag(std::int64_t got, std::uint32_t n) {
    if (got == kRefused) {
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    return got == static_cast<std::int64_t>(n) * static_cast<std::int64_t>(kSectorSize) ? 1 : 0;
}

}  // namespace

std::int64_t read_volume_sectors(const SegmentChain32& chain, const DriveHandle& handle,
                                 std::span<std::uint8_t> buffer, std::uint32_t s, std::uint32_t n) {
    auto got = read_run(chain, handle, nullptr, buffer, s, n, true);
    return got == kRefused ? -1 : got;
}

std::int64_t read_volume_sectors(const SegmentChain64& chain, const DriveHandle& handle,
                                 std::span<std::uint8_t> buffer, std::uint64_t s, std::uint32_t n) {
    auto got = read_run(chain, handle, nullptr, buffer, s, n, false);
    return got == kRefused ? -1 : got;
}

int read_volume_sectors_ab(const SegmentChain32& chain, const DriveHandle& handle_a,
                           const DriveHandle& handle_b, std::span<std::uint8_t> buffer,
                           std::uint32_t s, std::uint32_t n) {
    return read_flag(read_run(chain, handle_a, &handle_b, buffer, s, n, true), n);
}

int read_volume_sectors_ab(const SegmentChain64& chain, const DriveHandle& handle_a,
                           const DriveHandle& handle_b, std::span<std::uint8_t> buffer,
                           std::uint64_t s, std::uint32_t n) {
    return read_flag(read_run(chain, handle_a, &handle_b, buffer, s, n, false), n);
}

int write_volume_sectors(const SegmentChain32& chain, const DriveHandle& handle,
                         std::span<const std::uint8_t> buffer, std::uint32_t s, std::uint32_t n) {
    return write_run(chain, handle, nullptr, buffer, s, n, false);
}

int write_volume_sectors_ab(const SegmentChain32& chain, const DriveHandle& handle_a,
                            const DriveHandle& handle_b, std::span<const std::uint8_t> buffer,
                            std::uint32_t s, std::uint32_t n) {
    return write_run(chain, handle_a, &handle_b, buffer, s, n, false);
}

int write_volume_sectors_ab(const SegmentChain64& chain, const DriveHandle& handle_a,
                            const DriveHandle& handle_b, std::span<const std::uint8_t> buffer,
                            std::uint32_t s, std::uint32_t n) {
    return write_run(chain, handle_a, &handle_b, buffer, s, n, true);
}

}  // namespace drovik
