// The main window: menus and their ids, status bar, drive
// information, Mfsinfo refusal, About, Online Help, the bootpage commands and closing.

#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTest>
#include <filesystem>

#include "disk/discovery.h"
#include "platform/drive_facts.h"
#include "platform/drive_table.h"
#include "support/fake_sysfs.h"
#include "support/temp_dir.h"
#include "ui/about_dialog.h"
#include "ui/file_picker.h"
#include "ui/menu_ids.h"
#include "ui/mfsinfo_dialog.h"
#include "ui/online_help.h"
#include "ui/select_drive_dialog.h"
#include "ui/ui_state.h"
#include "ui_test_support.h"

namespace drovik::uitest {
namespace {

using drovik::ui::MainWindow;
using drovik::ui::ui_state;

// MainWindowTest adds one helper to the UiTest fixture. The tests lean on UiTest members: prompts_
// records every message box as a "[caption] text" line and can queue answers, dir_ hands out
// scratch file paths, and set_drive_table sets the drives the Select Drive dialog lists.
class MainWindowTest : public UiTest {
  protected:
    // Selects drive 0 through the menu and the Select Drive dialog, as a user would.
    void select_first_drive(MainWindow& window, int command = drovik::ui::kCmdSelectDriveStart) {
        // with_modal runs the first callable and passes the dialog it opens to the second,
        // returning whether a modal appeared at all. The default command is the short menu's
        // Select Drive id; once a drive is chosen the full menu uses kCmdSelectDrive instead, so
        // later selections must pass that id.
        bool shown = with_modal([&] { window.run_command(command); },
                                [](QWidget* modal) {
                                    // A failed ASSERT here returns only from the lambda, so the
                                    // click is skipped and the modal is not accepted.
                                    ASSERT_NE(qobject_cast<ui::SelectDriveDialog*>(modal), nullptr);
                                    // No row is changed, so the dialog's preselected row is taken,
                                    // which these tests treat as drive 0.
                                    modal->findChild<QPushButton*>("button_select")->click();
                                });
        ASSERT_TRUE(shown);
    }
};

// menu_lines flattens the bar into one string per entry: "Menu>" opens a submenu, "Menu/Item=id"
// is an action with its command id, and "-" is a separator. The ids differ from the full menu's,
// for example Select Drive 32804 here against 32796 there, so selecting a drive must rebuild the
// menu and not just add to it.
const QStringList kStartMenu = {
    "&File>", "&File/&Select Drive...=32804", "&File/-", "&File/E&xit=32805",
    "&Help>", "&Help/&About...=32803",
};

// Compared string for string, so mnemonics and spacing count too: "Select Drive..." has no
// ampersand here and "&About ..." has a space that the start menu's "&About..." lacks.
const QStringList kFullMenu = {
    "&File>",
    "&File/Select Drive...=32796",
    "&File/-",
    "&File/&Backup>",
    "&File/&Backup/Tivo Drive (Truncated)...=32809",
    "&File/&Backup/Bootpage=32779",
    "&File/&Backup/Kernel (Active)=32813",
    "&File/&Restore>",
    "&File/&Restore/Tivo Drive...=32810",
    "&File/&Restore/Bootpage=32782",
    "&File/&Restore/Kernel=32812",
    "&File/-",
    "&File/Undo Last Change...=32830",
    "&File/-",
    "&File/Delete Format=32829",
    "&File/-",
    "&File/E&xit=105",
    "&Tools>",
    "&Tools/Mfs&info...=32773",
    "&Tools/Mfsadd=32807",
    "&Tools/Mfscopy...=32808",
    "&Tools/Mfssplit=32816",
    "&Tools/MfsSupersize>",
    "&Tools/MfsSupersize/On=32827",
    "&Tools/MfsSupersize/Off=32828",
    "&Tools/-",
    "&Tools/Fix swap=32790",
    "&Tools/Fix bootpage>",
    "&Tools/Fix bootpage/Option 1=32794",
    "&Tools/Fix bootpage/Option 2=32795",
    "&Tools/Fix divorce S3=32792",
    "&Help>",
    "&Help/Online Help...=32821",
    "&Help/&About ...=104",
};

TEST_F(MainWindowTest, StartsWithShortMenuAndNotSelectedStatus) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), "Drovik");
    EXPECT_EQ(menu_lines(window.menuBar()), kStartMenu);
    // Before any selection the status text uses a capital D in "Drive"; after a selection it uses
    // a small d.
    EXPECT_EQ(window.status_part(0)->text(), "Tivo A Drive: Not Selected");
    EXPECT_EQ(window.status_part(1)->text(), "Tivo B Drive: Not Selected");

    // A fixed width makes the part geometry predictable, and processEvents lets the layout settle
    // before widths and positions are read.
    window.resize(900, 500);
    window.show();
    QApplication::processEvents();
    // Right edges of the parts at 250, 500 and the window's edge (give or take the bar's margins).
    int left0 = window.status_part(0)->mapTo(&window, QPoint(0, 0)).x();
    // Parts 0 and 1 are fixed at 250 pixels each, and part 2 stretches to the right edge. So in a
    // 900 pixel window its right edge must land past 860.
    EXPECT_EQ(window.status_part(0)->width(), 250);
    EXPECT_EQ(window.status_part(1)->width(), 250);
    EXPECT_LE(left0, 8);
    int right2 =
        window.status_part(2)->mapTo(&window, QPoint(window.status_part(2)->width(), 0)).x();
    EXPECT_GT(right2, 900 - 40);
}

