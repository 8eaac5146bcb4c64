// Undoing in-place operations on built drive images: every operation on every variant is put
// back byte for byte; an undo refuses drives changed afterwards and damaged undo files, writing
// nothing; an operation stopped by a fault in its middle is put back as well.

#include "maint/undo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>

#include "backup/kernel.h"
#include "backup/swap.h"
#include "expand/expansion_plan.h"
#include "expand/mfsadd.h"
#include "layout/bootpage.h"
#include "maint/delete_format.h"
#include "maint/fix_divorce.h"
#include "maint/split.h"
#include "maint/supersize.h"
#include "mfs/bootpage_fix.h"
#include "mfs/volume.h"
#include "platform/drive_io.h"
#include "platform/drive_table.h"
#include "platform/undo_journal.h"
#include "support/content_hash.h"
#include "support/image_builder.h"
#include "support/prompt_recorder.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace ti = drovik::testimg;
using Bytes = std::vector<std::uint8_t>;

// Writes `bytes` to a new file at `path` (replacing one that is there).
void write_new_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // A zero-sector blank image is made first, so the file exists and is empty before the bytes
    // are written from offset 0.
    testing::make_blank_image(path, 0);
    testing::write_file_bytes(path, 0, bytes);
}

// One drive layout the operations run on: byte order, 64-bit headers, and whether a drive B is
// married to A.
struct Variant {
    const char* name;
    bool swapped;
    bool is64;
    bool married;
};

// Tests pick variants by index: 0 Normal, 1 Swapped, 3 NormalMarried, 4 SwappedMarried, 5
// Bits64Married.
const Variant kVariants[] = {
    {"Normal", false, false, false},       {"Swapped", true, false, false},
    {"Bits64", false, true, false},        {"NormalMarried", false, false, true},
    {"SwappedMarried", true, false, true}, {"Bits64Married", false, true, true},
};

// Drives built from a recipe, the drive table set to them, and their content hashes.
struct Rig {
    testing::TempDir dir;
    ti::ImageLayout layout;
    // Drive A, then drive B for married recipes. A path's index here is its drive-table number,
    // which table_numbers checks against the undo file.
    std::vector<std::string> paths;

    explicit Rig(const ti::ImageRecipe& recipe) {
        layout = ti::build_drive_images(recipe, dir.file("a.img"),
                                        recipe.married ? dir.file("b.img") : "");
        paths.push_back(layout.path_a);
        if (layout.has_b_image) {
            paths.push_back(layout.path_b);
        }
        set_drive_table(paths);
    }
    std::unique_ptr<VolumeContext> open() const {
        // Drive 0 is A; B is passed as drive 1 when it exists and -1 otherwise.
        return create_volume_context(0, paths.size() > 1 ? 1 : -1);
    }
    // Whole-file hashes in drive order; comparing two such lists is how the tests show whether any
    // drive changed.
    std::vector<std::string> hashes() const {
        std::vector<std::string> h;
        for (const std::string& p : paths) {
            h.push_back(testing::content_hash(p));
        }
        return h;
    }
    // Names each drive "A" or "B" with its path for the undo session, in the same order as paths.
    std::vector<UndoDriveRole> roles() const {
        std::vector<UndoDriveRole> r{{"A", paths[0]}};
        if (paths.size() > 1) {
            r.push_back({"B", paths[1]});
        }
        return r;
    }
};

// Like the supersize tests' sizes, but with B media for married variants and a larger swap area.
ti::ImageRecipe small_recipe(const Variant& v) {
    ti::ImageRecipe r;
    r.swapped = v.swapped;
    r.is64 = v.is64;
    r.married = v.married;
    r.inode_count = 256;
    r.media_sectors = 65536;
    r.media2_sectors = 32768;
    r.b_media_sectors = 65536;
    r.root_sectors = r.var_sectors = 2048;
    r.swap_sectors = 8192;
    return r;
}

