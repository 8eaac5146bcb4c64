// Kernel backup and restore on built drive images: the length rules, the byte order, each
// refusal leaving the drive as it was, and failed copies reported as failures.

#include "backup/kernel.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"
#include "support/prompt_recorder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// 8192 sectors is 4 MiB. The length cases below clamp to this value.
constexpr std::uint32_t kPartitionSectors = 8192;  // the builder's kernel partitions

// A kernel file of `bytes` bytes: the kernel magic, then a pattern unlike the built kernels.
Bytes kernel_file(std::uint64_t bytes, std::uint8_t seed = 0x5A) {
    Bytes data(bytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // For example, with the default seed, byte 509 is 0x5A + 509*13 + 1 = 6708, stored as 6708
        // mod 256 = 52.
        data[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 509);
    }
    // The first four bytes are replaced by the kernel magic, which is compared big-endian against
    // kKernelMagic further down. Shorter files keep only the pattern.
    if (bytes >= 4) {
        data[0] = 0x00;
        data[1] = 0x52;
        data[2] = 0x50;
        data[3] = 0x4F;
    }
    return data;
}

void write_file(const std::string& path, const Bytes& data) {
    // An image of zero sectors is made before the bytes are written from offset 0. The file length
    // thus comes from the data alone, and the size checks depend on that length.
    testing::make_blank_image(path, 0);
    testing::write_file_bytes(path, 0, data);
}

struct KernelFixture : ::testing::Test {
    testing::TempDir dir;
    std::string image = dir.file("a.img");
    ti::ImageLayout layout;
    std::unique_ptr<VolumeContext> ctx;

    // Builds a single drive with no second pair, makes it the only entry of the drive table, and
    // opens it as drive 0 with no drive B (-1). kernel() looks up partition 3, which matches the
    // default active_boot.
    void build(bool swapped = false, std::uint8_t active_boot = 3) {
        ti::ImageRecipe recipe;
        recipe.second_pair = false;
        recipe.swapped = swapped;
        recipe.active_boot = active_boot;
        layout = ti::build_drive_images(recipe, image);
        set_drive_table({image});
        ctx = create_volume_context(0, -1);
        ASSERT_EQ(ctx->opened, 1);
    }
    // Dereferences the lookup directly, so it assumes build() has made an image that has partition
    // 3.
    const ti::PartitionFact& kernel() const { return *layout.a.find(3); }
    // The kernel partition and the sector after it, as they lie on the drive.
    Bytes kernel_area() const {
        // The extra sector past the partition lets the tests see any write that runs beyond the
        // partition's end.
        return ti::read_bytes(image, kernel().start * 512, (kernel().sectors + 1) * 512);
    }
    void TearDown() override {
        // Also empties the drive table so that the next test cannot open this test's image.
        clear_fault_plan();
        set_drive_table({});
    }
};

// The bytes of the active kernel partition in the recorder's order: the first `sectors`.
Bytes partition_bytes(const std::string& image, const ti::PartitionFact& p, std::uint64_t sectors,
                      bool swapped) {
    // Reads raw drive bytes. On a swapped image every 16-bit word is swapped back, so the result
    // compares directly with the saved file.
    Bytes b = ti::read_bytes(image, p.start * 512, sectors * 512);
    if (swapped) {
        ti::swap16(b);
    }
    return b;
}

struct BackupLengthCase {
    const char* name;
    std::optional<std::uint32_t> kernel_sectors;  // none: as the volume open read it (2560)
    std::uint64_t stored;
};

// Covers both byte orders. Each length case backs up over the same path, so every saved file
// replaces the previous one.
TEST_F(KernelFixture, BackupStoresTheKernelLengthOrTheWholePartition) {
    const BackupLengthCase cases[] = {
        {"kernel length from its header", std::nullopt, 2560},
        {"length not known", 0, kPartitionSectors},
        {"length equal to the partition", kPartitionSectors, kPartitionSectors},
        {"length above the partition", kPartitionSectors + 1, kPartitionSectors},
    };
    for (bool swapped : {false, true}) {
        build(swapped);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (swapped ? ", swapped" : ""));
            // nullopt keeps the length that create_volume_context read. The other cases overwrite
            // it, and both 0 and more than the partition fall back to the whole 8192 sectors.
            if (c.kernel_sectors) {
                ctx->kernel_sectors = *c.kernel_sectors;
            }
            const std::string file = dir.file("k.tak");
            testing::PromptRecorder prompts;
            // Success is 1, failure is -1.
            EXPECT_EQ(backup_kernel(ctx.get(), file), 1);
            EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Drovik] Kernel is Backed Up!"});
            const Bytes saved = testing::read_whole_file(file);
            EXPECT_EQ(saved.size(), c.stored * 512);
            EXPECT_EQ(saved, partition_bytes(image, kernel(), c.stored, swapped));
            ASSERT_GE(saved.size(), 4u);
            // The file starts with the magic in big-endian even on swapped drives, because the
            // backup holds bytes in the recorder's order rather than the drive's.
            EXPECT_EQ(ti::get_be32(saved, 0), kKernelMagic) << "the recorder's own byte order";
            EXPECT_FALSE(std::filesystem::exists(file + ".partial"));
        }
    }
}