TEST_F(MainWindowTest, SelectingAPcDriveSwitchesToFullMenuWithoutMessage) {
    // A drive with no recorder volume on it: selecting it succeeds but leaves the volume unopened.
    set_drive_table({make_pc_drive("pc")});
    MainWindow window;
    select_first_drive(window);

    // The streamed first line only appears when the check fails, which is when a prompt exists.
    EXPECT_TRUE(prompts_.prompts().empty()) << prompts_.lines().front();
    EXPECT_EQ(menu_lines(window.menuBar()), kFullMenu);
    // Selection creates a context even when the volume cannot be opened, and opened stays 0.
    ASSERT_TRUE(ui_state().context);
    EXPECT_EQ(ui_state().context->opened, 0);
    // Small d after a selection; an image file has bus "Unknown".
    EXPECT_TRUE(window.status_part(0)->text().startsWith("Tivo A drive: 0 (Unknown, "))
        << window.status_part(0)->text().toStdString();
    EXPECT_EQ(window.status_part(1)->text(), "Tivo B drive: Not Selected");

    // The volume did not open: Mfsinfo refuses.
    window.run_command(ui::kCmdMfsinfo);
    ASSERT_EQ(prompts_.prompts().size(), 1u);
    EXPECT_EQ(prompts_.lines()[0], "[Mfsinfo] Not a Tivo Drive!");
    EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Warning);
}

TEST_F(MainWindowTest, MfsinfoBeforeAnySelectionSaysNotATivoDrive) {
    MainWindow window;
    window.run_command(ui::kCmdMfsinfo);
    ASSERT_EQ(prompts_.prompts().size(), 1u);
    // question false means a plain message with no Yes/No, so no queued answer is consumed.
    EXPECT_FALSE(prompts_.prompts()[0].question);
    EXPECT_EQ(prompts_.lines()[0], "[Mfsinfo] Not a Tivo Drive!");
    EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Warning);
}

