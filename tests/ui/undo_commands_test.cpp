// Undo files from the desktop program: the in-place commands leave one and say where, File →
// Undo Last Change... puts the drives back change by change, and refuses when a drive was changed
// afterwards.

#include "ui/undo_commands.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <filesystem>

#include "platform/drive_table.h"
#include "platform/undo_format.h"
#include "support/content_hash.h"
#include "ui/main_window.h"
#include "ui/menu_ids.h"
#include "ui/ui_state.h"
#include "ui_test_support.h"

namespace drovik::uitest {
namespace {

namespace fs = std::filesystem;
using drovik::ui::MainWindow;
using drovik::ui::ui_state;

class UndoCommandsTest : public UiTest {
  protected:
    // Hashes drive A and adds drive B only when the layout has a second image, so comparing two
    // results compares every drive of the recipe at once.
    std::vector<std::string> hashes(const testimg::ImageLayout& layout) const {
        std::vector<std::string> h{testing::content_hash(layout.path_a)};
        if (!layout.path_b.empty()) {
            h.push_back(testing::content_hash(layout.path_b));
        }
        return h;
    }

    // The undo files (*.undo, still to be used) in this test's folder.
    std::vector<std::string> undo_files() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(undo_folder(), ec)) {
            if (entry.path().extension() == ".undo") {
                files.push_back(entry.path().string());
            }
        }
        return files;
    }

    // Runs Undo Last Change answering its question `yes`; returns what it said.
    std::vector<testing::RecordedPrompt> undo_last(MainWindow& window, bool yes = true) {
        // Clearing first means the returned prompts are only the ones this undo raised, not those
        // left from the command before it.
        prompts_.clear();
        prompts_.answer({yes});
        window.run_command(ui::kCmdUndoLastChange);
        return prompts_.prompts();
    }
};

// Each case makes its own image, runs one in-place command on it, and expects exactly one undo
// file that restores the drives' content hashes; the answers go to the command's questions, and
// supersize off is given none.
TEST_F(UndoCommandsTest, InPlaceCommandsLeaveAnUndoFileThatPutsTheDrivesBack) {
    struct Case {
        const char* name;
        testimg::ImageRecipe recipe;
        int command;
        std::initializer_list<bool> answers;
    };
    testimg::ImageRecipe extra;
    extra.extra_free_entry = true;
    testimg::ImageRecipe married;
    married.married = true;
    testimg::ImageRecipe super;
    super.supersize_on = true;
    testimg::ImageRecipe swapped;
    swapped.swapped = true;
    swapped.extra_free_entry = true;
    // Copies the married recipe and then sets is64, so this case is both married and 64-bit.
    testimg::ImageRecipe married64 = married;
    married64.is64 = true;
    const Case cases[] = {
        {"mfsadd", extra, ui::kCmdMfsadd, {true}},
        {"mfsadd, byte-swapped", swapped, ui::kCmdMfsadd, {true}},
        {"split", married, ui::kCmdMfssplit, {true}},
        {"split, 64-bit", married64, ui::kCmdMfssplit, {true}},
        {"delete format", {}, ui::kCmdDeleteFormat, {true}},
        {"supersize off", super, ui::kCmdSupersizeOff, {}},
        {"fix swap", {}, ui::kCmdFixSwap, {true}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The running counter gives each case its own image name (case0, case1, ...), so no case
        // reuses another's files.
        auto layout = make_recorder("case" + std::to_string(n++), c.recipe);
        std::vector<std::string> table{layout.path_a};
        if (!layout.path_b.empty()) {
            table.push_back(layout.path_b);
        }
        // The table is set before the window is made; select_drives then uses row 0 for drive A
        // and row 1 for drive B, following the order of the table.
        set_drive_table(table);
        MainWindow window;
        select_drives(window, 0, layout.path_b.empty() ? -1 : 1);
        ASSERT_TRUE(ui_state().volume_opened());
        const std::vector<std::string> original = hashes(layout);

        prompts_.clear();
        prompts_.answer(c.answers);
        window.run_command(c.command);
        // Without a real change, the later check that undo restores the original hashes would pass
        // even if undo did nothing.
        ASSERT_NE(hashes(layout), original) << "the command changed nothing";

        // One undo file, named in the status bar.
        const std::vector<std::string> files = undo_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(window.status_part(2)->text().toStdString(), ui::undo_file_notice(files[0]));

        const auto said = undo_last(window);
        // Expects two prompts, the confirming question and then the result; on failure the last
        // text shown is printed to explain why.
        ASSERT_EQ(said.size(), 2u) << (said.empty() ? "" : said.back().text);
        EXPECT_TRUE(said[0].question);
        EXPECT_EQ(said[0].caption, "Undo Last Change");
        EXPECT_NE(said[0].detail.find("To write back:"), std::string::npos) << said[0].detail;
        EXPECT_NE(said[0].detail.find("Drive A: 0 (" + layout.path_a), std::string::npos)
            << said[0].detail;
        // rfind with position 0 can only match at the start, so this tests that the text begins
        // with the phrase.
        EXPECT_EQ(said[1].text.rfind("Undone: the drives are back as they were before ", 0), 0u)
            << said[1].text;
        EXPECT_EQ(hashes(layout), original);
        // The volume is read again and the drive view drawn from it.
        EXPECT_TRUE(ui_state().volume_opened());
        // The volume must be open again after the write-back, and the used file must have left the
        // .undo listing.
        EXPECT_TRUE(undo_files().empty()) << "the used undo file is set aside";
    }
}

// Two changes are undone newest first, one per Undo Last Change; then there is nothing left.
TEST_F(UndoCommandsTest, UndoLastChangeStepsBackOneChangeAtATime) {
    testimg::ImageRecipe recipe;
    recipe.extra_free_entry = true;
    auto layout = make_recorder("steps", recipe);
    set_drive_table({layout.path_a});
    MainWindow window;
    select_drives(window, 0);

    const std::vector<std::string> original = hashes(layout);
    // Answers are queued for each command in turn, because each command asks its own question.
    prompts_.answer({true});
    window.run_command(ui::kCmdFixSwap);
    const std::vector<std::string> after_swap = hashes(layout);
    ASSERT_NE(after_swap, original);
    prompts_.answer({true});
    window.run_command(ui::kCmdMfsadd);
    ASSERT_NE(hashes(layout), after_swap);
    // Two commands, two undo files: each in-place change leaves its own.
    ASSERT_EQ(undo_files().size(), 2u);

    // The newest file is used first, so mfsadd is reverted and the drive goes back to its state
    // just after fix-swap.
    auto said = undo_last(window);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].detail.find("Operation: mfsadd"), std::string::npos) << said[0].detail;
    EXPECT_EQ(hashes(layout), after_swap);
    said = undo_last(window);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].detail.find("Operation: fix-swap"), std::string::npos) << said[0].detail;
    EXPECT_EQ(hashes(layout), original);

    // With no undo file left, there is a single message and no question, and the text names the
    // folder that was searched.
    said = undo_last(window);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_FALSE(said[0].question);
    EXPECT_EQ(said[0].text,
              "There is nothing to undo: no operation left an undo file in " + undo_folder() + ".");
}