// Each failure case must report one failure line, leave the older backup intact, and leave no
// ".partial" file behind.
TEST_F(KernelFixture, FailedBackupLeavesNoFileAndKeepsAnOlderOne) {
    build();
    const std::string file = dir.file("k.tak");
    const Bytes older = {1, 2, 3};
    struct Case {
        const char* name;
        FaultPlan plan;
        std::uint64_t drive_sectors;  // 0: the image as built; else cut to this many sectors
        bool no_kernel;
    };
    const Case cases[] = {
        {"file write fails", {.file_write = 2}, 0, false},
        {"drive read fails", {.drive_read = 1}, 0, false},
        {"file flush fails", {.fail_flush = true}, 0, false},
        {"drive ends inside the kernel", {}, kernel().start + 100, false},
        {"no active kernel partition", {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same three-byte older backup, which must come through the
        // failure unchanged.
        write_file(file, older);
        if (c.drive_sectors != 0) {
            // The image stays cut for all cases that follow in this loop.
            std::filesystem::resize_file(image, c.drive_sectors * 512);
        }
        // A fresh context built from copied records, with drive_a set to 0. A case can then change
        // its bootpage without affecting the fixture's ctx.
        VolumeContext records;
        records.partitions = ctx->partitions;
        records.bootpage = ctx->bootpage;
        records.kernel_sectors = ctx->kernel_sectors;
        records.drive_a = 0;
        if (c.no_kernel) {
            records.bootpage[2] = 4;  // Root 1, an Ext2 partition
        }
        testing::PromptRecorder prompts;
        set_fault_plan(c.plan);
        EXPECT_EQ(backup_kernel(&records, file), -1);
        clear_fault_plan();
        EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Drovik] Kernel Backup failed!"});
        EXPECT_EQ(testing::read_whole_file(file), older) << "the older backup survives";
        EXPECT_FALSE(std::filesystem::exists(file + ".partial"));
    }
    testing::PromptRecorder prompts;
    // The folder path must not be turned into a backup, and the folder must still exist
    // afterwards.
    EXPECT_EQ(backup_kernel(nullptr, file), -1);
    EXPECT_EQ(backup_kernel(ctx.get(), dir.path().string()), -1) << "a folder is no file";
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

struct RestoreLengthCase {
    const char* name;
    std::uint64_t file_bytes;
    std::uint64_t written_sectors;
};

TEST_F(KernelFixture, RestoreWritesTheWholeSectorsOfTheFileUpToThePartition) {
    // 1048576 bytes is 2048 sectors. The 300 bytes of a partial last sector are dropped rather
    // than padded, and any file longer than the partition is cut at 8192 sectors.
    const RestoreLengthCase cases[] = {
        {"exactly 1048576 bytes", 1048576, 2048},
        {"partial last sector dropped", 1048576 + 300, 2048},
        {"file as long as the partition", kPartitionSectors * 512, kPartitionSectors},
        {"file longer than the partition", kPartitionSectors * 512 + 4096, kPartitionSectors},
    };
    for (bool swapped : {false, true}) {
        build(swapped);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (swapped ? ", swapped" : ""));
            const Bytes data = kernel_file(c.file_bytes);
            const std::string file = dir.file("k.tak");
            write_file(file, data);
            const Bytes before = kernel_area();

            testing::PromptRecorder prompts;
            // Set to 1 first, so that the check below shows restore_kernel recording the length it
            // actually wrote.
            ctx->kernel_sectors = 1;
            EXPECT_EQ(restore_kernel(ctx.get(), file), 1);
            EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Drovik] Kernel is Restored!"});
            EXPECT_EQ(ctx->kernel_sectors, c.written_sectors);

            // The expected area is the old area with the file's first written_sectors * 512 bytes
            // laid over its start. Those bytes are swapped into drive order on swapped images. The
            // rest of the partition and the sector after it keep their old bytes.
            Bytes expected = before;
            Bytes on_drive_order(
                data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.written_sectors * 512));
            if (swapped) {
                ti::swap16(on_drive_order);
            }
            std::copy(on_drive_order.begin(), on_drive_order.end(), expected.begin());
            EXPECT_EQ(kernel_area(), expected)
                << "the file's whole sectors, nothing past them or past the partition";
        }
    }
}

