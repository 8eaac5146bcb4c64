#pragma once
// Raw drive access: open by drive number, 64-bit seek, read, write, size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace drovik {

inline constexpr std::uint64_t kSeekFailed = ~std::uint64_t{0};

// An open drive (block device or image file). Closes itself; movable, not copyable.
class DriveHandle {
  public:
    DriveHandle() = default;
    explicit DriveHandle(int fd) : fd_(fd) {}
    DriveHandle(const DriveHandle&) = delete;
    DriveHandle& operator=(const DriveHandle&) = delete;
    DriveHandle(DriveHandle&& other) noexcept : fd_(other.release()) {}
    DriveHandle& operator=(DriveHandle&& other) noexcept;
    ~DriveHandle() { close(); }

    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int fd() const { return fd_; }
    void close();
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// Opens drive `number` of the drive table for reading and writing; the path must exist.
// Returns an invalid handle on failure (errno tells why).
DriveHandle open_drive(int number);

// Opens drive `number` for queries only (read access); used for drive facts.
DriveHandle open_drive_for_query(int number);

// Opens a path for reading and writing, existing only.
DriveHandle open_path(const std::string& path);

// Absolute seek; returns the new position or kSeekFailed.
std::uint64_t seek_to_byte(const DriveHandle& handle, std::uint64_t offset);

// Reads up to buffer.size() bytes at the current position, retrying short reads.
// Returns the number of bytes read (less at the end of the drive), or -1 on an I/O error.
std::int64_t read_drive(const DriveHandle& handle, std::span<std::uint8_t> buffer);

// Writes the whole buffer at the current position. Returns true when every byte was written.
bool write_drive(const DriveHandle& handle, std::span<const std::uint8_t> buffer);

// Reads / writes at an absolute byte offset (seek + transfer). Read returns bytes read or -1.
std::int64_t read_at(const DriveHandle& handle, std::uint64_t offset,
                     std::span<std::uint8_t> buffer);
bool write_at(const DriveHandle& handle, std::uint64_t offset,
              std::span<const std::uint8_t> buffer);

// Ordinary files the user picks (backups, reports) use the same handle and transfers.
// create_file creates or truncates a file for reading and writing; open_file_for_reading opens an
// existing one read-only. Both return an invalid handle on failure.
DriveHandle create_file(const std::string& path);
DriveHandle open_file_for_reading(const std::string& path);

// Pushes what was written to the drive or file down to the device. True on success.
bool flush_drive(const DriveHandle& handle);

// Closes the handle and reports whether the close succeeded (a close can fail to write back).
bool close_checked(DriveHandle& handle);

// Size in bytes: the device size for block devices, the file size for images; 0 on failure.
std::uint64_t drive_size_bytes(const DriveHandle& handle);

// Drive size in 512-byte sectors of the open drive.
inline std::uint64_t drive_size_sectors(const DriveHandle& handle) {
    return drive_size_bytes(handle) / 512;
}

}  // namespace drovik
