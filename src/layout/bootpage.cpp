/*
 * Builds bootpage images and copies sector 0 of a drive to and from a one-sector file.
 * make_bootpage fills a zero-initialised Bootpage, and fixed_bootpage picks one of two fixed
 * layouts. Backup reads sector 0 inside an inner scope, so the drive handle's lifetime ends before
 * the file is created. Restore checks the file's length and magic before it opens the drive for
 * writing. Both return 1 on success and -1 on any failure.
 */
#include "layout/bootpage.h"

#include "layout/partition_map.h"
#include "platform/drive_io.h"
#include "platform/prompt.h"

namespace drovik {

Bootpage make_bootpage(std::uint8_t active_boot, std::uint8_t backup_boot,
                       const std::string& parameters) {
    Bootpage page;
    page.set_magic(kBootpageMagic);
    page.set_active_boot(active_boot);
    page.set_backup_boot(backup_boot);
    page.set_parameters(parameters);
    // Every page gets the name "unnamed". Bytes the setters do not touch stay zero.
    page.set_name("unnamed");
    return page;
}

Bootpage fixed_bootpage(int option) {
    return option == 0 ? make_bootpage(3, 6, "root=/dev/hda4")
                       : make_bootpage(6, 3, "root=/dev/hda7");
}

int backup_bootpage(int drive_number, const std::string& path) {
    // A failed read or write is said as clearly as a drive that cannot be opened.
    const auto failed = [] {
        show_message("Bootpage Backup", "BootpageBackup failed!", MessageIcon::Error);
        return -1;
    };
    // Starts zeroed, but a read shorter than a full sector is rejected anyway, so the zeros never
    // reach the file.
    std::array<std::uint8_t, kSectorSize> sector{};
    {
        DriveHandle drive = open_drive(drive_number);
        if (!drive) {
            // This case shows its message without the error icon that failed() adds.
            show_message("Bootpage Backup", "BootpageBackup failed!");
            return -1;
        }
        // Only a read of exactly kSectorSize bytes counts as success.
        if (read_at(drive, 0, sector) != static_cast<std::int64_t>(sector.size())) {
            return failed();
        }
    }
    DriveHandle file = create_file(path);
    // The steps run in order and stop at the first failure. close_checked makes an error on close
    // count as a failed backup too.
    if (!file || !write_drive(file, sector) || !flush_drive(file) || !close_checked(file)) {
        return failed();
    }
    show_message("Bootpage Backup", "Bootpage is Backed Up!");
    return 1;
}

int restore_bootpage(int drive_number, const std::string& path) {
    const auto failed = [](const char* text) {
        show_message("Bootpage Restore", text, MessageIcon::Error);
        return -1;
    };
    std::array<std::uint8_t, kSectorSize> sector{};
    {
        DriveHandle file = open_file_for_reading(path);
        // A file that cannot be opened returns -1 without a message.
        if (!file) {
            return -1;
        }
        // A negative count is a read error. It is reported apart from a short or foreign file.
        const std::int64_t got = read_drive(file, sector);
        if (got < 0) {
            return failed("Error reading the bootpage backup file. Restore failed!");
        }
        // A file shorter than a sector would leave part of sector 0 to chance: it is no backup.
        if (got != static_cast<std::int64_t>(sector.size()) || !has_bootpage_magic(sector)) {
            show_message("Bootpage Restore", "Not a bootpage backup. Aborting!");
            return -1;
        }
    }
    // The drive is opened for writing only after the file has passed both checks, so a rejected
    // file leaves sector 0 untouched.
    DriveHandle drive = open_drive(drive_number, DriveAccess::read_write);
    if (!drive) {
        return -1;
    }
    if (!write_at(drive, 0, sector) || !flush_drive(drive)) {
        return failed("Error writing the bootpage. Restore failed!");
    }
    // The handle is closed before success is announced.
    drive.close();
    show_message("Bootpage Restore", "Bootpage is Restored!");
    return 1;
}

}  // namespace drovik
