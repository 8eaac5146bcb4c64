// Operations that only read a drive open it read-only. Each is run over every image variant, on
// image files that the kernel refuses to open for writing (the immutable attribute, which binds
// root too); every drive handle it opened is checked for its access mode, and every image is
// proved unchanged by a hash of its whole content. The copy and the restore write, but only to
// their own targets: the copy's source drives and the backup file a restore reads are held to
// the same proof. Add a row for each new reading operation.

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
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/kernel.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "disk/discovery.h"
#include "expand/mfscopy.h"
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
namespace fs = std::filesystem;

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
    int drive_b = -1;                 // 1 on a married pair
    std::vector<std::string> images;  // the drive table as the test set it
};

struct ReadingOperation {
    const char* name;
    std::function<bool(const ReadOnlyEnv&)> run;  // true when the operation succeeded
    // Writes drives of its own besides the immutable ones (a copy's or a restore's target).
    bool writes_targets = false;
    // A file in `dir` the operation only reads, made by `prepare`: it is made immutable too,
    // every handle on it must be read-only and its hash must not change.
    const char* input_file = nullptr;
    std::function<bool(const ReadOnlyEnv&)> prepare{};
};

// The drive table with blank targets of `sectors` after the source drives; returns their
// numbers in the table.
std::vector<int> add_targets(const ReadOnlyEnv& env, const std::vector<std::string>& names,
                             std::uint64_t sectors) {
    std::vector<std::string> table = env.images;
    std::vector<int> numbers;
    for (const std::string& name : names) {
        testing::make_blank_image(env.dir.file(name), sectors);
        numbers.push_back(static_cast<int>(table.size()));
        table.push_back(env.dir.file(name));
    }
    set_drive_table(table);
    return numbers;
}

// Room enough for the copy or the restore of any of the test's images.
constexpr std::uint64_t kTargetSectors = 8000000;

const ReadingOperation kOperations[] = {
    {"drive list",
     [](const ReadOnlyEnv& env) {
         const int count = scan_drives(true);
         return count == (env.drive_b < 0 ? 1 : 2) &&
                is_recorder_format(drive_list().entries[0].format);
     }},
    {"volume open and Mfsinfo report",
     [](const ReadOnlyEnv& env) {
         auto ctx = create_volume_context(0, env.drive_b);
         return ctx && ctx->opened == 1 &&
                mfsinfo_write_text(ctx.get(), env.dir.file("report.txt")) == 1;
     }},
    {"bootpage backup",
     [](const ReadOnlyEnv& env) { return backup_bootpage(0, env.dir.file("boot.tbp")) == 1; }},
    {"kernel backup",
     [](const ReadOnlyEnv& env) {
         auto ctx = create_volume_context(0, env.drive_b);
         return ctx && backup_kernel(ctx.get(), env.dir.file("kernel.tak")) == 1;
     }},
    {"backup and verify against the drive",
     [](const ReadOnlyEnv& env) {
         auto ctx = create_volume_context(0, env.drive_b);
         const std::string file = env.dir.file("drive.tbk");
         return ctx && backup_drive(*ctx, file, {}) == 1 && verify_backup(file, ctx.get()).ok();
     }},
    {"Mfscopy from the drives onto blank targets",
     [](const ReadOnlyEnv& env) {
         auto source = create_volume_context(0, env.drive_b);
         if (!source || source->opened != 1) {
             return false;
         }
         const std::vector<int> targets =
             add_targets(env,
                         env.drive_b < 0 ? std::vector<std::string>{"copy_a.img"}
                                         : std::vector<std::string>{"copy_a.img", "copy_b.img"},
                         kTargetSectors);
         CopyRequest request;
         request.options.dest_a = targets[0];
         request.options.dest_b = targets.size() > 1 ? targets[1] : -1;
         const int result = mfscopy(request, *source, {});
         set_drive_table(env.images);
         return (result == 1 || result == 2) && request.destination &&
                request.destination->opened == 1;
     },
     true},
    {"restore reading its backup file",
     [](const ReadOnlyEnv& env) {
         const std::vector<int> targets = add_targets(env, {"restored.img"}, kTargetSectors);
         VolumeContext target;
         target.drive_a = targets[0];
         const int result = restore_drive(target, env.dir.file("restore.tbk"), {}, {});
         set_drive_table(env.images);
         return (result == 1 || result == 2) && target.opened == 1;
     },
     true, "restore.tbk",
     [](const ReadOnlyEnv& env) {
         auto ctx = create_volume_context(0, env.drive_b);
         return ctx && backup_drive(*ctx, env.dir.file("restore.tbk"), {}) == 1;
     }},
};

// The same operations through drovik-cli (the drive list reads the machine's own drives, not
// an image: its row above stands for it); IMAGE, DRIVE_B (the -b option of a married pair, else
// nothing) and DIR are replaced.
const char* const kCliOperations[] = {
    "info -a IMAGE DRIVE_B",
    "info -a IMAGE DRIVE_B --report DIR/report.txt",
    "bootpage backup -a IMAGE DIR/boot.tbp",
    "kernel backup -a IMAGE DIR/kernel.tak",
    "backup -a IMAGE DRIVE_B DIR/cli.tbk",
    "verify DIR/cli.tbk -a IMAGE DRIVE_B",
    "copy -a IMAGE DRIVE_B --to-a DIR/cli_copy_a.img TO_B --yes",
};