Bytes kernel_file_bytes() {
    // One mebibyte plus one sector of patterned bytes. 13·i alone repeats every 256 bytes, since
    // 13·256 is a multiple of 256. The i/509 term adds 1 every 509 bytes, so sectors differ: byte
    // 0 is 0x5A and byte 512 is 0x5B.
    Bytes data(1048576 + 512);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(0x5A + i * 13 + i / 509);
    }
    data[0] = 0x00;
    data[1] = 0x52;
    data[2] = 0x50;
    data[3] = 0x4F;
    return data;
}

// Sets total_secs in both copies of a 32-bit header, as a divorce that kept the married size.
void set_total_secs(const ti::ImageLayout& layout, std::uint32_t total) {
    // Volume sector 0 and the superblock copy hold the two header copies; both get the same total
    // so they agree.
    for (std::uint64_t vs : {std::uint64_t{0}, layout.super_copy_volume_sector}) {
        auto [path, offset] = layout.locate(vs);
        Bytes image = ti::read_bytes(path, offset, 512);
        // A swapped image is turned to normal order for the edit and back before writing, so the
        // file keeps its stored order.
        if (layout.recipe.swapped) {
            ti::swap16(image);
        }
        // total_secs is the big-endian word at byte 164; the checksum is stored again after it
        // changes.
        ti::put_be32(image, 164, total);
        ti::store_record_checksum(image.data(), 232, 2);
        if (layout.recipe.swapped) {
            ti::swap16(image);
        }
        ti::write_bytes(path, offset, image);
    }
}

// An in-place operation as the core runs it: which variants it applies to, how its drives are
// prepared, and the call (true when it reports success).
struct Operation {
    const char* name;
    // Only variants for which this returns true are run.
    std::function<bool(const Variant&)> applies;
    // Optional edit to the recipe before the images are built; null means none.
    std::function<void(ti::ImageRecipe&)> recipe;
    // Optional step after the images are built and the drive table is set, before hashes are
    // taken, so its changes count as the starting state.
    std::function<void(Rig&)> prepare;
    // Runs the operation with a fresh context on the rig's drives; it returns true only on the
    // operation's success code.
    std::function<bool(Rig&)> run;
};

const std::vector<Operation>& operations() {
    // A function-local static, so the Range instantiation and the index lookups see one list.
    // Tests reach entries 0, 1 and 2 by index as mfsadd, supersize and split, so the order
    // matters.
    static const std::vector<Operation> ops = {
        {"mfsadd", [](const Variant&) { return true; },
         [](ti::ImageRecipe& r) {
             // The extra free entry goes on A for single-drive variants and on B for married ones.
             r.extra_free_entry = !r.married;
             r.extra_free_entry_b = r.married;
         },
         nullptr,
         [](Rig& rig) {
             auto ctx = rig.open();
             const ExpansionPlan plan = plan_expansion(*ctx);
             // A refused plan counts as failure without running anything; otherwise the run must
             // return 1.
             return !plan.refused() && run_expansion_plan(*ctx, plan) == 1;
         }},
        {"supersize", [](const Variant&) { return true; }, nullptr, nullptr,
         [](Rig& rig) { return set_supersize(*rig.open(), true) == 1; }},
        {"split", [](const Variant& v) { return v.married; }, nullptr, nullptr,
         [](Rig& rig) { return split_volume(*rig.open()) == 1; }},
        {"fix-divorce-s3", [](const Variant& v) { return !v.is64 && !v.married; },
         [](ti::ImageRecipe& r) { r.model = "TCD648250B"; },
         [](Rig& rig) {
             // Stores a total 65536 sectors beyond the built size, so the headers claim more than
             // the drive holds and fix_divorce_s3 has a mismatch to correct.
             set_total_secs(rig.layout, static_cast<std::uint32_t>(rig.layout.total_secs + 65536));
         },
         [](Rig& rig) { return fix_divorce_s3(*rig.open()) == 1; }},
        {"delete-format", [](const Variant&) { return true; }, nullptr, nullptr,
         [](Rig& rig) { return delete_format(*rig.open()) == 1; }},
        {"bootpage fix", [](const Variant&) { return true; }, nullptr, nullptr,
         [](Rig& rig) { return fix_bootpage(*rig.open(), 0, 1) == 1; }},
        {"bootpage restore", [](const Variant&) { return true; }, nullptr,
         [](Rig& rig) {
             // The page goes into a file in the rig's directory; restore_bootpage is then given
             // drive 0 and that file.
             const Bootpage page = make_bootpage(6, 3, "root=/dev/hda7 restored");
             write_new_file(rig.dir.file("boot.tbp"), Bytes(page.bytes.begin(), page.bytes.end()));
         },
         [](Rig& rig) { return restore_bootpage(0, rig.dir.file("boot.tbp")) == 1; }},
        {"fix-swap", [](const Variant&) { return true; },
         [](ti::ImageRecipe& r) { r.swap_style = ti::SwapStyle::kNone; }, nullptr,
         [](Rig& rig) { return fix_swap(rig.open().get()) == 1; }},
        {"kernel restore", [](const Variant&) { return true; }, nullptr,
         [](Rig& rig) { write_new_file(rig.dir.file("k.tak"), kernel_file_bytes()); },
         [](Rig& rig) { return restore_kernel(rig.open().get(), rig.dir.file("k.tak")) == 1; }},
    };
    return ops;
}

