#pragma once
// Shared by the copy's planning and its run: the source drives opened read-only, and the device
// list a copied volume gets.

#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mfs/volume_context.h"
#include "platform/drive_io.h"

namespace drovik {

// Source drive A (and B) opened read-only for one copy; the source context is not touched.
class CopySources {
  public:
    explicit CopySources(const VolumeContext& src) : src_(src) {}
    // Opens drive A and, when the source has one, drive B. False when an open fails.
    bool open();
    const DriveHandle& handle(int drive) const { return drive == 0 ? a_ : b_; }
    // Reads one volume sector; a byte-swapped 32-bit volume's sector comes back un-swapped.
    // Returns 1, or -1 when it is unmapped or cannot be read.
    int read_volume_sector(std::uint64_t s, std::array<std::uint8_t, kSectorSize>& out) const;
    // The same for out.size() / 512 sectors that lie in one segment.
    int read_volume_run(std::uint64_t s, std::span<std::uint8_t> out) const;

  private:
    const VolumeContext& src_;
    DriveHandle a_;
    DriveHandle b_;
};

// The device list of a copied volume whose segments lie, in order, on the given drives
// (0 = A, 1 = B; the numbers are not used): "/dev/hda10", then on from 11 for drive A, and
// "/dev/hdb2" (or hdc on a "TCD648" model) on from 3 for drive B, separated by spaces.
std::string copied_devlist(const std::vector<std::pair<int, int>>& drives_numbers,
                           const std::string& model);

}  // namespace drovik
