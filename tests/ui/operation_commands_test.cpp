// The menu commands that write to the drives: their confirmations (wording, caption, the drives
// named, No leaving every drive alone), their refusals and the messages after them.

#include "ui/operation_commands.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include "platform/drive_table.h"
#include "platform/prompt.h"
#include "ui/dialogs_common.h"
#include "ui/drive_view.h"
#include "ui/file_picker.h"
#include "ui/main_window.h"
#include "ui/menu_ids.h"
#include "ui/progress_dialog.h"
#include "ui/ui_state.h"
#include "ui_test_support.h"

namespace drovik::uitest {
namespace {

using drovik::ui::MainWindow;
using drovik::ui::ui_state;

// Adds nothing to UiTest. The tests below lean on its prompts_ recorder, which keeps every message
// and question as "[caption] text" lines and answers questions from the list handed to answer().
class OperationCommandsTest : public UiTest {};

// Shared by the three PC-drive cases below. There each of Fix Swap, Restore Kernel and Restore
// Drive asks with this same text under the caption "Restore Bootpage".
constexpr const char* kDos = "You are about to overwrite Dos or Windows Drive.\nAre you sure?";

// Each write command is run once with No queued. Each must ask exactly one question, with the
// expected caption and text and with a detail that opens on drive A. No image's stamp may change.
TEST_F(OperationCommandsTest, ConfirmationsNameTheDrivesAndNoWritesNothing) {
    testimg::ImageRecipe recipe;
    // A married recorder spans two images, path_a and path_b, so selecting rows 0 and 1 opens one
    // volume over both.
    recipe.married = true;
    auto layout = make_recorder("rec", recipe);
    const std::string pc = make_pc_drive("pc");
    // The table rows are 0 for the recorder's A image, 1 for its B image and 2 for the PC drive.
    // The row number is what the question's detail prints after "Drive A:".
    set_drive_table({layout.path_a, layout.path_b, pc});
    MainWindow window;
    // The recorder cases need an opened volume, which this selection of A = 0 and B = 1 provides.
    select_drives(window, 0, 1);
    ASSERT_TRUE(ui_state().volume_opened());

    // One command run: the row selected as drive A, the menu command, and the caption and text its
    // question must carry.
    struct Case {
        int row_a;  // drive A's row: 0 the recorder (with drive B), 2 the PC drive
        int id;
        std::string caption;
        std::string text;
    };
    // The row-0 cases come first, so the loop reselects only once, when it reaches the PC drive.
    // Fix Swap and Delete Format appear on both rows: Fix Swap changes its wording on a PC drive,
    // while Delete Format does not.
    const Case cases[] = {
        {0, ui::kCmdDeleteFormat, "Delete Format",
         "You are about to erase format on the drive.\nAre you sure?"},
        {0, ui::kCmdMfsadd, "Mfsadd", "You are about to write to Tivo drive(s). Are you sure?"},
        {0, ui::kCmdMfssplit, "Mfssplit",
         "You are about to divorce B drive. All shows on B drive will be lost "
         "permanently.\nAre you sure?"},
        {0, ui::kCmdFixSwap, "Swap Signature Fix",
         "You are about to write to Tivo drive. Are you sure?"},
        {2, ui::kCmdFixSwap, "Restore Bootpage", kDos},
        {2, ui::kCmdRestoreKernel, "Restore Bootpage", kDos},
        {2, ui::kCmdRestoreDrive, "Restore Bootpage", kDos},
        {2, ui::kCmdDeleteFormat, "Delete Format",
         "You are about to erase format on the drive.\nAre you sure?"},
    };
    // Matches the selection already made above, so the first row-0 cases run on the married pair
    // without reselecting.
    int selected = 0;
    for (const Case& c : cases) {
        if (c.row_a != selected) {
            // Only drive A is passed, so the PC-drive cases run with no drive B.
            select_drives(window, c.row_a);
            selected = c.row_a;
        }
        // The stamps are taken afresh for each case. A write by this command to any of the three
        // images would then show as a changed stamp in the checks at the end of the loop, even for
        // an image not selected.
        const auto stamp_a = backdated_stamp(layout.path_a);
        const auto stamp_b = backdated_stamp(layout.path_b);
        const auto stamp_pc = backdated_stamp(pc);
        // Restore Kernel and Restore Drive would open a file picker after a Yes. The hook turns
        // any picker opened after No into a test failure. It captures c by reference, so the
        // message names the current command.
        ui::set_file_picker_hook([&](ui::FileKind, bool) -> std::optional<std::string> {
            ADD_FAILURE() << "a file picker opened after No, command " << c.id;
            return std::nullopt;
        });
        // Clears the previous case's records, so the size check counts only this command's
        // prompts.
        prompts_.clear();
        // Exactly one No is queued. A second question from the command would show up as a second
        // prompt and fail the size check.
        prompts_.answer({false});
        window.run_command(c.id);
        ASSERT_EQ(prompts_.prompts().size(), 1u) << c.id;
        const auto& asked = prompts_.prompts()[0];
        // question is true for a yes/no prompt, as opposed to a plain message.
        EXPECT_TRUE(asked.question) << c.id;
        EXPECT_EQ(asked.caption, c.caption) << c.id;
        EXPECT_EQ(asked.text, c.text) << c.id;
        // Row 0 is the recorder's A image and row 2 the PC image, whose path the detail must name.
        const std::string path_a = c.row_a == 0 ? layout.path_a : pc;
        // rfind with position 0 checks for a prefix. For a row-2 case the detail must begin with
        // "Drive A: 2 (" followed by the PC image's path.
        EXPECT_EQ(asked.detail.rfind("Drive A: " + std::to_string(c.row_a) + " (" + path_a, 0), 0u)
            << asked.detail;
        EXPECT_EQ(file_stamp(layout.path_a), stamp_a) << c.id;
        EXPECT_EQ(file_stamp(layout.path_b), stamp_b) << c.id;
        EXPECT_EQ(file_stamp(pc), stamp_pc) << c.id;
    }
}

// The questions of the program are Qt boxes with the warning icon and No as the default button.
TEST_F(OperationCommandsTest, QuestionsAreWarningBoxesWithNoAsDefault) {
    // Setting empty handlers returns the ones in place, which are the recorder's. They are kept
    // here so they can be put back after the Qt box has been tested.
    const PromptHandlers recorder = set_prompt_handlers({});
    // Installs the handlers that show real Qt message boxes, so ask_yes_no below opens a
    // QMessageBox instead of reaching the recorder.
    ui::install_qt_prompt_handlers();
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString default_text;
    // Starts as true, so a false at the end can only come from the box's answer.
    bool answer = true;
    // with_modal runs the first callable and hands the modal widget it opens to the second. Its
    // result says whether a modal appeared at all.
    bool shown = with_modal(
        [&] {
            answer = ask_yes_no("Mfsadd", "You are about to write to Tivo drive(s). Are you sure?");
        },
        [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            icon = box->icon();
            // Read before the click below, because clicking the default button closes the box.
            default_text = box->defaultButton()->text();
            // Enter takes the default button.
            box->defaultButton()->click();
        });
    // The recorder is put back before the assertions, since a failing ASSERT_TRUE returns from the
    // test and would skip this line.
    set_prompt_handlers(recorder);
    ASSERT_TRUE(shown);
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_TRUE(default_text.contains("No")) << default_text.toStdString();
    EXPECT_FALSE(answer);
}

TEST_F(OperationCommandsTest, OutcomesOfTheCommands) {
    // MfsSupersize: already on, switched off, already off.
    {
        testimg::ImageRecipe recipe;
        recipe.supersize_on = true;
        auto layout = make_recorder("super", recipe);
        set_drive_table({layout.path_a});
        MainWindow window;
        select_drives(window, 0);
        // On, then off, then off again on an image built with supersize on: already on, switched
        // off, already off. No question is asked, so no answer is queued.
        window.run_command(ui::kCmdSupersizeOn);
        window.run_command(ui::kCmdSupersizeOff);
        window.run_command(ui::kCmdSupersizeOff);
        EXPECT_EQ(prompts_.lines(),
                  (std::vector<std::string>{"[MfsSupersize] MfsSupersize is already Turned On!",
                                            "[MfsSupersize] MfsSupersize is Turned Off!",
                                            "[MfsSupersize] MfsSupersize is already Turned Off!"}));
        for (const auto& p : prompts_.prompts()) {
            EXPECT_EQ(p.icon, MessageIcon::Information);
        }
    }
    // Mfssplit on a TCD652 refuses without a question; the divorce fix refuses other models.
    {
        prompts_.clear();
        testimg::ImageRecipe recipe;
        recipe.married = true;
        // The model string feeds both refusals checked below: Mfssplit's and the divorce fix's.
        recipe.model = "TCD652160";
        auto layout = make_recorder("s652", recipe);
        set_drive_table({layout.path_a, layout.path_b});
        MainWindow window;
        select_drives(window, 0, 1);
        const auto stamp = backdated_stamp(layout.path_a);
        // Two Yes answers are queued, although neither command should ask. If either did ask, it
        // would go on and write, and then the prompt count and the stamp check would catch it.
        prompts_.answer({true, true});
        window.run_command(ui::kCmdMfssplit);
        window.run_command(ui::kCmdFixDivorce);
        ASSERT_EQ(prompts_.prompts().size(), 2u);
        EXPECT_EQ(prompts_.lines()[0],
                  "[Mfssplit] Sorry! Divorce is not supported for that model.");
        EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Information);
        EXPECT_EQ(prompts_.lines()[1],
                  "[Fix Divorce S3] You don't need to do this for your Model!");
        EXPECT_EQ(prompts_.prompts()[1].icon, MessageIcon::Error);
        // Both refusals are plain messages, not questions.
        EXPECT_FALSE(prompts_.prompts()[0].question || prompts_.prompts()[1].question);
        EXPECT_EQ(file_stamp(layout.path_a), stamp);
    }
    // Mfssplit on a married pair of another model divorces drive B.
    {
        prompts_.clear();
        testimg::ImageRecipe recipe;
        recipe.married = true;
        auto layout = make_recorder("split", recipe);
        set_drive_table({layout.path_a, layout.path_b});
        MainWindow window;
        select_drives(window, 0, 1);
        // The married volume's size is kept. Divorcing B must leave a volume on A alone with fewer
        // media sectors.
        const std::uint64_t married_media = ui_state().context->media_sectors;
        prompts_.answer({true});
        window.run_command(ui::kCmdMfssplit);
        // Two prompts are expected, the question and the result. On failure the last line is
        // printed, which is the message the command actually gave.
        ASSERT_EQ(prompts_.prompts().size(), 2u) << prompts_.lines().back();
        EXPECT_EQ(prompts_.lines()[1], "[Mfssplit] B drive is divorced!");
        // The volume stays opened after the split, now on drive A alone.
        EXPECT_TRUE(ui_state().volume_opened());
        EXPECT_LT(ui_state().context->media_sectors, married_media);
    }
    // Delete Format always ends with "Format is erased!"; Mfsinfo then finds no recorder drive,
    // and neither does Mfsadd.
    {
        prompts_.clear();
        auto layout = make_recorder("erase");
        set_drive_table({layout.path_a});
        MainWindow window;
        select_drives(window, 0);
        // Taken before the erase, to show the view is redrawn afterwards.
        const QStringList facts_before = window.drive_view()->facts();
        prompts_.answer({true});
        window.run_command(ui::kCmdDeleteFormat);
        // The drive view is redrawn: the volume no longer opens, so its facts change.
        EXPECT_NE(window.drive_view()->facts(), facts_before);
        // No answer is queued for either command. Both Mfsinfo and Mfsadd must refuse before
        // asking, as the expected lines show.
        window.run_command(ui::kCmdMfsinfo);
        window.run_command(ui::kCmdMfsadd);
        EXPECT_EQ(prompts_.lines(),
                  (std::vector<std::string>{
                      "[Delete Format] You are about to erase format on the drive.\nAre you sure?",
                      "[Delete Format] Format is erased!", "[Mfsinfo] Not a Tivo Drive!",
                      "[Mfsadd] Not a Tivo Drive!"}));
        // Only two icons are checked: Information for the erase result and Warning for Mfsadd's
        // refusal.
        EXPECT_EQ(prompts_.prompts()[1].icon, MessageIcon::Information);
        EXPECT_EQ(prompts_.prompts()[3].icon, MessageIcon::Warning);
        // After Delete Format the 512 bytes of sector 0 are all zero.
        EXPECT_EQ(sector0(layout.path_a), std::vector<std::uint8_t>(512, 0));
        EXPECT_FALSE(ui_state().volume_opened());
    }
    // Mfsadd over drive A's free entry: its own "Mfsadd is done!" comes from the operation's
    // thread and is shown by the window; the volume is reopened larger.
    {
        prompts_.clear();
        testimg::ImageRecipe recipe;
        // Gives drive A a free map entry, which Mfsadd can turn into new partitions.
        recipe.extra_free_entry = true;
        auto layout = make_recorder("add", recipe);
        set_drive_table({layout.path_a});
        MainWindow window;
        select_drives(window, 0);
        const std::uint64_t before = ui_state().context->media_sectors;
        ASSERT_FALSE(window.drive_view()->bars().empty());
        // The number of pieces in drive A's bar before Mfsadd. The view must show more pieces
        // afterwards.
        const std::size_t pieces_before = window.drive_view()->bars()[0].pieces.size();
        prompts_.answer({true});
        window.run_command(ui::kCmdMfsadd);
        // The question plus the done message. The done message comes from the operation's thread,
        // as the comment above says.
        ASSERT_EQ(prompts_.prompts().size(), 2u) << prompts_.lines().back();
        EXPECT_EQ(prompts_.lines()[1], "[Mfsadd] Mfsadd is done!");
        ASSERT_TRUE(ui_state().volume_opened());
        EXPECT_GT(ui_state().context->media_sectors, before);
        // The new partitions appear in the drive view.
        ASSERT_FALSE(window.drive_view()->bars().empty());
        EXPECT_GT(window.drive_view()->bars()[0].pieces.size(), pieces_before);
    }
    // Fix swap on a recorder drive.
    {
        prompts_.clear();
        auto layout = make_recorder("swap");
        set_drive_table({layout.path_a});
        MainWindow window;
        select_drives(window, 0);
        prompts_.answer({true});
        // On a recorder drive Fix Swap asks the Tivo wording, then reports under the caption
        // "Drovik".
        window.run_command(ui::kCmdFixSwap);
        ASSERT_EQ(prompts_.prompts().size(), 2u);
        EXPECT_EQ(prompts_.lines()[1], "[Drovik] Linux swap signature is reset!");
    }
}

// Backup Kernel opens a save picker and Restore Kernel an open picker, both of kind Kernel. On a
// recorder drive neither asks a question.
TEST_F(OperationCommandsTest, KernelBackupAndRestoreGoThroughTheirPickers) {
    auto layout = make_recorder("kernel");
    set_drive_table({layout.path_a});
    MainWindow window;
    select_drives(window, 0);
    // The same file serves both commands, so the restore reads what the backup has just written.
    const std::string file = dir_.file("kernel.tak");
    std::vector<std::pair<ui::FileKind, bool>> asked;
    // Records each picker call as its kind and its open flag: false for saving, true for opening.
    // Every call gets the same file back.
    ui::set_file_picker_hook([&](ui::FileKind kind, bool open) -> std::optional<std::string> {
        asked.emplace_back(kind, open);
        return file;
    });
    window.run_command(ui::kCmdBackupKernel);
    window.run_command(ui::kCmdRestoreKernel);
    // Exactly two pickers, in command order.
    EXPECT_EQ(asked, (std::vector<std::pair<ui::FileKind, bool>>{{ui::FileKind::Kernel, false},
                                                                 {ui::FileKind::Kernel, true}}));
    // A recorder drive gets no question before the kernel restore.
    EXPECT_EQ(prompts_.lines(), (std::vector<std::string>{"[Drovik] Kernel is Backed Up!",
                                                          "[Drovik] Kernel is Restored!"}))
        << prompts_.lines().back();
}

}  // namespace
}  // namespace drovik::uitest