// The recipe hook runs before the images exist, and the prepare hook runs after Rig has built them
// and set the drive table.
std::unique_ptr<Rig> build_for(const Operation& op, const Variant& v) {
    ti::ImageRecipe recipe = small_recipe(v);
    if (op.recipe) {
        op.recipe(recipe);
    }
    auto rig = std::make_unique<Rig>(recipe);
    if (op.prepare) {
        op.prepare(*rig);
    }
    return rig;
}

// Runs the operation inside an undo session; returns the undo file's path and the run's result.
std::pair<std::string, bool> run_recorded(const Operation& op, Rig& rig) {
    // Each rig has its own directory, so runs never share this file.
    const std::string undo = rig.dir.file("op.undo");
    // Everything op.run writes to the drives is recorded in `undo` until finish.
    UndoSession session(op.name, rig.roles(), UndoSettings{true, undo});
    EXPECT_TRUE(session.ok()) << session.start().error;
    const bool ok = op.run(rig);
    const UndoSessionEnd end = session.finish();
    EXPECT_EQ(end.error, "");
    // An empty path means the session kept no undo file; callers assert on that.
    return {end.kept ? undo : std::string(), ok};
}

// The file names its drives by path; the rig's drive table holds them as 0 (A) and 1 (B).
std::vector<int> table_numbers(const Rig& rig, const std::string& undo) {
    std::string error;
    // undo_drive_paths with two empty strings keeps the recorded paths, and undo_drive_numbers
    // looks each one up in the drive table, one number per recorded drive.
    const auto index = read_undo_file(undo, false, error);
    EXPECT_TRUE(index) << error;
    const std::vector<int> numbers = undo_drive_numbers(undo_drive_paths(*index, "", ""));
    EXPECT_EQ(numbers.size(), index->header.drives.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], static_cast<int>(i)) << "drive A is 0, drive B is 1";
    }
    // The file cannot name more drives than the rig built.
    EXPECT_LE(numbers.size(), rig.paths.size());
    return numbers;
}

// Plans and, unless refused, runs the undo. Returns plan_undo's result and run_undo_plan's.
std::pair<int, int> undo(const Rig& rig, const std::string& file, bool force, UndoPlan& plan) {
    std::string error;
    const int planned = plan_undo(file, table_numbers(rig, file), force, plan, error);
    // A refused or failed plan skips the run and reports 0 for it, so callers can see from the
    // pair that no undo ran.
    if (planned != 1) {
        return {planned, 0};
    }
    std::string state;
    const int ran = run_undo_plan(plan, nullptr, error, &state);
    EXPECT_EQ(ran, 1) << error;
    return {planned, ran};
}

struct UndoTest : ::testing::Test {
    testing::PromptRecorder prompts;
    void TearDown() override {
        // Sessions, injected faults and the drive table are global, so each is reset even after a
        // failed assertion, leaving none of them set for the next test.
        finish_undo_session();
        set_undo_fault(0);
        clear_fault_plan();
        set_drive_table({});
    }
};