// The recipe's model and software strings come back in the drive facts text below.
TEST_F(MainWindowTest, SelectingARecorderDriveOpensItAndShowsItsFacts) {
    testimg::ImageRecipe recipe;
    recipe.model = "TCD649080";
    recipe.software = "11.0k-01-2-649";
    auto layout = make_recorder("rec", recipe);
    // The table holds two entries, so row 1 of the dialog is the recorder image.
    set_drive_table({make_pc_drive("pc"), layout.path_a});
    MainWindow window;
    select_first_drive(window);
    ASSERT_TRUE(prompts_.prompts().empty());
    // Select drive 1 (the recorder) through the full menu's command.
    bool shown = with_modal([&] { window.run_command(ui::kCmdSelectDrive); },
                            [](QWidget* modal) {
                                auto* list = modal->findChild<QListWidget*>("list_a");
                                list->setCurrentRow(1);
                                modal->findChild<QPushButton*>("button_select")->click();
                            });
    ASSERT_TRUE(shown);
    ASSERT_TRUE(ui_state().volume_opened());
    EXPECT_EQ(ui_state().drive_a, 1);
    EXPECT_TRUE(window.status_part(0)->text().startsWith("Tivo A drive: 1 (Unknown, "));

    // Double click on part 0: the drive's facts; on part 1 without a drive B: nothing.
    QTest::mouseDClick(window.status_part(1), Qt::LeftButton);
    EXPECT_TRUE(prompts_.prompts().empty());
    QTest::mouseDClick(window.status_part(0), Qt::LeftButton);
    ASSERT_EQ(prompts_.prompts().size(), 1u);
    const auto& info = prompts_.prompts()[0];
    EXPECT_EQ(info.caption, "Drive 1 Info");
    EXPECT_EQ(info.icon, MessageIcon::Information);
    const DriveInfo& entry = ui_state().info_a;
    // The size is in decimal GB, using integer division. For example, 500118192 sectors times 512
    // is 256060514304 bytes, which gives 256. An image file has no mount, hence "Unmounted".
    std::string expected =
        "Model: " + entry.model + "\n\nBus Type: Unknown\n\nFormat: Tivo series 2 or 3" +
        "\n\nDrive Size (GB): " + std::to_string(layout.a.total_sectors * 512 / 1000000000) +
        "\n\nTotal Sectors: " + std::to_string(layout.a.total_sectors) +
        "\n\nTivo Software: 11.0k-01-2-649\n\nTivo Model: TCD649080" +
        "\n\nMounted Drive Letter: Unmounted";
    EXPECT_EQ(info.text, expected);
}

TEST_F(MainWindowTest, AboutOpensFromMenuAndBothAltShortcuts) {
    MainWindow window;
    QList<QKeySequence> keys;
    // Both shortcuts share the object name "about_shortcut"; the test expects Alt+? first and
    // Alt+/ second.
    for (QShortcut* s : window.findChildren<QShortcut*>("about_shortcut")) {
        keys << s->key();
    }
    EXPECT_EQ(keys, (QList<QKeySequence>{QKeySequence(Qt::ALT | Qt::Key_Question),
                                         QKeySequence(Qt::ALT | Qt::Key_Slash)}));

    // Emitting activated directly triggers the shortcut without needing real key delivery to a
    // focused window.
    std::vector<std::function<void()>> ways = {
        [&] { window.run_command(ui::kCmdAboutStart); },
        [&] { emit window.findChildren<QShortcut*>("about_shortcut")[0]->activated(); },
        [&] { emit window.findChildren<QShortcut*>("about_shortcut")[1]->activated(); },
    };
    // Each way must open a new AboutDialog, and OK closes it so the next way can open one again.
    for (auto& way : ways) {
        QString name;
        bool shown = with_modal(way, [&](QWidget* modal) {
            ASSERT_NE(qobject_cast<ui::AboutDialog*>(modal), nullptr);
            name = modal->findChild<QLabel*>("about_name")->text();
            modal->findChild<QPushButton*>("button_ok")->click();
        });
        EXPECT_TRUE(shown);
        EXPECT_EQ(name, "Drovik Version 0.1");
    }
}

TEST_F(MainWindowTest, OnlineHelpOpensTheLocalHelpPage) {
    set_drive_table({make_pc_drive("pc")});
    MainWindow window;
    select_first_drive(window);
    QList<QUrl> opened;
    // Replacing the opener keeps a browser from starting. Returning true reports success, so no
    // error prompt follows (checked at the end).
    ui::set_url_opener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    window.run_command(ui::kCmdOnlineHelp);
    ASSERT_EQ(opened.size(), 1);
    // toLocalFile only gives a path for a file URL, so this must hold before the page is read.
    ASSERT_TRUE(opened[0].isLocalFile());
    QFile page(opened[0].toLocalFile());
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    QString html = QString::fromUtf8(page.readAll());
    EXPECT_TRUE(html.contains("Select Drive"));
    EXPECT_FALSE(html.contains("not available yet"));
    // The page must describe the full menu's commands, which is why a drive is selected first to
    // reach that menu.
    for (const char* command :
         {"Tivo Drive (Truncated)", "Kernel (Active)", "Restore &rarr; Tivo Drive", "Delete Format",
          "Mfsadd", "Mfscopy", "Mfssplit", "MfsSupersize", "Fix swap", "Fix divorce S3"}) {
        EXPECT_TRUE(html.contains(command)) << command;
    }
    EXPECT_TRUE(html.contains("root"));
    EXPECT_TRUE(prompts_.prompts().empty());
}

