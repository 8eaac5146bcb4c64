// Operations that only read a drive open it read-only. Each is run on an image file that the
// kernel refuses to open for writing (the immutable attribute, which binds root too), and every
// drive handle it opened is checked for its access mode. Add a row for each new reading
// operation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "backup/backup.h"
#include "backup/kernel.h"
#include "backup/verify.h"
#include "disk/discovery.h"
#include "layout/bootpage.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "report/mfsinfo.h"
#include "support/image_builder.h"
#include "support/prompt_recorder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;

// Sets or clears the immutable attribute of a file; errno tells why it failed.
bool set_immutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// What a reading operation gets to work with: the drive table holds the immutable image as
// drive 0 (and drive B as 1 when there is one); files go to `dir`.
struct ReadOnlyEnv {
    const testing::TempDir& dir;
    const ti::ImageLayout& layout;
};

struct ReadingOperation {
    const char* name;
    std::function<bool(const ReadOnlyEnv&)> run;  // true when the operation succeeded
};

const ReadingOperation kOperations[] = {
    {"drive list",
     [](const ReadOnlyEnv&) {
         const int count = scan_drives(true);
         return count == 1 && is_recorder_format(drive_list().entries[0].format);
     }},
    {"volume open and Mfsinfo report",
     [](const ReadOnlyEnv& env) {
         auto ctx = create_volume_context(0, -1);
         return ctx && ctx->opened == 1 &&
                mfsinfo_write_text(ctx.get(), env.dir.file("report.txt")) == 1;
     }},
    {"bootpage backup",
     [](const ReadOnlyEnv& env) { return backup_bootpage(0, env.dir.file("boot.tbp")) == 1; }},
    {"kernel backup",
     [](const ReadOnlyEnv& env) {
         auto ctx = create_volume_context(0, -1);
         return ctx && backup_kernel(ctx.get(), env.dir.file("kernel.tak")) == 1;
     }},
    {"backup and verify against the drive",
     [](const ReadOnlyEnv& env) {
         auto ctx = create_volume_context(0, -1);
         const std::string file = env.dir.file("drive.tbk");
         return ctx && backup_drive(*ctx, file, {}) == 1 && verify_backup(file, ctx.get()).ok();
     }},
};

// The same operations through drovik-cli; IMAGE and DIR are replaced by the paths.
const char* const kCliOperations[] = {
    "info -a IMAGE",
    "info -a IMAGE --report DIR/report.txt",
    "bootpage backup -a IMAGE DIR/boot.tbp",
    "kernel backup -a IMAGE DIR/kernel.tak",
    "backup -a IMAGE DIR/cli.tbk",
    "verify DIR/cli.tbk -a IMAGE",
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class ReadOnly : public ::testing::Test {
  protected:
    testing::TempDir dir;
    std::string image = dir.file("a.img");
    ti::ImageLayout layout;
    bool immutable = false;

    void SetUp() override {
        ti::ImageRecipe recipe;
        recipe.second_pair = false;
        layout = ti::build_drive_images(recipe, image);
        if (!set_immutable(image, true)) {
            GTEST_SKIP() << "cannot make the image immutable here (" << std::strerror(errno)
                         << "; needs root and a file system with the immutable attribute)";
        }
        immutable = true;
        // The proof rests on this: the kernel refuses to open the image for writing.
        ASSERT_FALSE(open_path(image, DriveAccess::read_write).valid());
        ASSERT_EQ(errno, EPERM);
        set_drive_table({image});
    }
    void TearDown() override {
        clear_fault_plan();
        set_drive_table({});
        if (immutable) {
            EXPECT_TRUE(set_immutable(image, false)) << std::strerror(errno);
        }
    }
};

TEST_F(ReadOnly, ReadingOperationsOpenEveryDriveReadOnly) {
    const auto before = testing::read_file_bytes(image, 0, 64 * 512);
    for (const ReadingOperation& op : kOperations) {
        SCOPED_TRACE(op.name);
        testing::PromptRecorder prompts;
        set_fault_plan(FaultPlan{.record_opens = true});
        EXPECT_TRUE(op.run(ReadOnlyEnv{dir, layout}));
        const auto handles = opened_handles();
        clear_fault_plan();
        int drives = 0;
        for (const OpenedHandle& h : handles) {
            if (h.kind == HandleKind::drive) {
                ++drives;
                EXPECT_EQ(h.path, image);
                EXPECT_FALSE(h.writable) << "a drive handle open for writing";
            }
        }
        EXPECT_GT(drives, 0) << "the operation opened no drive through the drive layer";
    }
    EXPECT_EQ(testing::read_file_bytes(image, 0, 64 * 512), before);
}

TEST_F(ReadOnly, ReadingCommandsRunOnADriveThatCannotBeOpenedForWriting) {
    for (const char* args : kCliOperations) {
        const std::string command =
            replace_all(replace_all(std::string(DROVIK_CLI_PATH) + " " + args, "IMAGE", image),
                        "DIR", dir.path().string());
        const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args;
    }
}

}  // namespace
}  // namespace drovik