class UndoEveryOperation : public UndoTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UndoEveryOperation, OnEveryVariantIsPutBackByteForByte) {
    const Operation& op = operations()[GetParam()];
    int runs = 0;
    for (const Variant& v : kVariants) {
        if (!op.applies(v)) {
            continue;
        }
        SCOPED_TRACE(std::string(op.name) + " on " + v.name);
        auto rig = build_for(op, v);
        // The hashes before the operation are what the undo must give back.
        const std::vector<std::string> before = rig->hashes();
        const auto [file, ok] = run_recorded(op, *rig);
        ASSERT_TRUE(ok);
        ASSERT_FALSE(file.empty()) << "the operation wrote and kept an undo file";
        // Proves the operation changed a drive, so matching hashes after the undo mean something.
        ASSERT_NE(rig->hashes(), before) << "the operation changed the drives";
        UndoPlan plan;
        // Planning and running both return 1, and no range was found changed since the operation.
        EXPECT_EQ(undo(*rig, file, false, plan), std::make_pair(1, 1));
        EXPECT_TRUE(plan.differing.empty());
        EXPECT_EQ(rig->hashes(), before);
        ++runs;
    }
    // Each operation must run on at least two variants; fix-divorce-s3 applies to exactly Normal
    // and Swapped, so it meets this bound with nothing to spare.
    EXPECT_GE(runs, 2);
}

