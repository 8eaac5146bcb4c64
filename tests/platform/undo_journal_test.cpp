// Recording undo files through the drive layer: what a session saves for each drive write, that
// the fault hook counts the same with and without one, and what happens when the undo file cannot
// be written.

#include "platform/undo_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/drive_facts.h"
#include "platform/drive_io.h"
#include "platform/drive_table.h"
#include "support/fake_sysfs.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes `bytes` to a new file at `path` (replacing one that is there).
void write_new_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // A zero-sector blank image leaves the file empty, so afterwards it holds exactly `bytes` and
    // nothing left over from an earlier file.
    testing::make_blank_image(path, 0);
    testing::write_file_bytes(path, 0, bytes);
}

// Byte i is seed + 7*i + i/251, taken modulo 256. With seed 1: bytes 0 and 1 are 1 and 8, and byte
// 251 is (1 + 1757 + 1) mod 256 = 223. The i/251 term shifts the run as i grows, so bytes i and
// i+256 always differ and the sequence never repeats every 256 bytes.
Bytes pattern(std::size_t bytes, std::uint8_t seed) {
    Bytes b(bytes);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    }
    return b;
}

// A 4 MiB image whose every byte is known.
std::string patterned_image(const testing::TempDir& dir, const std::string& name,
                            std::uint8_t seed) {
    const std::string path = dir.file(name);
    testing::make_blank_image(path, 8192);
    // That is 8192 * 512 = 4,194,304 bytes, every one from the pattern. This lets a test rebuild
    // an image's original contents from its seed alone, as the first test does when it checks the
    // saved bytes.
    testing::write_file_bytes(path, 0, pattern(8192 * 512, seed));
    return path;
}

// Records a test failure if the file cannot be read, but still returns an empty index so the
// caller goes on. The caller's size assertions then fail as well.
UndoFileIndex read_ok(const std::string& path) {
    std::string error;
    auto index = read_undo_file(path, true, error);
    EXPECT_TRUE(index.has_value()) << error;
    return index.value_or(UndoFileIndex{});
}

// The undo session, the undo fault counter and the fault plan are set through free functions, so
// they outlive a test. TearDown clears all three so a failing test cannot leave a session running
// into the next one.
struct UndoJournalTest : ::testing::Test {
    testing::TempDir dir;
    void TearDown() override {
        finish_undo_session();
        set_undo_fault(0);
        clear_fault_plan();
    }
};

