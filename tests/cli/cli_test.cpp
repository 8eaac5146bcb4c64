// drovik-cli run as a separate process, as a user runs it: exit codes, what goes to standard
// output and standard error, confirmations without a terminal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "disk/discovery.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "report/mfsinfo.h"
#include "support/cli_runner.h"
#include "support/image_builder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using testing::CliRun;
using testing::run_cli;
using testing::slurp;

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Runs drovik-cli with standard input from /dev/null (no terminal).
bool contains(const std::string& text, const std::string& part) {
    // Substring test rather than equality, so a check holds however much other text the program
    // prints around the expected message.
    return text.find(part) != std::string::npos;
}

// Joins seconds and nanoseconds, so a write within the same second still changes the string; equal
// strings before and after a run mean the file's modification time did not move.
std::string modified_time(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Every argument list here is expected to give exit code 2, a code kept apart from the 1 that a
// failing but well-formed command returns.
TEST(Cli, UsageErrorsExitWith2) {
    testing::TempDir dir;
    // The empty entry runs the program with no arguments at all; the others are an unknown
    // command, a command with no subcommand or no drive, an unknown flag, and a fix whose option
    // value is not accepted.
    const char* usage_errors[] = {
        "",
        "frob",
        "info",
        "info -a x.img --bogus",
        "bootpage",
        "bootpage backup -a x.img",
        "bootpage fix -a x.img",
        "bootpage fix -a x.img --option 3",
    };
    for (const char* args : usage_errors) {
        EXPECT_EQ(run_cli(dir, args).code, 2) << args;
    }
    // Help on a subcommand is not a usage error: it exits 0 and must mention the --option flag
    // that fix requires.
    const CliRun help = run_cli(dir, "bootpage fix --help");
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(contains(help.out, "--option"));
}

TEST(Cli, InfoPrintsExactlyTheReportAndLeavesTheDriveAlone) {
    testing::TempDir dir;
    ti::ImageRecipe recipe;
    recipe.second_pair = false;
    const std::string image = dir.file("a.img");
    ti::build_drive_images(recipe, image);
    // With the image as the only table entry it is drive 0, so the volume opened here is the same
    // drive the command will read.
    set_drive_table({image});
    auto ctx = create_volume_context(0, -1);
    ASSERT_EQ(ctx->opened, 1);
    // The expected report is produced in-process from the same volume, so the command's standard
    // output must match it byte for byte, with nothing else on either stream.
    const std::string report = mfsinfo_text(*ctx);
    // Modification time and sector 0 are captured before any command runs, so the final checks
    // cover all three runs, including the failing one.
    const std::string stamp = modified_time(image);
    const Bytes sector0 = ti::read_sector(image, 0);

    const CliRun r = run_cli(dir, "info -a " + image);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.err, "");

    // With --report the same text goes to the named file and standard output stays empty.
    const CliRun to_file = run_cli(dir, "info -a " + image + " --report " + dir.file("r.txt"));
    EXPECT_EQ(to_file.code, 0);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(slurp(dir.file("r.txt")), report);

    // The parent directory "no" does not exist, so the report cannot be written and the command
    // exits 1.
    EXPECT_EQ(run_cli(dir, "info -a " + image + " --report " + dir.file("no/r.txt")).code, 1);
    EXPECT_EQ(modified_time(image), stamp) << "reading commands never write the drive";
    EXPECT_EQ(ti::read_sector(image, 0), sector0);
}

TEST(Cli, InfoFailsOnADriveThatIsNoRecorderDrive) {
    testing::TempDir dir;
    // A 64-sector blank image with a few non-zero bytes at the start, so it is not all zeros yet
    // carries no recorder format.
    testing::make_blank_image(dir.file("pc.img"), 64);
    testing::write_file_bytes(dir.file("pc.img"), 0, {0x33, 0xC0, 0x8E});

    const CliRun blank = run_cli(dir, "info -a " + dir.file("pc.img"));
    EXPECT_EQ(blank.code, 1);
    EXPECT_EQ(blank.out, "");
    EXPECT_TRUE(contains(blank.err, "Not a Tivo Drive!")) << blank.err;

    // A path that does not exist gives a different message from a drive that opens but is not a
    // recorder drive; both exit 1 with empty standard output.
    const CliRun missing = run_cli(dir, "info -a " + dir.file("none.img"));
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(contains(
        missing.err, "mfs_initialize: Error Number: 4, Error Message: Cannot open a Tivo Drive!"))
        << missing.err;
}