// Test names may hold only letters, digits and underscores, so "fix-divorce-s3" becomes
// "fix_divorce_s3".
std::string operation_label(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name;
    for (char c : std::string(operations()[info.param].name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// One test for each entry of operations(), indexed from 0 and named by operation_label.
INSTANTIATE_TEST_SUITE_P(Operations, UndoEveryOperation,
                         ::testing::Range<std::size_t>(0, operations().size()), operation_label);

// A drive changed after the operation: an undo refuses (naming the range) and writes nothing,
// unless forced; a change outside what the operation wrote is no reason to refuse.
TEST_F(UndoTest, ADriveChangedAfterwardsIsRefusedWithNothingWritten) {
    struct Case {
        const char* name;
        bool inside;  // the change lies in a range the operation wrote
    };
    for (const Case c : {Case{"inside a written range", true}, Case{"elsewhere", false}}) {
        SCOPED_TRACE(c.name);
        const Operation& op = operations()[0];  // mfsadd: many ranges over drive A and drive B
        auto rig = build_for(op, kVariants[3]);
        const std::vector<std::string> original = rig->hashes();
        const auto [file, ok] = run_recorded(op, *rig);
        ASSERT_TRUE(ok);
        std::string error;
        const UndoFileIndex index = *read_undo_file(file, false, error);
        // A write from the middle of the file. Its drive number indexes rig paths directly because
        // table_numbers holds A to 0 and B to 1.
        const UndoWrite& target = index.writes[index.writes.size() / 2];
        const std::string path = rig->paths[target.drive];
        // Inside means 7 bytes into that write's range; elsewhere means byte 20480 (sector 40),
        // which this test takes to lie outside every write.
        const std::uint64_t at = c.inside ? target.offset + 7 : 40 * 512;
        Bytes byte = ti::read_bytes(path, at, 1);
        // XOR with 0x40 changes the byte whatever it held.
        byte[0] ^= 0x40;
        ti::write_bytes(path, at, byte);
        const std::vector<std::string> changed = rig->hashes();

        UndoPlan plan;
        // The unrelated change does not stop the undo. Flipping the byte back afterwards must give
        // the original hashes, which shows the undo left byte 20480 alone.
        if (!c.inside) {
            EXPECT_EQ(undo(*rig, file, false, plan), std::make_pair(1, 1));
            byte[0] ^= 0x40;
            ti::write_bytes(path, at, byte);
            EXPECT_EQ(rig->hashes(), original);
            continue;
        }
        // Unforced, planning returns -1 and run_undo_plan is never reached.
        EXPECT_EQ(undo(*rig, file, false, plan).first, -1);
        // Exactly one range differs, and it is the one the test changed, matched by sequence
        // number.
        ASSERT_EQ(plan.differing.size(), 1u);
        EXPECT_EQ(plan.differing[0].seq, target.seq);
        EXPECT_NE(describe_undo_plan(plan).find("no longer hold what the operation wrote"),
                  std::string::npos);
        EXPECT_EQ(rig->hashes(), changed) << "nothing written";
        // A plan made before the change is checked again when run.
        UndoPlan forced;
        // Forced, planning and running both succeed, and the saved contents overwrite the changed
        // byte too.
        EXPECT_EQ(undo(*rig, file, true, forced), std::make_pair(1, 1));
        EXPECT_EQ(rig->hashes(), original) << "forced: the saved contents go back all the same";
    }
}

TEST_F(UndoTest, APlanIsCheckedAgainWhenRun) {
    const Operation& op = operations()[1];  // supersize
    auto rig = build_for(op, kVariants[0]);
    const auto [file, ok] = run_recorded(op, *rig);
    ASSERT_TRUE(ok);
    UndoPlan plan;
    std::string error;
    // The plan is made while the drives still match what was recorded.
    ASSERT_EQ(plan_undo(file, table_numbers(*rig, file), false, plan, error), 1);
    const UndoWrite& w = plan.index.writes.front();
    Bytes bytes = ti::read_bytes(rig->paths[w.drive], w.offset, 1);
    bytes[0] ^= 1;
    ti::write_bytes(rig->paths[w.drive], w.offset, bytes);
    const std::vector<std::string> changed = rig->hashes();
    // The first recorded write's first byte changed after planning, so the run returns -1, and the
    // hashes show it wrote nothing.
    EXPECT_EQ(run_undo_plan(plan, nullptr, error), -1);
    EXPECT_EQ(rig->hashes(), changed);
}

// The drives' identities: another size is refused unless forced; a drive that is missing is
// refused always.
TEST_F(UndoTest, DrivesThatAreNotTheOnesRecordedAreRefused) {
    const Operation& op = operations()[1];  // supersize
    auto rig = build_for(op, kVariants[0]);
    const auto [file, ok] = run_recorded(op, *rig);
    ASSERT_TRUE(ok);
    const std::uint64_t size = std::filesystem::file_size(rig->paths[0]);
    // Growing A by one sector makes its size differ from the recorded one.
    std::filesystem::resize_file(rig->paths[0], size + 512);
    const std::vector<std::string> grown = rig->hashes();
    UndoPlan plan;
    std::string error;
    // Unforced, the size difference is a problem that refuses the plan and writes nothing.
    EXPECT_EQ(plan_undo(file, {0}, false, plan, error), -1);
    ASSERT_EQ(plan.problems.size(), 1u);
    EXPECT_NE(plan.problems[0].find("bytes; the undo file was made on a drive of"),
              std::string::npos);
    EXPECT_EQ(rig->hashes(), grown);
    // Drive number -1 leaves the recorded drive out, which is a blocker that force does not pass;
    // with drive 0 given, force gets past the size problem.
    EXPECT_EQ(plan_undo(file, {-1}, true, plan, error), -1);
    ASSERT_EQ(plan.blockers.size(), 1u);
    EXPECT_NE(plan.blockers[0].find("is not given"), std::string::npos);
    EXPECT_EQ(plan_undo(file, {0}, true, plan, error), 1) << "forced past the size";
}

// A split writes drive A alone: its undo does not need drive B, which is often dead by then.
TEST_F(UndoTest, ADriveTheOperationNeverWroteIsNotNeeded) {
    const Operation& op = operations()[2];  // split
    auto rig = build_for(op, kVariants[3]);
    const std::string a_before = testing::content_hash(rig->paths[0]);
    const auto [file, ok] = run_recorded(op, *rig);
    ASSERT_TRUE(ok);
    // B's image is deleted and passed as -1; planning must still succeed since the operation wrote
    // only A.
    std::filesystem::remove(rig->paths[1]);
    UndoPlan plan;
    std::string error;
    ASSERT_EQ(plan_undo(file, {0, -1}, false, plan, error), 1) << describe_undo_plan(plan);
    EXPECT_NE(describe_undo_plan(plan).find("not written by the operation, not needed"),
              std::string::npos);
    ASSERT_EQ(run_undo_plan(plan, nullptr, error), 1) << error;
    // Only A is compared, because B no longer exists.
    EXPECT_EQ(testing::content_hash(rig->paths[0]), a_before);
}

// A fault in the middle of an operation (a failed drive write, or an undo file that can no longer
// be written), then an undo: the drives are as they were before the operation.
struct FaultCase {
    // An operation name from operations() and the variant it runs on under faults.
    const char* op;
    Variant variant;
};

class UndoAfterFault : public UndoTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UndoAfterFault, GivesTheOriginalBack) {
    const FaultCase& c = GetParam();
    // Looked up by name; each name instantiated below appears in operations().
    const Operation& op =
        *std::find_if(operations().begin(), operations().end(),
                      [&](const Operation& o) { return o.name == std::string(c.op); });
    // How many drive writes, and undo-file appends, a whole run makes.
    std::uint64_t writes = 0;
    std::uint64_t appends = 0;
    {
        // A fault-free run first counts the operation's drive writes and undo-file appends, so the
        // faults below land within a run. For example, 5 recorded writes make 11 appends.
        auto rig = build_for(op, c.variant);
        set_fault_plan({});
        const auto [file, ok] = run_recorded(op, *rig);
        ASSERT_TRUE(ok) << c.op;
        writes = io_counts().drive_writes;
        std::string error;
        const UndoFileIndex index = *read_undo_file(file, false, error);
        appends = 1 + 2 * index.writes.size();  // header, then a record and a done mark each
    }
    ASSERT_GT(writes, 1u);
    struct Fault {
        bool journal;
        std::uint64_t nth;
    };
    std::vector<Fault> faults;
    // Each drive write from the first is faulted in turn, or every third when there are more than
    // 12; with 20 writes, writes 1, 4, 7, 10, 13, 16 and 19 are faulted.
    for (std::uint64_t n = 1; n <= writes; n += writes > 12 ? 3 : 1) {
        faults.push_back({false, n});
    }
    // Undo-file faults start at append 2, after the header append made when the session starts,
    // since the session is asserted ok right after construction. Every fifth append is taken when
    // there are more than 24.
    for (std::uint64_t n = 2; n <= appends; n += appends > 24 ? 5 : 1) {
        faults.push_back({true, n});
    }
    for (const Fault& f : faults) {
        SCOPED_TRACE(std::string(c.op) + (f.journal ? ": undo-file append " : ": drive write ") +
                     std::to_string(f.nth));
        // A fresh rig for each fault, so no fault starts from drives left half-written by the one
        // before.
        auto rig = build_for(op, c.variant);
        const std::vector<std::string> original = rig->hashes();
        if (f.journal) {
            set_undo_fault(f.nth);
        } else {
            set_fault_plan(FaultPlan{0, f.nth, 0, 0, false, false});
        }
        const std::string undo_file = rig->dir.file("op.undo");
        bool ok = false;
        {
            UndoSession session(op.name, rig->roles(), UndoSettings{true, undo_file});
            ASSERT_TRUE(session.ok());
            ok = op.run(*rig);
            // The session is finished even after a failed run, before the faults are cleared and
            // the undo file is read.
            session.finish();
        }
        clear_fault_plan();
        set_undo_fault(0);
        // A failed drive write stops the operation; a failed undo-file append stops it at its
        // next drive write (after the last one, the operation finishes).
        if (!f.journal) {
            EXPECT_FALSE(ok) << "the fault stops the operation";
        }
        // If the run left no undo file, the drives must be untouched.
        if (!std::filesystem::exists(undo_file)) {
            EXPECT_EQ(rig->hashes(), original) << "no undo file: nothing was written";
            continue;
        }
        UndoPlan plan;
        // Otherwise an unforced undo of whatever was recorded must succeed and give every drive
        // back.
        EXPECT_EQ(undo(*rig, undo_file, false, plan), std::make_pair(1, 1));
        EXPECT_EQ(rig->hashes(), original);
    }
}

// Covers an expansion on swapped married drives, a split on 64-bit married drives, and a kernel
// restore on a swapped single drive.
INSTANTIATE_TEST_SUITE_P(Operations, UndoAfterFault,
                         ::testing::Values(FaultCase{"mfsadd", kVariants[4]},
                                           FaultCase{"split", kVariants[5]},
                                           FaultCase{"kernel restore", kVariants[1]}),
                         [](const auto& test) {
                             // "kernel restore" holds a space, which test names may not; the other
                             // two names are used as they are.
                             return std::string(test.param.op) == "kernel restore"
                                        ? std::string("kernel_restore")
                                        : std::string(test.param.op);
                         });

// Several writes over the same sectors in one run: each byte is checked against the last write
// that touched it, and everything goes back.
TEST_F(UndoTest, OverlappingWritesAreCheckedAndPutBack) {
    testing::TempDir dir;
    const std::string a = dir.file("a.img");
    // A 64-sector image filled with the pattern 31·i+5, so the original is known byte by byte.
    testing::make_blank_image(a, 64);
    Bytes original(64 * 512);
    for (std::size_t i = 0; i < original.size(); ++i) {
        original[i] = static_cast<std::uint8_t>(i * 31 + 5);
    }
    testing::write_file_bytes(a, 0, original);
    set_drive_table({a});
    const std::string file = dir.file("o.undo");
    // The session is started directly and writes go through a raw drive handle, so each write_at
    // call is one recorded write.
    ASSERT_TRUE(start_undo_session("overlaps", {{"A", a}}, UndoSettings{true, file}).ok);
    {
        DriveHandle h = open_drive(0, DriveAccess::read_write);
        // Writes numbered from 0: write 0 puts 0x11 over sector 5, write 1 puts 0x22 over sectors
        // 4 to 6, write 2 puts 0x33 over 50 bytes of sector 6 from byte 100, and write 3 puts 0x44
        // over sector 5. At the end sector 4 holds write 1, sector 5 holds write 3, and sector 6
        // holds write 1 except bytes 100 to 149 from write 2.
        ASSERT_TRUE(write_at(h, 5 * 512, Bytes(512, 0x11)));
        ASSERT_TRUE(write_at(h, 4 * 512, Bytes(3 * 512, 0x22)));
        ASSERT_TRUE(write_at(h, 6 * 512 + 100, Bytes(50, 0x33)));
        ASSERT_TRUE(write_at(h, 5 * 512, Bytes(512, 0x44)));
    }
    // Finished only after the handle's scope has closed.
    finish_undo_session();
    UndoPlan plan;
    std::string error;
    ASSERT_EQ(plan_undo(file, {0}, false, plan, error), 1) << describe_undo_plan(plan);

    // Sector 4 was last written by the second write: a change there is laid to it.
    Bytes b = ti::read_bytes(a, 4 * 512 + 3, 1);
    b[0] ^= 1;
    ti::write_bytes(a, 4 * 512 + 3, b);
    // Refused with one differing range: writes 0 and 3 cover only sector 5, so write 1 is the one
    // laid to the byte.
    EXPECT_EQ(plan_undo(file, {0}, false, plan, error), -1);
    ASSERT_EQ(plan.differing.size(), 1u);
    EXPECT_EQ(plan.differing[0].seq, 1u);
    // Putting the byte back lets planning succeed again.
    b[0] ^= 1;
    ti::write_bytes(a, 4 * 512 + 3, b);

    ASSERT_EQ(plan_undo(file, {0}, false, plan, error), 1);
    // Undoing the overlapping writes must leave the whole file equal to the original pattern.
    ASSERT_EQ(run_undo_plan(plan, nullptr, error), 1) << error;
    EXPECT_EQ(testing::read_whole_file(a), original);
}

// Damaged undo files: refused with nothing written; a file cut short only by --force, which then
// puts back what it holds.
TEST_F(UndoTest, TruncatedOrCorruptUndoFilesAreRefused) {
    const Operation& op = operations()[0];
    auto rig = build_for(op, kVariants[0]);
    const std::vector<std::string> original = rig->hashes();
    const auto [file, ok] = run_recorded(op, *rig);
    ASSERT_TRUE(ok);
    // The undo file as written, the source of every damaged copy.
    const Bytes good = testing::read_whole_file(file);
    std::string error;
    const UndoFileIndex index = *read_undo_file(file, false, error);
    ASSERT_GE(index.writes.size(), 3u);
    // Each record starts 40 bytes before its saved data, so this is where the header ends and the
    // first record begins.
    const std::uint64_t header_end = index.writes[0].data_at - 40;  // the first record's start
    const std::uint64_t second_data = index.writes[1].data_at;
    const std::vector<std::string> changed = rig->hashes();

    enum class Outcome { unusable, needs_force };
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> damage;
        Outcome outcome;
        const char* says;
    };
    // Damage functions take the file by value, so `good` stays whole for every case.
    auto flip = [](std::uint64_t at) {
        return [at](Bytes b) {
            b[at] ^= 0x10;
            return b;
        };
    };
    auto cut = [](std::uint64_t at) {
        return [at](Bytes b) {
            b.resize(at);
            return b;
        };
    };
    // flip(2) lands in the magic; cut(header_end - 5) stops 5 bytes short of the first record;
    // flip(header_end + 10) hits the first record's 40-byte head; flip(second_data + 100) hits the
    // second write's saved contents. Cutting the last 16 bytes drops the closing record.
    const Case cases[] = {
        {"empty", cut(0), Outcome::unusable, "is not an undo file"},
        {"wrong magic", flip(2), Outcome::unusable, "is not an undo file"},
        {"cut inside the header", cut(header_end - 5), Outcome::unusable, "header"},
        {"header byte changed", flip(30), Outcome::unusable, "header is damaged"},
        {"record byte changed", flip(header_end + 10), Outcome::unusable, "checksum"},
        {"saved contents changed", flip(second_data + 100), Outcome::unusable,
         "do not match their checksum"},
        {"garbage after the end",
         [](Bytes b) {
             b.insert(b.end(), 40, 0x77);
             return b;
         },
         Outcome::unusable, "damaged"},
        {"cut inside a record", cut(second_data + 100), Outcome::needs_force,
         "without its closing record"},
        {"closing record missing", cut(good.size() - 16), Outcome::needs_force,
         "without its closing record"},
    };
    // One file serves every case; it is removed and made again empty, so a short copy keeps no
    // bytes of a longer one.
    const std::string damaged = rig->dir.file("damaged.undo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(damaged);
        testing::make_blank_image(damaged, 0);
        const Bytes bytes = c.damage(good);
        // The empty case writes nothing and leaves a zero-length file.
        if (!bytes.empty()) {
            testing::write_file_bytes(damaged, 0, bytes);
        }
        UndoPlan plan;
        std::string why;
        // Every case is refused unforced. The message may be in the error string or in the plan's
        // description, so both are searched.
        EXPECT_EQ(plan_undo(damaged, {0}, false, plan, why), -1);
        const std::string text = why + describe_undo_plan(plan);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(rig->hashes(), changed) << "nothing written";
        // Unusable files leave plan.file empty, and force does not get past them; files cut short
        // are refused only while unforced.
        if (c.outcome == Outcome::unusable) {
            EXPECT_TRUE(plan.file.empty());
            EXPECT_EQ(plan_undo(damaged, {0}, true, plan, why), -1) << "not even forced";
        }
    }
    // Forced, a file cut short puts back what it holds: the writes before the cut.
    testing::write_file_bytes(damaged, 0, good);
    std::filesystem::resize_file(damaged, good.size() - 16);
    UndoPlan plan;
    // No write record was lost, so forcing puts every write back and the drives match their state
    // before the operation.
    EXPECT_EQ(undo(*rig, damaged, true, plan), std::make_pair(1, 1));
    EXPECT_EQ(rig->hashes(), original);
}

}  // namespace
}  // namespace drovik
