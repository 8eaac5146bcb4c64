/*
 * Checks and carries out the undo of a recorded operation from an undo file. plan_undo reads the
 * file's index, maps each recorded drive to a drive-table number, and lists the writes newest
 * first. check_plan then runs two checks: check_identities compares the drives with the file, and
 * check_contents confirms that each finished write still holds what it wrote. describe_undo_plan
 * turns the result into text. run_undo_plan runs the same checks again, puts back the saved old
 * contents, and tries to reopen the volume. Problems can be overridden by force, but blockers
 * cannot.
 */
#include "maint/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "mfs/volume.h"
#include "platform/clock.h"
#include "platform/drive_facts.h"
#include "platform/drive_io.h"
#include "platform/drive_table.h"
#include "platform/undo_journal.h"

namespace drovik {

namespace fs = std::filesystem;

namespace {

// Read-only descriptor on the undo file that closes itself; it is not copyable, so the descriptor
// is closed exactly once. A failed open leaves a negative value and errno for the caller to
// report.
class UndoFd {
  public:
    explicit UndoFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    UndoFd(const UndoFd&) = delete;
    UndoFd& operator=(const UndoFd&) = delete;
    ~UndoFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Gives sector numbers when both values are multiples of 512, and bytes otherwise. For example,
// offset 1024 with length 1024 gives "sectors 2-3", length 512 gives "sector 2", and offset 100
// with length 10 gives "bytes 100-109".
std::string range_text(std::uint64_t offset, std::uint64_t length) {
    if (offset % 512 == 0 && length % 512 == 0) {
        const std::uint64_t first = offset / 512;
        const std::uint64_t count = length / 512;
        return count == 1
                   ? "sector " + std::to_string(first)
                   : "sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1);
    }
    return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

// The file's time in seconds, shown as local time.
std::string when_text(std::int64_t time) {
    const auto t = static_cast<std::time_t>(time);
    std::tm local{};
    ::localtime_r(&t, &local);
    return format_timestamp(local);
}

// The drives' sizes and identities against the file's; ranges against the drives' sizes.
void check_identities(UndoPlan& plan) {
    const std::vector<UndoDrive>& drives = plan.index.header.drives;
    // Drives that no recorded write touches are skipped below, so a missing or changed unused
    // drive neither blocks nor refuses.
    std::vector<bool> written(drives.size(), false);
    for (const UndoWrite& w : plan.index.writes) {
        written[w.drive] = true;
    }
    for (std::uint32_t i = 0; i < drives.size(); ++i) {
        // A drive the operation never wrote (drive B of a split) is not needed.
        if (!written[i]) {
            continue;
        }
        const UndoDrive& d = drives[i];
        const std::string name = undo_drive_name(plan, i);
        // The number is -1 when the caller gave fewer numbers than the file has drives, or when
        // the path was not found in the drive table.
        const int number = i < plan.drive_numbers.size() ? plan.drive_numbers[i] : -1;
        const auto path = number >= 0 ? drive_path(number) : std::nullopt;
        if (!path) {
            plan.blockers.push_back(name + " is not given");
            continue;
        }
        DriveHandle handle = open_drive(number, DriveAccess::read_only);
        if (!handle.valid()) {
            plan.blockers.push_back(name + " cannot be opened: " + std::strerror(errno));
            continue;
        }
        const std::uint64_t size = drive_size_bytes(handle);
        handle.close();
        // A size mismatch is only a problem, which force can override. Ranges that no longer fit
        // on the drive are blockers, checked further down.
        if (size != d.size_bytes) {
            plan.problems.push_back(name + " holds " + std::to_string(size) +
                                    " bytes; the undo file was made on a drive of " +
                                    std::to_string(d.size_bytes) + " bytes");
        }
        struct stat st {};
        // A path that cannot be stat'ed counts as an image file.
        const bool block = ::stat(path->c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        if (block != d.block_device) {
            plan.problems.push_back(name + (block ? " is a block device" : " is an image file") +
                                    "; the undo file was made on " +
                                    (d.block_device ? "a block device" : "an image file"));
        } else if (block) {
            // Model and serial are compared only for block devices. The serial is skipped when the
            // file recorded none.
            const std::string model = drive_identity(*path, fact_sources()).model;
            if (model != d.model) {
                plan.problems.push_back(name + " is a \"" + model +
                                        "\"; the undo file was made on a \"" + d.model + "\"");
            }
            const std::string serial = drive_serial(*path);
            if (!d.serial.empty() && serial != d.serial) {
                plan.problems.push_back(name + " has serial number \"" + serial +
                                        "\"; the undo file was made on serial number \"" +
                                        d.serial + "\"");
            }
        }
        for (const UndoWrite& w : plan.index.writes) {
            // The check is written without forming offset + length. Only the first range past the
            // end is reported for each drive.
            if (w.drive == i && (w.offset > size || w.length > size - w.offset)) {
                plan.blockers.push_back(name + ": " + range_text(w.offset, w.length) +
                                        " lies past the end of the drive");
                break;
            }
        }
    }
    // The closing record is a force-overridable problem, so an interrupted operation can still be
    // undone.
    if (!plan.index.closed) {
        plan.problems.push_back(
            "the undo file ends without its closing record: the operation was interrupted "
            "(a crash or a power cut), or the file was cut short");
    }
}

// Ranges marked done that no longer hold what the operation wrote. A range written again later
// in the same run is compared with what that later write found there (its saved old contents),
// so each byte is checked against the last write that touched it.
void check_contents(UndoPlan& plan, int undo_fd) {
    const std::vector<UndoWrite>& writes = plan.index.writes;
    // Seqs index `writes` directly, so writes[seq] is taken to be the write with that seq.
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_drive;  // seqs sorted by offset
    for (const UndoWrite& w : writes) {
        by_drive[w.drive].push_back(w.seq);
    }
    for (auto& [drive, seqs] : by_drive) {
        // Sorting by offset lets lower_bound below skip the writes that lie wholly before a range.
        std::sort(seqs.begin(), seqs.end(), [&](std::uint32_t x, std::uint32_t y) {
            return writes[x].offset < writes[y].offset;
        });
    }
    std::vector<DriveHandle> handles(plan.index.header.drives.size());
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> saved;
    // Writes that did not finish are not checked: there is nothing known to compare them with.
    for (const UndoWrite& w : writes) {
        if (!w.done) {
            continue;
        }
        DriveHandle& handle = handles[w.drive];
        if (!handle.valid()) {
            handle = open_drive(plan.drive_numbers[w.drive], DriveAccess::read_only);
        }
        expected.resize(w.length);
        // Any read failure stops the whole check with a blocker, since later ranges would need the
        // same drive.
        if (!handle.valid() || read_at(handle, w.offset, expected) != w.length) {
            plan.blockers.push_back(undo_drive_name(plan, w.drive) + " cannot be read at " +
                                    range_text(w.offset, w.length));
            return;
        }
        // Later writes over this range: the earliest of them found what this one wrote.
        const std::vector<std::uint32_t>& seqs = by_drive[w.drive];
        std::vector<std::uint32_t> later;
        // Finds the first write whose offset + kUndoChunkBytes passes this write's start. The loop
        // below then walks forward while writes still start before this one ends, and keeps only
        // the later, truly overlapping ones.
        auto it = std::lower_bound(seqs.begin(), seqs.end(), w.offset,
                                   [&](std::uint32_t s, std::uint64_t at) {
                                       return writes[s].offset + kUndoChunkBytes <= at;
                                   });
        for (; it != seqs.end() && writes[*it].offset < w.offset + w.length; ++it) {
            const UndoWrite& o = writes[*it];
            if (o.seq > w.seq && o.offset + o.length > w.offset) {
                later.push_back(o.seq);
            }
        }
        // The later writes are applied from newest to oldest, so where two of them overlap, the
        // oldest one's saved bytes are copied last and win. Example: write 3 covers sectors 0-7,
        // write 5 covers 4-5, and write 8 covers 5-6. Sector 5 takes write 5's saved bytes, sector
        // 6 takes write 8's, and sectors 0-3 and 7 keep what the drive holds now.
        std::sort(later.rbegin(), later.rend());
        for (std::uint32_t seq : later) {
            const UndoWrite& o = writes[seq];
            if (!read_undo_contents(undo_fd, o, saved)) {
                plan.blockers.push_back("the undo file's saved contents cannot be read");
                return;
            }
            const std::uint64_t from = std::max(o.offset, w.offset);
            const std::uint64_t to = std::min(o.offset + o.length, w.offset + w.length);
            std::copy(saved.begin() + static_cast<std::ptrdiff_t>(from - o.offset),
                      saved.begin() + static_cast<std::ptrdiff_t>(to - o.offset),
                      expected.begin() + static_cast<std::ptrdiff_t>(from - w.offset));
        }
        // Only the CRC is compared, so each differing range is reported whole.
        if (undo_crc(expected) != w.new_crc) {
            plan.differing.push_back(UndoRange{w.seq, w.drive, w.offset, w.length, w.done});
        }
    }
}

void check_plan(UndoPlan& plan, int undo_fd) {
    // The lists are cleared so the same plan can be checked again before running.
    plan.problems.clear();
    plan.blockers.clear();
    plan.differing.clear();
    check_identities(plan);
    // Contents are read from the drives only once every needed drive is present, opens, and fits
    // its ranges.
    if (plan.blockers.empty()) {
        check_contents(plan, undo_fd);
    }
}

}  // namespace

// One path for each recorded drive, in file order. A non-empty `a` or `b` replaces the recorded
// path of the drive with role "A" or "B"; every other drive keeps the path it was recorded with.
std::vector<std::string> undo_drive_paths(const UndoFileIndex& index, const std::string& a,
                                          const std::string& b) {
    std::vector<std::string> paths;
    for (const UndoDrive& d : index.header.drives) {
        if (d.role == "A" && !a.empty()) {
            paths.push_back(a);
        } else if (d.role == "B" && !b.empty()) {
            paths.push_back(b);
        } else {
            paths.push_back(d.path);
        }
    }
    return paths;
}

// Looks each path up in the drive table and takes the first exact match, or -1. The result lines
// up index for index with the paths.
std::vector<int> undo_drive_numbers(const std::vector<std::string>& paths) {
    std::vector<int> numbers;
    for (const std::string& path : paths) {
        int found = -1;
        for (int n = 0; n < drive_table_size() && found < 0; ++n) {
            if (drive_path(n) == path) {
                found = n;
            }
        }
        numbers.push_back(found);
    }
    return numbers;
}

// Example result: "drive A (path)". The current table path is used when the drive has a number,
// and the recorded path otherwise. A drive index outside the file gives "drive ?".
std::string undo_drive_name(const UndoPlan& plan, std::uint32_t drive) {
    const std::vector<UndoDrive>& drives = plan.index.header.drives;
    if (drive >= drives.size()) {
        return "drive ?";
    }
    const int number = drive < plan.drive_numbers.size() ? plan.drive_numbers[drive] : -1;
    const std::string path =
        number >= 0 ? drive_path(number).value_or(drives[drive].path) : drives[drive].path;
    const std::string& role = drives[drive].role;
    return (role.empty() ? std::string("drive") : "drive " + role) + " (" + path + ")";
}

int plan_undo(const std::string& file, const std::vector<int>& drive_numbers, bool force,
              UndoPlan& plan, std::string& error) {
    plan = UndoPlan{};
    // On failure, read_undo_file has already filled `error`.
    auto index = read_undo_file(file, true, error);
    if (!index) {
        return -1;
    }
    // A second descriptor is opened here because check_contents reads saved contents through a raw
    // descriptor.
    const UndoFd fd(file);
    if (fd.get() < 0) {
        error = "cannot open " + file + ": " + std::strerror(errno);
        return -1;
    }
    plan.file = file;
    plan.index = std::move(*index);
    plan.drive_numbers = drive_numbers;
    plan.force = force;
    // Walking the writes backwards makes restore newest first. Where ranges overlap, the oldest
    // write's saved contents are written last, so the drive returns to its state before the
    // operation. Writes that failed are included too.
    for (auto it = plan.index.writes.rbegin(); it != plan.index.writes.rend(); ++it) {
        plan.restore.push_back(UndoRange{it->seq, it->drive, it->offset, it->length, it->done});
        plan.restore_bytes += it->length;
    }
    check_plan(plan, fd.get());
    // The plan stays filled even when refused, so describe_undo_plan can still explain why.
    return plan.refused() ? -1 : 1;
}

std::string describe_undo_plan(const UndoPlan& plan) {
    const UndoHeader& h = plan.index.header;
    std::string text = "Undo file: " + plan.file + "\n";
    text += "Operation: " + h.operation + ", " + when_text(h.time) + "\n";
    for (std::uint32_t i = 0; i < h.drives.size(); ++i) {
        const UndoDrive& d = h.drives[i];
        text += "Drive " + (d.role.empty() ? std::to_string(i) : d.role) + ": " + d.path + ", " +
                std::to_string(d.size_bytes) + " bytes";
        if (!d.model.empty()) {
            text += ", \"" + d.model + "\"";
        }
        if (!d.serial.empty()) {
            text += ", serial " + d.serial;
        }
        const bool written = std::any_of(plan.index.writes.begin(), plan.index.writes.end(),
                                         [i](const UndoWrite& w) { return w.drive == i; });
        // Drives with no recorded write match the ones check_identities skips.
        text += written ? "; now " + undo_drive_name(plan, i) + "\n"
                        : "; not written by the operation, not needed\n";
    }
    for (const std::string& p : plan.blockers) {
        text += "Cannot undo: " + p + "\n";
    }
    for (const std::string& p : plan.problems) {
        // When force is set, the same problems are shown as overridden rather than refused.
        text += (plan.force ? "Overridden: " : "Refused: ") + p + "\n";
    }
    if (!plan.differing.empty()) {
        text += std::string(plan.force ? "Overridden: " : "Refused: ") +
                "these ranges no longer hold what the operation wrote (the drive was changed "
                "afterwards):\n";
        for (const UndoRange& r : plan.differing) {
            text += "  " + undo_drive_name(plan, r.drive) + ": " + range_text(r.offset, r.length) +
                    " (write " + std::to_string(r.seq + 1) + ")\n";
        }
    }
    std::size_t failed = 0;
    for (const UndoRange& r : plan.restore) {
        failed += r.done ? 0 : 1;
    }
    text += "To write back: " + std::to_string(plan.restore.size()) + " ranges, " +
            std::to_string(plan.restore_bytes) + " bytes, newest first";
    if (failed != 0) {
        text += " (" + std::to_string(failed) +
                " of them from writes that failed or were cut off, put back whatever they hold)";
    }
    text += "\n";
    return text;
}

// Returns 1 once every range is written back and flushed, and -1 with `error` set otherwise.
// `volume_state`, when given, tells whether the volume opens again afterwards.
int run_undo_plan(UndoPlan& plan, const ProgressSink& progress, std::string& error,
                  std::string* volume_state) {
    const UndoFd fd(plan.file);
    if (fd.get() < 0) {
        error = "cannot open " + plan.file + ": " + std::strerror(errno);
        return -1;
    }
    // The drives may have changed since the plan was made: check again before the first write.
    check_plan(plan, fd.get());
    if (plan.refused()) {
        error = "the undo was refused; nothing was written";
        return -1;
    }
    std::vector<DriveHandle> handles(plan.index.header.drives.size());
    // Every needed drive is opened read-write before the first write, so a drive that cannot be
    // opened stops the undo with nothing written.
    for (const UndoRange& r : plan.restore) {
        if (!handles[r.drive].valid()) {
            handles[r.drive] = open_drive(plan.drive_numbers[r.drive], DriveAccess::read_write);
            if (!handles[r.drive].valid()) {
                error = undo_drive_name(plan, r.drive) +
                        " cannot be opened for writing: " + std::strerror(errno);
                return -1;
            }
        }
    }
    std::vector<std::uint8_t> saved;
    std::uint64_t written = 0;
    const std::string step = "Undoing " + plan.index.header.operation;
    // The first failure stops the loop, and ranges already written back stay written.
    for (const UndoRange& r : plan.restore) {
        const UndoWrite& w = plan.index.writes[r.seq];
        if (!read_undo_contents(fd.get(), w, saved)) {
            error = "the undo file's saved contents for " + range_text(r.offset, r.length) +
                    " cannot be read";
            return -1;
        }
        if (!write_at(handles[r.drive], r.offset, saved)) {
            error = "cannot write " + undo_drive_name(plan, r.drive) + " at " +
                    range_text(r.offset, r.length) + ": " + std::strerror(errno);
            return -1;
        }
        written += r.length;
        report(
            progress, step, ProgressKind::Progress,
            plan.restore_bytes == 0 ? 100 : static_cast<int>(written * 100 / plan.restore_bytes));
    }
    for (std::uint32_t i = 0; i < handles.size(); ++i) {
        // A flush or close failure is reported as a failure of the whole undo, even though every
        // range was written.
        if (handles[i].valid() && (!flush_drive(handles[i]) || !close_checked(handles[i]))) {
            error = "cannot flush " + undo_drive_name(plan, i) + ": " + std::strerror(errno);
            return -1;
        }
    }
    report(progress, step, ProgressKind::Finished, 100);

    if (volume_state != nullptr) {
        int a = -1;
        int b = -1;
        // Drive numbers are picked by role. A drive without role "A" or "B" plays no part in
        // reopening the volume.
        for (std::uint32_t i = 0; i < plan.index.header.drives.size(); ++i) {
            const std::string& role = plan.index.header.drives[i].role;
            if (role == "A") {
                a = plan.drive_numbers[i];
            } else if (role == "B") {
                b = plan.drive_numbers[i];
            }
        }
        if (a < 0) {
            *volume_state = "no drive A in the undo file: the volume was not opened";
        } else {
            // The volume is opened afresh after the writes, and any error it leaves is added to
            // the message.
            auto ctx = create_volume_context(a, b);
            if (ctx && ctx->opened != 0) {
                *volume_state = "the volume opens again";
            } else {
                *volume_state = "drive A holds no volume this program opens";
                if (ctx && !ctx->error.message.empty()) {
                    *volume_state += " (" + ctx->error.message + ")";
                }
            }
        }
    }
    return 1;
}

std::vector<UndoListing> list_undo_files(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code ec;
    // The error_code overloads make a missing or unreadable folder give an empty list rather than
    // throw. A directory entry that cannot be examined counts as not a regular file.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entry_ec;
        if (entry.path().extension() == ".undo" && entry.is_regular_file(entry_ec)) {
            paths.push_back(entry.path().string());
        }
    }
    // Sorted by path, so the order does not depend on the directory.
    std::sort(paths.begin(), paths.end());
    std::vector<UndoListing> listings;
    for (const std::string& path : paths) {
        UndoListing l;
        l.path = path;
        // Files that cannot be read are still listed, with readable left false and the reason in
        // `error`.
        if (auto index = read_undo_file(path, false, l.error)) {
            l.readable = true;
            l.index = std::move(*index);
        }
        listings.push_back(std::move(l));
    }
    return listings;
}

}  // namespace drovik
