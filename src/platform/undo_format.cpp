/*
 * Turns the undo file's header and records into bytes, and reads a whole file back into an index
 * while checking every frame. Writer appends little-endian fields and length-prefixed texts to a
 * growing buffer, and record wraps a body in its tag, length and CRC; the encode functions are
 * built on these two. read_undo_file opens the file through Fd, reads fixed pieces with pread_all
 * and parses each piece with a Reader whose failure is sticky. It walks the records from the end
 * of the header to the end of the file and tells a torn tail from damage. read_undo_contents later
 * fetches one saved range at the data_at offset that the index recorded.
 */
#include "platform/undo_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drovik {

namespace {

// Builds a buffer field by field; the encoders hand its bytes back by move.
class Writer {
  public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    // A text longer than kUndoTextMax is cut to that length, so what is written stays within the
    // limit that Reader::text enforces.
    void text(const std::string& s) {
        const std::size_t n = std::min(s.size(), kUndoTextMax);
        u16(static_cast<std::uint16_t>(n));
        bytes_.insert(bytes_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void raw(std::span<const std::uint8_t> data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    // The low byte goes first: u16(0x1234) appends 0x34 and then 0x12.
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> bytes_;
};

// Reads fields out of a buffer; any read past its end makes it fail and stay failed.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ == data_.size(); }
    // pos_ never passes the buffer's size, so the subtraction cannot wrap.
    void skip(std::size_t n) {
        if (!ok_ || data_.size() - pos_ < n) {
            ok_ = false;
            return;
        }
        pos_ += n;
    }
    // A little-endian number of n <= 8 bytes.
    std::uint64_t get(int n) {
        if (!ok_ || data_.size() - pos_ < static_cast<std::size_t>(n)) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            // Byte i lands at bit 8*i, so the bytes 0x34 0x12 give 0x1234.
            v |= std::uint64_t{data_[pos_ + static_cast<std::size_t>(i)]} << (8 * i);
        }
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
    std::uint64_t u64() { return get(8); }
    std::string text() {
        // A length above kUndoTextMax is refused even when the buffer holds that many bytes, so
        // the reader and the writer agree on the limit.
        const std::size_t n = u16();
        if (!ok_ || n > kUndoTextMax || data_.size() - pos_ < n) {
            ok_ = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
        pos_ += n;
        return s;
    }

  private:
    // Points into the caller's buffer, so that buffer must outlive the Reader.
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// The field order must match get_drive exactly, with the flag byte first.
void put_drive(Writer& w, const UndoDrive& d) {
    w.u8(d.block_device ? 1 : 0);
    w.u64(d.size_bytes);
    w.text(d.role);
    w.text(d.path);
    w.text(d.model);
    w.text(d.serial);
}

// After a failure the remaining fields come back empty or zero; callers check ok() once, after all
// the fields are read.
UndoDrive get_drive(Reader& r) {
    UndoDrive d;
    // Only bit 0 of the flag byte is read; any other bits are ignored.
    d.block_device = (r.u8() & 1) != 0;
    d.size_bytes = r.u64();
    d.role = r.text();
    d.path = r.text();
    d.model = r.text();
    d.serial = r.text();
    return d;
}

// Frames a record: tag, body length, body, CRC of the three.
std::vector<std::uint8_t> record(std::uint32_t tag, Writer body) {
    // The CRC covers the tag and the length as well as the body, so the frame adds 12 bytes: a
    // 28-byte write body gives a 40-byte record.
    Writer w;
    w.u32(tag);
    w.u32(static_cast<std::uint32_t>(body.bytes().size()));
    w.raw(body.bytes());
    w.u32(undo_crc(w.bytes()));
    return std::move(w.bytes());
}

// Reads exactly `length` bytes at `offset`; false on a short read or an error.
bool pread_all(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    // An interrupted read is retried. A read of 0 bytes means the file ended before `out` was
    // filled, and that fails like an error does.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// True when every byte from `offset` to the end of the file is zero (what a file system may
// leave past the last write that reached the disk before a crash).
bool zero_to_end(int fd, std::uint64_t offset, std::uint64_t file_size) {
    // Reads in 64 KiB pieces, so a long tail costs no more memory than that.
    std::vector<std::uint8_t> buffer(65536);
    while (offset < file_size) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file_size - offset));
        // A read error also gives false, so the caller treats that tail as damage rather than as a
        // tear.
        if (!pread_all(fd, offset, std::span(buffer).first(n))) {
            return false;
        }
        if (std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
                        [](std::uint8_t b) { return b != 0; })) {
            return false;
        }
        offset += n;
    }
    return true;
}

// Owns a descriptor and closes it when the scope ends, so every early return in read_undo_file
// closes the file. A negative value is held but never closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::uint32_t undo_crc(std::span<const std::uint8_t> data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < data.size()) {
        // zlib's crc32 takes a uInt length, so a larger buffer is fed in 1 GiB pieces. The CRC
        // carries over from piece to piece and gives the same value as a single call.
        const std::size_t n = std::min<std::size_t>(data.size() - done, 1u << 30);
        crc = crc32(crc, data.data() + done, static_cast<uInt>(n));
        done += n;
    }
    return static_cast<std::uint32_t>(crc);
}

