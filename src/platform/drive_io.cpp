/*
 * Wraps raw descriptor I/O for drives and user-picked files in DriveHandle and routes every open,
 * read, write and flush through one process-wide FaultState. Each open passes through note_open,
 * each transfer is first counted by injected_failure, and drive writes are also bracketed by the
 * undo journal calls so old contents are saved first. File opens go through regular_file_only,
 * which refuses anything that is not an ordinary file. Tests call set_fault_plan first, then
 * optionally set_bad_sectors, run an operation, and read io_counts and opened_handles.
 */
#include "platform/drive_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/bad_sectors.h"
#include "platform/drive_table.h"
#include "platform/undo_journal.h"

namespace drovik {

namespace {

// The fault hook's state. Atomics: the desktop program runs operations on a worker thread.
struct FaultState {
    // The 1-based number of the transfer of that kind that must fail; 0 means never, and each
    // fires at most once because the count only grows.
    std::atomic<std::uint64_t> fail_drive_read{0};
    std::atomic<std::uint64_t> fail_drive_write{0};
    std::atomic<std::uint64_t> fail_file_read{0};
    std::atomic<std::uint64_t> fail_file_write{0};
    std::atomic<bool> fail_flush{false};
    std::atomic<bool> record_opens{false};
    // Running counts of transfer attempts, including ones that then fail; set_fault_plan resets
    // them to zero.
    std::atomic<std::uint64_t> drive_reads{0};
    std::atomic<std::uint64_t> drive_writes{0};
    std::atomic<std::uint64_t> file_reads{0};
    std::atomic<std::uint64_t> file_writes{0};
    // The damaged spot, by the file's device and inode number.
    std::atomic<std::uint64_t> bad_dev{0};
    std::atomic<std::uint64_t> bad_ino{0};
    // The damaged spot in 512-byte sectors; a bad_count of 0 means there is no damaged spot.
    std::atomic<std::uint64_t> bad_first{0};
    std::atomic<std::uint64_t> bad_count{0};
    std::atomic<bool> fault_fired{false};
    std::atomic<std::uint64_t> writes_at_fault{0};  // writes tried up to the failed transfer
    // Guards the opened vector, which, unlike the counters, is not atomic.
    std::mutex opened_mutex;
    std::vector<OpenedHandle> opened;
};

// Function-local static: built on first use, with thread-safe initialisation, and shared by every
// caller.
FaultState& faults() {
    static FaultState state;
    return state;
}

// Counts one transfer and tells whether the plan makes it fail.
bool injected_failure(HandleKind kind, bool write) {
    FaultState& f = faults();
    std::atomic<std::uint64_t>& count = kind == HandleKind::drive
                                            ? (write ? f.drive_writes : f.drive_reads)
                                            : (write ? f.file_writes : f.file_reads);
    const std::atomic<std::uint64_t>& fail = kind == HandleKind::drive
                                                 ? (write ? f.fail_drive_write : f.fail_drive_read)
                                                 : (write ? f.fail_file_write : f.fail_file_read);
    // Example: with fail_drive_write = 3, the third write call gets n == 3 and fails, and the
    // fourth gets n == 4 and goes ahead.
    const std::uint64_t n = count.fetch_add(1) + 1;
    if (fail.load() != 0 && n == fail.load()) {
        // The failing write is already counted here, so writes_after_fault counts only the writes
        // tried after it.
        f.writes_at_fault = f.drive_writes.load() + f.file_writes.load();
        f.fault_fired = true;
        // Set so that callers report the injected failure exactly as they would a real I/O error.
        errno = EIO;
        return true;
    }
    return false;
}

// True when a read of `bytes` at the handle's position touches the damaged spot of the plan.
bool touches_bad_spot(const DriveHandle& handle, std::size_t bytes) {
    FaultState& f = faults();
    const std::uint64_t count = f.bad_count.load();
    if (count == 0 || handle.kind() != HandleKind::drive) {
        return false;
    }
    // Matching by device and inode finds the image whichever path was used to open it.
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0 || st.st_dev != f.bad_dev.load() ||
        st.st_ino != f.bad_ino.load()) {
        return false;
    }
    // The current position is used because read_drive reads from there; read_at seeks before
    // calling it.
    const off_t pos = ::lseek(handle.fd(), 0, SEEK_CUR);
    if (pos < 0) {
        return false;
    }
    const std::uint64_t begin = static_cast<std::uint64_t>(pos);
    // Example: bad_first 10 and count 2 cover bytes 5120 to 6144; a 512-byte read at 4608 ends
    // exactly at 5120 and passes, while one at 5632 fails.
    const std::uint64_t bad_begin = f.bad_first.load() * 512;
    const std::uint64_t bad_end = bad_begin + count * 512;
    if (begin < bad_end && begin + bytes > bad_begin) {
        errno = EIO;
        return true;
    }
    return false;
}

// Notes an open handle and its access mode for opened_handles(); passes the handle through.
DriveHandle note_open(DriveHandle handle, const std::string& path) {
    FaultState& f = faults();
    // Invalid handles are never recorded, so a failed open leaves no entry.
    if (handle.valid() && f.record_opens.load()) {
        const std::lock_guard lock(f.opened_mutex);
        f.opened.push_back(OpenedHandle{path, handle.kind(), handle.writable()});
    }
    return handle;
}

}  // namespace