TEST_F(MainWindowTest, BootpageBackupWritesSectorZeroToTheChosenFile) {
    testimg::ImageRecipe recipe;
    // The byte-swapped layout shows that the backup copies sector 0 exactly as stored on the
    // drive, without reordering its bytes.
    recipe.swapped = true;
    auto layout = make_recorder("rec", recipe);
    set_drive_table({layout.path_a});
    MainWindow window;
    select_first_drive(window);
    std::string target = dir_.file("boot.tbp");
    std::vector<std::pair<ui::FileKind, bool>> asked;
    // The hook replaces the file dialog and records each request; open false means a save dialog.
    ui::set_file_picker_hook([&](ui::FileKind kind, bool open) -> std::optional<std::string> {
        asked.emplace_back(kind, open);
        return target;
    });
    window.run_command(ui::kCmdBackupBootpage);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(ui::FileKind::Bootpage, false));
    // The file must hold exactly the bytes that sector0 reads from the image, and nothing else.
    EXPECT_EQ(drovik::testing::read_whole_file(target), sector0(layout.path_a));
    EXPECT_EQ(prompts_.lines(),
              std::vector<std::string>{"[Bootpage Backup] Bootpage is Backed Up!"});
}

TEST_F(MainWindowTest, BootpageRestoreOnAPcDriveAsksFirstAndNoStops) {
    auto layout = make_recorder("rec");
    std::string pc = make_pc_drive("pc");
    std::string backup = dir_.file("rec.tbp");
    // A blank backup file receives the recorder's sector 0, so a Yes should make the PC drive's
    // sector 0 equal the recorder's.
    drovik::testing::make_blank_image(backup, 1);
    drovik::testing::write_file_bytes(backup, 0, sector0(layout.path_a));
    set_drive_table({pc});
    MainWindow window;
    select_first_drive(window);
    int picks = 0;
    ui::set_file_picker_hook([&](ui::FileKind kind, bool open) -> std::optional<std::string> {
        ++picks;
        EXPECT_EQ(kind, ui::FileKind::Bootpage);
        EXPECT_TRUE(open);
        return backup;
    });
    // This wording is used when drive A is not a recorder drive.
    const std::string question =
        "[Restore Bootpage] You are about to overwrite MBR (sector 0) of a Dos or Windows "
        "Drive.\nAre you sure?";
    auto mbr = sector0(pc);

    // One No is queued for the next question.
    prompts_.answer({false});
    window.run_command(ui::kCmdRestoreBootpage);
    EXPECT_EQ(prompts_.lines(), std::vector<std::string>{question});
    EXPECT_TRUE(prompts_.prompts()[0].question);
    // rfind with position 0 returns 0 only when the detail starts with "Drive A: 0 (<path>, ", so
    // this is a starts-with check.
    EXPECT_EQ(prompts_.prompts()[0].detail.rfind("Drive A: 0 (" + pc + ", ", 0), 0u)
        << prompts_.prompts()[0].detail;
    // The question comes before the file picker, so a No never reaches the picker and never
    // writes.
    EXPECT_EQ(picks, 0);
    EXPECT_EQ(sector0(pc), mbr);

    // clear drops the earlier prompts, so the next lines are compared starting from empty.
    prompts_.clear();
    prompts_.answer({true});
    window.run_command(ui::kCmdRestoreBootpage);
    EXPECT_EQ(prompts_.lines(),
              (std::vector<std::string>{question, "[Bootpage Restore] Bootpage is Restored!"}));
    EXPECT_EQ(picks, 1);
    EXPECT_EQ(sector0(pc), sector0(layout.path_a));
}