TEST_F(UndoJournalTest, SavesEveryWriteWithItsOldContentsAndLeavesTheFaultCountsAlone) {
    const std::string a = patterned_image(dir, "a.img", 1);
    const std::string b = patterned_image(dir, "b.img", 2);
    const std::string c = patterned_image(dir, "c.img", 3);
    const Bytes a_before = testing::read_whole_file(a);
    const std::string undo = dir.file("run.undo");

    // Only a and b are given roles here. c is left out on purpose, so the test can see how a write
    // to an unnamed drive is recorded.
    UndoSession session("test op", {{"A", a}, {"B", b}}, UndoSettings{true, undo});
    ASSERT_TRUE(session.ok()) << session.start().error;
    ASSERT_TRUE(session.start().enabled);
    // An empty plan injects no faults. The counts read after the block cover the six write_at
    // calls inside it.
    set_fault_plan({});
    {
        DriveHandle ha = open_path(a);
        DriveHandle hb = open_path(b);
        DriveHandle hc = open_path(c);  // a drive the session was not told about
        ASSERT_TRUE(write_at(ha, 10 * 512, pattern(512, 90)));
        ASSERT_TRUE(write_at(hb, 0, pattern(2048, 91)));
        // Longer than one record holds: saved as several.
        ASSERT_TRUE(write_at(ha, 100 * 512, pattern(kUndoChunkBytes * 2 + 4096, 92)));
        ASSERT_TRUE(write_at(hc, 512, pattern(512, 93)));
        // A write past the end of an image would grow it: refused, and so is every later write.
        EXPECT_FALSE(write_at(ha, 8191 * 512, pattern(1024, 94)));
        EXPECT_FALSE(write_at(ha, 0, pattern(512, 95)));
    }
    const IoCounts counts = io_counts();
    // Six is one per write_at call. The two refused writes are counted, and the long write counts
    // once even though it is saved as three records.
    EXPECT_EQ(counts.drive_writes, 6u);
    EXPECT_EQ(counts.drive_reads, 0u) << "the journal's reads are its own";
    EXPECT_EQ(counts.file_writes, 0u) << "the journal's writes are its own";
    EXPECT_NE(undo_session_error().find("past the end"), std::string::npos) << undo_session_error();
    const UndoSessionEnd end = session.finish();
    EXPECT_TRUE(end.kept);
    EXPECT_EQ(end.writes, 6u);
    EXPECT_EQ(last_undo_file(), undo);
    EXPECT_EQ(std::filesystem::file_size(a), 8192u * 512) << "the image did not grow";

    // The six records are one each for the 512- and 2048-byte writes, three for the long write
    // (two full chunks and a 4096-byte rest), and one for c. The two refused writes leave none.
    const UndoFileIndex index = read_ok(undo);
    EXPECT_TRUE(index.closed);
    EXPECT_FALSE(index.torn_tail);
    EXPECT_EQ(index.header.operation, "test op");
    EXPECT_NEAR(static_cast<double>(index.header.time), static_cast<double>(std::time(nullptr)),
                60.0);
    // c comes third with an empty role. It was added to the header only when it was written, after
    // the two drives the session was given.
    ASSERT_EQ(index.header.drives.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> drives = {{"A", a}, {"B", b}, {"", c}};
    for (std::size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(index.header.drives[i].role, drives[i].first);
        EXPECT_EQ(index.header.drives[i].path, drives[i].second);
        EXPECT_EQ(index.header.drives[i].size_bytes, 8192u * 512);
        EXPECT_FALSE(index.header.drives[i].block_device);
        // An image file has no model of its own, so its file name is recorded in that place.
        EXPECT_EQ(index.header.drives[i].model, std::filesystem::path(drives[i].second).filename());
    }
    struct Expect {
        std::uint32_t drive;
        std::uint64_t offset;
        std::uint32_t length;
        Bytes written;
    };
    const Bytes big = pattern(kUndoChunkBytes * 2 + 4096, 92);
    const std::vector<Expect> expected = {
        {0, 10 * 512, 512, pattern(512, 90)},
        {1, 0, 2048, pattern(2048, 91)},
        {0, 100 * 512, kUndoChunkBytes, Bytes(big.begin(), big.begin() + kUndoChunkBytes)},
        {0, 100 * 512 + kUndoChunkBytes, kUndoChunkBytes,
         Bytes(big.begin() + kUndoChunkBytes, big.begin() + 2 * kUndoChunkBytes)},
        {0, 100 * 512 + 2 * kUndoChunkBytes, 4096, Bytes(big.end() - 4096, big.end())},
        {2, 512, 512, pattern(512, 93)},
    };
    ASSERT_EQ(index.writes.size(), expected.size());
    const int fd = ::open(undo.c_str(), O_RDONLY);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const UndoWrite& w = index.writes[i];
        // Sequence numbers start at 0 and follow the order of the writes, with each chunk of the
        // long write numbered on its own.
        EXPECT_EQ(w.seq, i);
        EXPECT_EQ(w.drive, expected[i].drive);
        EXPECT_EQ(w.offset, expected[i].offset);
        EXPECT_EQ(w.length, expected[i].length);
        EXPECT_TRUE(w.done);
        // The CRC covers the new bytes that were written, while the contents read below are the
        // old bytes the write replaced.
        EXPECT_EQ(w.new_crc, undo_crc(expected[i].written));
        Bytes saved;
        ASSERT_TRUE(read_undo_contents(fd, w, saved));
        const std::string path = drives[w.drive].second;
        // Seeds 1, 2 and 3 went to a, b and c, so drive index + 1 rebuilds each image as it was
        // before the run. No earlier write touched a record's range, so its saved bytes must equal
        // this original slice.
        const Bytes original = pattern(8192 * 512, static_cast<std::uint8_t>(w.drive + 1));
        EXPECT_EQ(saved,
                  Bytes(original.begin() + static_cast<std::ptrdiff_t>(w.offset),
                        original.begin() + static_cast<std::ptrdiff_t>(w.offset + w.length)));
    }
    ::close(fd);
    // The image really changed, so the saved contents are data that was actually overwritten, not
    // a copy of unchanged bytes.
    EXPECT_NE(testing::read_whole_file(a), a_before);
}

