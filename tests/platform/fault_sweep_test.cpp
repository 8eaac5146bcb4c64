// A fault swept through every write operation: for each operation the test counts the drive and
// file transfers of a clean run, then runs it again with each write failed in turn, a failed
// flush, and each read failed in turn (every index up to kEveryRead, then a sample). Each run
// must end with a failure result and a clear error, try no write after the failed transfer, and,
// when the failure came before the first drive write, leave the drives byte-identical. Two kinds
// of failed read may end in success instead: one the operation passes over by design (an
// unreadable inode in the backup's media pass), which the final message must name; and one in
// the closing re-read of the volume, after every write of the operation is done and flushed,
// where the change is on the drive and the re-read's own error is left to the volume's state.
// A third kind belongs to operations that read a failed piece again (the copy, sector by
// sector): when the second reading succeeds, the run may succeed too, but it must leave every
// drive exactly as the clean run left it.
// Add a row for each new write operation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/kernel.h"
#include "backup/restore.h"
#include "backup/swap.h"
#include "expand/mfsadd.h"
#include "expand/mfscopy.h"
#include "layout/bootpage.h"
#include "maint/delete_format.h"
#include "maint/fix_divorce.h"
#include "maint/split.h"
#include "maint/supersize.h"
#include "mfs/bootpage_fix.h"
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

// Every read index up to this one is failed; above it, kReadSamples indexes spread evenly.
constexpr std::uint64_t kEveryRead = 200;
constexpr std::uint64_t kReadSamples = 20;

// Copies a sparse image, data extents only.
void copy_sparse(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    const off_t size = ::lseek(in, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(out, size), 0);
    std::vector<char> buffer(1 << 20);
    for (off_t data = ::lseek(in, 0, SEEK_DATA); data >= 0 && data < size;
         data = ::lseek(in, data, SEEK_DATA)) {
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        while (data < hole) {
            const auto want = static_cast<std::size_t>(
                std::min<off_t>(hole - data, static_cast<off_t>(buffer.size())));
            const ssize_t got = ::pread(in, buffer.data(), want, data);
            ASSERT_GT(got, 0);
            ASSERT_EQ(::pwrite(out, buffer.data(), static_cast<std::size_t>(got), data), got);
            data += got;
        }
    }
    ::close(in);
    ::close(out);
}

// A hash of a sparse image's extents and bytes: equal means nothing was written in between.
std::string fingerprint(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "missing";
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::uint64_t hash = 1469598103934665603ull;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0 && data < size;
         data = ::lseek(fd, data, SEEK_DATA)) {
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        while (data < hole) {
            const auto want = static_cast<std::size_t>(
                std::min<off_t>(hole - data, static_cast<off_t>(buffer.size())));
            const ssize_t got = ::pread(fd, buffer.data(), want, data);
            if (got <= 0) {
                break;
            }
            for (ssize_t i = 0; i < got; ++i) {
                hash = (hash ^ buffer[static_cast<std::size_t>(i)]) * 1099511628211ull;
            }
            data += got;
        }
    }
    ::close(fd);
    return std::to_string(size) + ":" + std::to_string(hash);
}

// The images an operation runs on, their pristine copies, and the files it reads or writes.
struct SweepRig {
    testing::TempDir dir;
    ti::ImageLayout layout;
    std::string a = dir.file("a.img");
    std::string b = dir.file("b.img");
    bool with_b = false;  // drive B in the drive table and the context
    // Destination drives (a copy's), after the source drives in the drive table: numbers 1, 2
    // without drive B.
    std::vector<std::string> targets;
    std::vector<std::string> drives;
    std::vector<std::string> prints;  // fingerprints of the pristine drives

    std::string file(const std::string& name) const { return dir.file(name); }
    void use() const {
        std::vector<std::string> table{a};
        if (with_b) {
            table.push_back(b);
        }
        table.insert(table.end(), targets.begin(), targets.end());
        set_drive_table(table);
    }
    std::unique_ptr<VolumeContext> open() const {
        use();
        return create_volume_context(0, with_b ? 1 : -1);
    }
    void snapshot() {
        drives = {a};
        if (with_b) {
            drives.push_back(b);
        }
        drives.insert(drives.end(), targets.begin(), targets.end());
        prints.clear();
        for (const std::string& d : drives) {
            copy_sparse(d, d + ".pristine");
            prints.push_back(fingerprint(d));
        }
    }
    // Puts the drives back as they were and removes what a run wrote beside them.
    void reset() const {
        for (const std::string& d : drives) {
            copy_sparse(d + ".pristine", d);
        }
        for (const char* out :
             {"out.tbk", "out.tbk.partial", "out.tak", "out.tak.partial", "out.tbp", "out.txt"}) {
            fs::remove(file(out));
        }
    }
    std::vector<std::string> fingerprints() const {
        std::vector<std::string> out;
        for (const std::string& d : drives) {
            out.push_back(fingerprint(d));
        }
        return out;
    }
    bool drives_unchanged() const { return fingerprints() == prints; }
};