TEST_F(MainWindowTest, FixBootpageConfirmsWithTheWordingForTheDrive) {
    auto layout = make_recorder("rec");
    std::string pc = make_pc_drive("pc");
    set_drive_table({layout.path_a, pc});
    MainWindow window;
    select_first_drive(window);
    ASSERT_TRUE(ui_state().volume_opened());
    // The original sector is kept to show that a No leaves the drive untouched.
    auto original = sector0(layout.path_a);

    // No: nothing written.
    prompts_.answer({false});
    window.run_command(ui::kCmdFixBootpage2);
    EXPECT_EQ(prompts_.lines(),
              std::vector<std::string>{
                  "[Fix Bootpage] You are about to write to Tivo drive(s). Are you sure?"});
    // The question names the drive it writes to.
    EXPECT_EQ(prompts_.prompts()[0].detail.rfind("Drive A: 0 (" + layout.path_a + ", ", 0), 0u)
        << prompts_.prompts()[0].detail;
    EXPECT_EQ(sector0(layout.path_a), original);

    // Yes on Option 2: active boot 6, backup boot 3, root=/dev/hda7; the volume is reopened.
    prompts_.clear();
    prompts_.answer({true});
    window.run_command(ui::kCmdFixBootpage2);
    // Bytes 2 and 3 carry the active and backup boot numbers named above.
    auto fixed = sector0(layout.path_a);
    EXPECT_EQ(std::vector<std::uint8_t>(fixed.begin(), fixed.begin() + 4),
              (std::vector<std::uint8_t>{0x14, 0x92, 6, 3}));
    // The string constructor reads up to a NUL, so this also requires a terminator after
    // "root=/dev/hda7" within the sector.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fixed[4])), "root=/dev/hda7");
    ASSERT_EQ(prompts_.lines().size(), 2u);
    EXPECT_EQ(prompts_.lines()[1], "[Bootpage Fix] Bootpage is Fixed!");
    EXPECT_TRUE(ui_state().volume_opened());
    // The reopened context reads the new bootpage, so byte 2 there is 6 as well.
    EXPECT_EQ(ui_state().context->bootpage[2], 6);

    // A PC drive as drive A gets the stronger wording.
    bool shown = with_modal([&] { window.run_command(ui::kCmdSelectDrive); },
                            [](QWidget* modal) {
                                // Row 1 is the PC drive, which becomes drive A.
                                modal->findChild<QListWidget*>("list_a")->setCurrentRow(1);
                                modal->findChild<QPushButton*>("button_select")->click();
                            });
    ASSERT_TRUE(shown);
    prompts_.clear();
    auto mbr = sector0(pc);
    // No answer is queued; the test expects only the question and an unchanged MBR.
    window.run_command(ui::kCmdFixBootpage1);
    EXPECT_EQ(
        prompts_.lines(),
        std::vector<std::string>{
            "[Fix Bootpage] You are about to overwrite Dos or Windows Drive.\nAre you sure?"});
    EXPECT_EQ(sector0(pc), mbr);
}

TEST_F(MainWindowTest, BootpageWritesRefuseADriveInUse) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a});
    MainWindow window;
    select_first_drive(window);
    const auto original = sector0(layout.path_a);

    // The image now stands behind a loop device whose partition is mounted.
    drovik::testing::TempDir facts;
    const std::filesystem::path sys = facts.path() / "sys";
    // loop9 (7:9) is backed by the image and has partition loop9p1 (259:9). The mountinfo line
    // mounts 259:9 at /media/rec, so the check has to follow image to loop device to partition to
    // mount point.
    drovik::testing::add_fake_loop(sys, "loop9", "7:9", layout.path_a, {{"loop9p1", "259:9"}});
    drovik::testing::put_file(facts.path() / "mountinfo",
                              "3 1 259:9 / /media/rec rw - ext2 /dev/loop9p1 rw\n");
    // set_fact_sources returns the previous sources so they can be put back; the swaps file is
    // never created.
    const FactSources saved = set_fact_sources(FactSources{
        sys.string(), (facts.path() / "mountinfo").string(), (facts.path() / "swaps").string()});

    // Reaching the file picker would mean the check let the write through.
    ui::set_file_picker_hook([](ui::FileKind, bool) -> std::optional<std::string> {
        ADD_FAILURE() << "the file picker opened for a drive in use";
        return std::nullopt;
    });
    // Two Yes answers are queued so a question would not stop the writes. The expected lines
    // contain no question, which shows the refusal comes first.
    prompts_.answer({true, true});
    window.run_command(ui::kCmdFixBootpage1);
    window.run_command(ui::kCmdRestoreBootpage);
    // The sources are restored before the checks so later tests read the normal sources.
    set_fact_sources(saved);
    EXPECT_EQ(prompts_.lines(),
              (std::vector<std::string>{
                  "[Fix Bootpage] Drive 0 cannot be written: a file system on it is mounted at "
                  "/media/rec.",
                  "[Restore Bootpage] Drive 0 cannot be written: a file system on it is mounted "
                  "at /media/rec."}))
        << "refused before any question";
    EXPECT_EQ(sector0(layout.path_a), original);
}

