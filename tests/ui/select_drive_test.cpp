// The Select Drive dialog: lists and information fields, the B box, "Show Mounted Drive",
// the same-drive error, confirming on PC and recorder drives, cancel, and stored open errors.

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "disk/discovery.h"
#include "platform/drive_table.h"
#include "ui/select_drive_dialog.h"
#include "ui/ui_state.h"
#include "ui_test_support.h"

namespace drovik::uitest {
namespace {

using drovik::ui::SelectDriveDialog;
using drovik::ui::ui_state;

// Renders each row as "text=data", where data is the Qt::UserRole value, so one comparison checks
// both the shown label and the drive number stored behind it; two drives give {"0=0", "1=1"}.
QStringList items(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) {
        out << list->item(i)->text() + "=" + list->item(i)->data(Qt::UserRole).toString();
    }
    return out;
}

// The name must match an existing QLabel child of the dialog, since findChild returns null when
// none is found.
QString field(const QDialog& dialog, const char* name) {
    return dialog.findChild<QLabel*>(name)->text();
}

// Adds lookups of the dialog's widgets by object name to UiTest, which resets ui_state and the
// drive table before and after each test.
class SelectDriveTest : public UiTest {
  protected:
    QListWidget* list(SelectDriveDialog& d, const char* name) {
        return d.findChild<QListWidget*>(name);
    }
    QCheckBox* box(SelectDriveDialog& d, const char* name) { return d.findChild<QCheckBox*>(name); }
};

// Table order sets the drive numbers: the PC image is drive 0 and the recorder image drive 1, so
// the facts shown for A on opening are the PC drive's.
TEST_F(SelectDriveTest, ListsEveryDriveWithItsNumberAndFillsTheFacts) {
    auto layout = make_recorder("rec");
    std::string pc = make_pc_drive("pc");
    set_drive_table({pc, layout.path_a});
    SelectDriveDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Select Drive");
    EXPECT_EQ(items(list(dialog, "list_a")), (QStringList{"0=0", "1=1"}));
    EXPECT_EQ(items(list(dialog, "list_b")), (QStringList{"0=0", "1=1"}));
    // A starts on the first drive with its facts; B starts without a selection, disabled.
    EXPECT_EQ(list(dialog, "list_a")->currentRow(), 0);
    EXPECT_TRUE(list(dialog, "list_b")->selectedItems().isEmpty());
    EXPECT_FALSE(list(dialog, "list_b")->isEnabled());
    // These are the values the dialog shows for make_pc_drive's image, whose blank image is made
    // with 131072 sectors.
    EXPECT_EQ(field(dialog, "format_a"), "Windows");
    EXPECT_EQ(field(dialog, "sectors_a"), "131072");
    EXPECT_EQ(field(dialog, "size_a"), "0");
    EXPECT_EQ(field(dialog, "bus_a"), "Unknown");
    EXPECT_EQ(field(dialog, "letter_a"), "Unmounted");
    // With no row selected in B, its fields stay empty until a row is picked.
    EXPECT_EQ(field(dialog, "format_b"), "");

    // Checking B enables its list; picking row 1, the recorder, fills B's fields, and the sector
    // count must equal the one in the layout that make_recorder built.
    box(dialog, "check_b")->setChecked(true);
    EXPECT_TRUE(list(dialog, "list_b")->isEnabled());
    list(dialog, "list_b")->setCurrentRow(1);
    EXPECT_EQ(field(dialog, "format_b"), "Tivo series 2 or 3");
    EXPECT_EQ(field(dialog, "sectors_b"), QString::number(layout.a.total_sectors));
    box(dialog, "check_b")->setChecked(false);
    EXPECT_FALSE(list(dialog, "list_b")->isEnabled());
}

// The recorder is drive 0 here, so row 0 in both lists names the same recorder drive.
TEST_F(SelectDriveTest, SameDriveAsAAndBIsRefusedOnlyWhenBIsChecked) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a, make_pc_drive("pc")});
    {
        SelectDriveDialog dialog;
        box(dialog, "check_b")->setChecked(true);
        list(dialog, "list_b")->setCurrentRow(0);
        // With B checked and row 0 in both lists, confirm shows exactly one error prompt and does
        // not accept the dialog.
        dialog.confirm();
        ASSERT_EQ(prompts_.prompts().size(), 1u);
        EXPECT_EQ(prompts_.lines()[0],
                  "[Select Drive] A drive and B dirve cannot be the same. Please select differnt A "
                  "and B drives!");
        EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Error);
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        // A refused confirm leaves the selection untouched: drive_a keeps its reset value -1 and
        // no context is created.
        EXPECT_EQ(ui_state().drive_a, -1);
        EXPECT_FALSE(ui_state().context);
    }
    // Drops the first dialog's prompt so the second block can check that confirming shows none.
    prompts_.clear();
    {
        // B unchecked: the same drive in both lists is fine, and only drive A is taken.
        SelectDriveDialog dialog;
        list(dialog, "list_b")->setCurrentRow(0);
        dialog.confirm();
        EXPECT_TRUE(prompts_.prompts().empty());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        // Only A is stored: drive_b, slot_b and the context's drive_b stay -1 even though list B
        // has row 0 selected.
        EXPECT_EQ(ui_state().drive_a, 0);
        EXPECT_EQ(ui_state().drive_b, -1);
        EXPECT_EQ(ui_state().slot_b, -1);
        ASSERT_TRUE(ui_state().context);
        EXPECT_EQ(ui_state().context->drive_b, -1);
    }
}