// Any plan, even the default one, restarts counting from zero and clears the damaged spot and the
// fired flag.
void set_fault_plan(const FaultPlan& plan) {
    FaultState& f = faults();
    f.fail_drive_read = plan.drive_read;
    f.fail_drive_write = plan.drive_write;
    f.fail_file_read = plan.file_read;
    f.fail_file_write = plan.file_write;
    f.fail_flush = plan.fail_flush;
    f.record_opens = plan.record_opens;
    f.drive_reads = 0;
    f.drive_writes = 0;
    f.file_reads = 0;
    f.file_writes = 0;
    // A damaged spot must therefore be set after set_fault_plan, not before.
    f.bad_count = 0;
    f.fault_fired = false;
    f.writes_at_fault = 0;
    const std::lock_guard lock(f.opened_mutex);
    f.opened.clear();
}

void set_bad_sectors(const std::string& path, std::uint64_t first, std::uint64_t count) {
    FaultState& f = faults();
    // Zeroed first, so a count of 0 or a path stat cannot find leaves no damaged spot at all.
    f.bad_count = 0;
    struct stat st {};
    if (count != 0 && ::stat(path.c_str(), &st) == 0) {
        f.bad_dev = static_cast<std::uint64_t>(st.st_dev);
        f.bad_ino = static_cast<std::uint64_t>(st.st_ino);
        f.bad_first = first;
        f.bad_count = count;
    }
}

void clear_fault_plan() {
    set_fault_plan(FaultPlan{});
}

std::vector<OpenedHandle> opened_handles() {
    FaultState& f = faults();
    const std::lock_guard lock(f.opened_mutex);
    return f.opened;
}

IoCounts io_counts() {
    const FaultState& f = faults();
    IoCounts counts{f.drive_reads.load(), f.drive_writes.load(), f.file_reads.load(),
                    f.file_writes.load()};
    counts.fault_fired = f.fault_fired.load();
    if (counts.fault_fired) {
        // Example: a third drive write fails after one file write, so writes_at_fault is 4; with 6
        // writes counted now, 2 came after it.
        counts.writes_after_fault =
            counts.drive_writes + counts.file_writes - f.writes_at_fault.load();
    }
    return counts;
}

DriveHandle& DriveHandle::operator=(DriveHandle&& other) noexcept {
    // Skipping self-move keeps the handle from closing its own descriptor; otherwise its own
    // descriptor is closed before it takes the other's.
    if (this != &other) {
        close();
        kind_ = other.kind_;
        fd_ = other.release();
    }
    return *this;
}

bool DriveHandle::writable() const {
    if (fd_ < 0) {
        return false;
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    // O_WRONLY and O_RDWR both count as writable.
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

void DriveHandle::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Reset so the destructor does not close the descriptor again after an explicit close.
        fd_ = -1;
    }
}

DriveHandle open_path(const std::string& path, DriveAccess access) {
    // Without O_CREAT: the drive must exist. O_CLOEXEC keeps handles out of children.
    const int mode = access == DriveAccess::read_write ? O_RDWR : O_RDONLY;
    return note_open(DriveHandle(::open(path.c_str(), mode | O_CLOEXEC), HandleKind::drive), path);
}

