// Drive images for the expansion tests: build, grow, add map entries, fingerprint, and let
// parted read the partition map.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "layout/partition_map.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik::expandtest {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Runs the command through the shell with stderr merged into stdout and returns everything it
// printed. status gets pclose's wait status, which is 0 for a clean exit, or -1 when popen itself
// fails.
inline std::string run_command(const std::string& command, int* status) {
    std::string out;
    // The pclose deleter closes the pipe on any early return.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
    if (!pipe) {
        *status = -1;
        return out;
    }
    std::array<char, 4096> buf{};
    // fread returns 0 at the end of output or on error, which ends the loop.
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) {
        out.append(buf.data(), n);
    }
    *status = ::pclose(pipe.release());
    return out;
}

// command -v exits with 0 only when the shell can find parted.
inline bool have_parted() {
    int status = 0;
    run_command("command -v parted >/dev/null", &status);
    return status == 0;
}

// The data extents of a sparse image and a hash of their bytes: equal fingerprints mean nothing
// was written in between.
inline std::string fingerprint(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "missing";
    }
    // FNV-1a 64-bit offset basis; each data byte is xored in and then multiplied by the FNV prime
    // below.
    std::uint64_t hash = 1469598103934665603ull;
    std::string extents;
    // The size is taken from the end, so growing the image changes the fingerprint even when the
    // added part is all hole.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    off_t pos = 0;
    std::vector<std::uint8_t> buf(1 << 16);
    while (pos < size) {
        // SEEK_DATA fails once no data lies at or after pos, which ends the scan; holes are
        // skipped without being read.
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0) {
            break;
        }
        // When SEEK_HOLE fails, the extent is taken to run to the end of the file.
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            hole = size;
        }
        // Extents are recorded as start-end;, so moving data changes the fingerprint even if the
        // bytes hash the same. One data extent over the first 4096 bytes of a 1048576-byte file
        // gives 1048576:0-4096;: followed by the hash.
        extents += std::to_string(data) + "-" + std::to_string(hole) + ";";
        for (off_t at = data; at < hole;) {
            // Reads in pieces of at most 65536 bytes; a failed or empty pread stops the hashing of
            // this extent early.
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, 1 << 16));
            const ssize_t got = ::pread(fd, buf.data(), want, at);
            if (got <= 0) {
                break;
            }
            for (ssize_t i = 0; i < got; ++i) {
                hash = (hash ^ buf[static_cast<std::size_t>(i)]) * 1099511628211ull;
            }
            at += got;
        }
        pos = hole;
    }
    ::close(fd);
    return std::to_string(size) + ":" + extents + ":" + std::to_string(hash);
}

inline std::uint64_t image_sectors(const std::string& path) {
    // Counts whole 512-byte sectors; a partial last sector is dropped.
    return std::filesystem::file_size(path) / 512;
}

inline void grow_image(const std::string& path, std::uint64_t sectors) {
    // Adds sectors at the end of the file; the added length reads as zeros.
    std::filesystem::resize_file(path, (image_sectors(path) + sectors) * 512);
}

inline PartitionEntry read_entry(const std::string& path, int number, bool swapped) {
    // Map entry n lives in sector n. On swapped images every 16-bit pair is stored reversed and is
    // put back before parsing.
    Bytes sector = ti::read_bytes(path, std::uint64_t(number) * 512, 512);
    if (swapped) {
        ti::swap16(sector);
    }
    return PartitionEntry::from_sector(sector);
}

inline void write_entry(const std::string& path, int number, const PartitionEntry& entry,
                        bool swapped) {
    // The entry is serialized first and then swapped, the reverse of read_entry.
    auto sector = entry.to_sector();
    Bytes bytes(sector.begin(), sector.end());
    if (swapped) {
        ti::swap16(bytes);
    }
    ti::write_bytes(path, std::uint64_t(number) * 512, bytes);
}

// Appends an entry to a drive's map and gives every entry the new count. Returns its number.
inline int append_entry(const std::string& path, bool swapped, const std::string& name,
                        const std::string& type, std::uint32_t start, std::uint32_t size) {
    // Entry 1's map count is taken as the number of entries, and the new entry goes right after
    // the last one.
    const int count = static_cast<int>(read_entry(path, 1, swapped).map_entries());
    write_entry(path, count + 1, PartitionEntry::make(0, start, size, name, type), swapped);
    // Every entry carries the map's entry count, so all of them, the new one included, are
    // rewritten with count + 1: with 14 entries, entry 15 is added and entries 1..15 all record
    // 15. The image is not grown and overlaps are not checked.
    for (int n = 1; n <= count + 1; ++n) {
        PartitionEntry e = read_entry(path, n, swapped);
        e.set_map_entries(static_cast<std::uint32_t>(count + 1));
        write_entry(path, n, e, swapped);
    }
    return count + 1;
}

// The end of a drive's last mapped partition.
inline std::uint32_t map_end(const std::string& path, bool swapped) {
    const int count = static_cast<int>(read_entry(path, 1, swapped).map_entries());
    // Takes the highest-numbered entry as the last partition: an entry starting at 100 with 2100
    // blocks ends at 2200.
    const PartitionEntry last = read_entry(path, count, swapped);
    return last.physical_start() + last.block_count();
}