// Each refusal must print exactly one given line, leave the recorded length at its marker value,
// and change neither the bytes nor the size of the image.
TEST_F(KernelFixture, RestoreRefusalsLeaveTheDriveUntouched) {
    build();
    const std::string file = dir.file("k.tak");
    struct Case {
        const char* name;
        std::optional<Bytes> data;   // none: no file
        std::uint64_t sparse_bytes;  // > 0: a sparse file of this size with the kernel magic
        bool no_kernel;
        bool partition_past_drive_end;
        const char* line;
    };
    Bytes bad_magic = kernel_file(1048576);
    // Changing byte 3 spoils only the magic. The size stays at exactly 1048576 bytes, which would
    // otherwise be accepted.
    bad_magic[3] = 0x50;
    const Case cases[] = {
        {"no file", std::nullopt, 0, false, false, "[Drovik] Kernel Restore failed!"},
        {"wrong magic", bad_magic, 0, false, false,
         "[Drovik] Not a valid kernel backup. Aborting!"},
        {"shorter than the magic", Bytes{0x00, 0x52}, 0, false, false,
         "[Drovik] Not a valid kernel backup. Aborting!"},
        {"one byte under 1048576", kernel_file(1048575), 0, false, false,
         "[Drovik] Kernel file size seems too small. Make sure it's uncompressed. Restore failed!"},
        {"size needs more than 32 bits", std::nullopt, (std::uint64_t{1} << 32) + 512, false, false,
         "[Drovik] Kernel file size seems too big.  Restore failed!"},
        {"no active kernel partition", kernel_file(1048576), 0, true, false,
         "[Drovik] Kernel Restore failed!"},
        {"partition beyond the drive", kernel_file(1048576), 0, false, true,
         "[Drovik] Kernel Restore failed!"},
    };
    const Bytes before = kernel_area();
    const auto size = std::filesystem::file_size(image);
    // Removing the file first means the "no file" case really finds nothing at the path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.data) {
            write_file(file, *c.data);
        } else if (c.sparse_bytes > 0) {
            // A 512-byte file carrying the magic is extended by resize_file to 2^32 + 512 bytes,
            // so the test never writes 4 GiB of data itself.
            write_file(file, kernel_file(512));
            std::filesystem::resize_file(file, c.sparse_bytes);
        }
        VolumeContext records;
        records.partitions = ctx->partitions;
        records.bootpage = ctx->bootpage;
        records.drive_a = 0;
        // 77 is a marker value that no refused restore may change.
        records.kernel_sectors = 77;
        if (c.no_kernel) {
            records.bootpage[2] = 4;
        }
        if (c.partition_past_drive_end) {
            for (auto& p : records.partitions.records) {
                if (p.number == 3) {
                    // Moves partition 3's start to 100 sectors before the end of the image, so its
                    // 8192 sectors run past the drive.
                    p.entry.set_physical_start(static_cast<std::uint32_t>(size / 512 - 100));
                }
            }
        }
        testing::PromptRecorder prompts;
        // record_opens logs every handle opened, so the loop below can check that the drive was
        // never opened writable during a refusal.
        set_fault_plan(FaultPlan{.record_opens = true});
        EXPECT_EQ(restore_kernel(&records, file), -1);
        for (const auto& h : opened_handles()) {
            EXPECT_FALSE(h.kind == HandleKind::drive && h.writable)
                << "drive opened for writing before every check passed";
        }
        clear_fault_plan();
        EXPECT_EQ(prompts.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(records.kernel_sectors, 77u);
        EXPECT_EQ(kernel_area(), before);
        // An unchanged size shows that nothing was written past the end of the image to extend it.
        EXPECT_EQ(std::filesystem::file_size(image), size);
    }
    testing::PromptRecorder prompts;
    // A null context is refused with the general failure line.
    EXPECT_EQ(restore_kernel(nullptr, file), -1);
    EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Drovik] Kernel Restore failed!"});
}

TEST_F(KernelFixture, FailedRestoreCopyIsReportedAsAFailure) {
    build();
    const std::string file = dir.file("k.tak");
    // A file of exactly 8192 sectors, so the restore copies the whole 4 MiB partition in several
    // pieces.
    write_file(file, kernel_file(kPartitionSectors * 512));
    const FaultPlan plans[] = {
        {.drive_write = 1},
        {.drive_write = 3},  // a 512 KiB piece in the middle of the 4 MiB kernel
        {.file_read = 2},    // the first piece (the 40-byte head is read first)
        {.fail_flush = true},
    };
    for (const FaultPlan& plan : plans) {
        testing::PromptRecorder prompts;
        // The marker must survive: a failed copy must not record a kernel length.
        ctx->kernel_sectors = 77;
        set_fault_plan(plan);
        EXPECT_EQ(restore_kernel(ctx.get(), file), -1);
        clear_fault_plan();
        EXPECT_EQ(prompts.lines(), std::vector<std::string>{"[Drovik] Kernel Restore failed!"});
        EXPECT_EQ(ctx->kernel_sectors, 77u) << "no length recorded for a kernel not written";
    }
}

}  // namespace
}  // namespace drovik
