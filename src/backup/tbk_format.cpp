/*
 * Reads and writes the fields of a backup file's header and partition records by byte offset, and
 * loads and cross-checks a file's index. The header accessors work directly on the 196-byte image:
 * texts are zero-padded 32-byte fields, and the finish time is eight little-endian 16-bit words.
 * read_tbk_index first reads the header and the bootpage. It trusts the record counts only after
 * bounding them. It then works out every section offset from the counts and the stream lengths,
 * and compares each result with the value the header stores before returning the index.
 */
#include "backup/tbk_format.h"

#include <algorithm>
#include <cstring>

namespace drovik {
namespace {

// Stops at the first zero or after 32 bytes, so a field that fills all 32 bytes is read without a
// terminator; e.g. "ABC" followed by zeros gives a 3-character string.
std::string get_field(const std::uint8_t* p) {
    std::size_t n = 0;
    while (n < kTbkTextField && p[n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Clears the whole field first so a shorter text leaves no bytes of an earlier one behind; a text
// longer than 32 bytes is cut to 32 and then has no terminating zero.
void put_field(std::uint8_t* p, const std::string& v) {
    std::memset(p, 0, kTbkTextField);
    std::memcpy(p, v.data(), std::min(v.size(), kTbkTextField));
}

// a + b, or none when the sum does not fit.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
    // ~0 - a is the largest b that still fits; e.g. a = 2^64 - 10 accepts b up to 9 and refuses
    // 10.
    if (b > ~std::uint64_t{0} - a) {
        return std::nullopt;
    }
    return a + b;
}

// A short read counts as a failure just like an error, so callers need not tell the two apart.
bool read_exact(const DriveHandle& file, std::uint64_t offset, std::span<std::uint8_t> out) {
    return read_at(file, offset, out) == static_cast<std::int64_t>(out.size());
}

}  // namespace

bool TbkHeader::magic_ok() const {
    return std::equal(kTbkMagic.begin(), kTbkMagic.end(), bytes.begin());
}

void TbkHeader::set_magic() {
    std::copy(kTbkMagic.begin(), kTbkMagic.end(), bytes.begin());
}

std::string TbkHeader::model() const {
    return get_field(&bytes[32]);
}
void TbkHeader::set_model(const std::string& v) {
    put_field(&bytes[32], v);
}
std::string TbkHeader::software() const {
    return get_field(&bytes[64]);
}
void TbkHeader::set_software(const std::string& v) {
    put_field(&bytes[64], v);
}

// Offsets 180 to 195 hold the eight words in TbkTime's order, ending exactly at the 196-byte
// header size.
TbkTime TbkHeader::finished_at() const {
    const std::uint8_t* p = &bytes[180];
    return TbkTime{get_le16(p),     get_le16(p + 2),  get_le16(p + 4),  get_le16(p + 6),
                   get_le16(p + 8), get_le16(p + 10), get_le16(p + 12), get_le16(p + 14)};
}

void TbkHeader::set_finished_at(const TbkTime& t) {
    std::uint8_t* p = &bytes[180];
    // Same order finished_at reads them in: day_of_week comes before day.
    const std::uint16_t v[8] = {t.year, t.month,  t.day_of_week, t.day,
                                t.hour, t.minute, t.second,      t.milliseconds};
    for (int i = 0; i < 8; ++i) {
        put_le16(p + 2 * i, v[i]);
    }
}

TbkPartitionRecord TbkPartitionRecord::make(std::uint32_t number, std::uint32_t drive,
                                            std::uint64_t start_sector,
                                            std::uint64_t sector_count) {
    // Every field is set through its setter, so the whole 40-byte image is defined, including both
    // reserved words.
    TbkPartitionRecord r;
    r.set_number(number);
    r.set_drive(drive);
    r.set_reserved0(0);
    r.set_reserved1(1);
    r.set_start_sector(start_sector);
    r.set_sector_count(sector_count);
    r.set_stream_bytes(0);
    return r;
}

std::optional<TbkIndex> read_tbk_index(const DriveHandle& file, std::string& problem) {
    TbkIndex index;
    // The length is taken once here, and every later check compares against it.
    index.file_bytes = drive_size_bytes(file);
    const std::uint64_t length = index.file_bytes;
    // The header and the 512-byte bootpage need the first 708 bytes; the length test catches a
    // short file before either read, and a failed read gets the same message.
    if (length < kTbkOsRecordsAt || !read_exact(file, 0, index.header.bytes) ||
        !read_exact(file, kTbkBootpageAt, index.bootpage)) {
        problem = "the file is shorter than a backup header and bootpage (" +
                  std::to_string(length) + " bytes)";
        return std::nullopt;
    }
    const TbkHeader& h = index.header;
    if (!h.magic_ok()) {
        problem = "the file does not start with the backup magic";
        return std::nullopt;
    }
    // The counts are bounded before they size any offset or loop, so a corrupt header cannot lead
    // to huge reads; e.g. 9 OS records put the MFS records at 708 + 360 = 1068.
    if (h.os_count() > kTbkMaxOsRecords || h.mfs_count() > kTbkMaxMfsRecords) {
        problem = "implausible record counts: " + std::to_string(h.os_count()) + " OS, " +
                  std::to_string(h.mfs_count()) + " MFS";
        return std::nullopt;
    }
    // e.g. 3 OS and 2 MFS records: MFS records at 708 + 120 = 828, OS data at 828 + 80 = 908.
    const std::uint64_t mfs_records_at = kTbkOsRecordsAt + kTbkPartitionRecordSize * h.os_count();
    const std::uint64_t os_data_at = mfs_records_at + kTbkPartitionRecordSize * h.mfs_count();
    if (h.os_records_at() != kTbkOsRecordsAt || h.mfs_records_at() != mfs_records_at ||
        h.os_data_at() != os_data_at) {
        problem = "record offsets do not follow from the counts";
        return std::nullopt;
    }
    // Checked before any record is read, so the loops below never start reading past the file.
    if (os_data_at > length) {
        problem = "the partition records run past the end of the file";
        return std::nullopt;
    }
    // Reads records at fixed 40-byte strides; one short read fails the whole index.
    auto read_records = [&](std::uint64_t at, std::uint32_t count,
                            std::vector<TbkPartitionRecord>& out) {
        for (std::uint32_t i = 0; i < count; ++i) {
            TbkPartitionRecord r;
            if (!read_exact(file, at + kTbkPartitionRecordSize * i, r.bytes)) {
                return false;
            }
            out.push_back(r);
        }
        return true;
    };
    if (!read_records(kTbkOsRecordsAt, h.os_count(), index.os_records) ||
        !read_records(mfs_records_at, h.mfs_count(), index.mfs_records)) {
        problem = "the partition records cannot be read";
        return std::nullopt;
    }
    // The streams follow each other without gaps: OS streams, then MFS streams.
    std::optional<std::uint64_t> end = os_data_at;
    // Once a sum overflows, end stays empty for the rest of the loop, and the comparison below
    // then fails instead of using a wrapped value.
    for (const TbkPartitionRecord& r : index.os_records) {
        end = end ? add(*end, r.stream_bytes()) : std::nullopt;
    }
    // e.g. OS data at 908 with streams of 1000 and 2000 bytes requires mfs_data_at to be 3908.
    if (!end || *end != h.mfs_data_at()) {
        problem = "mfs_data_at does not follow from the OS stream lengths";
        return std::nullopt;
    }
    // Continues from where the OS streams ended, so media_at must equal mfs_data_at plus every MFS
    // stream length.
    for (const TbkPartitionRecord& r : index.mfs_records) {
        end = end ? add(*end, r.stream_bytes()) : std::nullopt;
    }
    if (!end || *end != h.media_at()) {
        problem = "media_at does not follow from the MFS stream lengths";
        return std::nullopt;
    }
    // The chain above only ties media_at to the stream lengths; this check makes sure the streams
    // actually fit in the file.
    if (h.media_at() > length) {
        problem = "the partition streams run past the end of the file";
        return std::nullopt;
    }
    // The length is truncated to whole sectors, so a trailing partial sector is allowed; a
    // 1000-byte file must record 1 sector.
    if (h.file_sectors() != length / 512) {
        problem = "file_sectors is " + std::to_string(h.file_sectors()) + ", the file holds " +
                  std::to_string(length / 512) + " sectors";
        return std::nullopt;
    }
    return index;
}

}  // namespace drovik
