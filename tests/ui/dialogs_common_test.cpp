// Helpers shared by every window: the stored-error box, dialog placement and the file pickers.

#include "ui/dialogs_common.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>

#include "mfs/volume_context.h"
#include "ui/file_picker.h"
#include "ui_test_support.h"

namespace drovik::uitest {
namespace {

// The UiTest base supplies prompts_, which captures the boxes that the helpers under test would
// show.
class DialogsCommonTest : public UiTest {};

TEST_F(DialogsCommonTest, ShowVolumeErrorShowsTheSlotOnceAndClearsIt) {
    VolumeContext ctx;
    // With no stored error, the call returns 0 and shows no box, and a null context behaves the
    // same way.
    EXPECT_EQ(ui::show_volume_error(&ctx), 0);
    EXPECT_EQ(ui::show_volume_error(nullptr), 0);
    EXPECT_TRUE(prompts_.prompts().empty());

    ctx.error.set("mfs_initialize", 7, "Wrong Tivo partition signature!");
    // A stored error yields one Error box whose caption is the title and whose text holds the
    // number and the message, each on its own line.
    EXPECT_EQ(ui::show_volume_error(&ctx), 1);
    ASSERT_EQ(prompts_.prompts().size(), 1u);
    EXPECT_EQ(prompts_.prompts()[0].caption, "mfs_initialize");
    EXPECT_EQ(prompts_.prompts()[0].text,
              "Error Number: 7\nError Message: Wrong Tivo partition signature!\n");
    EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Error);
    // The slot is emptied after showing, so the second call at the end returns 0 and adds no
    // prompt.
    EXPECT_TRUE(ctx.error.title.empty());
    EXPECT_EQ(ctx.error.number, 0);
    EXPECT_TRUE(ctx.error.message.empty());
    EXPECT_EQ(ui::show_volume_error(&ctx), 0);
    EXPECT_EQ(prompts_.prompts().size(), 1u);
}

TEST_F(DialogsCommonTest, CenterDialogCentresOverTheParentAndKeepsItOnTheScreen) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect a = screen->availableGeometry();
    struct Case {
        const char* name;
        QRect parent;
        QSize dialog;
        QPoint expected;
    };
    // Centred: parent centre (left+300, top+250) minus half the dialog (100, 50) gives (left+200,
    // top+200). QRect::right() and bottom() are the last pixel, hence +1 when placing the dialog
    // flush against the far edges.
    const Case cases[] = {
        {"centred", QRect(a.left() + 100, a.top() + 100, 400, 300), QSize(200, 100),
         QPoint(a.left() + 200, a.top() + 200)},
        {"left and top clamp", QRect(a.left(), a.top(), 100, 100), QSize(300, 200),
         QPoint(a.left(), a.top())},
        {"right and bottom clamp", QRect(a.right() - 99, a.bottom() - 99, 100, 100),
         QSize(300, 200), QPoint(a.right() + 1 - 300, a.bottom() + 1 - 200)},
    };
    for (const Case& c : cases) {
        QWidget parent;
        parent.setGeometry(c.parent);
        // The parent is never shown; only its geometry matters to the placement.
        QDialog dialog(&parent);
        dialog.resize(c.dialog);
        ui::center_dialog(&dialog);
        EXPECT_EQ(dialog.pos(), c.expected) << c.name;
        // The size check shows that clamping moves the dialog and does not shrink it.
        EXPECT_EQ(dialog.size(), c.dialog) << c.name;
    }
}

TEST_F(DialogsCommonTest, FilePickersCarryTitleFilterSuffixAndStartInTheProgramFolder) {
    struct Case {
        ui::FileKind kind;
        bool open;
        const char* title;
        const char* filter;
        const char* suffix;
    };
    // Save and open modes of one kind share the filter and suffix but get different titles.
    const Case cases[] = {
        {ui::FileKind::Bootpage, false, "Tivo Bootpage Backup", "Tivo Bootpage (*.tbp)", "tbp"},
        {ui::FileKind::Bootpage, true, "Tivo Bootpage Restore", "Tivo Bootpage (*.tbp)", "tbp"},
        {ui::FileKind::MfsinfoReport, false, "Tivo Mfsinfo Save", "Tivo Mfsinfo (*.txt)", "txt"},
        {ui::FileKind::Kernel, true, "Tivo Active Kernel Restore", "Tivo Active Kernel (*.tak)",
         "tak"},
    };
    for (const Case& c : cases) {
        QFileDialog dialog;
        ui::configure_file_dialog(dialog, c.kind, c.open);
        EXPECT_EQ(dialog.windowTitle(), c.title);
        // The kind's own filter comes first and is preselected, followed by All Files.
        EXPECT_EQ(dialog.nameFilters(), (QStringList{c.filter, "All Files (*)"})) << c.title;
        EXPECT_EQ(dialog.selectedNameFilter(), c.filter);
        EXPECT_EQ(dialog.defaultSuffix(), c.suffix);
        EXPECT_EQ(dialog.acceptMode(), c.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // The picker starts in the program's folder, which is compared as an absolute path.
        EXPECT_EQ(dialog.directory().absolutePath(),
                  QDir(QCoreApplication::applicationDirPath()).absolutePath());
    }
}

}  // namespace
}  // namespace drovik::uitest
