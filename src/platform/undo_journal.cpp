/*
 * Saves the bytes that each guarded drive write will overwrite into an undo file before the write
 * happens, so that the ranges can be put back later. All state lives in one process-wide Journal
 * behind a mutex. start_undo_session creates the file with O_EXCL and writes its header.
 * detail::undo_before_write appends write records with the old contents and flushes them before
 * the caller writes, and detail::undo_after_write appends DONE marks. finish_undo_session appends
 * ENDS, or deletes a file that recorded nothing. append writes at good_size and cuts the file back
 * when it fails; after any failed step the session is broken and refuses each later write.
 */
#include "platform/undo_journal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/drive_facts.h"

namespace drovik {

namespace fs = std::filesystem;

namespace {

// A drive of the session, with what identifies its handles: the device number of a block device,
// the file system and inode of an image file.
struct JournalDrive {
    UndoDrive info;
    bool block = false;
    dev_t rdev = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// There is one instance per process (see journal()). Apart from the atomics, its fields are read
// and changed under mutex.
struct Journal {
    std::mutex mutex;
    // Atomic so that undo_before_write can skip the lock when no session runs; it is checked again
    // under the lock.
    std::atomic<bool> active{false};
    int fd = -1;
    std::string path;
    std::vector<JournalDrive> drives;
    std::uint32_t next_seq = 0;
    std::uint64_t good_size = 0;  // the file up to here holds whole records
    bool broken = false;
    std::string error;
    std::string last_kept;
    // A test hook set by set_undo_fault: the append whose count equals this value fails with
    // ENOSPC, and 0 turns the hook off.
    std::atomic<std::uint64_t> fail_append{0};
    std::atomic<std::uint64_t> appends{0};
};

Journal& journal() {
    static Journal j;
    return j;
}

std::string errno_text() {
    return std::strerror(errno);
}

// Appends whole records to the undo file. On failure the file is cut back to its last whole
// record, so that it stays readable.
bool append(Journal& j, std::span<const std::uint8_t> bytes) {
    // n counts the appends from 1 since the last set_undo_fault.
    const std::uint64_t n = j.appends.fetch_add(1) + 1;
    if (j.fail_append.load() != 0 && n == j.fail_append.load()) {
        errno = ENOSPC;
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Writes at good_size instead of the descriptor's own offset, so after a cut-back the file
        // continues from its last whole record.
        const ssize_t put = ::pwrite(j.fd, bytes.data() + done, bytes.size() - done,
                                     static_cast<off_t>(j.good_size + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            // A zero-byte write is given ENOSPC so errno never looks like success. The truncate's
            // result is ignored, and errno is restored afterwards so the caller reports the
            // write's error.
            const int saved = put == 0 ? ENOSPC : errno;
            [[maybe_unused]] const int cut = ::ftruncate(j.fd, static_cast<off_t>(j.good_size));
            errno = saved;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    j.good_size += bytes.size();
    return true;
}

bool sync_file(int fd) {
    // Retries on EINTR; any other error fails.
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Size in bytes of an open drive: the device size for block devices, else the file size.
std::uint64_t size_of(int fd, const struct stat& st) {
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        // Gives 0 when the ioctl fails. undo_before_write's range check then refuses every
        // non-empty write to that drive.
        return ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
    }
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

JournalDrive describe_drive(const std::string& role, const std::string& path, int fd,
                            const struct stat& st) {
    JournalDrive d;
    d.block = S_ISBLK(st.st_mode);
    d.rdev = st.st_rdev;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    d.info.role = role;
    d.info.path = path;
    d.info.block_device = d.block;
    // The size is read through the open descriptor; the model and serial are looked up by path.
    d.info.size_bytes = size_of(fd, st);
    d.info.model = drive_identity(path, fact_sources()).model;
    d.info.serial = drive_serial(path);
    return d;
}

bool same_drive(const JournalDrive& d, const struct stat& st) {
    if (S_ISBLK(st.st_mode)) {
        // Block devices match by device number, so two paths to one device count as one drive. An
        // image file matches by file system and inode.
        return d.block && d.rdev == st.st_rdev;
    }
    return !d.block && d.dev == st.st_dev && d.ino == st.st_ino;
}

// Creates `folder` and its missing parents, private to the user.
bool make_folders(const fs::path& folder) {
    // Builds the path one part at a time. EEXIST is accepted, so existing parents are left as they
    // are, mode included.
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    // An existing non-folder with the same name also gives EEXIST, so the last check confirms that
    // the result is a folder.
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Pushes the new file's name in its folder to the disk, so that a power cut keeps the file.
void sync_folder_of(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is ignored; the file itself has already been synced.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string trim(std::string text) {
    // Everything after the first NUL is dropped, then the blanks at both ends: " AB12\n" gives
    // "AB12", and a text of only blanks gives an empty string.
    if (auto nul = text.find('\0'); nul != std::string::npos) {
        text.resize(nul);
    }
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string read_text(const fs::path& path) {
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// Fails the session's pending write: the file is kept as it is up to its last whole record, and
// every further drive write of the session is refused.
bool refuse(Journal& j, const std::string& why) {
    j.broken = true;
    // Only the first reason is kept, so undo_session_error reports what broke the session first.
    if (j.error.empty()) {
        j.error = why;
    }
    errno = EIO;
    return false;
}

}  // namespace

std::string default_undo_folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A value counts only when it is absolute, for XDG_STATE_HOME and HOME alike. Without one, and
    // without a passwd entry, the result is empty.
    if (state != nullptr && state[0] == '/') {
        return (fs::path(state) / "drovik" / "undo").string();
    }
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    if (home.empty() || home[0] != '/') {
        return {};
    }
    return (fs::path(home) / ".local" / "state" / "drovik" / "undo").string();
}

std::string undo_file_name(const std::string& operation, std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name;
    for (char c : operation) {
        // Only ASCII letters and digits are kept and everything else becomes '-', so "clone A->B"
        // gives "clone-A--B". An empty operation is named "operation".
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name.push_back(plain ? c : '-');
    }
    if (name.empty()) {
        name = "operation";
    }
    return std::string(stamp) + "-" + name + ".undo";
}

UndoSessionStart start_undo_session(const std::string& operation,
                                    const std::vector<UndoDriveRole>& drives,
                                    const UndoSettings& settings) {
    Journal& j = journal();
    const std::lock_guard lock(j.mutex);
    UndoSessionStart start;
    if (j.active.load()) {
        start.error = "another operation is recording an undo file (" + j.path + ")";
        return start;
    }
    // With recording off the call succeeds with enabled false and makes no file. active stays
    // false, so later writes are not recorded.
    if (!settings.enabled) {
        start.ok = true;
        return start;
    }
    start.enabled = true;

    const std::time_t now = std::time(nullptr);
    int fd = -1;
    std::string path = settings.path;
    // O_EXCL never opens an existing file, so an earlier undo file is never overwritten, whether
    // the path is given or chosen.
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    if (path.empty()) {
        const std::string folder = default_undo_folder();
        if (folder.empty()) {
            start.error =
                "there is no folder for undo files (neither XDG_STATE_HOME nor a home "
                "folder is known)";
            return start;
        }
        if (!make_folders(folder)) {
            start.error = "cannot create the folder " + folder + ": " + errno_text();
            return start;
        }
        // One file per run: a second run within the same second gets a number.
        const std::string name = undo_file_name(operation, now);
        // Tries the plain name, then "-2" through "-99" before ".undo" (the substr drops those 5
        // characters). An error other than EEXIST stops the loop, and if all 99 names are taken fd
        // stays negative and the session fails.
        for (int n = 1; n < 100 && fd < 0; ++n) {
            path = (fs::path(folder) /
                    (n == 1 ? name
                            : name.substr(0, name.size() - 5) + "-" + std::to_string(n) + ".undo"))
                       .string();
            fd = ::open(path.c_str(), kCreate, 0600);
            if (fd < 0 && errno != EEXIST) {
                break;
            }
        }
    } else {
        fd = ::open(path.c_str(), kCreate, 0600);
    }
    start.path = path;
    if (fd < 0) {
        start.error = "cannot create the undo file " + path + ": " + errno_text();
        return start;
    }

    UndoHeader header;
    header.operation = operation;
    header.time = static_cast<std::int64_t>(now);
    std::vector<JournalDrive> known;
    for (const UndoDriveRole& role : drives) {
        // A drive that cannot be opened here is left to the operation to refuse.
        const int drive_fd = ::open(role.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        // A drive that cannot be opened gets no header entry; if it is written later, it can still
        // come in as a DRIV record.
        if (drive_fd < 0) {
            continue;
        }
        if (::fstat(drive_fd, &st) == 0) {
            // Kept absolute, so that the undo finds the drive from any folder.
            std::error_code ec;
            // If the path cannot be made absolute, it is kept as given.
            const fs::path absolute = fs::absolute(role.path, ec);
            known.push_back(
                describe_drive(role.role, ec ? role.path : absolute.string(), drive_fd, st));
            header.drives.push_back(known.back().info);
        }
        ::close(drive_fd);
    }

    j.fd = fd;
    j.path = path;
    // append writes at good_size, so it must be zero before the header goes in.
    j.good_size = 0;
    const std::vector<std::uint8_t> bytes = encode_undo_header(header);
    // On failure the partly written file is deleted, so no header-less file is left behind.
    if (!append(j, bytes) || !sync_file(fd)) {
        start.error = "cannot write the undo file " + path + ": " + errno_text();
        ::close(fd);
        ::unlink(path.c_str());
        j.fd = -1;
        j.path.clear();
        return start;
    }
    sync_folder_of(path);
    j.drives = std::move(known);
    j.next_seq = 0;
    j.broken = false;
    j.error.clear();
    // Set last, once the drives and counters are ready, because undo_before_write reads it without
    // the lock.
    j.active = true;
    start.ok = true;
    return start;
}

UndoSessionEnd finish_undo_session() {
    Journal& j = journal();
    const std::lock_guard lock(j.mutex);
    UndoSessionEnd end;
    if (!j.active.load()) {
        return end;
    }
    // Cleared first, so the session ends even if a step below fails.
    j.active = false;
    end.path = j.path;
    end.writes = j.next_seq;
    end.error = j.error;
    if (j.next_seq == 0) {
        // Nothing was written: there is nothing to undo.
        ::close(j.fd);
        ::unlink(j.path.c_str());
    } else {
        // next_seq is the number of write records kept, which is the count read_undo_file checks
        // ENDS against.
        const std::vector<std::uint8_t> closing = encode_undo_end(j.next_seq);
        const bool written = append(j, closing) && sync_file(j.fd);
        const bool closed = ::close(j.fd) == 0;
        // An error the session already met takes precedence over one from closing.
        if ((!written || !closed) && end.error.empty()) {
            end.error = "cannot finish the undo file " + j.path + ": " + errno_text();
        }
        // The file counts as kept even when ENDS could not be written; a reader then sees it as
        // interrupted.
        end.kept = true;
        j.last_kept = j.path;
    }
    j.fd = -1;
    j.path.clear();
    j.drives.clear();
    return end;
}

bool undo_session_active() {
    // Reads the atomic without taking the lock.
    return journal().active.load();
}

std::string undo_session_error() {
    Journal& j = journal();
    const std::lock_guard lock(j.mutex);
    return j.error;
}

std::string last_undo_file() {
    Journal& j = journal();
    const std::lock_guard lock(j.mutex);
    return j.last_kept;
}

std::string drive_serial(const std::string& path) {
    const auto device = block_device_number(path);
    // If block_device_number gives nothing for the path, there is no serial.
    if (!device) {
        return {};
    }
    const std::string key = std::to_string(device->major) + ":" + std::to_string(device->minor);
    std::error_code ec;
    // Follows the sysfs entry for major:minor under fact_sources().sys_root.
    const fs::path dir =
        fs::canonical(fs::path(fact_sources().sys_root) / "dev" / "block" / key, ec);
    if (!ec) {
        for (const fs::path& file : {dir / "device" / "serial", dir / "serial"}) {
            std::string line = read_text(file);
            // Only the first line of each file counts.
            line = trim(line.substr(0, line.find('\n')));
            if (!line.empty()) {
                return line;
            }
        }
        // The SCSI unit serial number page: code 0x80, a 16-bit length, the serial.
        const std::string page = read_text(dir / "device" / "vpd_pg80");
        // The page code is at byte 1 and the length is big-endian in bytes 2 and 3: 0x00 0x0C
        // gives 12 bytes, taken from byte 4. substr stops at the end of the page if the length
        // runs past it.
        if (page.size() >= 4 && static_cast<std::uint8_t>(page[1]) == 0x80) {
            const std::size_t length = (std::size_t{static_cast<std::uint8_t>(page[2])} << 8) |
                                       static_cast<std::uint8_t>(page[3]);
            const std::string serial = trim(page.substr(4, length));
            if (!serial.empty()) {
                return serial;
            }
        }
    }
    // The udev database keeps what the drive reported when it appeared.
    std::ifstream udev("/run/udev/data/b" + key);
    std::string line;
    std::string serial;
    while (std::getline(udev, line)) {
        // ID_SERIAL_SHORT is returned at once. ID_SERIAL is the answer only when no short form
        // appears, and the last such line wins. 18 and 12 are the lengths of the two prefixes.
        if (line.starts_with("E:ID_SERIAL_SHORT=")) {
            return trim(line.substr(18));
        }
        if (line.starts_with("E:ID_SERIAL=")) {
            serial = trim(line.substr(12));
        }
    }
    return serial;
}

void set_undo_fault(std::uint64_t nth_append) {
    Journal& j = journal();
    // Set without the lock. Resetting appends restarts the count, so the nth append from here on
    // fails.
    j.fail_append = nth_append;
    j.appends = 0;
}

namespace detail {

bool undo_before_write(int fd, std::span<const std::uint8_t> data, UndoTicket& ticket) {
    Journal& j = journal();
    // Without a session the write goes ahead unrecorded. The second check, under the lock, catches
    // a session that ended in between.
    if (!j.active.load()) {
        return true;
    }
    const std::lock_guard lock(j.mutex);
    if (!j.active.load()) {
        return true;
    }
    // A broken session refuses every write until a new session starts.
    if (j.broken) {
        errno = EIO;
        return false;
    }
    struct stat st {};
    // The range is taken from the descriptor's current offset, so this records a write made at
    // that offset.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) != 0 || position < 0) {
        return refuse(j, "cannot tell which drive is written: " + errno_text());
    }
    std::size_t index = 0;
    while (index < j.drives.size() && !same_drive(j.drives[index], st)) {
        ++index;
    }
    // Here index equals the list size, so it is the index of the drive about to be added.
    if (index == j.drives.size()) {
        // A drive the operation was not given by role: name it by what the handle points at.
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no NUL, which the zeroed buffer and the size minus one allow for. If it
        // fails, the /proc link itself serves as the path.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : link;
        if (j.drives.size() >= kUndoDrivesMax) {
            return refuse(j, "too many drives for one undo file");
        }
        JournalDrive d = describe_drive("", path, fd, st);
        // The DRIV record goes in before any write record uses its index, as read_undo_file
        // requires.
        if (!append(j, encode_undo_drive(d.info))) {
            return refuse(j, "cannot write the undo file " + j.path + ": " + errno_text());
        }
        j.drives.push_back(std::move(d));
    }
    const JournalDrive& drive = j.drives[index];
    const auto offset = static_cast<std::uint64_t>(position);
    // An empty write saves nothing, though a DRIV record may already have been added.
    if (data.empty()) {
        return true;
    }
    // The subtraction comes after the offset check, so it cannot wrap.
    if (offset > drive.info.size_bytes || data.size() > drive.info.size_bytes - offset) {
        return refuse(j, "a write of " + std::to_string(data.size()) + " bytes at byte " +
                             std::to_string(offset) + " would run past the end of " +
                             drive.info.path);
    }

    // A failure below takes every record of this write back out of the file: the write is not
    // made, and the file keeps describing exactly the writes that were.
    const std::uint64_t size_before = j.good_size;
    // size_before is taken after any DRIV record, so give_up keeps that record and removes only
    // the records of this write.
    auto give_up = [&](const std::string& why) {
        const int saved = errno;
        ticket = UndoTicket{};
        j.good_size = size_before;
        [[maybe_unused]] const int cut = ::ftruncate(j.fd, static_cast<off_t>(size_before));
        errno = saved;
        return refuse(j, why);
    };
    ticket = UndoTicket{true, j.next_seq, 0};
    std::vector<std::uint8_t> chunk;
    // Splits the data into pieces of at most kUndoChunkBytes: a 2.5 MiB write gives three records
    // of 1, 1 and 0.5 MiB, numbered from next_seq.
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t length = std::min<std::size_t>(data.size() - done, kUndoChunkBytes);
        UndoWrite w;
        w.seq = j.next_seq + ticket.count;
        w.drive = static_cast<std::uint32_t>(index);
        w.offset = offset + done;
        w.length = static_cast<std::uint32_t>(length);
        w.new_crc = undo_crc(data.subspan(done, length));
        std::vector<std::uint8_t> old(length);
        std::size_t got = 0;
        while (got < length) {
            // The old contents are read through the descriptor the caller writes with, so that
            // descriptor must also be readable.
            const ssize_t r =
                ::pread(fd, old.data() + got, length - got, static_cast<off_t>(w.offset + got));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return give_up("cannot read what " + drive.info.path + " holds at byte " +
                               std::to_string(w.offset + got) + " before writing it");
            }
            got += static_cast<std::size_t>(r);
        }
        w.old_crc = undo_crc(old);
        chunk = encode_undo_write(w);
        // The old contents follow the frame, where read_undo_file expects them at data_at.
        chunk.insert(chunk.end(), old.begin(), old.end());
        if (!append(j, chunk)) {
            return give_up("cannot write the undo file " + j.path + ": " + errno_text());
        }
        ++ticket.count;
        done += length;
    }
    // The saved contents reach the disk before the write they protect.
    if (!sync_file(j.fd)) {
        return give_up("cannot flush the undo file " + j.path + ": " + errno_text());
    }
    // Sequence numbers advance only after the records are on disk.
    j.next_seq += ticket.count;
    return true;
}

void undo_after_write(const UndoTicket& ticket, bool succeeded) {
    // A failed write gets no DONE mark; its saved contents stay in the file.
    if (!ticket.recorded || !succeeded) {
        return;
    }
    Journal& j = journal();
    const std::lock_guard lock(j.mutex);
    // The session may have finished between the write and this call.
    if (!j.active.load() || j.fd < 0) {
        return;
    }
    for (std::uint32_t i = 0; i < ticket.count; ++i) {
        // One DONE per piece, in sequence order.
        if (!append(j, encode_undo_done(ticket.first_seq + i))) {
            // The write was made; without its mark an undo puts the range back whatever it holds.
            // The session stops here: its next drive write is refused.
            refuse(j, "cannot write the undo file " + j.path + ": " + errno_text());
            return;
        }
    }
}

}  // namespace detail

}  // namespace drovik
