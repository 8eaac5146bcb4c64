#pragma once
// Recording undo files. While an undo session is active, every write to a drive handle (see
// drive_io) first saves the old contents of the range it overwrites to the session's undo file,
// with CRCs of the old and the new contents, and flushes the file; once the write has succeeded it
// marks it done. A write whose old contents cannot be saved is not made, and after such a failure
// every further drive write of the session is refused, so that the file always describes every
// change the operation made.
//
// The journal reads the old contents and writes its own file with plain system calls: they are
// not counted by the fault hook of drive_io (drive_reads, drive_writes, file_writes and fail_flush
// see exactly what they see without a session). set_undo_fault fails the journal's own writes.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "platform/undo_format.h"

namespace drovik {

// What the user chose for the undo file of one operation.
struct UndoSettings {
    bool enabled = true;
    std::string path;  // empty: a new file in default_undo_folder()
};

// A drive the operation was given: its role ("A", "B") and its path. Drives written that are not
// listed are added to the file when first written.
struct UndoDriveRole {
    std::string role;
    std::string path;
};

struct UndoSessionStart {
    bool ok = false;       // false: the operation must not start; error tells why
    bool enabled = false;  // false when undo files were turned off
    std::string path;      // the undo file
    std::string error;
};

struct UndoSessionEnd {
    bool kept = false;  // the file holds at least one write and was kept
    std::string path;
    std::uint32_t writes = 0;  // write records saved
    std::string error;         // not empty: the file could not be written in full
};

// The folder undo files go to by default: $XDG_STATE_HOME/drovik/undo, else
// ~/.local/state/drovik/undo (the home folder from $HOME or the user database). Empty when
// neither can be found.
std::string default_undo_folder();

// The file name of a new undo file: "YYYYMMDD-HHMMSS-operation.undo" in local time, the operation
// name reduced to letters, digits and dashes.
std::string undo_file_name(const std::string& operation, std::time_t when);

// Starts recording for `operation` over `drives`. Creates the undo file (a new one: an existing
// file is never replaced), writes its header with each drive's size and identity, and flushes it.
// When the file cannot be written nothing is left behind and ok is false. With settings.enabled
// false it only says so (ok and not enabled). At most one session is active at a time.
UndoSessionStart start_undo_session(const std::string& operation,
                                    const std::vector<UndoDriveRole>& drives,
                                    const UndoSettings& settings);

// Ends the active session: writes the closing record and flushes and closes the file. A file in
// which nothing was written is removed (there is nothing to undo). Does nothing without a session.
UndoSessionEnd finish_undo_session();

bool undo_session_active();

// Why the active session refused a write (empty when it has not).
std::string undo_session_error();

// The path of the last undo file a session kept in this process (empty when none).
std::string last_undo_file();

// Starts a session on construction and finishes it on destruction, unless finished before.
class UndoSession {
  public:
    UndoSession(const std::string& operation, const std::vector<UndoDriveRole>& drives,
                const UndoSettings& settings)
        : start_(start_undo_session(operation, drives, settings)) {}
    UndoSession(const UndoSession&) = delete;
    UndoSession& operator=(const UndoSession&) = delete;
    ~UndoSession() { finish(); }

    const UndoSessionStart& start() const { return start_; }
    bool ok() const { return start_.ok; }
    UndoSessionEnd finish() {
        if (start_.ok && start_.enabled && !finished_) {
            finished_ = true;
            end_ = finish_undo_session();
        }
        return end_;
    }

  private:
    UndoSessionStart start_;
    UndoSessionEnd end_;
    bool finished_ = false;
};

// The serial number the system gives for a block device (sysfs serial files, the SCSI unit serial
// page, or the udev database); empty for image files and where none is known.
std::string drive_serial(const std::string& path);

// Test hook: makes the Nth append to an undo file fail (1 = the header; 0 = never), counted from
// this call. Off unless a test sets it.
void set_undo_fault(std::uint64_t nth_append);

namespace detail {

// What undo_before_write recorded for one drive write.
struct UndoTicket {
    bool recorded = false;
    std::uint32_t first_seq = 0;
    std::uint32_t count = 0;
};

// Called by write_drive for a drive handle before it writes `data` at the handle's position.
// False when the write must not be made (errno set).
bool undo_before_write(int fd, std::span<const std::uint8_t> data, UndoTicket& ticket);

// Called by write_drive after the write: marks the ticket's records done when it succeeded.
void undo_after_write(const UndoTicket& ticket, bool succeeded);

}  // namespace detail

}  // namespace drovik