TEST(Cli, FixAsksAndWritesOnlyWithYes) {
    testing::TempDir dir;
    ti::ImageRecipe recipe;
    recipe.swapped = true;
    recipe.second_pair = false;
    const std::string image = dir.file("a.img");
    ti::build_drive_images(recipe, image);
    const Bytes before = ti::read_sector(image, 0);

    // Standard input is not a terminal, so without --yes the question is printed, nothing answers
    // it, and the command exits 1.
    const CliRun refused = run_cli(dir, "bootpage fix -a " + image + " --option 2");
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(contains(refused.err,
                         "[Fix Bootpage] You are about to write to Tivo drive(s). Are you sure?"))
        << refused.err;
    // The question names the drive by number and path, and the refusal mentions --yes as the way
    // to confirm.
    EXPECT_TRUE(contains(refused.err, "Drive A: 0 (" + image)) << refused.err;
    EXPECT_TRUE(contains(refused.err, "--yes"));
    EXPECT_EQ(ti::read_sector(image, 0), before) << "nothing written without an answer";

    // The same command with --yes writes sector 0 and exits 0.
    const CliRun fixed = run_cli(dir, "bootpage fix -a " + image + " --option 2 --yes");
    EXPECT_EQ(fixed.code, 0) << fixed.err;
    EXPECT_TRUE(contains(fixed.err, "[Bootpage Fix] Bootpage is Fixed!"));
    const Bytes after = ti::read_sector(image, 0);
    // After the fix, the first four bytes of sector 0 must equal this exact sequence.
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 4), (Bytes{0x92, 0x14, 0x03, 0x06}));

    // A drive without a recorder format is asked about with the stronger wording.
    const std::string pc = dir.file("pc.img");
    // An all-zero image has no recorder format, so the question uses the wording for a Dos or
    // Windows drive, and sector 0 stays 512 zero bytes.
    testing::make_blank_image(pc, 64);
    const CliRun pc_refused = run_cli(dir, "bootpage fix -a " + pc + " --option 1");
    EXPECT_EQ(pc_refused.code, 1);
    EXPECT_TRUE(
        contains(pc_refused.err,
                 "[Fix Bootpage] You are about to overwrite Dos or Windows Drive.\nAre you sure?"))
        << pc_refused.err;
    EXPECT_EQ(ti::read_sector(pc, 0), Bytes(512, 0));
}

TEST(Cli, BootpageBackupAndRestore) {
    testing::TempDir dir;
    const std::string pc = dir.file("pc.img");
    testing::make_blank_image(pc, 64);
    testing::write_file_bytes(pc, 0, {0x33, 0xC0, 0x8E});
    const std::string rec = dir.file("rec.img");
    testing::make_blank_image(rec, 64);
    // One image is given a recorder-style start in sector 0, the other the same non-recorder bytes
    // used above, so backup and restore can be tried between them.
    testing::write_file_bytes(rec, 0, {0x14, 0x92, 3, 6, 'r', 'o', 'o', 't'});

    // The backup file must be exactly sector 0 of the source; a missing source drive makes backup
    // exit 1.
    const CliRun backup = run_cli(dir, "bootpage backup -a " + rec + " " + dir.file("b.tbp"));
    EXPECT_EQ(backup.code, 0);
    EXPECT_TRUE(contains(backup.err, "[Bootpage Backup] Bootpage is Backed Up!"));
    EXPECT_EQ(testing::read_whole_file(dir.file("b.tbp")), ti::read_sector(rec, 0));
    EXPECT_EQ(run_cli(dir, "bootpage backup -a " + dir.file("none.img") + " x.tbp").code, 1);

    // Onto a PC drive: the stronger wording, and nothing without --yes.
    const CliRun refused = run_cli(dir, "bootpage restore -a " + pc + " " + dir.file("b.tbp"));
    // Restoring onto the non-recorder image asks with the MBR wording and, unanswered, leaves its
    // first byte as it was.
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(contains(refused.err,
                         "[Restore Bootpage] You are about to overwrite MBR (sector 0) of a Dos or "
                         "Windows Drive.\nAre you sure?"))
        << refused.err;
    EXPECT_EQ(ti::read_sector(pc, 0)[0], 0x33);

    // Confirmed, the restore makes sector 0 of the target identical to sector 0 of the source.
    const CliRun restored =
        run_cli(dir, "bootpage restore -a " + pc + " " + dir.file("b.tbp") + " --yes");
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_TRUE(contains(restored.err, "[Bootpage Restore] Bootpage is Restored!"));
    EXPECT_EQ(ti::read_sector(pc, 0), ti::read_sector(rec, 0));

    // A one-sector file of zeros is rejected as a bootpage backup even with the short -y
    // confirmation, and the target's first byte is left unchanged.
    testing::make_blank_image(dir.file("zero.tbp"), 1);
    const CliRun bad =
        run_cli(dir, "bootpage restore -a " + rec + " " + dir.file("zero.tbp") + " -y");
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(contains(bad.err, "[Bootpage Restore] Not a bootpage backup. Aborting!"));
    EXPECT_EQ(ti::read_sector(rec, 0)[0], 0x14);
}

