#pragma once
// Raw drive access: open by drive number, 64-bit seek, read, write, size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace drovik {

inline constexpr std::uint64_t kSeekFailed = ~std::uint64_t{0};

// How a drive is opened. Operations that only read a drive open it read-only, so that the
// kernel guarantees nothing is written and write-protected drives work; only an operation that
// writes asks for read-write, when it starts writing.
enum class DriveAccess { read_only, read_write };

// What a handle refers to: a drive (block device or image serving as one) or a file the user
// picked (backup, report). The test fault hook counts the two separately.
enum class HandleKind { drive, file };

// An open drive (block device or image file). Closes itself; movable, not copyable.
class DriveHandle {
  public:
    DriveHandle() = default;
    explicit DriveHandle(int fd, HandleKind kind = HandleKind::drive) : fd_(fd), kind_(kind) {}
    DriveHandle(const DriveHandle&) = delete;
    DriveHandle& operator=(const DriveHandle&) = delete;
    DriveHandle(DriveHandle&& other) noexcept : kind_(other.kind_) { fd_ = other.release(); }
    DriveHandle& operator=(DriveHandle&& other) noexcept;
    ~DriveHandle() { close(); }

    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int fd() const { return fd_; }
    HandleKind kind() const { return kind_; }
    // True when the handle was opened with write access.
    bool writable() const;
    void close();
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
    HandleKind kind_ = HandleKind::drive;
};

// Opens drive `number` of the drive table; the path must exist. Read-only unless asked for
// read-write. Returns an invalid handle on failure (errno tells why).
DriveHandle open_drive(int number, DriveAccess access = DriveAccess::read_only);

// Opens drive `number` for queries only (read access); used for drive facts.
DriveHandle open_drive_for_query(int number);

// Opens a path as a drive, existing only; read-write unless asked for read-only.
DriveHandle open_path(const std::string& path, DriveAccess access = DriveAccess::read_write);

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

// Renames a finished file into place (same file system), replacing what the target held.
bool rename_file(const std::string& from, const std::string& to);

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

// The test fault hook. Tests switch it on to make the Nth read or write of a drive handle, or of
// a file handle, fail with EIO (counted separately and from 1 after set_fault_plan; 0 = never),
// so every failure path can be exercised on real images. Flushes can be made to fail too. It is
// off unless a test sets it. The counts of transfers since the last set_fault_plan are kept
// either way, so a test can first count the writes of an operation and then fail each in turn.
struct FaultPlan {
    std::uint64_t drive_read = 0;
    std::uint64_t drive_write = 0;
    std::uint64_t file_read = 0;
    std::uint64_t file_write = 0;
    bool fail_flush = false;
    bool record_opens = false;  // keep the list opened_handles() returns
};
struct IoCounts {
    std::uint64_t drive_reads = 0;
    std::uint64_t drive_writes = 0;
    std::uint64_t file_reads = 0;
    std::uint64_t file_writes = 0;
    // Whether the plan made a transfer fail, and how many writes (drive and file) were tried
    // after that one: an operation must stop writing at its first failure.
    bool fault_fired = false;
    std::uint64_t writes_after_fault = 0;
};
void set_fault_plan(const FaultPlan& plan);
void clear_fault_plan();
IoCounts io_counts();

// Every handle this layer opened since a set_fault_plan with record_opens, with the access mode the
// kernel gives it (fcntl F_GETFL), so that a test can prove an operation that only reads a drive
// never held a handle that could write to it.
struct OpenedHandle {
    std::string path;
    HandleKind kind = HandleKind::drive;
    bool writable = false;
};
std::vector<OpenedHandle> opened_handles();

}  // namespace drovik