TEST_F(UndoJournalTest, AWriteThatFailsKeepsItsRecordWithoutADoneMark) {
    const std::string a = patterned_image(dir, "a.img", 1);
    const std::string undo = dir.file("run.undo");
    ASSERT_TRUE(start_undo_session("op", {{"A", a}}, UndoSettings{true, undo}).ok);
    {
        DriveHandle ha = open_path(a);
        ASSERT_TRUE(write_at(ha, 0, pattern(512, 9)));
        // A handle that cannot write: the old contents are saved, then the write itself fails.
        DriveHandle read_only = open_path(a, DriveAccess::read_only);
        EXPECT_FALSE(write_at(read_only, 1024, pattern(512, 9)));
    }
    EXPECT_TRUE(finish_undo_session().kept);
    const UndoFileIndex index = read_ok(undo);
    // Both writes have records because the old contents are saved before the write is tried. Only
    // the first write gets a done mark.
    ASSERT_EQ(index.writes.size(), 2u);
    EXPECT_TRUE(index.writes[0].done);
    EXPECT_FALSE(index.writes[1].done);
    EXPECT_EQ(index.writes[1].offset, 1024u);
}

TEST_F(UndoJournalTest, AnInjectedDriveFaultIsCountedAsBeforeAndRecordsNothing) {
    const std::string a = patterned_image(dir, "a.img", 1);
    const std::string undo = dir.file("run.undo");
    ASSERT_TRUE(start_undo_session("op", {{"A", a}}, UndoSettings{true, undo}).ok);
    // As the three writes below show, the 2 in the second field makes the second drive write fail.
    set_fault_plan(FaultPlan{0, 2, 0, 0, false, false});
    {
        DriveHandle ha = open_path(a);
        EXPECT_TRUE(write_at(ha, 0, pattern(512, 9)));
        EXPECT_FALSE(write_at(ha, 512, pattern(512, 9)));
        EXPECT_TRUE(write_at(ha, 1024, pattern(512, 9))) << "an injected fault is no journal fault";
    }
    // The injected fault is still counted as a drive write, so the counts are the same as with no
    // journal.
    EXPECT_EQ(io_counts().drive_writes, 3u);
    finish_undo_session();
    const UndoFileIndex index = read_ok(undo);
    // The faulted write left no record. The remaining two records are the writes at offsets 0 and
    // 1024.
    ASSERT_EQ(index.writes.size(), 2u);
    EXPECT_EQ(index.writes[0].offset, 0u);
    EXPECT_EQ(index.writes[1].offset, 1024u);
}