// parted reads the map of `image` (through an un-swapped copy behind a Mac driver descriptor,
// where the recorder keeps its bootpage) and finds every record of `drive` where it lies.
inline void expect_parted_reads(const testing::TempDir& dir, const std::string& image, bool swapped,
                                const PartitionList& list, int drive) {
    // Skips when the shell cannot find parted.
    if (!have_parted()) {
        GTEST_SKIP() << "parted is not installed";
    }
    const std::uint64_t sectors = image_sectors(image);
    // Drive 0 takes drive A's entry count and any other value takes drive B's.
    const int count = drive == 0 ? list.count_a : list.count_b;
    const std::string copy = dir.file("parted.img");
    testing::make_blank_image(copy, sectors);
    // Only map sectors 1..count are copied, unswapped so that parted sees normal byte order;
    // sector 0 of the copy gets the driver descriptor built next.
    Bytes map = ti::read_bytes(image, 512, std::size_t(count) * 512);
    if (swapped) {
        ti::swap16(map);
    }
    ti::write_bytes(copy, 512, map);
    Bytes ddr(512);
    ddr[0] = 0x45;
    ddr[1] = 0x52;
    ddr[2] = 0x02;
    // The descriptor's block count is the image's sector count, clamped to its 32-bit field.
    ti::put_be32(ddr, 4, static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFu)));
    ti::write_bytes(copy, 0, ddr);
    int status = 0;
    // print free in sector units lists each partition and free region on one line, with start and
    // end in sectors.
    const std::string out = run_command("parted -s " + copy + " unit s print free", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("Partition Table: mac"), std::string::npos) << out;
    for (const PartitionRecord& r : list.records) {
        if (r.drive != drive) {
            continue;
        }
        const std::uint64_t start = r.entry.physical_start();
        const std::uint64_t size = r.entry.block_count();
        // A record's line is found by its start followed by s and surrounded by spaces: start 100
        // is looked up as " 100s ".
        const std::size_t at = out.find(" " + std::to_string(start) + "s ");
        ASSERT_NE(at, std::string::npos) << r.entry.name() << "\n" << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        // parted shows the inclusive last sector, so the expected end is start + size - 1: 100 +
        // 2100 - 1 = 2199.
        EXPECT_NE(line.find(std::to_string(start + size - 1) + "s"), std::string::npos) << line;
        // Free entries are not checked by name.
        if (r.entry.type() != "Apple_Free") {
            EXPECT_NE(line.find(r.entry.name()), std::string::npos) << line;
        }
    }
    std::filesystem::remove(copy);
}

// Drive A built from a recipe, optionally a drive B: the married image or a blank one.
struct Rig {
    testing::TempDir dir;
    ti::ImageRecipe recipe;
    ti::ImageLayout layout;
    std::string a, b;
    bool with_b = false;

    // Builds drive A, and drive B when the recipe is married. It then optionally replaces b with a
    // blank image of blank_b_sectors and grows A by grow_a sectors; with_b is set whenever a
    // second image is in play.
    explicit Rig(const ti::ImageRecipe& r, std::uint64_t blank_b_sectors = 0,
                 std::uint64_t grow_a = 0)
        : recipe(r) {
        a = dir.file("a.img");
        b = dir.file("b.img");
        layout = ti::build_drive_images(recipe, a, b);
        if (blank_b_sectors != 0) {
            testing::make_blank_image(b, blank_b_sectors);
        }
        if (grow_a != 0) {
            grow_image(a, grow_a);
        }
        with_b = recipe.married || blank_b_sectors != 0;
        // Installs the drive table right away, so code run after construction sees these files.
        use();
    }
    // set_drive_table is a free function shared by every Rig, so open calls use again before each
    // open; a test may clear with_b to present drive A alone.
    void use() const {
        if (with_b) {
            set_drive_table({a, b});
        } else {
            set_drive_table({a});
        }
    }
    std::unique_ptr<VolumeContext> open() const {
        use();
        // create_volume_context gets -1 as its second argument when there is no drive B.
        return create_volume_context(0, with_b ? 1 : -1);
    }
    // Both fingerprints go into one string, with B left out when it is not in use, so prints taken
    // before and after a run compare whole drives.
    std::string prints() const { return fingerprint(a) + "|" + (with_b ? fingerprint(b) : ""); }
};

// The records a plan said it would leave (planned_partitions) are the records the volume holds
// after the run: same drives, numbers and entry bytes, same counts.
inline void expect_records_as_planned(const PartitionList& planned, const PartitionList& actual) {
    // Records are compared by index, so the planned and actual orders must match as well.
    EXPECT_EQ(planned.count_a, actual.count_a);
    EXPECT_EQ(planned.count_b, actual.count_b);
    ASSERT_EQ(planned.records.size(), actual.records.size());
    for (std::size_t i = 0; i < planned.records.size(); ++i) {
        const PartitionRecord& p = planned.records[i];
        const PartitionRecord& a = actual.records[i];
        EXPECT_EQ(p.drive, a.drive) << i;
        EXPECT_EQ(p.number, a.number) << i;
        EXPECT_EQ(p.entry.bytes, a.entry.bytes)
            << i << " planned " << p.entry.name() << " " << p.entry.physical_start() << "+"
            << p.entry.block_count() << ", found " << a.entry.name() << " "
            << a.entry.physical_start() << "+" << a.entry.block_count();
    }
}

inline std::uint64_t total_secs(const VolumeContext& ctx) {
    // The total comes from whichever superblock width the volume uses.
    return ctx.is_64bit ? ctx.super64.total_secs() : ctx.super32.total_secs();
}

inline std::uint64_t segment_total(const VolumeContext& ctx) {
    // Sums the rounded size of every segment of both widths; the expansion tests expect this to
    // equal total_secs afterwards.
    std::uint64_t total = 0;
    for (const auto& s : ctx.segments32) {
        total += rounded_size(s.size);
    }
    for (const auto& s : ctx.segments64) {
        total += rounded_size(s.size);
    }
    return total;
}

}  // namespace drovik::expandtest