// What one run of an operation reported.
struct RunReport {
    int result = 0;
    std::vector<std::string> sink_errors;
    std::string finished;
    std::vector<testing::RecordedPrompt> prompts;
    ErrorSlot error;
};

struct WriteOperation {
    const char* name;
    std::function<ti::ImageRecipe()> recipe;
    bool married = false;                    // build drive B and open the volume with it
    std::function<void(SweepRig&)> prepare;  // after the build, before the snapshot
    std::function<int(SweepRig&, VolumeContext&, const ProgressSink&)> run;
    // Where the core returns its failure without a message, the message its menu command and
    // its CLI subcommand show on that result.
    const char* command_message = nullptr;
    bool passes_over_reads = false;  // a failed read may be passed over and named at the end
    // A failed read is read again (a copy retries a failed piece sector by sector): a run that
    // then succeeds must leave the drives exactly as the clean run left them.
    bool retries_reads = false;
};

void PrintTo(const WriteOperation& op, std::ostream* os) {
    *os << op.name;
}

ti::ImageRecipe minimal() {
    ti::ImageRecipe r;
    r.inode_count = 256;
    r.second_pair = false;
    r.media_sectors = 65536;
    r.root_sectors = r.var_sectors = r.swap_sectors = 2048;
    r.kernel_sectors = 2048;  // 1 MiB: the smallest kernel file a restore takes
    return r;
}

ti::ImageRecipe minimal_married() {
    ti::ImageRecipe r = minimal();
    r.kernel_sectors = 16;  // the backup stores both kernel partitions
    r.bootstrap_sectors = 64;
    r.kernel_part_sectors = 64;
    r.root_sectors = r.var_sectors = 256;
    r.media_chunk = 64;
    r.app_zone_sectors = 1024;  // the backup streams the application region
    r.married = true;
    r.b_media_sectors = 65536;
    ti::LogEntryRecipe entry;  // a log entry past drive A's part, which a split removes
    entry.kind = 0;
    entry.fsid = 1;
    entry.sector = 0xFFFFFF00u;
    entry.count = 2048;
    r.log_entries = {entry};
    return r;
}

// The minimal volume with small OS partitions and application zone: a copy moves them whole.
ti::ImageRecipe minimal_copy() {
    ti::ImageRecipe r = minimal();
    r.kernel_sectors = 16;
    r.bootstrap_sectors = 64;
    r.kernel_part_sectors = 64;
    r.root_sectors = r.var_sectors = 256;
    r.media_chunk = 64;
    r.app_zone_sectors = 1024;
    return r;
}

void grow(const std::string& path, std::uint64_t sectors) {
    fs::resize_file(path, fs::file_size(path) + sectors * 512);
}

// total_secs in both header copies set past the drive A part, as a divorce leaves it.
void set_total_secs(const ti::ImageLayout& layout, std::uint32_t total) {
    for (std::uint64_t vs : {std::uint64_t{0}, layout.super_copy_volume_sector}) {
        auto [path, offset] = layout.locate(vs);
        std::vector<std::uint8_t> image = ti::read_bytes(path, offset, 512);
        if (layout.recipe.swapped) {
            ti::swap16(image);
        }
        ti::put_be32(image, 164, total);
        ti::store_record_checksum(image.data(), 232, 2);
        if (layout.recipe.swapped) {
            ti::swap16(image);
        }
        ti::write_bytes(path, offset, image);
    }
}

// Room enough for any layout the minimal images restore or copy to; the rows then cut the
// target back to the layout's own end.
constexpr std::uint64_t kRestoreRoom = 1000000;
constexpr std::uint64_t kCopyRoom = 1000000;

RestoreOptions restore_options() {
    RestoreOptions options;
    options.swap_mb = kMinSwapMb;
    return options;
}