namespace {

// Keeps the handle only when it is an ordinary file. A path the user picks for a backup or a
// report may name a drive, a pipe or a terminal by mistake; writing there would go straight to
// a device (O_TRUNC does not apply to devices), so such paths are refused.
DriveHandle regular_file_only(int fd) {
    // Wrapped at once so each early return closes the descriptor; a failed open (fd -1) gives an
    // invalid handle and keeps errno from open.
    DriveHandle handle(fd, HandleKind::file);
    struct stat st {};
    if (!handle.valid() || ::fstat(handle.fd(), &st) != 0) {
        return DriveHandle();
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return DriveHandle();
    }
    // Non-blocking mode only served the open (a pipe with no reader must not hang it).
    const int flags = ::fcntl(handle.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(handle.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return DriveHandle();
    }
    return handle;
}

}  // namespace

DriveHandle create_file(const std::string& path) {
    // Truncated only once it is known to be an ordinary file.
    DriveHandle file =
        regular_file_only(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
    // On a failed truncate the file stays created, but the temporary handle closes it and the
    // caller gets an invalid handle.
    if (file.valid() && ::ftruncate(file.fd(), 0) != 0) {
        return DriveHandle();
    }
    return note_open(std::move(file), path);
}

DriveHandle open_file_for_reading(const std::string& path) {
    return note_open(regular_file_only(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
                     path);
}

bool rename_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool flush_drive(const DriveHandle& handle) {
    FaultState& f = faults();
    if (f.fail_flush.load()) {
        // fail_flush fails every flush; exchange records the write count only at the first fault
        // since the last plan.
        if (!f.fault_fired.exchange(true)) {
            f.writes_at_fault = f.drive_writes.load() + f.file_writes.load();
        }
        errno = EIO;
        return false;
    }
    return handle.valid() && ::fsync(handle.fd()) == 0;
}

bool close_checked(DriveHandle& handle) {
    if (!handle.valid()) {
        return false;
    }
    // Released before closing, so the handle is invalid afterwards whatever close returns.
    return ::close(handle.release()) == 0;
}

DriveHandle open_drive(int number, DriveAccess access) {
    auto path = drive_path(number);
    if (!path) {
        // A number outside the drive table reads as a missing file to callers that check errno.
        errno = ENOENT;
        return DriveHandle();
    }
    return open_path(*path, access);
}

DriveHandle open_drive_for_query(int number) {
    auto path = drive_path(number);
    if (!path) {
        errno = ENOENT;
        return DriveHandle();
    }
    // Recorded like any other open, so a test sees this read-only query handle as not writable.
    return note_open(DriveHandle(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), *path);
}

std::uint64_t seek_to_byte(const DriveHandle& handle, std::uint64_t offset) {
    // Offsets above INT64_MAX would turn negative as off_t.
    if (!handle.valid() || offset > static_cast<std::uint64_t>(INT64_MAX)) {
        return kSeekFailed;
    }
    off_t pos = ::lseek(handle.fd(), static_cast<off_t>(offset), SEEK_SET);
    return pos < 0 ? kSeekFailed : static_cast<std::uint64_t>(pos);
}

std::int64_t read_drive(const DriveHandle& handle, std::span<std::uint8_t> buffer) {
    // Invalid handles are refused before the hook, so they are not counted; an injected failure
    // leaves the position unchanged.
    if (!handle.valid() || injected_failure(handle.kind(), false) ||
        touches_bad_spot(handle, buffer.size())) {
        return -1;
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got = ::read(handle.fd(), buffer.data() + done, buffer.size() - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // End of drive: a 4096-byte read starting 1024 bytes before the end returns 1024.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

namespace {

bool write_all(int fd, std::span<const std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t put = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write that makes no progress is treated as failure so the loop cannot spin forever.
        if (put == 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool write_drive(const DriveHandle& handle, std::span<const std::uint8_t> buffer) {
    if (!handle.valid() || injected_failure(handle.kind(), true)) {
        return false;
    }
    // File handles skip the undo journal; only drive writes are saved for undo.
    if (handle.kind() != HandleKind::drive) {
        return write_all(handle.fd(), buffer);
    }
    // While an undo session is active, the old contents are saved before the write is made.
    detail::UndoTicket ticket;
    // When saving the old contents fails, nothing is written.
    if (!detail::undo_before_write(handle.fd(), buffer, ticket)) {
        return false;
    }
    const bool written = write_all(handle.fd(), buffer);
    // The journal is told whether the write succeeded.
    detail::undo_after_write(ticket, written);
    return written;
}

std::int64_t read_at(const DriveHandle& handle, std::uint64_t offset,
                     std::span<std::uint8_t> buffer) {
    // The seek itself is not a transfer, so the fault hook counts only the read below.
    if (seek_to_byte(handle, offset) == kSeekFailed) {
        return -1;
    }
    return read_drive(handle, buffer);
}

bool write_at(const DriveHandle& handle, std::uint64_t offset,
              std::span<const std::uint8_t> buffer) {
    if (seek_to_byte(handle, offset) == kSeekFailed) {
        return false;
    }
    return write_drive(handle, buffer);
}

std::uint64_t drive_size_bytes(const DriveHandle& handle) {
    if (!handle.valid()) {
        return 0;
    }
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) {
        return 0;
    }
    // Block devices report st_size 0, so their size comes from the BLKGETSIZE64 ioctl, in bytes.
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(handle.fd(), BLKGETSIZE64, &bytes) != 0) {
            return 0;
        }
        return bytes;
    }
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace drovik