TEST_F(UndoCommandsTest, RefusedWhenTheDriveChangedAfterTheCommand) {
    testimg::ImageRecipe recipe;
    recipe.extra_free_entry = true;
    auto layout = make_recorder("changed", recipe);
    set_drive_table({layout.path_a});
    MainWindow window;
    select_drives(window, 0);
    prompts_.answer({true});
    window.run_command(ui::kCmdMfsadd);
    const std::vector<std::string> files = undo_files();
    ASSERT_EQ(files.size(), 1u);

    // Something else writes inside a range Mfsadd wrote.
    std::string error;
    // The first recorded write gives an offset that lies inside a range the command wrote, so a
    // change there must be caught.
    const auto index = read_undo_file(files[0], false, error);
    ASSERT_TRUE(index) << error;
    const UndoWrite& target = index->writes.front();
    auto byte = testing::read_file_bytes(layout.path_a, target.offset + 3, 1);
    // XOR with a nonzero value always changes the byte, so the drive now differs from what mfsadd
    // wrote there.
    byte[0] ^= 0x21;
    testing::write_file_bytes(layout.path_a, target.offset + 3, byte);
    const std::vector<std::string> changed = hashes(layout);

    const auto said = undo_last(window);
    // The mismatch is found before anything is asked, so only the error prompt appears.
    ASSERT_EQ(said.size(), 1u) << "no question: nothing can be written";
    EXPECT_EQ(said[0].icon, MessageIcon::Error);
    EXPECT_NE(said[0].text.find("no longer hold what the operation wrote"), std::string::npos)
        << said[0].text;
    // With 512-byte sectors, offset 1024 and length 512 give "sector 2"; a longer range is only
    // checked up to its start, "sectors 2-".
    const std::string range = target.length == 512
                                  ? "sector " + std::to_string(target.offset / 512)
                                  : "sectors " + std::to_string(target.offset / 512) + "-";
    EXPECT_NE(said[0].text.find(range), std::string::npos) << said[0].text;
    EXPECT_NE(said[0].text.find("The undo was refused: nothing was written."), std::string::npos);
    // Hashes still equal the hand-changed state, not the original one, which shows that nothing
    // was written back.
    EXPECT_EQ(hashes(layout), changed);
    // The list still matches, so the refused file keeps its .undo name.
    EXPECT_EQ(undo_files(), files) << "a refused undo file stays for another try";
}

// Where no undo file can be made, the command stops before its first write.
TEST_F(UndoCommandsTest, NoUndoFileNoOperation) {
    auto layout = make_recorder("blocked");
    set_drive_table({layout.path_a});
    MainWindow window;
    select_drives(window, 0);
    // The undo folder would have to be made inside a plain file.
    const std::string blocker = dir_.file("not_a_folder");
    testing::make_blank_image(blocker, 1);
    // The state folder is redirected only after the drives are selected, so opening the volume
    // still works and only the command's undo step fails.
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString(blocker));
    const std::vector<std::string> original = hashes(layout);

    prompts_.answer({true});
    window.run_command(ui::kCmdDeleteFormat);
    // Two prompts are expected: the command's confirmation, and then its error saying it never
    // started.
    ASSERT_EQ(prompts_.prompts().size(), 2u);
    EXPECT_EQ(prompts_.prompts()[1].caption, "Delete Format");
    EXPECT_EQ(prompts_.prompts()[1].icon, MessageIcon::Error);
    EXPECT_NE(
        prompts_.prompts()[1].text.find("The operation was not started: nothing was written."),
        std::string::npos)
        << prompts_.prompts()[1].text;
    EXPECT_EQ(hashes(layout), original);
    // The refused command leaves the volume open and the drive bytes unchanged.
    EXPECT_TRUE(ui_state().volume_opened());
}

}  // namespace
}  // namespace drovik::uitest
