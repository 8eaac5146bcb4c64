#pragma once
// Turns a fuzz input into the drives (and the side file) a reader opens through the drive table.
//
// An input that stands for drives is a packed list of sectors, so that a drive of hundreds of
// megabytes travels as the few kilobytes of it that are not zero:
//   bytes 0-3   drive A size in sectors (little-endian; clamped to kMaxDriveSectors)
//   bytes 4-7   drive B size in sectors; 0: no drive B
//   bytes 8-11  side-file size in bytes (clamped to kMaxFileBytes); 0: no side file
//   then records of 4 + 512 bytes: a little-endian word whose top two bits choose drive A (0),
//   drive B (1) or the side file (2), and whose other bits give the sector; then the sector.
// A record outside its target is dropped; a short last record is padded with zeros.
//
// The drives are sparse files in /dev/shm, rewritten for every input; the readers open them
// through the drive table like any image file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace drovik::fuzz {

inline constexpr std::uint32_t kMaxDriveSectors = 1u << 30;  // 512 GiB, sparse
inline constexpr std::uint32_t kMaxFileBytes = 64u << 20;
inline constexpr std::size_t kPackHeaderBytes = 12;
inline constexpr std::size_t kPackRecordBytes = 4 + 512;
inline constexpr std::uint32_t kTargetShift = 30;
inline constexpr std::uint32_t kSectorMask = (1u << kTargetShift) - 1;
enum PackTarget : std::uint32_t { kDriveA = 0, kDriveB = 1, kSideFile = 2 };

struct FuzzDrives {
    std::string path_a, path_b, file;
    bool has_b = false;
    bool has_file = false;
};

// Writes the drives and the side file of a packed input and sets the drive table to drive A
// (and drive B when there is one).
FuzzDrives materialize_pack(std::span<const std::uint8_t> input);

// Writes raw bytes as the side file (for readers whose input is a file, not a drive).
std::string materialize_file(std::span<const std::uint8_t> input);

// A blank drive of `sectors` sectors (sparse, all zeros), made once per process and set as the
// only drive of the drive table: the target of a restore that is planned but never written.
std::string blank_target_drive(std::uint64_t sectors);

// Silences the prompts (every question answered No) once per process.
void quiet_prompts();

// Builds a packed input from image files: every sector of drive A, drive B and the side file
// that is not all zero. Empty paths are left out.
std::vector<std::uint8_t> pack_images(const std::string& path_a, const std::string& path_b,
                                      const std::string& side_file);

}  // namespace drovik::fuzz