TEST_F(SelectDriveTest, ShowMountedDriveRescansAndResetsBothLists) {
    std::string pc0 = make_pc_drive("pc0");
    std::string pc1 = make_pc_drive("pc1");
    set_drive_table({pc0, pc1});
    SelectDriveDialog dialog;
    box(dialog, "check_b")->setChecked(true);
    // Rows other than the defaults are chosen so that the reset after the rescan can be seen.
    list(dialog, "list_a")->setCurrentRow(1);
    list(dialog, "list_b")->setCurrentRow(0);

    // A drive appears between the scans: the toggle must scan again, not reuse the old list.
    auto layout = make_recorder("rec");
    set_drive_table({pc0, pc1, layout.path_a});
    // Checking the box stores the flag in ui_state and rebuilds both lists from the three-drive
    // table; A goes back to row 0 and B to no selection, as in a new dialog.
    box(dialog, "check_mounted")->setChecked(true);
    EXPECT_TRUE(ui_state().show_mounted);
    EXPECT_EQ(items(list(dialog, "list_a")), (QStringList{"0=0", "1=1", "2=2"}));
    EXPECT_EQ(items(list(dialog, "list_b")), (QStringList{"0=0", "1=1", "2=2"}));
    EXPECT_EQ(list(dialog, "list_a")->currentRow(), 0);
    EXPECT_TRUE(list(dialog, "list_b")->selectedItems().isEmpty());
    EXPECT_EQ(field(dialog, "format_a"), "Windows");
    EXPECT_EQ(field(dialog, "format_b"), "");

    // The flag outlives the dialog.
    SelectDriveDialog again;
    // A new dialog sets this box from ui_state's show_mounted.
    EXPECT_TRUE(box(again, "check_mounted")->isChecked());
    box(again, "check_mounted")->setChecked(false);
    EXPECT_FALSE(ui_state().show_mounted);
    // Unchecking clears the flag, and the list still holds three drives because the table does.
    EXPECT_EQ(list(again, "list_a")->count(), 3);
}

