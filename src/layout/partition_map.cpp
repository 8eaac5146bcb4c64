/*
 * Reads the partition maps of one or two drives into a PartitionList and converts 92-byte entries
 * to and from sector images. read_partition_map reads drive A's map first. It reads drive B only
 * when a drive number is given and B's sector 0 carries the bootpage magic. read_one_map appends
 * records and updates its drive's count after each entry, so records read before a failure stay
 * counted. Errors go to the ErrorSlot with codes 5 (drive B unreadable), 6 (read error) and 7 (bad
 * signature).
 */
#include "layout/partition_map.h"

#include <algorithm>

namespace drovik {
namespace {

constexpr const char* kOpenTitle = "mfs_initialize";

struct DriveMessages {
    const char* read_error;
    const char* signature_error;
};
// Message set chosen by drive: 0 uses A's texts, any other value uses the "Tivo B drive" texts.
constexpr DriveMessages kMessagesA{"Error reading partition table!",
                                   "Wrong Tivo partition signature!"};
constexpr DriveMessages kMessagesB{"Error reading partition table on Tivo B drive!",
                                   "Wrong Tivo partition signature on Tivo B drive!"};

// Reads one drive's map. The map ends at the entry whose sector equals entry 1's count, and
// never runs past 255 entries.
int read_one_map(const DriveHandle& handle, int drive, bool swapped, PartitionList& list,
                 ErrorSlot& error, std::uint32_t* mfs_start) {
    const DriveMessages& msg = drive == 0 ? kMessagesA : kMessagesB;
    // Placeholder until entry 1 is read. Since n starts at 1, the first entry replaces it at once.
    std::uint32_t expected = 1;
    int read = 0;
    std::array<std::uint8_t, kSectorSize> sector{};
    // n is both the sector read and the record's number. For example, n = 3 reads bytes 1536 to
    // 2047. At most 255 entries are read.
    for (std::uint32_t n = 1; n <= static_cast<std::uint32_t>(kMaxMapEntries); ++n) {
        if (read_at(handle, std::uint64_t{n} * kSectorSize, sector) !=
            static_cast<std::int64_t>(kSectorSize)) {
            error.set(kOpenTitle, 6, msg.read_error);
            return -1;
        }
        if (swapped) {
            // Swapping happens before the signature check, so a swapped drive's entries compare in
            // disk order.
            swap_bytes16(sector);
        }
        PartitionRecord record{PartitionEntry::from_sector(sector), drive,
                               static_cast<std::int32_t>(n)};
        if (record.entry.signature() != kPartitionSignature) {
            error.set(kOpenTitle, 7, msg.signature_error);
            return -1;
        }
        if (n == 1) {
            expected = record.entry.map_entries();
        }
        // Only drive A's caller passes a pointer. A map shorter than 10 entries leaves the
        // caller's value of 1.
        if (mfs_start && n == static_cast<std::uint32_t>(kMfsStartPartition)) {
            *mfs_start = record.entry.physical_start();
        }
        list.records.push_back(record);
        ++read;
        (drive == 0 ? list.count_a : list.count_b) = read;
        // The map ends at the entry whose number is the count; a count that no entry reaches
        // (0, or more than the drive holds) reads on until a read or signature fails.
        if (n == expected) {
            break;
        }
    }
    // Also returned when 255 entries were read without reaching the expected count.
    return 1;
}

}  // namespace

std::array<std::uint8_t, kSectorSize> PartitionEntry::to_sector() const {
    std::array<std::uint8_t, kSectorSize> sector{};
    // Bytes past the 92-byte entry stay zero.
    std::copy(bytes.begin(), bytes.end(), sector.begin());
    return sector;
}

PartitionEntry PartitionEntry::from_sector(std::span<const std::uint8_t> sector) {
    PartitionEntry e;
    // A span shorter than 92 bytes copies what it has and leaves the rest zero.
    std::copy_n(sector.begin(), std::min(sector.size(), kSize), e.bytes.begin());
    return e;
}

PartitionEntry PartitionEntry::make(std::uint32_t map_entries, std::uint32_t start,
                                    std::uint32_t size, const std::string& name,
                                    const std::string& type) {
    PartitionEntry e;
    e.set_signature(kPartitionSignature);
    e.set_map_entries(map_entries);
    e.set_physical_start(start);
    e.set_block_count(size);
    e.set_name(name);
    e.set_type(type);
    e.set_data_count(size);
    e.set_status(kPartitionStatus);
    return e;
}

const PartitionRecord* find_partition(const PartitionList& list, int drive, int number) {
    // Only counted records are searched. A negative count sum clamps to 0, which returns nullptr.
    const std::size_t limit = std::min(
        list.records.size(), static_cast<std::size_t>(std::max(0, list.count_a + list.count_b)));
    for (std::size_t i = 0; i < limit; ++i) {
        const auto& r = list.records[i];
        if (r.drive == drive && r.number == number) {
            return &r;
        }
    }
    return nullptr;
}

bool has_bootpage_magic(std::span<const std::uint8_t> sector0) {
    if (sector0.size() < 2) {
        return false;
    }
    // Accepts 0x1492 stored big-endian or with its bytes swapped.
    return (sector0[0] == 0x14 && sector0[1] == 0x92) || (sector0[0] == 0x92 && sector0[1] == 0x14);
}

int read_partition_map(const DriveHandle& handle_a, const DriveHandle& handle_b, int drive_b_number,
                       bool swapped, PartitionList& list, ErrorSlot& error,
                       std::uint32_t& mfs_start) {
    // Default before reading, kept when drive A's map has no partition 10.
    mfs_start = 1;
    if (read_one_map(handle_a, 0, swapped, list, error, &mfs_start) < 0) {
        return -1;
    }
    if (drive_b_number < 0) {
        return 1;
    }
    std::array<std::uint8_t, kSectorSize> sector0{};
    if (read_at(handle_b, 0, sector0) != static_cast<std::int64_t>(kSectorSize)) {
        error.set(kOpenTitle, 5, "Cannot read from Tivo B Drive!");
        return -1;
    }
    if (!has_bootpage_magic(sector0)) {
        return 1;  // a drive B without a recorder layout adds nothing
    }
    // Drive B uses drive A's swap flag and does not touch mfs_start.
    return read_one_map(handle_b, 1, swapped, list, error, nullptr);
}

}  // namespace drovik
