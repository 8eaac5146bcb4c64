// The partition maps of drive A and drive B, read in both byte orders.

#include "fuzz_drives.h"
#include "layout/partition_map.h"

using namespace drovik;

// Reads the partition maps of drive A and, when present, drive B, once in each byte order, then
// decodes each record's name and type and looks up partitions 1 to 16 on both drives, drive 1 even
// when there is no drive B.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_prompts();
    const fuzz::FuzzDrives drives = fuzz::materialize_pack({data, size});
    const DriveHandle a = open_drive(0);
    const DriveHandle b = drives.has_b ? open_drive(1) : DriveHandle();
    for (const bool swapped : {false, true}) {
        PartitionList list;
        ErrorSlot error;
        std::uint32_t mfs_start = 0;
        read_partition_map(a, b, drives.has_b ? 1 : -1, swapped, list, error, mfs_start);
        // The summed lengths only force every name and type to be decoded.
        std::size_t text = 0;
        for (const PartitionRecord& r : list.records) {
            text += r.entry.name().size() + r.entry.type().size();
        }
        for (int number = 1; number <= 16; ++number) {
            find_partition(list, 0, number);
            find_partition(list, 1, number);
        }
        (void)text;
    }
    return 0;
}