// A hash of the whole image, read through its data extents (the images are sparse).
std::string image_hash(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "missing";
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::uint64_t hash = 1469598103934665603ull;
    std::string extents;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0 && data < size;
         data = ::lseek(fd, data, SEEK_DATA)) {
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        extents += std::to_string(data) + "-" + std::to_string(hole) + " ";
        while (data < hole) {
            const auto want = static_cast<std::size_t>(
                std::min<off_t>(hole - data, static_cast<off_t>(buffer.size())));
            const ssize_t got = ::pread(fd, buffer.data(), want, data);
            if (got <= 0) {
                return "unreadable";
            }
            for (ssize_t i = 0; i < got; ++i) {
                hash = (hash ^ buffer[static_cast<std::size_t>(i)]) * 1099511628211ull;
            }
            data += got;
        }
    }
    ::close(fd);
    return std::to_string(size) + " " + extents + std::to_string(hash);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The image variants every reading operation runs over.
struct Variant {
    const char* name;
    bool swapped, is64, married;
};
void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}
const Variant kVariants[] = {
    {"Normal", false, false, false},
    {"ByteSwapped", true, false, false},
    {"Volume64", false, true, false},
    {"MarriedPair", false, false, true},
    {"MarriedPairByteSwapped", true, false, true},
};

class ReadOnly : public ::testing::TestWithParam<Variant> {
  protected:
    testing::TempDir dir;
    std::string image = dir.file("a.img");
    std::string image_b = dir.file("b.img");
    std::vector<std::string> images;
    ti::ImageLayout layout;
    std::vector<std::string> immutable;

    void SetUp() override {
        ti::ImageRecipe recipe;
        recipe.second_pair = false;
        recipe.swapped = GetParam().swapped;
        recipe.is64 = GetParam().is64;
        recipe.married = GetParam().married;
        layout = ti::build_drive_images(recipe, image, recipe.married ? image_b : "");
        images = {image};
        if (recipe.married) {
            images.push_back(image_b);
        }
        for (const std::string& path : images) {
            if (!set_immutable(path, true)) {
                GTEST_SKIP() << "cannot make the image immutable here (" << std::strerror(errno)
                             << "; needs root and a file system with the immutable attribute)";
            }
            immutable.push_back(path);
            // The proof rests on this: the kernel refuses to open the image for writing.
            ASSERT_FALSE(open_path(path, DriveAccess::read_write).valid());
            ASSERT_EQ(errno, EPERM);
        }
        set_drive_table(images);
    }
    void TearDown() override {
        clear_fault_plan();
        set_drive_table({});
        for (const std::string& path : immutable) {
            EXPECT_TRUE(set_immutable(path, false)) << std::strerror(errno);
        }
    }
    int drive_b() const { return GetParam().married ? 1 : -1; }
    std::vector<std::string> hashes() const {
        std::vector<std::string> out;
        for (const std::string& path : images) {
            out.push_back(image_hash(path));
        }
        return out;
    }
};

TEST_P(ReadOnly, ReadingOperationsOpenEveryDriveReadOnly) {
    const auto before = hashes();
    const ReadOnlyEnv env{dir, layout, drive_b(), images};
    for (const ReadingOperation& op : kOperations) {
        SCOPED_TRACE(op.name);
        testing::PromptRecorder prompts;
        std::string input;
        std::string input_hash;
        if (op.prepare) {
            ASSERT_TRUE(op.prepare(env));
        }
        if (op.input_file != nullptr) {
            input = dir.file(op.input_file);
            ASSERT_TRUE(set_immutable(input, true)) << std::strerror(errno);
            immutable.push_back(input);
            input_hash = image_hash(input);
        }
        set_fault_plan(FaultPlan{.record_opens = true});
        EXPECT_TRUE(op.run(env));
        const auto handles = opened_handles();
        clear_fault_plan();
        int drives = 0;
        int inputs = 0;
        for (const OpenedHandle& h : handles) {
            const bool source = h.path == image || (drive_b() >= 0 && h.path == image_b);
            if (h.kind == HandleKind::drive && source) {
                ++drives;
                EXPECT_FALSE(h.writable) << "a source drive handle open for writing";
            } else if (h.kind == HandleKind::drive) {
                EXPECT_TRUE(op.writes_targets) << "a drive outside the test's images: " << h.path;
                EXPECT_EQ(fs::path(h.path).parent_path(), dir.path()) << h.path;
            } else if (h.path == input) {
                ++inputs;
                EXPECT_FALSE(h.writable) << "the input file open for writing";
            }
        }
        if (op.input_file != nullptr) {
            EXPECT_GT(inputs, 0) << "the input file was not opened through the drive layer";
            EXPECT_EQ(image_hash(input), input_hash);
        } else {
            EXPECT_GT(drives, 0) << "the operation opened no drive through the drive layer";
        }
    }
    EXPECT_EQ(hashes(), before);
}

TEST_P(ReadOnly, ReadingCommandsRunOnADriveThatCannotBeOpenedForWriting) {
    const auto before = hashes();
    const std::string b = drive_b() >= 0 ? image_b : "";
    // The copy's destinations.
    testing::make_blank_image(dir.file("cli_copy_a.img"), kTargetSectors);
    testing::make_blank_image(dir.file("cli_copy_b.img"), kTargetSectors);
    for (const char* args : kCliOperations) {
        std::string command = std::string(DROVIK_CLI_PATH) + " " + args;
        command = replace_all(command, "DRIVE_B", b.empty() ? "" : "-b " + b);
        command = replace_all(command, "TO_B", b.empty() ? "" : "--to-b DIR/cli_copy_b.img");
        command = replace_all(replace_all(command, "IMAGE", image), "DIR", dir.path().string());
        const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }
    EXPECT_EQ(hashes(), before);
}

INSTANTIATE_TEST_SUITE_P(Variants, ReadOnly, ::testing::ValuesIn(kVariants),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace drovik
