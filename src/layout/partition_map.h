#pragma once
// The Apple-style partition map of a recorder drive: one 512-byte entry per sector from sector 1.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disk/byte_order.h"
#include "disk/error_slot.h"
#include "platform/drive_io.h"

namespace drovik {

inline constexpr std::uint16_t kPartitionSignature = 0x504D;  // "PM"
inline constexpr std::uint32_t kPartitionStatus = 0x33;
inline constexpr int kMaxMapEntries = 255;
inline constexpr int kMfsStartPartition = 10;

// The 92 significant bytes of a map entry, in disk byte order.
struct PartitionEntry {
    static constexpr std::size_t kSize = 92;
    std::array<std::uint8_t, kSize> bytes{};

    std::uint16_t signature() const { return get_be16(&bytes[0]); }
    void set_signature(std::uint16_t v) { put_be16(&bytes[0], v); }
    std::uint32_t map_entries() const { return get_be32(&bytes[4]); }
    void set_map_entries(std::uint32_t v) { put_be32(&bytes[4], v); }
    std::uint32_t physical_start() const { return get_be32(&bytes[8]); }
    void set_physical_start(std::uint32_t v) { put_be32(&bytes[8], v); }
    std::uint32_t block_count() const { return get_be32(&bytes[12]); }
    void set_block_count(std::uint32_t v) { put_be32(&bytes[12], v); }
    std::string name() const { return get_text(&bytes[16], 32); }
    void set_name(const std::string& v) { put_text(&bytes[16], 32, v); }
    std::string type() const { return get_text(&bytes[48], 32); }
    void set_type(const std::string& v) { put_text(&bytes[48], 32, v); }
    std::uint32_t logical_start() const { return get_be32(&bytes[80]); }
    void set_logical_start(std::uint32_t v) { put_be32(&bytes[80], v); }
    std::uint32_t data_count() const { return get_be32(&bytes[84]); }
    void set_data_count(std::uint32_t v) { put_be32(&bytes[84], v); }
    std::uint32_t status() const { return get_be32(&bytes[88]); }
    void set_status(std::uint32_t v) { put_be32(&bytes[88], v); }

    // A full sector image: the entry followed by zeros.
    std::array<std::uint8_t, kSectorSize> to_sector() const;
    static PartitionEntry from_sector(std::span<const std::uint8_t> sector);
    // An entry as the system writes it: signature, count, start, size = data count, status 0x33.
    static PartitionEntry make(std::uint32_t map_entries, std::uint32_t start, std::uint32_t size,
                               const std::string& name, const std::string& type);
};

struct PartitionRecord {
    PartitionEntry entry;
    std::int32_t drive = 0;   // 0 = A, 1 = B
    std::int32_t number = 0;  // 1-based within its drive: the entry's sector number
};

// All drive-A records in order, then all drive-B records.
struct PartitionList {
    std::vector<PartitionRecord> records;
    std::int32_t count_a = 0;
    std::int32_t count_b = 0;

    void clear() {
        records.clear();
        count_a = 0;
        count_b = 0;
    }
};

// The record of partition `number` on `drive` among the first count_a + count_b records.
const PartitionRecord* find_partition(const PartitionList& list, int drive, int number);

// True when a sector 0 image starts with the bootpage magic in either byte order.
bool has_bootpage_magic(std::span<const std::uint8_t> sector0);

// Reads the maps of drive A and, when drive_b_number >= 0 and drive B carries a bootpage, of
// drive B into `list`. `swapped` (drive A's byte order) applies to both drives. Sets mfs_start to
// the physical start of drive A's partition 10, or 1 when the map is shorter. Failures store
// their number and message in `error` with the title "mfs_initialize" and return -1; the records
// read so far stay in the list. Returns 1 on success.
int read_partition_map(const DriveHandle& handle_a, const DriveHandle& handle_b, int drive_b_number,
                       bool swapped, PartitionList& list, ErrorSlot& error, std::uint32_t& mfs_start);

}  // namespace drovik