// An undo file that cannot be written: the session does not start, or the write it would have
// protected is not made and nothing after it either.
TEST_F(UndoJournalTest, AnUndoFileThatCannotBeWrittenStopsTheWrites) {
    const std::string a = patterned_image(dir, "a.img", 1);
    const std::string existing = dir.file("old.undo");
    write_new_file(existing, Bytes{1, 2, 3});

    struct StartCase {
        const char* name;
        std::string path;
        std::uint64_t fault;
    };
    const StartCase starts[] = {
        {"missing folder", dir.file("no/such/folder/x.undo"), 0},
        {"existing file is never replaced", existing, 0},
        {"header cannot be written", dir.file("h.undo"), 1},
    };
    for (const StartCase& c : starts) {
        SCOPED_TRACE(c.name);
        // Fault 1 fails the first append, which is the header, so the third case fails after the
        // file was opened.
        set_undo_fault(c.fault);
        const UndoSessionStart start =
            start_undo_session("op", {{"A", a}}, UndoSettings{true, c.path});
        EXPECT_FALSE(start.ok);
        EXPECT_NE(start.error.find(c.path), std::string::npos) << start.error;
        EXPECT_FALSE(undo_session_active());
        // A failed start leaves no file behind. The existing file is the exception: it is kept and
        // never overwritten.
        EXPECT_TRUE(c.path == existing || !std::filesystem::exists(c.path));
    }
    EXPECT_EQ(testing::read_whole_file(existing), (Bytes{1, 2, 3}));

    // Mid-run: the third append (header, write 1, its done mark, write 2 ...) fails.
    const Bytes before = testing::read_whole_file(a);
    const std::string undo = dir.file("mid.undo");
    // Counting appends as header 1, first write's record 2 and its done mark 3, the fourth append
    // is the record for the write at 4096. That append fails, so the write at 4096 is never made.
    set_undo_fault(4);
    ASSERT_TRUE(start_undo_session("op", {{"A", a}}, UndoSettings{true, undo}).ok);
    {
        DriveHandle ha = open_path(a);
        EXPECT_TRUE(write_at(ha, 0, pattern(512, 9)));
        EXPECT_FALSE(write_at(ha, 4096, pattern(512, 9)));
        EXPECT_FALSE(write_at(ha, 8192, pattern(512, 9))) << "the session refuses from then on";
    }
    const UndoSessionEnd end = finish_undo_session();
    EXPECT_TRUE(end.kept);
    EXPECT_NE(end.error.find("cannot write the undo file"), std::string::npos) << end.error;
    const Bytes after = testing::read_whole_file(a);
    // Only the first sector changed. Every later byte, including the ranges at 4096 and 8192, is
    // as it was before.
    EXPECT_NE(Bytes(after.begin(), after.begin() + 512),
              Bytes(before.begin(), before.begin() + 512));
    EXPECT_EQ(Bytes(after.begin() + 512, after.end()), Bytes(before.begin() + 512, before.end()))
        << "no write after the failure reached the drive";
    const UndoFileIndex index = read_ok(undo);
    EXPECT_TRUE(index.closed);
    // The file is still closed properly and holds the one completed write, so the change that did
    // reach the drive can be undone.
    ASSERT_EQ(index.writes.size(), 1u);
    EXPECT_TRUE(index.writes[0].done);
}

TEST_F(UndoJournalTest, ARunThatWritesNothingKeepsNoFileAndOffRecordsNothing) {
    const std::string a = patterned_image(dir, "a.img", 1);
    const std::string undo = dir.file("none.undo");
    ASSERT_TRUE(start_undo_session("op", {{"A", a}}, UndoSettings{true, undo}).ok);
    EXPECT_TRUE(std::filesystem::exists(undo)) << "created before the first write";
    const UndoSessionEnd end = finish_undo_session();
    // Nothing was written, so finishing removes the file that was created at start.
    EXPECT_FALSE(end.kept);
    EXPECT_FALSE(std::filesystem::exists(undo));

    // With undo turned off, starting succeeds but no session runs, and writes go straight to the
    // drive with no file.
    const UndoSessionStart off = start_undo_session("op", {{"A", a}}, UndoSettings{false, undo});
    EXPECT_TRUE(off.ok);
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(undo_session_active());
    DriveHandle ha = open_path(a);
    EXPECT_TRUE(write_at(ha, 0, pattern(512, 9)));
    EXPECT_FALSE(std::filesystem::exists(undo));
}

