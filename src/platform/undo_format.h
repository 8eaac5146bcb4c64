#pragma once
// The undo file: what an in-place operation saved of the drive ranges it overwrote, so that the
// ranges can be put back later.
//
// Layout (integers little-endian; a "text" is a 16-bit length and that many bytes):
//   header   "DRVKUNDO", u32 version, u32 header length, i64 time (seconds since 1970),
//            text operation, u32 drive count, the drives, u32 CRC-32 of everything before it
//   drive    u8 flags (1 = block device), u64 size in bytes, text role ("A", "B" or empty),
//            text path, text model, text serial
//   records  u32 tag, u32 body length, body, u32 CRC-32 of tag, length and body; a write record
//            is followed by the old contents of its range (checked by the old CRC in its body)
//     "WRIT" u32 sequence number (from 0), u32 drive index, u64 byte offset, u32 length,
//            u32 CRC-32 of the old contents, u32 CRC-32 of the new contents
//     "DONE" u32 sequence number of a write that succeeded
//     "DRIV" one drive, written when the operation first writes a drive the header does not list
//     "ENDS" u32 number of write records; the last record of a session that was closed
// A write record and its old contents reach the disk before the write they protect; its DONE
// record follows the write. A file without ENDS belongs to an operation that was interrupted
// (or the file was cut short).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace drovik {

inline constexpr char kUndoMagic[8] = {'D', 'R', 'V', 'K', 'U', 'N', 'D', 'O'};
inline constexpr std::uint32_t kUndoVersion = 1;
inline constexpr std::uint32_t kUndoTagWrite = 0x54495257;  // "WRIT"
inline constexpr std::uint32_t kUndoTagDone = 0x454E4F44;   // "DONE"
inline constexpr std::uint32_t kUndoTagDrive = 0x56495244;  // "DRIV"
inline constexpr std::uint32_t kUndoTagEnd = 0x53444E45;    // "ENDS"
// One write record saves at most this much; a longer drive write gets several records.
inline constexpr std::uint32_t kUndoChunkBytes = 1u << 20;
// Limits a reader holds a file to, so that a damaged length cannot make it allocate wildly.
inline constexpr std::size_t kUndoTextMax = 4096;
inline constexpr std::uint32_t kUndoDrivesMax = 64;
inline constexpr std::uint32_t kUndoHeaderMax = 1u << 20;

struct UndoDrive {
    std::string role;  // "A", "B", or empty for a drive the operation was not given by role
    std::string path;
    std::uint64_t size_bytes = 0;
    bool block_device = false;
    std::string model;
    std::string serial;  // empty where the system names none
};

struct UndoHeader {
    std::uint32_t version = kUndoVersion;
    std::string operation;
    std::int64_t time = 0;  // seconds since 1970
    std::vector<UndoDrive> drives;
};

// One saved range, as found in a file.
struct UndoWrite {
    std::uint32_t seq = 0;
    std::uint32_t drive = 0;  // index into the drives (header first, then DRIV records)
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t old_crc = 0;
    std::uint32_t new_crc = 0;
    std::uint64_t data_at = 0;  // where the old contents lie in the file
    bool done = false;          // the write succeeded
};

// Everything a file holds but the old contents themselves.
struct UndoFileIndex {
    UndoHeader header;
    std::vector<UndoWrite> writes;
    bool closed = false;     // the ENDS record is there
    bool torn_tail = false;  // the file ends inside a record (the write it announced never began)
};

// CRC-32 (the zlib one) of a buffer.
std::uint32_t undo_crc(std::span<const std::uint8_t> data);

// Encoders used by the recorder; each returns the bytes to append.
std::vector<std::uint8_t> encode_undo_header(const UndoHeader& header);
std::vector<std::uint8_t> encode_undo_write(const UndoWrite& write);  // without the old contents
std::vector<std::uint8_t> encode_undo_done(std::uint32_t seq);
std::vector<std::uint8_t> encode_undo_drive(const UndoDrive& drive);
std::vector<std::uint8_t> encode_undo_end(std::uint32_t write_count);

// Reads and checks a whole undo file: the header, every record's CRC, the order of sequence and
// done marks, that every range lies inside its drive, and (with `check_contents`) every saved
// range against its old CRC. None, with `error` set, for anything but a cleanly ended or a torn
// file; a file torn at the end keeps what came before the tear.
std::optional<UndoFileIndex> read_undo_file(const std::string& path, bool check_contents,
                                            std::string& error);

// Reads the old contents of one write from an open undo file descriptor and checks them.
bool read_undo_contents(int fd, const UndoWrite& write, std::vector<std::uint8_t>& out);

}  // namespace drovik