std::vector<std::uint8_t> encode_undo_header(const UndoHeader& header) {
    Writer w;
    for (char c : kUndoMagic) {
        w.u8(static_cast<std::uint8_t>(c));
    }
    w.u32(header.version);
    w.u32(0);  // the length, filled in below
    w.u64(static_cast<std::uint64_t>(header.time));
    w.text(header.operation);
    w.u32(static_cast<std::uint32_t>(header.drives.size()));
    for (const UndoDrive& d : header.drives) {
        put_drive(w, d);
    }
    std::vector<std::uint8_t>& bytes = w.bytes();
    // The length also counts the CRC still to come. With an empty operation and no drives, the
    // fields take 8+4+4+8+2+4 = 30 bytes, so 34 is stored, which is the smallest header
    // read_undo_file accepts.
    const auto length = static_cast<std::uint32_t>(bytes.size() + 4);
    for (int i = 0; i < 4; ++i) {
        // Bytes 12 to 15 come after the 8-byte magic and the 4-byte version.
        bytes[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    // The CRC is taken after the length is patched in, so it covers the real length.
    w.u32(undo_crc(bytes));
    return std::move(w.bytes());
}

std::vector<std::uint8_t> encode_undo_write(const UndoWrite& write) {
    Writer body;
    // The body is 4+4+8+4+4+4 = 28 bytes, the only size read_undo_file accepts for a write record.
    // The caller appends the old contents after the frame.
    body.u32(write.seq);
    body.u32(write.drive);
    body.u64(write.offset);
    body.u32(write.length);
    body.u32(write.old_crc);
    body.u32(write.new_crc);
    return record(kUndoTagWrite, std::move(body));
}

std::vector<std::uint8_t> encode_undo_done(std::uint32_t seq) {
    Writer body;
    body.u32(seq);
    return record(kUndoTagDone, std::move(body));
}

std::vector<std::uint8_t> encode_undo_drive(const UndoDrive& drive) {
    Writer body;
    put_drive(body, drive);
    return record(kUndoTagDrive, std::move(body));
}

std::vector<std::uint8_t> encode_undo_end(std::uint32_t write_count) {
    Writer body;
    body.u32(write_count);
    return record(kUndoTagEnd, std::move(body));
}

bool read_undo_contents(int fd, const UndoWrite& write, std::vector<std::uint8_t>& out) {
    // Resized first so that pread_all fills exactly write.length bytes. Returns false when the
    // range cannot be read whole, or when its CRC differs from old_crc.
    out.resize(write.length);
    return pread_all(fd, write.data_at, out) && undo_crc(out) == write.old_crc;
}

std::optional<UndoFileIndex> read_undo_file(const std::string& path, bool check_contents,
                                            std::string& error) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // When open fails, fd.get() is negative and errno still holds open's error for the message.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Devices, folders and pipes are refused before any read.
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not an ordinary file";
        return std::nullopt;
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    // The header: magic, version and length first, then the rest under its CRC.
    std::uint8_t fixed[16] = {};
    // A file shorter than the 16 bytes of magic, version and length cannot be an undo file.
    if (file_size < sizeof fixed || !pread_all(fd.get(), 0, fixed) ||
        std::memcmp(fixed, kUndoMagic, sizeof kUndoMagic) != 0) {
        error = path + " is not an undo file";
        return std::nullopt;
    }
    // Skips the 8-byte magic to read the version and the header length.
    Reader fixed_reader(std::span<const std::uint8_t>(fixed).subspan(8));
    UndoFileIndex index;
    index.header.version = fixed_reader.u32();
    const std::uint32_t header_length = fixed_reader.u32();
    if (index.header.version != kUndoVersion) {
        error = path + " is an undo file of version " + std::to_string(index.header.version) +
                ", which this program does not know";
        return std::nullopt;
    }
    // 34 is the smallest header (see encode_undo_header). kUndoHeaderMax keeps a damaged length
    // from allocating a huge buffer, and a length past the end of the file means the header was
    // cut short.
    if (header_length < 34 || header_length > kUndoHeaderMax || header_length > file_size) {
        error = path + ": the undo file's header is damaged or cut short";
        return std::nullopt;
    }
    std::vector<std::uint8_t> header(header_length);
    if (!pread_all(fd.get(), 0, header)) {
        error = path + ": the undo file's header cannot be read";
        return std::nullopt;
    }
    // The reader stops before the stored CRC, so the at_end check below proves that the fields
    // fill the header exactly.
    Reader h(std::span<const std::uint8_t>(header).first(header_length - 4));
    h.skip(16);  // magic, version and length, read above
    index.header.time = static_cast<std::int64_t>(h.u64());
    index.header.operation = h.text();
    const std::uint32_t drive_count = h.u32();
    // Stops at kUndoDrivesMax or at the first failed field; a count above the limit is then
    // rejected below as damage.
    for (std::uint32_t i = 0; h.ok() && i < drive_count && i < kUndoDrivesMax; ++i) {
        index.header.drives.push_back(get_drive(h));
    }
    Reader crc_reader(std::span<const std::uint8_t>(header).last(4));
    if (!h.ok() || !h.at_end() || drive_count > kUndoDrivesMax ||
        crc_reader.u32() != undo_crc(std::span(header).first(header_length - 4))) {
        error = path + ": the undo file's header is damaged";
        return std::nullopt;
    }

    // Sets error and yields std::nullopt, so each check below can return its result directly.
    auto damaged = [&](std::uint64_t at, const std::string& why) {
        error =
            path + ": the undo file is damaged at byte " + std::to_string(at) + " (" + why + ")";
        return std::nullopt;
    };

    std::uint64_t at = header_length;
    std::vector<std::uint8_t> contents;
    while (at < file_size) {
        // A record cut off by the end of the file is a torn tail (the write it announced never
        // began), as is a tail of zeros; anything else that does not check out is damage.
        std::uint8_t frame[8] = {};
        // Fewer than 8 bytes left: not even a tag and a length fit, so the tail is torn.
        if (file_size - at < sizeof frame) {
            index.torn_tail = true;
            break;
        }
        if (!pread_all(fd.get(), at, frame)) {
            return damaged(at, "cannot be read");
        }
        Reader fr(frame);
        const std::uint32_t tag = fr.u32();
        const std::uint32_t body_length = fr.u32();
        // Each tag has a fixed body size except DRIV, whose texts vary. A frame of zeros matches
        // none of them and goes to the zero-tail check.
        const bool length_fits_tag =
            (tag == kUndoTagWrite && body_length == 28) ||
            ((tag == kUndoTagDone || tag == kUndoTagEnd) && body_length == 4) ||
            (tag == kUndoTagDrive && body_length <= kUndoHeaderMax);
        if (!length_fits_tag) {
            // A frame that fits no tag counts as a tear only when every byte from here to the end
            // is zero.
            if (zero_to_end(fd.get(), at, file_size)) {
                index.torn_tail = true;
                break;
            }
            return damaged(at, "an unknown record or a length out of bounds");
        }
        // The 12 bytes are the tag, the length and the CRC around the body.
        if (file_size - at < std::uint64_t{body_length} + 12) {
            index.torn_tail = true;
            break;
        }
        std::vector<std::uint8_t> rec(body_length + 12);
        if (!pread_all(fd.get(), at, rec)) {
            return damaged(at, "cannot be read");
        }
        Reader crc_field(std::span<const std::uint8_t>(rec).last(4));
        if (crc_field.u32() != undo_crc(std::span(rec).first(rec.size() - 4))) {
            return damaged(at, "a record checksum does not match");
        }
        // Once ENDS has been read, any further record is damage, even one whose CRC checks out.
        if (index.closed) {
            return damaged(at, "a record after the closing record");
        }
        Reader body(std::span<const std::uint8_t>(rec).subspan(8, body_length));
        const std::uint64_t record_at = at;
        // at now points just past the frame, which is where a write record's old contents begin.
        at += rec.size();
        if (tag == kUndoTagWrite) {
            UndoWrite w;
            w.seq = body.u32();
            w.drive = body.u32();
            w.offset = body.u64();
            w.length = body.u32();
            w.old_crc = body.u32();
            w.new_crc = body.u32();
            w.data_at = at;
            if (!body.ok() || !body.at_end()) {
                return damaged(record_at, "a write record of the wrong size");
            }
            // Sequence numbers must run 0, 1, 2 and so on, with no gap and no repeat, matching
            // each write's place in index.writes.
            if (w.seq != index.writes.size()) {
                return damaged(record_at, "write records out of order");
            }
            // The index may also name a drive from an earlier DRIV record, since those records are
            // pushed onto the same list.
            if (w.drive >= index.header.drives.size()) {
                return damaged(record_at, "a write to a drive the file does not name");
            }
            const std::uint64_t drive_size = index.header.drives[w.drive].size_bytes;
            // The test is length > size - offset, made after offset <= size holds, so it cannot
            // overflow. On a 4096-byte drive, offset 3072 with length 1024 passes, but offset 3072
            // with length 2048 fails.
            if (w.length == 0 || w.length > kUndoChunkBytes || w.offset > drive_size ||
                w.length > drive_size - w.offset) {
                return damaged(record_at, "a range outside its drive");
            }
            // The record announces more contents than the file holds. That is a tear, and this
            // write stays out of the index.
            if (file_size - at < w.length) {
                index.torn_tail = true;
                break;
            }
            if (check_contents) {
                // contents is reused from write to write instead of allocating a new buffer each
                // time.
                if (!read_undo_contents(fd.get(), w, contents)) {
                    return damaged(at, "saved contents that do not match their checksum");
                }
            }
            at += w.length;
            index.writes.push_back(w);
        } else if (tag == kUndoTagDone) {
            const std::uint32_t seq = body.u32();
            // A DONE must name an existing write that has no mark yet, so a second DONE for the
            // same write is damage.
            if (!body.ok() || !body.at_end() || seq >= index.writes.size() ||
                index.writes[seq].done) {
                return damaged(record_at, "a done mark for no pending write");
            }
            index.writes[seq].done = true;
        } else if (tag == kUndoTagDrive) {
            UndoDrive d = get_drive(body);
            // A DRIV record that would take the list past kUndoDrivesMax is treated as damage.
            if (!body.ok() || !body.at_end() || index.header.drives.size() >= kUndoDrivesMax) {
                return damaged(record_at, "a damaged drive record");
            }
            index.header.drives.push_back(std::move(d));
        } else if (tag == kUndoTagEnd) {
            const std::uint32_t count = body.u32();
            // ENDS must count exactly the write records read before it.
            if (!body.ok() || !body.at_end() || count != index.writes.size()) {
                return damaged(record_at, "a closing record that does not match the writes");
            }
            index.closed = true;
        } else {
            return damaged(record_at, "an unknown record");
        }
    }
    // Reaching the end of the file without ENDS still returns the index, with closed left false.
    return index;
}

}  // namespace drovik
