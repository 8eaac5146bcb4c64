#pragma once
// The truncated backup file (.tbk): a 196-byte header, drive A's bootpage, the OS and MFS
// partition records, one zlib stream per stored partition, then the raw media runs, each behind
// its own record. Every integer of the header and the records is little-endian; the bootpage,
// the inflated streams and the media data are the drive's bytes exactly as read.
//
// The records are byte images with named accessors, like the on-disk records of the drive.
// read_tbk_index reads and checks the header and the partition records of a file; a restore
// takes its plan from what it returns.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/drive_io.h"

namespace drovik {

inline constexpr std::uint64_t kTbkHeaderSize = 196;
inline constexpr std::uint64_t kTbkBootpageAt = 196;
inline constexpr std::uint64_t kTbkOsRecordsAt = 708;  // header + bootpage
inline constexpr std::uint64_t kTbkPartitionRecordSize = 40;
inline constexpr std::uint64_t kTbkMediaRecordSize = 24;
// "KESTRELV001" and two zero bytes, compared over all 13 bytes.
inline constexpr std::array<std::uint8_t, 13> kTbkMagic = {'K', 'E', 'S', 'T', 'R', 'E', 'L',
                                                           'V', '0', '0', '1', 0,   0};
inline constexpr std::size_t kTbkTextField = 32;
// Most records a file can sensibly hold: OS records come from map positions 1 to 9, MFS records
// from the device list of at most 12 names.
inline constexpr std::uint32_t kTbkMaxOsRecords = 9;
inline constexpr std::uint32_t kTbkMaxMfsRecords = 12;

inline std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t get_le64(const std::uint8_t* p) {
    return std::uint64_t{get_le32(p)} | (std::uint64_t{get_le32(p + 4)} << 32);
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
    put_le32(p, static_cast<std::uint32_t>(v));
    put_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

#define DROVIK_LE16(name, off)         \
    std::uint16_t name() const {       \
        return get_le16(&bytes[off]);  \
    }                                  \
    void set_##name(std::uint16_t v) { \
        put_le16(&bytes[off], v);      \
    }
#define DROVIK_LE32(name, off)         \
    std::uint32_t name() const {       \
        return get_le32(&bytes[off]);  \
    }                                  \
    void set_##name(std::uint32_t v) { \
        put_le32(&bytes[off], v);      \
    }
#define DROVIK_LE64(name, off)         \
    std::uint64_t name() const {       \
        return get_le64(&bytes[off]);  \
    }                                  \
    void set_##name(std::uint64_t v) { \
        put_le64(&bytes[off], v);      \
    }

// Local date and time in the header: year, month, day of week (0 = Sunday), day, hour, minute,
// second, milliseconds.
struct TbkTime {
    std::uint16_t year = 0, month = 0, day_of_week = 0, day = 0;
    std::uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
};

struct TbkHeader {
    static constexpr std::size_t kSize = kTbkHeaderSize;
    std::array<std::uint8_t, kSize> bytes{};

    bool magic_ok() const;
    void set_magic();
    // Texts of at most 32 characters, zero-padded, not necessarily terminated.
    std::string model() const;
    void set_model(const std::string& v);
    std::string software() const;
    void set_software(const std::string& v);
    DROVIK_LE16(byte_swapped, 96)
    DROVIK_LE16(is_64bit, 98)
    DROVIK_LE32(os_count, 104)
    DROVIK_LE32(mfs_count, 108)
    DROVIK_LE32(last_media_inode, 112)
    DROVIK_LE32(media_count, 116)
    DROVIK_LE32(var_sectors, 120)
    DROVIK_LE64(required_sectors, 124)
    DROVIK_LE64(file_sectors, 132)
    DROVIK_LE64(os_records_at, 140)
    DROVIK_LE64(mfs_records_at, 148)
    DROVIK_LE64(media_at, 156)
    DROVIK_LE64(os_data_at, 164)
    DROVIK_LE64(mfs_data_at, 172)
    TbkTime finished_at() const;
    void set_finished_at(const TbkTime& t);
};

struct TbkPartitionRecord {
    static constexpr std::size_t kSize = kTbkPartitionRecordSize;
    std::array<std::uint8_t, kSize> bytes{};

    DROVIK_LE32(number, 0)  // OS: map position 2..7; MFS: 10 + devlist index
    DROVIK_LE32(drive, 4)   // OS: 0; MFS: 0 for drive A, 1 for drive B
    DROVIK_LE32(reserved0, 8)
    DROVIK_LE32(reserved1, 12)
    DROVIK_LE64(start_sector, 16)  // source start; 0 once the partition's stream is stored
    DROVIK_LE64(sector_count, 24)
    DROVIK_LE64(stream_bytes, 32)  // 0 for a record without a stream

    // A record as the backup lists it: reserved0 0, reserved1 1, no stream yet.
    static TbkPartitionRecord make(std::uint32_t number, std::uint32_t drive,
                                   std::uint64_t start_sector, std::uint64_t sector_count);
};

struct TbkMediaRecord {
    static constexpr std::size_t kSize = kTbkMediaRecordSize;
    std::array<std::uint8_t, kSize> bytes{};

    DROVIK_LE32(inode, 0)
    DROVIK_LE32(sector_count, 4)
    DROVIK_LE64(volume_sector, 16)
};

#undef DROVIK_LE16
#undef DROVIK_LE32
#undef DROVIK_LE64

template <typename T>
T tbk_record_from(std::span<const std::uint8_t> data) {
    T record;
    for (std::size_t i = 0; i < T::kSize && i < data.size(); ++i) {
        record.bytes[i] = data[i];
    }
    return record;
}

// The header and partition records of a backup file, checked against each other and against the
// file's length.
struct TbkIndex {
    TbkHeader header;
    std::array<std::uint8_t, 512> bootpage{};
    std::vector<TbkPartitionRecord> os_records;
    std::vector<TbkPartitionRecord> mfs_records;
    std::uint64_t file_bytes = 0;
};

// Reads a backup file's header, bootpage and partition records and checks: the magic; the counts
// (at most 9 OS and 12 MFS records); the five offsets, which must follow from the counts and the
// stream lengths with no gap; every stream and the media section inside the file; file_sectors
// equal to the length / 512. None when a check fails, with `problem` saying which.
std::optional<TbkIndex> read_tbk_index(const DriveHandle& file, std::string& problem);

}  // namespace drovik
