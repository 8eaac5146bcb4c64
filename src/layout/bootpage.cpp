#include "layout/bootpage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mfs/volume.h"
#include "mfs/volume_context.h"
#include "platform/drive_io.h"
#include "platform/prompt.h"

namespace drovik {
namespace {

constexpr std::uint8_t kOption1Active = 3;
constexpr std::uint8_t kOption1Backup = 6;
constexpr std::uint8_t kOption2Active = 6;
constexpr std::uint8_t kOption2Backup = 3;

// Writes the whole buffer to a file descriptor.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Reads up to `size` bytes; returns how many were read, or -1 on an error.
std::int64_t read_up_to(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and tells whether the close (which may flush) went well.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

}  // namespace

Bootpage make_bootpage(std::uint8_t active_boot, std::uint8_t backup_boot,
                       const std::string& parameters) {
    Bootpage page;
    page.set_magic(kBootpageMagic);
    page.set_active_boot(active_boot);
    page.set_backup_boot(backup_boot);
    page.set_parameters(parameters);
    page.set_name("unnamed");
    return page;
}

int fix_bootpage(VolumeContext& ctx, int which_drive, int option) {
    Bootpage page = option == 0 ? make_bootpage(kOption1Active, kOption1Backup, "root=/dev/hda4")
                                : make_bootpage(kOption2Active, kOption2Backup, "root=/dev/hda7");
    if (ctx.byte_swapped != 0) {
        swap_bytes16(page.bytes);
    }
    {
        DriveHandle drive = open_drive(which_drive == 1 ? ctx.drive_b : ctx.drive_a);
        if (!drive) {
            return -1;
        }
        // The sector must reach the drive before the volume is read back and the user told.
        if (!write_at(drive, 0, page.bytes) || ::fsync(drive.fd()) != 0) {
            return -1;
        }
    }
    mfs_initialize(ctx);
    show_message("Bootpage Fix", "Bootpage is Fixed!");
    return 1;
}

int backup_bootpage(int drive_number, const std::string& path) {
    std::array<std::uint8_t, kSectorSize> sector{};
    {
        DriveHandle drive = open_drive(drive_number);
        if (!drive) {
            show_message("Bootpage Backup", "BootpageBackup failed!");
            return -1;
        }
        if (read_at(drive, 0, sector) != static_cast<std::int64_t>(sector.size())) {
            return -1;
        }
    }
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) {
        return -1;
    }
    if (!write_all(file.get(), sector.data(), sector.size()) || !file.close()) {
        return -1;
    }
    show_message("Bootpage Backup", "Bootpage is Backed Up!");
    return 1;
}

int restore_bootpage(int drive_number, const std::string& path) {
    std::array<std::uint8_t, kSectorSize> sector{};
    {
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            return -1;
        }
        const std::int64_t got = read_up_to(file.get(), sector.data(), sector.size());
        if (got < 0) {
            return -1;
        }
        // A file shorter than a sector would leave part of sector 0 to chance: it is no backup.
        if (got != static_cast<std::int64_t>(sector.size()) ||
            !((sector[0] == 0x14 && sector[1] == 0x92) ||
              (sector[0] == 0x92 && sector[1] == 0x14))) {
            show_message("Bootpage Restore", "Not a bootpage backup. Aborting!");
            return -1;
        }
    }
    DriveHandle drive = open_drive(drive_number);
    if (!drive) {
        return -1;
    }
    if (!write_at(drive, 0, sector) || ::fsync(drive.fd()) != 0) {
        return -1;
    }
    drive.close();
    show_message("Bootpage Restore", "Bootpage is Restored!");
    return 1;
}

}  // namespace drovik
