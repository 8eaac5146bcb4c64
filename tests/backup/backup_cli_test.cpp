// drovik-cli backup and verify on a built image: exit codes and what they print.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/stream.h"
#include "support/cli_runner.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using testing::CliRun;
using testing::run_cli;

// Backs up a married pair whose drive B follows partition 11, and verifies the file against both
// images. It then drops the file's last 512-byte sector and expects verify without drives to exit
// 1 with a PROBLEM line.
TEST(BackupCli, BackupThenVerifyAgainstTheSourceAndCatchATruncatedCopy) {
    testing::TempDir dir;
    testimg::ImageRecipe recipe;
    recipe.married = true;
    recipe.second_pair = false;  // drive B follows partition 11 in the devlist
    const auto layout = testimg::build_drive_images(recipe, dir.file("a.img"), dir.file("b.img"));
    const std::string tbk = dir.file("drive.tbk");
    // Begins with a space so it can be appended right after a command word or a file name.
    const std::string drives = " -a " + layout.path_a + " -b " + layout.path_b;

    CliRun r = run_cli(dir, "backup --yes" + drives + " " + tbk);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(tbk));

    r = run_cli(dir, "verify " + tbk + drives);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("checked: stream of partition 10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("matches its source drives"), std::string::npos) << r.out;

    std::filesystem::resize_file(tbk, std::filesystem::file_size(tbk) - 512);
    r = run_cli(dir, "verify " + tbk);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("PROBLEM: "), std::string::npos) << r.out;

    // Without drive B the married volume cannot be backed up: the reason, exit 1, no file.
    const std::string other = dir.file("other.tbk");
    r = run_cli(dir, "backup -a " + layout.path_a + " " + other);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Non-standard partition map found. Backup failed!"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(other));
}

// Covers a default and a --best backup. For each, the stream stored for partition 2 is compared
// with what deflate_partition makes of the same bytes in the matching mode, and each file must
// verify against drive A.
TEST(BackupCli, BestWritesZlibChunkStreamsAndTheDefaultTheFastOnes) {
    testing::TempDir dir;
    const auto layout = testimg::build_drive_images(testimg::ImageRecipe{}, dir.file("a.img"));
    const std::string fast = dir.file("fast.tbk"), best = dir.file("best.tbk");
    ASSERT_EQ(run_cli(dir, "backup --yes -a " + layout.path_a + " " + fast).code, 0);
    ASSERT_EQ(run_cli(dir, "backup --yes --best -a " + layout.path_a + " " + best).code, 0);

    // The first OS record's stream (partition 2) starts at os_data_at; compare it with the stream
    // each compressor makes of that partition.
    auto le64 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | b[at + static_cast<std::size_t>(i)];
        return v;
    };
    const testimg::PartitionFact& p2 = *layout.a.find(2);
    for (const auto& [path, mode] :
         {std::pair{fast, Compression::fast}, std::pair{best, Compression::best}}) {
        SCOPED_TRACE(path);
        const auto f = testing::read_whole_file(path);
        // Offset 164 holds where the OS stream data starts; the first 40-byte record begins at 708
        // and keeps its stream length 32 bytes in.
        const std::uint64_t at = le64(f, 164), n = le64(f, 708 + 32);
        ASSERT_LE(at + n, f.size());
        DriveHandle drive = open_path(layout.path_a, DriveAccess::read_only);
        // The seek returns the position reached, which must be the partition's first byte, its
        // start sector times 512.
        ASSERT_EQ(seek_to_byte(drive, p2.start * 512), p2.start * 512);
        const std::string own = dir.file("own.z");
        DriveHandle out = create_file(own);
        // The length deflate_partition returns must equal the recorded length n before the bytes
        // are compared.
        ASSERT_EQ(deflate_partition(drive, out, p2.sectors * 512, mode), n);
        EXPECT_TRUE(testing::read_whole_file(own) ==
                    std::vector<std::uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(at),
                                              f.begin() + static_cast<std::ptrdiff_t>(at + n)));
        EXPECT_EQ(run_cli(dir, "verify " + path + " -a " + layout.path_a).code, 0);
    }
}

}  // namespace
}  // namespace drovik