// A loop device showing an image file; detached when the test ends.
class LoopDevice {
  public:
    // Runs losetup to attach the image to the first free loop device and keeps the device path it
    // prints; device_ stays empty if popen fails, nothing is read, or losetup exits non-zero.
    explicit LoopDevice(const std::string& image) {
        FILE* p = ::popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
        if (p == nullptr) {
            return;
        }
        char buf[256] = {};
        if (std::fgets(buf, sizeof buf, p) != nullptr) {
            device_ = buf;
            // Strips the trailing newline and spaces from losetup's output so the path can be
            // pasted into commands and matched in listings.
            while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) {
                device_.pop_back();
            }
        }
        // A non-zero status means no device was attached, so any text read is dropped and device()
        // reports empty.
        if (::pclose(p) != 0) {
            device_.clear();
        }
    }
    // Detaches only a device this object attached.
    ~LoopDevice() {
        if (!device_.empty()) {
            std::system(("losetup -d " + device_ + " 2>/dev/null").c_str());
        }
    }
    // Copying is removed so exactly one object owns the device and it is detached once.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& device() const { return device_; }

  private:
    std::string device_;
};

// Skips rather than fails where the machine cannot attach a loop device: no root, no losetup, or
// losetup refused.
TEST(Cli, AttachedImageIsListedAndReportsLikeTheImage) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to attach a loop device";
    }
    if (std::system("command -v losetup >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "losetup is not installed";
    }
    testing::TempDir dir;
    ti::ImageRecipe recipe;
    recipe.second_pair = false;
    const std::string image = dir.file("rec.img");
    ti::build_drive_images(recipe, image);
    LoopDevice loop(image);
    if (loop.device().empty()) {
        GTEST_SKIP() << "no loop device could be attached";
    }

    // The drives listing must carry a line for the loop device, matched with a space on each side
    // so one device name cannot match inside a longer one.
    const CliRun drives = run_cli(dir, "drives");
    EXPECT_EQ(drives.code, 0) << drives.err;
    std::istringstream lines(drives.out);
    bool listed = false;
    for (std::string line; std::getline(lines, line);) {
        if (contains(line, " " + loop.device() + " ")) {
            listed = true;
            // That line must show the recorder type, the name of the backing image file, and
            // "Unknown".
            EXPECT_TRUE(contains(line, "Tivo series 2 or 3")) << line;
            EXPECT_TRUE(contains(line, "rec.img")) << line;
            EXPECT_TRUE(contains(line, "Unknown")) << line;
        }
    }
    EXPECT_TRUE(listed) << drives.out;

    // Reading the drive through the loop device must give the same report as reading the image
    // file directly.
    const CliRun from_image = run_cli(dir, "info -a " + image);
    const CliRun from_loop = run_cli(dir, "info -a " + loop.device());
    EXPECT_EQ(from_loop.code, 0) << from_loop.err;
    EXPECT_FALSE(from_loop.out.empty());
    EXPECT_EQ(from_loop.out, from_image.out);
}

TEST(Cli, RefusesMountedDrivesAndTheSystemDrive) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to attach and mount a loop device";
    }
    testing::TempDir dir;
    const std::string image = dir.file("fs.img");
    // 16384 sectors make an 8 MiB image, enough for mkfs.ext2 to format and mount.
    testing::make_blank_image(image, 16384);
    if (std::system(("mkfs.ext2 -q -F " + image + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "mkfs.ext2 is not available";
    }
    LoopDevice loop(image);
    if (loop.device().empty()) {
        GTEST_SKIP() << "no loop device could be attached";
    }
    const std::string point = dir.file("mnt");
    std::filesystem::create_directory(point);
    if (std::system(("mount " + loop.device() + " " + point + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "mounting is not allowed here";
    }
    // Declared after the loop device, so it is destroyed first: the filesystem is unmounted before
    // losetup -d detaches the device.
    struct Unmount {
        std::string point;
        ~Unmount() { std::system(("umount " + point + " 2>/dev/null").c_str()); }
    } unmount{point};

    // The mount is detected both through the loop device and through the image file behind it.
    for (const std::string& drive : {image, loop.device()}) {
        const CliRun r = run_cli(dir, "bootpage restore -a " + drive + " x.tbp --yes");
        EXPECT_EQ(r.code, 1) << drive;
        EXPECT_TRUE(contains(r.err, "is mounted at " + point)) << r.err;
        // The refusal comes before the confirmation question, so even --yes cannot reach a write;
        // info on the mounted drive also exits 1.
        EXPECT_FALSE(contains(r.err, "Are you sure?")) << "refused before any question";
        EXPECT_EQ(run_cli(dir, "info -a " + drive).code, 1);
    }

    // The default table is switched in only to find the system drive's number and path, then
    // emptied again before any command runs.
    use_default_drive_table();
    const int system = system_drive_number();
    const auto system_path = drive_path(system);
    set_drive_table({});
    if (!system_path) {
        GTEST_SKIP() << "the running system is not on a block device of this machine";
    }
    // A backup only reads the drive, yet it is refused on the system drive too.
    const CliRun r = run_cli(dir, "bootpage backup -a " + *system_path + " " + dir.file("s.tbp"));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "holds the running system")) << r.err;
    // The refusal comes before the backup file is created.
    EXPECT_FALSE(std::filesystem::exists(dir.file("s.tbp")));
}

}  // namespace
}  // namespace drovik