// The copy's destinations follow the source drives in the drive table.
MfscopyOptions copy_options(bool married) {
    MfscopyOptions options;
    options.swap_mb = kCopyMinSwapMb;
    options.dest_a = married ? 2 : 1;
    options.dest_b = married ? 3 : -1;
    return options;
}

// The minimal image's backup goes back onto its own drive, grown to the restored layout exactly.
void prepare_restore(SweepRig& rig) {
    {
        auto ctx = rig.open();
        testing::PromptRecorder quiet;
        ASSERT_EQ(backup_drive(*ctx, rig.file("in.tbk"), {}), 1);
    }
    grow(rig.a, kRestoreRoom);
    VolumeContext probe;
    probe.drive_a = 0;
    const RestorePlan plan = plan_restore(probe, rig.file("in.tbk"), restore_options());
    ASSERT_FALSE(plan.refused()) << plan.error;
    ASSERT_GT(plan.layout_end, fs::file_size(rig.a) / 512 - kRestoreRoom);
    fs::resize_file(rig.a, plan.layout_end * 512);
}

int run_restore(SweepRig& rig, VolumeContext&, const ProgressSink& sink) {
    VolumeContext target;
    target.drive_a = 0;
    return restore_drive(target, rig.file("in.tbk"), restore_options(), sink);
}

const WriteOperation kOperations[] = {
    {"BootpageFix", minimal, false, nullptr,
     [](SweepRig&, VolumeContext& ctx, const ProgressSink&) { return fix_bootpage(ctx, 0, 1); }},
    {"BootpageRestore", minimal, false,
     [](SweepRig& rig) {
         testing::make_blank_image(rig.file("in.tbp"), 1);
         auto page = fixed_bootpage(1);
         ti::write_bytes(rig.file("in.tbp"), 0, {page.bytes.begin(), page.bytes.end()});
     },
     [](SweepRig& rig, VolumeContext&, const ProgressSink&) {
         return restore_bootpage(0, rig.file("in.tbp"));
     }},
    {"BootpageBackup", minimal, false, nullptr,
     [](SweepRig& rig, VolumeContext&, const ProgressSink&) {
         return backup_bootpage(0, rig.file("out.tbp"));
     }},
    {"Backup", minimal_married, true, nullptr,
     [](SweepRig& rig, VolumeContext& ctx, const ProgressSink& sink) {
         return backup_drive(ctx, rig.file("out.tbk"), sink);
     },
     nullptr, true},
    {"KernelBackup", minimal, false, nullptr,
     [](SweepRig& rig, VolumeContext& ctx, const ProgressSink&) {
         return backup_kernel(&ctx, rig.file("out.tak"));
     }},
    {"KernelRestore", minimal, false,
     [](SweepRig& rig) {
         auto ctx = rig.open();
         testing::PromptRecorder quiet;
         ASSERT_EQ(backup_kernel(ctx.get(), rig.file("in.tak")), 1);
     },
     [](SweepRig& rig, VolumeContext& ctx, const ProgressSink&) {
         return restore_kernel(&ctx, rig.file("in.tak"));
     }},
    {"FixSwap", minimal, false, nullptr,
     [](SweepRig&, VolumeContext& ctx, const ProgressSink&) { return fix_swap(&ctx); }},
    {"Restore", minimal, false, prepare_restore, run_restore},
    // A 64-bit volume's inode zone in a media region is cleared by the restore's clean-up.
    {"Restore64",
     [] {
         ti::ImageRecipe r = minimal();
         r.is64 = true;
         return r;
     },
     false, prepare_restore, run_restore},
    {"Mfsadd",
     [] {
         ti::ImageRecipe r = minimal();
         r.extra_free_entry = true;
         return r;
     },
     false, nullptr,
     [](SweepRig&, VolumeContext& ctx, const ProgressSink&) { return mfsadd(ctx); }},
    {"ForceExpand",
     [] {
         ti::ImageRecipe r = minimal();
         r.second_pair = true;
         return r;
     },
     false,
     [](SweepRig& rig) {
         // Mfsadd fills the map to 15 records; the drive then grows past them.
         grow(rig.a, 3000000);
         auto ctx = rig.open();
         testing::PromptRecorder quiet;
         ASSERT_EQ(mfsadd(*ctx), 1);
         grow(rig.a, 4194304);
     },
     [](SweepRig&, VolumeContext& ctx, const ProgressSink&) { return force_expand(ctx); }},
    {"Mfscopy", minimal_copy, false,
     [](SweepRig& rig) {
         // A blank destination of exactly the copy's layout.
         const std::string to = rig.file("to_a.img");
         testing::make_blank_image(to, kCopyRoom);
         rig.targets = {to};
         auto source = rig.open();
         const CopyPlan plan = plan_mfscopy(*source, copy_options(false));
         ASSERT_FALSE(plan.refused()) << plan.error_message;
         fs::resize_file(to, plan.next_a * 512);
     },
     [](SweepRig&, VolumeContext& ctx, const ProgressSink& sink) {
         CopyRequest request;
         request.options = copy_options(false);
         return mfscopy(request, ctx, sink);
     },
     nullptr, false, true},
    {"MfscopyMarried", minimal_married, true,
     [](SweepRig& rig) {
         const std::string to_a = rig.file("to_a.img");
         const std::string to_b = rig.file("to_b.img");
         testing::make_blank_image(to_a, kCopyRoom);
         testing::make_blank_image(to_b, kCopyRoom);
         rig.targets = {to_a, to_b};
         auto source = rig.open();
         const CopyPlan plan = plan_mfscopy(*source, copy_options(true));
         ASSERT_FALSE(plan.refused()) << plan.error_message;
         fs::resize_file(to_a, plan.next_a * 512);
         fs::resize_file(to_b, plan.next_b * 512);
     },
     [](SweepRig&, VolumeContext& ctx, const ProgressSink& sink) {
         CopyRequest request;
         request.options = copy_options(true);
         return mfscopy(request, ctx, sink);
     },
     nullptr, false, true},
    {"Supersize", minimal, false, nullptr,
     [](SweepRig&, VolumeContext& ctx, const ProgressSink&) { return set_supersize(ctx, true); },
     "Sorry! MfsSupersize failed!"},
    {"Split", minimal_married, true, nullptr,
     [](SweepRig&, VolumeContext& ctx, const ProgressSink&) { return split_volume(ctx); }},
    {"FixDivorce",
     [] {
         ti::ImageRecipe r = minimal();
         r.model = "TCD648250B";
         return r;
     },
     false,
     [](SweepRig& rig) {
         set_total_secs(rig.layout, static_cast<std::uint32_t>(rig.layout.total_secs) + 65536);
     },
     [](SweepRig&, VolumeContext& ctx, const ProgressSink&) { return fix_divorce_s3(ctx); },
     "Fix Divorce S3 failed!"},
    {"DeleteFormat", minimal, false, nullptr,
     [](SweepRig&, VolumeContext& ctx, const ProgressSink&) { return delete_format(ctx); }},
    {"MfsinfoReport", minimal, false, nullptr,
     [](SweepRig& rig, VolumeContext& ctx, const ProgressSink&) {
         return mfsinfo_write_text(&ctx, rig.file("out.txt"));
     },
     "cannot write the report to FILE"},
};