TEST_F(UndoJournalTest, DefaultFolderAndFileNames) {
    const char* saved_state = std::getenv("XDG_STATE_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because setenv can invalidate the pointers getenv returned, and those
    // values are needed to restore the environment afterwards.
    const std::string keep_state = saved_state ? saved_state : "";
    const std::string keep_home = saved_home ? saved_home : "";
    struct Case {
        const char* state;  // nullptr: unset
        const char* home;
        const char* expected;
    };
    // Only an absolute XDG_STATE_HOME is used. If it is unset, relative or empty, the folder falls
    // back to HOME/.local/state.
    const Case cases[] = {
        {"/state", "/home/u", "/state/drovik/undo"},
        {nullptr, "/home/u", "/home/u/.local/state/drovik/undo"},
        {"relative/state", "/home/u", "/home/u/.local/state/drovik/undo"},
        {"", "/home/u", "/home/u/.local/state/drovik/undo"},
    };
    for (const Case& c : cases) {
        c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(default_undo_folder(), c.expected) << (c.state ? c.state : "(unset)");
    }
    saved_state ? ::setenv("XDG_STATE_HOME", keep_state.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
    saved_home ? ::setenv("HOME", keep_home.c_str(), 1) : ::unsetenv("HOME");

    std::tm when{};
    // tm_year counts from 1900 and tm_mon from zero, so these fields give the date the expected
    // name starts with. tm_isdst = -1 lets mktime work out daylight saving, so the local time
    // reads back as 02:05:09.
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 13;
    when.tm_hour = 2;
    when.tm_min = 5;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    EXPECT_EQ(undo_file_name("bootpage fix", std::mktime(&when)),
              "20261213-020509-bootpage-fix.undo");
    // Each character unfit for a file name becomes '-'. "../x" turns into "---x", and with the
    // separator dash that makes "----x".
    EXPECT_EQ(undo_file_name("../x", std::mktime(&when)), "20261213-020509----x.undo");
}

TEST_F(UndoJournalTest, TwoRunsInOneSecondGetTwoFiles) {
    const std::string a = patterned_image(dir, "a.img", 1);
    const std::string state = dir.file("state");
    const char* saved = std::getenv("XDG_STATE_HOME");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::vector<std::string> paths;
    for (int run = 0; run < 2; ++run) {
        // Default settings put the file in the default folder, which here is under the temporary
        // XDG_STATE_HOME set above.
        const UndoSessionStart start = start_undo_session("op", {{"A", a}}, UndoSettings{});
        ASSERT_TRUE(start.ok) << start.error;
        DriveHandle ha = open_path(a);
        EXPECT_TRUE(write_at(ha, 0, pattern(512, static_cast<std::uint8_t>(run))));
        paths.push_back(finish_undo_session().path);
    }
    saved ? ::setenv("XDG_STATE_HOME", keep.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);
    for (const std::string& p : paths) {
        EXPECT_EQ(std::filesystem::path(p).parent_path(),
                  std::filesystem::path(state) / "drovik" / "undo");
        EXPECT_TRUE(read_ok(p).closed);
        // Mode 0600 means only the owner can read or write the file.
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "saved drive contents are the user's alone";
    }
}

// The serial number comes from sysfs: a serial file, else the SCSI unit serial page. Image files
// have none.
TEST_F(UndoJournalTest, DriveSerialNumbers) {
    const std::string node = dir.file("disk");
    // Making a block device node needs privilege, so without it the test is skipped rather than
    // failed.
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(259, 77)) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    const std::filesystem::path sys = dir.path() / "sys";
    const std::filesystem::path disk = sys / "devices" / "pci0" / "block" / "fakedisk";
    std::filesystem::create_directories(sys / "dev" / "block");
    std::filesystem::create_directories(disk / "device");
    // The link named after the node's major:minor numbers lets the serial lookup find the fake
    // disk from the node's device number.
    std::filesystem::create_directory_symlink(disk, sys / "dev" / "block" / "259:77");
    // sysfs is redirected to the fake tree, and the other two sources point nowhere, so only sysfs
    // can supply a serial.
    const FactSources saved =
        set_fact_sources(FactSources{sys.string(), "/nonexistent", "/nonexistent"});
    struct Case {
        const char* name;
        std::string file;
        std::string content;
        std::string expected;
    };
    // The expected value shows that the header and the leading spaces are dropped from the page.
    const std::string page = std::string("\0\x80\0\x0d", 4) + "  WD-WCAV1234";
    const Case cases[] = {
        {"nothing known", "", "", ""},
        {"unit serial page", "device/vpd_pg80", page, "WD-WCAV1234"},
        {"serial file first", "device/serial", "S3Z9NB0K123\n", "S3Z9NB0K123"},
    };
    // Files written in one case stay for the next, so the last case has both files and shows the
    // serial file wins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.file.empty()) {
            testing::put_file(disk / c.file, c.content);
        }
        EXPECT_EQ(drive_serial(node), c.expected);
    }
    set_fact_sources(saved);
    // A regular image file has no sysfs entry, so it has no serial.
    EXPECT_EQ(drive_serial(patterned_image(dir, "a.img", 1)), "");
}

}  // namespace
}  // namespace drovik
