#include "platform/drive_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/drive_table.h"

namespace drovik {

DriveHandle& DriveHandle::operator=(DriveHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void DriveHandle::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

DriveHandle open_path(const std::string& path) {
    // O_RDWR without O_CREAT: the drive must exist. O_CLOEXEC keeps handles out of children.
    return DriveHandle(::open(path.c_str(), O_RDWR | O_CLOEXEC));
}

namespace {

// Keeps the handle only when it is an ordinary file. A path the user picks for a backup or a
// report may name a drive, a pipe or a terminal by mistake; writing there would go straight to
// a device (O_TRUNC does not apply to devices), so such paths are refused.
DriveHandle regular_file_only(DriveHandle handle) {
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
    DriveHandle file = regular_file_only(
        DriveHandle(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644)));
    if (file.valid() && ::ftruncate(file.fd(), 0) != 0) {
        return DriveHandle();
    }
    return file;
}

DriveHandle open_file_for_reading(const std::string& path) {
    return regular_file_only(DriveHandle(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
}

bool flush_drive(const DriveHandle& handle) {
    return handle.valid() && ::fsync(handle.fd()) == 0;
}

bool close_checked(DriveHandle& handle) {
    if (!handle.valid()) {
        return false;
    }
    return ::close(handle.release()) == 0;
}

DriveHandle open_drive(int number) {
    auto path = drive_path(number);
    if (!path) {
        errno = ENOENT;
        return DriveHandle();
    }
    return open_path(*path);
}

DriveHandle open_drive_for_query(int number) {
    auto path = drive_path(number);
    if (!path) {
        errno = ENOENT;
        return DriveHandle();
    }
    return DriveHandle(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

std::uint64_t seek_to_byte(const DriveHandle& handle, std::uint64_t offset) {
    if (!handle.valid() || offset > static_cast<std::uint64_t>(INT64_MAX)) {
        return kSeekFailed;
    }
    off_t pos = ::lseek(handle.fd(), static_cast<off_t>(offset), SEEK_SET);
    return pos < 0 ? kSeekFailed : static_cast<std::uint64_t>(pos);
}

std::int64_t read_drive(const DriveHandle& handle, std::span<std::uint8_t> buffer) {
    if (!handle.valid()) {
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
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool write_drive(const DriveHandle& handle, std::span<const std::uint8_t> buffer) {
    if (!handle.valid()) {
        return false;
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t put = ::write(handle.fd(), buffer.data() + done, buffer.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (put == 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

std::int64_t read_at(const DriveHandle& handle, std::uint64_t offset,
                     std::span<std::uint8_t> buffer) {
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