// The read indexes a sweep fails: each up to kEveryRead, then an even sample and the last.
std::vector<std::uint64_t> read_indexes(std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t n = 1; n <= std::min(count, kEveryRead); ++n) {
        out.push_back(n);
    }
    if (count > kEveryRead) {
        const std::uint64_t rest = count - kEveryRead;
        for (std::uint64_t i = 1; i <= kReadSamples; ++i) {
            const std::uint64_t n = kEveryRead + rest * i / kReadSamples;
            if (n > out.back()) {
                out.push_back(n);
            }
        }
    }
    return out;
}

struct Fault {
    std::string name;
    FaultPlan plan;
    bool read = false;
};

RunReport run_once(const WriteOperation& op, SweepRig& rig, const FaultPlan& plan,
                   IoCounts& counts) {
    rig.reset();
    auto ctx = rig.open();
    RunReport report;
    if (!ctx || ctx->opened != 1) {
        ADD_FAILURE() << "the volume does not open";
        return report;
    }
    ctx->error.clear();  // a warning of the open (a married volume opened from drive A alone)
    testing::PromptRecorder prompts;
    const ProgressSink sink = [&report](const std::string& text, ProgressKind kind, int) {
        if (kind == ProgressKind::Error) {
            report.sink_errors.push_back(text);
        } else if (kind == ProgressKind::Finished) {
            report.finished = text;
        }
        return 1;
    };
    set_fault_plan(plan);
    report.result = op.run(rig, *ctx, sink);
    counts = io_counts();
    clear_fault_plan();
    report.prompts = prompts.prompts();
    report.error = ctx->error;
    return report;
}

