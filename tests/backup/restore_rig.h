// Backups of built images restored onto target images: the source, its backup file, the file
// taken apart into its sections (so that tests can damage or extend it), and the checks of a
// restored drive made with this test's own readers.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/restore.h"
#include "expand/expand_rig.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik::restoretest {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;
using expandtest::fingerprint;

// The backup file's fields are little-endian, unlike the big-endian MFS fields written with
// put_be32 elsewhere.
inline std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
inline std::uint64_t le64(const Bytes& b, std::size_t at) {
    return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32;
}
inline void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline void put_le64(Bytes& b, std::size_t at, std::uint64_t v) {
    put_le32(b, at, static_cast<std::uint32_t>(v));
    put_le32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// Truncates, so the written file holds exactly these bytes.
inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A backup file taken apart: header, bootpage, records (40 bytes each), one stream per record
// (empty for media regions) and the media section as it lies.
struct TbkParts {
    Bytes header;
    Bytes bootpage;
    std::vector<Bytes> os, mfs;
    std::vector<Bytes> os_streams, mfs_streams;
    Bytes media;

    // The layout is a 196-byte header, a 512-byte bootpage at 196, and 40-byte records from 708.
    // The record counts sit at header offsets 104 and 108. Streams start at the offset stored at
    // 164, each as long as its record's 64-bit value at byte 32, and the media bytes fill the rest
    // of the file.
    static TbkParts read(const std::string& path) {
        const Bytes f = testing::read_whole_file(path);
        TbkParts t;
        t.header.assign(f.begin(), f.begin() + 196);
        t.bootpage.assign(f.begin() + 196, f.begin() + 708);
        const std::uint32_t os_count = le32(f, 104), mfs_count = le32(f, 108);
        std::size_t at = 708;
        for (std::uint32_t i = 0; i < os_count + mfs_count; ++i, at += 40) {
            (i < os_count ? t.os : t.mfs).emplace_back(f.begin() + at, f.begin() + at + 40);
        }
        // The streams are read back to back, the OS streams first and then the MFS streams, in
        // record order.
        std::uint64_t data = le64(f, 164);
        for (const Bytes& r : t.os) {
            t.os_streams.emplace_back(f.begin() + data, f.begin() + data + le64(r, 32));
            data += le64(r, 32);
        }
        for (const Bytes& r : t.mfs) {
            t.mfs_streams.emplace_back(f.begin() + data, f.begin() + data + le64(r, 32));
            data += le64(r, 32);
        }
        t.media.assign(f.begin() + data, f.end());
        return t;
    }

    // Lays the parts out again with consistent counts, offsets and file_sectors.
    void write(const std::string& path) {
        Bytes f = header;
        put_le32(f, 104, static_cast<std::uint32_t>(os.size()));
        put_le32(f, 108, static_cast<std::uint32_t>(mfs.size()));
        f.insert(f.end(), bootpage.begin(), bootpage.end());
        for (const auto* list : {&os, &mfs}) {
            for (const Bytes& r : *list) {
                f.insert(f.end(), r.begin(), r.end());
            }
        }
        put_le64(f, 140, 708);
        put_le64(f, 148, 708 + 40 * os.size());
        put_le64(f, 164, 708 + 40 * (os.size() + mfs.size()));
        for (const Bytes& s : os_streams) {
            f.insert(f.end(), s.begin(), s.end());
        }
        put_le64(f, 172, f.size());
        for (const Bytes& s : mfs_streams) {
            f.insert(f.end(), s.begin(), s.end());
        }
        put_le64(f, 156, f.size());
        f.insert(f.end(), media.begin(), media.end());
        // The length in sectors is rounded down when the file is not a multiple of 512.
        put_le64(f, 132, f.size() / 512);
        write_file(path, f);
    }
};

// Compresses into a buffer of compressBound bytes, then shrinks it to the size that zlib reports.
inline Bytes deflate_bytes(const Bytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
    out.resize(size);
    return out;
}

// The sector count goes at byte 24 and the stream length at byte 32, the field read() uses to find
// each stream.
inline Bytes make_record(std::uint32_t number, std::uint64_t sectors, std::uint64_t stream) {
    Bytes r(40, 0);
    put_le32(r, 0, number);
    put_le32(r, 12, 1);
    put_le64(r, 24, sectors);
    put_le64(r, 32, stream);
    return r;
}

// The media records of a backup file: (inode, sector count, volume sector, data offset).
struct MediaRecord {
    std::uint32_t inode = 0, sectors = 0;
    std::uint64_t volume_sector = 0, data_at = 0;
};
// The count is read from header offset 116 and the records start at the offset stored at 156. Each
// record is a 24-byte head followed by its data, so a 2-sector record advances 24 + 1024 = 1048
// bytes.
inline std::vector<MediaRecord> media_records(const std::string& tbk) {
    const Bytes f = testing::read_whole_file(tbk);
    std::vector<MediaRecord> out;
    std::uint64_t at = le64(f, 156);
    for (std::uint32_t i = 0; i < le32(f, 116); ++i) {
        MediaRecord m{le32(f, at), le32(f, at + 4), le64(f, at + 16), at + 24};
        out.push_back(m);
        at += 24 + 512ull * m.sectors;
    }
    return out;
}

// A source drive (pair) built from a recipe and its backup.
struct Source {
    testing::TempDir dir;
    ti::ImageRecipe recipe;
    ti::ImageLayout layout;
    std::string tbk = dir.file("backup.tbk");
    std::uint64_t retain = 0;
    int boundary = 0;
    std::string software, model;
    std::uint32_t loop_set = 0;

    // Married recipes register both images as drives 0 and 1, and the others only drive A. The
    // values needed later are recorded before backup_drive writes tbk.
    explicit Source(const ti::ImageRecipe& r) : recipe(r) {
        layout = ti::build_drive_images(recipe, dir.file("src_a.img"), dir.file("src_b.img"));
        if (recipe.married) {
            set_drive_table({layout.path_a, layout.path_b});
        } else {
            set_drive_table({layout.path_a});
        }
        auto ctx = create_volume_context(0, recipe.married ? 1 : -1);
        EXPECT_EQ(ctx->opened, 1);
        retain = retain_limit(*ctx);
        // A drive with no boundary partition is recorded as 0.
        boundary = boundary_partition(*ctx).value_or(0);
        software = ctx->software;
        model = ctx->model;
        loop_set = ctx->loop_set;
        EXPECT_EQ(backup_drive(*ctx, tbk, nullptr), 1);
    }
};

// Every report of a run.
struct Reports {
    std::vector<std::pair<std::string, ProgressKind>> calls;
    std::string stop_at;  // a progress text whose report answers with a stop request
    ProgressSink sink() {
        // Records each report in order. The report returns -1 only for a Progress report whose
        // text equals stop_at, so an empty stop_at never stops the run.
        return [this](const std::string& t, ProgressKind k, int) {
            calls.emplace_back(t, k);
            return !stop_at.empty() && t == stop_at && k == ProgressKind::Progress ? -1 : 1;
        };
    }
    std::string errors() const {
        std::string all;
        for (const auto& [t, k] : calls) {
            if (k == ProgressKind::Error) {
                all += t + "\n";
            }
        }
        return all;
    }
    // The run counts as finished only if its last report is "All Done!" of kind Finished.
    bool finished() const {
        return !calls.empty() && calls.back() == std::pair<std::string, ProgressKind>(
                                                     "All Done!", ProgressKind::Finished);
    }
};

// Plans and runs a restore of `tbk` onto the images (drive A, optional drive B).
inline int restore_onto(const std::string& tbk, const std::string& a, const std::string& b,
                        Reports& reports, std::uint32_t swap_mb = kDefaultSwapMb,
                        VolumeContext* out = nullptr) {
    set_drive_table(b.empty() ? std::vector<std::string>{a} : std::vector<std::string>{a, b});
    VolumeContext local;
    // Passing out lets the caller inspect the target context after the restore. Otherwise a local
    // context is used and discarded.
    VolumeContext& target = out ? *out : local;
    target.drive_a = 0;
    // -1 means no drive B, matching the one-entry drive table above.
    target.drive_b = b.empty() ? -1 : 1;
    RestoreOptions options;
    options.swap_mb = swap_mb;
    return restore_drive(target, tbk, options, reports.sink());
}

inline RestorePlan plan_onto(const std::string& tbk, const std::string& a,
                             const std::string& b = "", std::uint32_t swap_mb = kDefaultSwapMb) {
    set_drive_table(b.empty() ? std::vector<std::string>{a} : std::vector<std::string>{a, b});
    VolumeContext target;
    target.drive_a = 0;
    target.drive_b = b.empty() ? -1 : 1;
    RestoreOptions options;
    options.swap_mb = swap_mb;
    return plan_restore(target, tbk, options);
}

// The map entries of an image as this test reads them.
inline std::vector<PartitionEntry> read_map(const std::string& image, bool swapped) {
    std::vector<PartitionEntry> entries;
    const PartitionEntry first = expandtest::read_entry(image, 1, swapped);
    // The first entry's map_entries gives the count. Reading stops before entry 64 whatever that
    // count says.
    for (std::uint32_t n = 1; n <= first.map_entries() && n < 64; ++n) {
        entries.push_back(expandtest::read_entry(image, static_cast<int>(n), swapped));
    }
    return entries;
}

inline bool all_zero(const std::string& image, std::uint64_t sector, std::uint64_t sectors) {
    for (std::uint64_t done = 0; done < sectors;) {
        // Reads at most 8192 sectors (4 MiB) at a time. A short read, such as a range past the
        // image end, makes the result false.
        const std::uint64_t piece = std::min<std::uint64_t>(sectors - done, 8192);
        const Bytes b = ti::read_bytes(image, (sector + done) * 512, piece * 512);
        if (b.size() != piece * 512 ||
            std::any_of(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; })) {
            return false;
        }
        done += piece;
    }
    return true;
}

}  // namespace drovik::restoretest