TEST_F(SelectDriveTest, ConfirmOnAPcDriveSelectsItWithoutAMessage) {
    set_drive_table({make_pc_drive("pc")});
    // Set beforehand so the test can see that confirming a drive clears it.
    ui_state().backup_done = true;
    SelectDriveDialog dialog;
    dialog.confirm();
    EXPECT_TRUE(prompts_.prompts().empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_TRUE(ui_state().context);
    // A context is created for the PC drive too, and slot_a and info_a are filled from row 0.
    EXPECT_EQ(ui_state().context->opened, 0);
    EXPECT_EQ(ui_state().context->drive_a, 0);
    EXPECT_EQ(ui_state().drive_a, 0);
    EXPECT_EQ(ui_state().slot_a, 0);
    EXPECT_EQ(ui_state().info_a.format, kFormatWindows);
    EXPECT_FALSE(ui_state().backup_done);
}

TEST_F(SelectDriveTest, ConfirmOnAMarriedPairOpensTheVolumeOnBothDrives) {
    testimg::ImageRecipe recipe;
    recipe.married = true;
    recipe.is64 = true;
    auto layout = make_recorder("rec", recipe);
    // B's image is drive 1 and A's image drive 2, so the rows picked differ from the order in
    // which the images were made.
    set_drive_table({make_pc_drive("pc"), layout.path_b, layout.path_a});
    SelectDriveDialog dialog;
    list(dialog, "list_a")->setCurrentRow(2);
    box(dialog, "check_b")->setChecked(true);
    list(dialog, "list_b")->setCurrentRow(1);
    dialog.confirm();
    // The streamed text is built only when the check fails, so there is then a first line to show.
    EXPECT_TRUE(prompts_.prompts().empty()) << prompts_.lines().front();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(ui_state().drive_a, 2);
    EXPECT_EQ(ui_state().drive_b, 1);
    EXPECT_EQ(ui_state().slot_b, 1);
    ASSERT_TRUE(ui_state().volume_opened());
    const VolumeContext& ctx = *ui_state().context;
    EXPECT_EQ(ctx.drive_a, 2);
    EXPECT_EQ(ctx.drive_b, 1);
    // These must match the recipe's is64 flag and the layout that was built: its media sector
    // count and its zone count.
    EXPECT_EQ(ctx.is_64bit, 1);
    EXPECT_EQ(ctx.media_sectors, layout.media_sectors);
    EXPECT_EQ(ctx.zone_maps.size(), layout.zones.size());
}

TEST_F(SelectDriveTest, AStoredOpenErrorIsShownAndTheSelectionStillTakesEffect) {
    // Drive A of a married pair selected alone: the open succeeds with a warning.
    testimg::ImageRecipe recipe;
    recipe.married = true;
    // Only A's image is put in the table below, so the married pair's B drive is not available
    // when A is opened.
    recipe.write_drive_b = false;
    auto layout = make_recorder("rec", recipe);
    set_drive_table({layout.path_a});
    SelectDriveDialog dialog;
    dialog.confirm();
    ASSERT_EQ(prompts_.prompts().size(), 1u);
    // The caption and the numbered error text come from the error the open stored in the context.
    EXPECT_EQ(prompts_.prompts()[0].caption, "mfs_initialize");
    EXPECT_EQ(prompts_.prompts()[0].text,
              "Error Number: 9\nError Message: Warning!\nYour A drive is married to B drive but "
              "only A drive is selected.\n");
    EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Error);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_TRUE(ui_state().context);
    EXPECT_EQ(ui_state().context->error.number, 0);  // shown, then cleared
}

TEST_F(SelectDriveTest, CancelAndRefusedConfirmKeepThePreviousSelection) {
    auto layout = make_recorder("rec");
    set_drive_table({make_pc_drive("pc"), layout.path_a});
    {
        SelectDriveDialog dialog;
        // Row 1 is the recorder, which gives an opened volume to compare against later.
        list(dialog, "list_a")->setCurrentRow(1);
        dialog.confirm();
    }
    ASSERT_TRUE(ui_state().volume_opened());
    // The raw pointer is kept to check later that the very same context object survives, not
    // merely an equal one.
    const VolumeContext* before = ui_state().context.get();

    // Cancel after the dialog's own rescan: same drives, same context, slots still right.
    set_drive_table({layout.path_a});
    {
        SelectDriveDialog dialog;
        // The rescan now lists one drive, so drive_a keeps 1 while slot_a becomes -1, and info_a
        // still holds the recorder's format.
        dialog.reject();
    }
    EXPECT_EQ(ui_state().context.get(), before);
    EXPECT_TRUE(ui_state().volume_opened());
    EXPECT_EQ(ui_state().drive_a, 1);
    EXPECT_EQ(ui_state().slot_a, -1);  // drive 1 is no longer listed
    EXPECT_EQ(ui_state().info_a.format, kFormatSeries2);

    // No drive listed: confirming (even with B checked) does nothing and says nothing.
    set_drive_table({});
    {
        SelectDriveDialog dialog;
        // With an empty table, list A is empty and A's fields stay blank.
        EXPECT_EQ(list(dialog, "list_a")->count(), 0);
        EXPECT_EQ(field(dialog, "format_a"), "");
        box(dialog, "check_b")->setChecked(true);
        // With nothing selected in either list, confirm returns without a prompt, so the
        // same-drive check does not treat two empty selections as a match.
        dialog.confirm();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(prompts_.prompts().empty());
    EXPECT_EQ(ui_state().context.get(), before);
    EXPECT_EQ(ui_state().drive_a, 1);
}

}  // namespace
}  // namespace drovik::uitest