TEST_F(MainWindowTest, ClosingReleasesTheVolumeLists) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a});
    MainWindow window;
    window.show();
    select_first_drive(window);
    ASSERT_TRUE(ui_state().volume_opened());
    ASSERT_FALSE(ui_state().context->zone_maps.empty());
    // Exit on the full menu hides the window. The context object remains but is emptied: opened 0,
    // with no zone maps or partition records.
    window.run_command(ui::kCmdExit);
    EXPECT_FALSE(window.isVisible());
    ASSERT_TRUE(ui_state().context);
    EXPECT_EQ(ui_state().context->opened, 0);
    EXPECT_TRUE(ui_state().context->zone_maps.empty());
    EXPECT_TRUE(ui_state().context->partitions.records.empty());
}

// Saves pictures of the main window and the Mfsinfo dialog next to the test binary, for a person
// to look at.
TEST_F(MainWindowTest, SavesScreenshots) {
    // A married recipe builds both drives, and the table lists A then B.
    testimg::ImageRecipe recipe;
    recipe.married = true;
    auto layout = make_recorder("rec", recipe);
    set_drive_table({layout.path_a, layout.path_b});
    MainWindow window;
    window.resize(1024, 640);
    window.show();
    bool shown = with_modal([&] { window.run_command(ui::kCmdSelectDriveStart); },
                            [&](QWidget* modal) {
                                // Checking check_b enables the drive B list, and its row 1 is
                                // path_b.
                                modal->findChild<QCheckBox*>("check_b")->setChecked(true);
                                modal->findChild<QListWidget*>("list_b")->setCurrentRow(1);
                                // processEvents lets the checkbox and row change paint before the
                                // grab.
                                QApplication::processEvents();
                                modal->grab().save(QDir(QCoreApplication::applicationDirPath())
                                                       .filePath("screenshot_select_drive.png"));
                                modal->findChild<QPushButton*>("button_select")->click();
                            });
    ASSERT_TRUE(shown);
    ASSERT_TRUE(ui_state().volume_opened());
    QApplication::processEvents();
    QDir out(QCoreApplication::applicationDirPath());
    QString main_png = out.filePath("screenshot_main_window.png");
    EXPECT_TRUE(window.grab().save(main_png));

    // The dialog is built directly from the open context, with fixed model names, as a child of
    // the window.
    ui::MfsinfoDialog dialog(ui_state().context.get(), "ModelA", "ModelB", &window);
    dialog.show();
    QApplication::processEvents();
    QString zones_png = out.filePath("screenshot_mfsinfo_zonemap.png");
    EXPECT_TRUE(dialog.grab().save(zones_png));
    dialog.findChild<QTabWidget*>("tabs")->setCurrentIndex(1);
    QApplication::processEvents();
    EXPECT_TRUE(dialog.grab().save(out.filePath("screenshot_mfsinfo_partitions.png")));
    dialog.findChild<QTabWidget*>("tabs")->setCurrentIndex(2);
    QApplication::processEvents();
    EXPECT_TRUE(dialog.grab().save(out.filePath("screenshot_mfsinfo_misc.png")));
    // More than 1000 bytes is only a rough sign that each PNG holds an image.
    EXPECT_GT(QFile(main_png).size(), 1000);
    EXPECT_GT(QFile(zones_png).size(), 1000);
}

}  // namespace
}  // namespace drovik::uitest