bool says_what_failed(const WriteOperation& op, const RunReport& r) {
    if (op.command_message != nullptr || !r.sink_errors.empty() || !r.error.message.empty()) {
        return true;
    }
    for (const testing::RecordedPrompt& p : r.prompts) {
        std::string text = p.text;
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const bool failure_text = text.find("fail") != std::string::npos ||
                                  text.find("error") != std::string::npos ||
                                  text.find("cannot") != std::string::npos;
        if (!p.question && (p.icon == MessageIcon::Error || failure_text)) {
            return true;
        }
    }
    return false;
}

class FaultSweep : public ::testing::TestWithParam<WriteOperation> {
  protected:
    void TearDown() override {
        clear_fault_plan();
        set_drive_table({});
    }
};

TEST_P(FaultSweep, EveryFailedTransferEndsTheOperationCleanly) {
    const WriteOperation& op = GetParam();
    const auto started = std::chrono::steady_clock::now();
    SweepRig rig;
    const ti::ImageRecipe recipe = op.recipe();
    rig.layout = ti::build_drive_images(recipe, rig.a, op.married ? rig.b : std::string());
    rig.with_b = op.married;
    if (op.prepare) {
        op.prepare(rig);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    rig.snapshot();

    IoCounts clean;
    const RunReport ok = run_once(op, rig, FaultPlan{}, clean);
    ASSERT_EQ(ok.result, 1) << "the clean run fails: " << ok.error.message;
    ASSERT_GT(clean.drive_writes + clean.file_writes, 0u) << "the operation writes nothing";
    const std::vector<std::string> clean_result = rig.fingerprints();

    std::vector<Fault> faults;
    for (std::uint64_t n = 1; n <= clean.drive_writes; ++n) {
        faults.push_back({"drive write " + std::to_string(n), FaultPlan{.drive_write = n}});
    }
    for (std::uint64_t n = 1; n <= clean.file_writes; ++n) {
        faults.push_back({"file write " + std::to_string(n), FaultPlan{.file_write = n}});
    }
    faults.push_back({"flush", FaultPlan{.fail_flush = true}});
    for (std::uint64_t n : read_indexes(clean.drive_reads)) {
        faults.push_back({"drive read " + std::to_string(n), FaultPlan{.drive_read = n}, true});
    }
    for (std::uint64_t n : read_indexes(clean.file_reads)) {
        faults.push_back({"file read " + std::to_string(n), FaultPlan{.file_read = n}, true});
    }

    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        IoCounts counts;
        const RunReport r = run_once(op, rig, fault.plan, counts);
        ASSERT_TRUE(counts.fault_fired) << "the run took another path than the clean run";
        const std::uint64_t writes_before =
            counts.drive_writes + counts.file_writes - counts.writes_after_fault;
        const bool closing_reread =
            fault.read && writes_before == clean.drive_writes + clean.file_writes;
        if (fault.read && op.passes_over_reads && r.result == 1) {
            EXPECT_NE(r.finished.find("could not be read"), std::string::npos)
                << "a passed-over read is not named: " << r.finished;
        } else if (fault.read && op.retries_reads && r.result == 1) {
            EXPECT_EQ(rig.fingerprints(), clean_result)
                << "a read that was retried left other drives than the clean run";
        } else if (closing_reread && r.result == 1) {
            EXPECT_EQ(counts.writes_after_fault, 0u) << "written after the failed transfer";
        } else {
            EXPECT_EQ(counts.writes_after_fault, 0u) << "written after the failed transfer";
            EXPECT_NE(r.result, 1) << "reported success";
            EXPECT_TRUE(says_what_failed(op, r)) << "failed without a word";
        }
        if (counts.drive_writes == 0) {
            EXPECT_TRUE(rig.drives_unchanged())
                << "a failure before the first drive write changed a drive";
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "%s: %zu faults (clean run: %llu drive reads, %llu drive writes, %llu file reads, "
        "%llu file writes) in %.1f s\n",
        op.name, faults.size(), static_cast<unsigned long long>(clean.drive_reads),
        static_cast<unsigned long long>(clean.drive_writes),
        static_cast<unsigned long long>(clean.file_reads),
        static_cast<unsigned long long>(clean.file_writes), seconds);
}

INSTANTIATE_TEST_SUITE_P(WriteOperations, FaultSweep, ::testing::ValuesIn(kOperations),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace drovik
