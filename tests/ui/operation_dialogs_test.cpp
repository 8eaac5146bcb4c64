// The Progress dialog (backup, restore) and the Mfscopy dialog: their fields and rules, runs on
// images with the window alive, the stop request, and pictures of both in the middle of a run.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backup/backup.h"
#include "backup/restore.h"
#include "backup/tbk_format.h"
#include "disk/discovery.h"
#include "expand/mfscopy.h"
#include "mfs/volume.h"
#include "platform/clock.h"
#include "platform/drive_table.h"
#include "support/content_hash.h"
#include "ui/copy_call.h"
#include "ui/file_picker.h"
#include "ui/main_window.h"
#include "ui/menu_ids.h"
#include "ui/mfscopy_dialog.h"
#include "ui/operation_runner.h"
#include "ui/plan_preview.h"
#include "ui/progress_dialog.h"
#include "ui/ui_state.h"
#include "ui_test_support.h"

namespace drovik::uitest {
namespace {

using drovik::ui::MainWindow;
using drovik::ui::ui_state;

// Slows every progress report of an operation down, so that a run on a small image lasts long
// enough to be watched and stopped.
class SlowReports {
  public:
    // Installs a static hook that OperationRunner calls on each progress report, sleeping ms
    // milliseconds there. A run of N reports therefore takes at least N × ms.
    explicit SlowReports(int ms) {
        ui::OperationRunner::set_report_hook(
            [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    }
    // Clears the hook, so later tests report at full speed. Each test keeps one of these as a
    // local object for its whole run.
    ~SlowReports() { ui::OperationRunner::set_report_hook({}); }
};

// Counts timer ticks and paints of a widget while an operation runs.
class RunWatcher : public QObject {
  public:
    // Counts 5 ms timer ticks and paints of the watched widget, but only while an operation is
    // running. Positive counts show the GUI event loop kept serving timers and paints during the
    // run. The watcher must be built before Start is clicked.
    explicit RunWatcher(QWidget* watched) : watched_(watched) {
        watched_->installEventFilter(this);
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (ui::operation_running()) {
                ++ticks;
            }
        });
        timer_.start();
    }
    ~RunWatcher() override { watched_->removeEventFilter(this); }
    int ticks = 0;
    int paints = 0;

  protected:
    // Returns false, so the paint still reaches the widget. The filter only counts it.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == watched_ && event->type() == QEvent::Paint && ui::operation_running()) {
            ++paints;
        }
        return false;
    }

  private:
    QWidget* watched_;
    QTimer timer_;
};

// Matches two-digit groups joined by dashes, then a time with seconds and AM or PM, for example
// "12-07-26 02:05:09 PM".
const QRegularExpression kStamp("^\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [AP]M$");

// Finds a QLabel by its object name and returns its text.
QString text_of(QWidget* dialog, const char* name) {
    return dialog->findChild<QLabel*>(name)->text();
}

class OperationDialogsTest : public UiTest {
  protected:
    // Drops any free-space probe a test installed, so the next test starts with the default one,
    // then runs the base teardown.
    void TearDown() override {
        ui::set_free_space_probe({});
        UiTest::TearDown();
    }

    // Screenshots go into the folder of the test executable.
    static QString screenshot_path(const char* name) {
        return QDir(QCoreApplication::applicationDirPath()).filePath(name);
    }
};

TEST_F(OperationDialogsTest, TimesAndEstimates) {
    // tm_mon counts from 0, so 11 prints as 12. tm_year counts from 1900, and only its last two
    // digits print, so 126 prints as 26. Hour 14 prints as 02 with PM.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 7;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(format_timestamp(t), "12-07-26 02:05:09 PM");
    // With no argument the current time is formatted in the same shape.
    EXPECT_TRUE(kStamp.match(QString::fromStdString(format_timestamp())).hasMatch());

    EXPECT_EQ(ui::format_duration(0), "0:00:00");
    // 3723 s = 1 h, 2 min and 3 s. Hours take no leading zero.
    EXPECT_EQ(ui::format_duration(3723), "1:02:03");
    // Left = elapsed x 100 / percent - elapsed, in whole seconds elapsed.
    EXPECT_EQ(ui::estimate_seconds_left(30000, 25), 90);
    // 30999 ms counts as 30 whole seconds, so 30 × 100 / 50 − 30 = 30.
    EXPECT_EQ(ui::estimate_seconds_left(30999, 50), 30);
    // At 100 percent the result is 5 × 100 / 100 − 5 = 0.
    EXPECT_EQ(ui::estimate_seconds_left(5000, 100), 0);
    // Zero percent gives no estimate and returns -1, rather than dividing by zero.
    EXPECT_EQ(ui::estimate_seconds_left(5000, 0), -1);

    // Swap sizes: a restore raises small values and keeps large ones; the copy sets large ones
    // back to 128.
    struct Swap {
        int given;
        int restore;
        int copy;
    };
    // From these cases: 10 is raised to 64 by both; 64 through 2048 are kept by both; 4000 is kept
    // by the restore but set to 128 by the copy.
    for (const Swap& s : {Swap{10, 64, 64}, Swap{64, 64, 64}, Swap{500, 500, 500},
                          Swap{2048, 2048, 2048}, Swap{4000, 4000, 128}}) {
        EXPECT_EQ(ui::restore_swap_mb(QString::number(s.given)), s.restore) << s.given;
        EXPECT_EQ(ui::copy_swap_mb(s.given), s.copy) << s.given;
    }
    // Text that is not a number falls to 64.
    EXPECT_EQ(ui::restore_swap_mb("abc"), 64);

    // The file does not exist yet, but its folder does, so the free bytes of that disk are
    // returned. A folder that does not exist gives -1.
    EXPECT_GT(ui::free_bytes_for(dir_.file("new.tbk")), 0);
    EXPECT_EQ(ui::free_bytes_for("/no/such/folder/x.tbk"), -1);
}

TEST_F(OperationDialogsTest, BackupRunsFromItsDialogWhileTheWindowStaysAlive) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a});
    MainWindow window;
    // The window is shown so that paints happen during the run and the watcher can count them.
    window.show();
    select_drives(window, 0);
    ASSERT_TRUE(ui_state().volume_opened());
    const std::string target = dir_.file("rec.tbk");
    ui::set_file_picker_hook([&](ui::FileKind kind, bool open) -> std::optional<std::string> {
        EXPECT_EQ(kind, ui::FileKind::DriveBackup);
        EXPECT_FALSE(open);
        return target;
    });
    // 2^40 bytes reported free, so the low-space question is not asked.
    ui::set_free_space_probe([](const std::string&) { return 1LL << 40; });
    SlowReports slow(3);
    // One Yes queued, for the verify question that follows a finished backup.
    prompts_.answer({true});  // verify the new file

    bool held_off = false;
    bool pictured = false;
    int ticks = 0;
    int paints = 0;
    bool shown = with_modal(
        [&] { window.run_command(ui::kCmdBackupDrive); },
        [&](QWidget* modal) {
            auto* dialog = qobject_cast<ui::ProgressDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Backup");
            // Backup hides the swap field and its label. Restore shows them.
            EXPECT_FALSE(dialog->findChild<QLineEdit*>("edit_swap")->isVisible());
            EXPECT_FALSE(dialog->findChild<QLabel*>("label_swap")->isVisible());
            // Backup's hint is step 2. Restore's is step 3, because it has the swap step first.
            EXPECT_EQ(text_of(dialog, "label_hint"), "2. Click Start Button");
            // No file yet: Start does nothing.
            dialog->findChild<QPushButton*>("button_start")->click();
            EXPECT_TRUE(text_of(dialog, "value_started").isEmpty());
            // Select runs the picker hook, which fills the path field with the target.
            dialog->findChild<QPushButton*>("button_select")->click();
            EXPECT_EQ(dialog->findChild<QLineEdit*>("edit_path")->text().toStdString(), target);

            // Built before Start so it counts during the run. It is destroyed when this callable
            // returns.
            RunWatcher watcher(dialog);
            // Handles only reports of kind 1 between 5 and 95 percent, so the actions below happen
            // mid-run, while the runner is busy.
            QObject::connect(
                dialog->runner(), &ui::OperationRunner::progress, dialog,
                [&](const QString&, int kind, int percent) {
                    if (kind != 1 || percent < 5 || percent > 95) {
                        return;
                    }
                    if (!held_off) {
                        // While it runs, the other commands, the window's close and the dialog's
                        // close are held off.
                        held_off = true;
                        // A command, the window's close, the Close button and reject are all tried
                        // during the run. The expected lines further down hold three busy messages
                        // from these attempts, and the dialog and window both stay open.
                        window.run_command(ui::kCmdMfsinfo);
                        window.close();
                        dialog->findChild<QPushButton*>("button_close")->click();
                        dialog->reject();
                        EXPECT_EQ(dialog->findChild<QPushButton*>("button_start")->text(), "Stop");
                    }
                    // One picture at 10 percent or more. Processing events first lets the labels
                    // and bar paint their current values before the grab.
                    if (!pictured && percent >= 10) {
                        pictured = true;
                        QApplication::processEvents();
                        EXPECT_TRUE(dialog->grab().save(
                            screenshot_path("screenshot_progress_running.png")));
                    }
                });
            // The click returns only after the run has ended. During the run the event loop keeps
            // turning, as the tick and paint counts show.
            dialog->findChild<QPushButton*>("button_start")->click();
            ticks = watcher.ticks;
            paints = watcher.paints;
            // A finished backup gives 1. The stopped runs elsewhere give -1, and a finished
            // restore or copy gives 2.
            EXPECT_EQ(dialog->last_result(), 1);
            EXPECT_EQ(dialog->findChild<QProgressBar*>("progress_bar")->value(), 100);
            EXPECT_TRUE(kStamp.match(text_of(dialog, "value_started")).hasMatch());
            EXPECT_TRUE(kStamp.match(text_of(dialog, "value_completed")).hasMatch());
            // At 100 percent the time left is 0, as estimate_seconds_left gives.
            EXPECT_EQ(text_of(dialog, "value_eta"), "0:00:00");
            EXPECT_EQ(dialog->findChild<QPushButton*>("button_start")->text(), "Start");
            dialog->findChild<QPushButton*>("button_close")->click();
        });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(held_off);
    EXPECT_TRUE(pictured);
    EXPECT_GT(ticks, 0) << "no timer fired during the run";
    EXPECT_GT(paints, 0) << "the dialog did not repaint during the run";
    // The window survived the close tried during the run.
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(std::filesystem::exists(target));
    // The done flag stays set after the dialog closes, but the path is cleared.
    EXPECT_TRUE(ui_state().backup_done);
    EXPECT_TRUE(ui_state().backup_path.empty()) << "cleared when the dialog closes";
    // Three busy messages, then the verify question answered Yes, then the verify result.
    const std::vector<std::string> busy(3, std::string("[Drovik] ") + ui::kBusyText);
    std::vector<std::string> expected = busy;
    expected.push_back(
        "[Backup] The backup is done. Do you want to verify the backup file against the drives "
        "now?");
    expected.push_back(
        "[Backup] The backup file is sound and matches the drives it was made from.");
    EXPECT_EQ(prompts_.lines(), expected);

    // A restore onto the drive just backed up asks once more; a new selection clears that.
    prompts_.clear();
    // Right after the backup, a restore asks about the same drive before any dialog opens, and
    // nothing more is recorded.
    window.run_command(ui::kCmdRestoreDrive);
    ASSERT_EQ(prompts_.prompts().size(), 1u);
    EXPECT_EQ(prompts_.lines()[0],
              "[Restore] You are trying to restore to the same drive you just backed up and about "
              "to loose all your recordings.\nAre you sure you want to do this?");
    // Selecting again clears backup_done, so the next restore goes straight to its dialog.
    select_drives(window, 0);
    EXPECT_FALSE(ui_state().backup_done);
    prompts_.clear();
    shown = with_modal([&] { window.run_command(ui::kCmdRestoreDrive); },
                       [&](QWidget* modal) {
                           EXPECT_EQ(modal->windowTitle(), "Restore");
                           modal->findChild<QPushButton*>("button_close")->click();
                       });
    EXPECT_TRUE(shown);
    EXPECT_TRUE(prompts_.prompts().empty()) << prompts_.lines().front();
}

TEST_F(OperationDialogsTest, BackupStopsOnRequestAndWarnsOfLowSpace) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a});
    MainWindow window;
    select_drives(window, 0);
    const std::string target = dir_.file("stop.tbk");
    ui::set_file_picker_hook(
        [&](ui::FileKind, bool) -> std::optional<std::string> { return target; });
    // 1000 bytes free makes the first Start ask about space. With no answer queued, that question
    // is taken as No, so value_started stays empty.
    long long free_space = 1000;
    // The probe is asked about the backup target's own path.
    ui::set_free_space_probe([&](const std::string& path) {
        EXPECT_EQ(path, target);
        return free_space;
    });
    SlowReports slow(5);
    bool shown = with_modal(
        [&] { window.run_command(ui::kCmdBackupDrive); },
        [&](QWidget* modal) {
            auto* dialog = qobject_cast<ui::ProgressDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            dialog->findChild<QPushButton*>("button_select")->click();
            auto* start = dialog->findChild<QPushButton*>("button_start");
            // Little room left: the question, and No stops before anything runs.
            start->click();
            EXPECT_TRUE(text_of(dialog, "value_started").isEmpty());

            // Raised before the second Start, so that run asks no space question. The single
            // prompt checked afterwards confirms this.
            free_space = 1LL << 40;
            QObject::connect(dialog->runner(), &ui::OperationRunner::progress, dialog,
                             [&](const QString&, int kind, int percent) {
                                 // Clicks Start again, now labelled Stop, on the first report of
                                 // the running backup. This is the stop request.
                                 if (kind == 1 && percent > 0 && start->text() == "Stop") {
                                     start->click();  // the stop request
                                 }
                             });
            start->click();
            // A stopped backup gives -1, an error text, a bar short of 100 and no completed time.
            EXPECT_EQ(dialog->last_result(), -1);
            EXPECT_EQ(text_of(dialog, "value_error"), "Stopped: no backup file was written.");
            EXPECT_LT(dialog->findChild<QProgressBar*>("progress_bar")->value(), 100);
            EXPECT_TRUE(text_of(dialog, "value_completed").isEmpty());
            EXPECT_EQ(start->text(), "Start");
            dialog->findChild<QPushButton*>("button_close")->click();
        });
    ASSERT_TRUE(shown);
    ASSERT_GE(prompts_.prompts().size(), 1u);
    EXPECT_EQ(prompts_.lines()[0],
              "[Backup] You might not have enough disk space to back up. Are you sure you want to "
              "do this?");
    EXPECT_TRUE(prompts_.prompts()[0].question);
    EXPECT_EQ(prompts_.prompts().size(), 1u) << prompts_.lines().back();
    // Neither the target nor its ".partial" file is left behind.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target + ".partial"));
}

// A restore from the Progress dialog onto a larger blank drive: the swap size raised to 64, no
// free-space question, the current volume reopened on the restored drive, and the extra capacity
// expanded on Yes.
TEST_F(OperationDialogsTest, RestoreRunsFromItsDialogAndExpandsTheRoomLeft) {
    auto layout = make_recorder("rec");
    const std::string tbk = dir_.file("rec.tbk");
    {
        set_drive_table({layout.path_a});
        // Drive 0 while the table holds only the recorder's A image. The backup goes through the
        // library directly and returns 1 on success. The scope ends the context before the table
        // changes.
        auto source = create_volume_context(0, -1);
        ASSERT_EQ(backup_drive(*source, tbk, {}), 1);
    }
    const std::string blank = dir_.file("blank.img");
    drovik::testing::make_blank_image(blank, 16777216);  // 8 GiB, sparse
    set_drive_table({layout.path_a, blank});
    MainWindow window;
    window.show();
    // Row 1 is the blank image. It holds no recorder, so no volume opens.
    select_drives(window, 1);
    ASSERT_FALSE(ui_state().volume_opened());
    ui::set_file_picker_hook([&](ui::FileKind kind, bool open) -> std::optional<std::string> {
        EXPECT_EQ(kind, ui::FileKind::DriveBackup);
        EXPECT_TRUE(open);
        return tbk;
    });
    // Little room on the file's disk: a restore does not ask about it.
    ui::set_free_space_probe([](const std::string&) { return 1000LL; });
    SlowReports slow(2);
    // Overwrite the blank drive; restore as planned; expand the room left.
    prompts_.answer({true, true, true});
    int ticks = 0;
    bool shown = with_modal(
        [&] { window.run_command(ui::kCmdRestoreDrive); },
        [&](QWidget* modal) {
            auto* dialog = qobject_cast<ui::ProgressDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Restore");
            EXPECT_EQ(text_of(dialog, "label_hint"), "3. Click Start Button");
            auto* swap = dialog->findChild<QLineEdit*>("edit_swap");
            EXPECT_TRUE(swap->isVisible());
            // The default 128 is replaced with 10 to show that the restore raises it to 64.
            EXPECT_EQ(swap->text(), "128");
            swap->setText("10");
            dialog->findChild<QPushButton*>("button_select")->click();
            RunWatcher watcher(dialog);
            dialog->findChild<QPushButton*>("button_start")->click();
            ticks = watcher.ticks;
            // A finished restore gives 2. On failure, the error label is printed.
            EXPECT_EQ(dialog->last_result(), 2) << text_of(dialog, "value_error").toStdString();
            EXPECT_EQ(dialog->findChild<QProgressBar*>("progress_bar")->value(), 100);
            EXPECT_TRUE(kStamp.match(text_of(dialog, "value_completed")).hasMatch());
            dialog->findChild<QPushButton*>("button_close")->click();
        });
    ASSERT_TRUE(shown);
    EXPECT_GT(ticks, 0);
    ASSERT_GE(prompts_.prompts().size(), 3u);
    EXPECT_EQ(prompts_.lines()[0],
              "[Restore Bootpage] You are about to overwrite Dos or Windows Drive.\nAre you sure?");
    EXPECT_EQ(prompts_.lines()[1],
              "[Restore] You are about to write to Tivo drive(s). Are you sure?");
    EXPECT_EQ(prompts_.lines()[2],
              "[Drovik] You have extra capacity on your Hard drive. Do you want to expand?");
    EXPECT_EQ(prompts_.lines().back(), "[Mfsadd] Mfsadd is done!");
    // A fourth and last prompt follows the expansion: Mfsadd's done message.
    EXPECT_EQ(prompts_.prompts().size(), 4u) << prompts_.lines()[3];

    // The volume is opened again, now on the restored blank drive.
    ASSERT_TRUE(ui_state().volume_opened());
    const VolumeContext& restored = *ui_state().context;
    bool swap_found = false;
    for (const PartitionRecord& record : restored.partitions.records) {
        // Drive 0 of the reopened volume is its drive A, here table row 1.
        if (record.drive == 0 && record.entry.type() == "Swap") {
            swap_found = true;
            // The 10 typed into the field was raised to 64, counted here as 64 × 2048 blocks.
            EXPECT_EQ(record.entry.block_count(), 64u * 2048);
        }
    }
    EXPECT_TRUE(swap_found);
    // The expansion added the room left to the volume.
    EXPECT_GT(restored.media_sectors, layout.a.total_sectors);
}

// Mfscopy from its dialog onto a blank drive: first stopped (the destination is then said to be
// unusable), then run to its end with the window alive.
TEST_F(OperationDialogsTest, MfscopyRunsFromItsDialogAndStopsOnRequest) {
    auto layout = make_recorder("rec");  // with two recordings
    const std::string blank = dir_.file("blank.img");
    drovik::testing::make_blank_image(blank, 16777216);  // 8 GiB, sparse
    set_drive_table({layout.path_a, blank});
    MainWindow window;
    window.show();
    select_drives(window, 0);
    ASSERT_TRUE(ui_state().volume_opened());
    SlowReports slow(3);
    // Yes to overwrite the blank drive on the first run. Yes to the Tivo wording on the second
    // run, because the stopped copy left a recorder bootpage. No to the expansion.
    prompts_.answer({true, true, false});  // overwrite twice; no expansion
    bool pictured = false;
    int ticks = 0;
    bool shown = with_modal(
        [&] { window.run_command(ui::kCmdMfscopy); },
        [&](QWidget* modal) {
            auto* dialog = qobject_cast<ui::MfscopyDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            auto* dst_a = dialog->findChild<QComboBox*>("combo_dst_a");
            // Index 0 is "None", so index 1 is table row 1, the blank image.
            ASSERT_EQ(dst_a->itemText(1), "1");
            dst_a->setCurrentIndex(1);
            auto* start = dialog->findChild<QPushButton*>("button_start");

            // The first run is stopped at its first partition.
            auto stopper = QObject::connect(
                dialog->runner(), &ui::OperationRunner::progress, dialog,
                [&](const QString& text, int kind, int) {
                    if (kind == 1 && text.startsWith("Partition") && start->text() == "Stop") {
                        start->click();
                    }
                });
            start->click();
            // Disconnected so the second run goes to its end.
            QObject::disconnect(stopper);
            // The stop gives -1 and no completed time. An error message then says the destination
            // is unusable.
            EXPECT_EQ(dialog->last_result(), -1);
            EXPECT_TRUE(text_of(dialog, "value_completed").isEmpty());

            RunWatcher watcher(dialog);
            QObject::connect(dialog->runner(), &ui::OperationRunner::progress, dialog,
                             [&](const QString&, int kind, int percent) {
                                 // One picture between 10 and 99 percent, painted first so the
                                 // grab shows current values.
                                 if (!pictured && kind == 1 && percent >= 10 && percent < 100) {
                                     pictured = true;
                                     QApplication::processEvents();
                                     EXPECT_TRUE(dialog->grab().save(
                                         screenshot_path("screenshot_mfscopy_running.png")));
                                 }
                             });
            start->click();
            ticks = watcher.ticks;
            EXPECT_EQ(dialog->last_result(), 2) << text_of(dialog, "value_error").toStdString();
            EXPECT_EQ(dialog->findChild<QProgressBar*>("progress_bar")->value(), 100);
            EXPECT_TRUE(kStamp.match(text_of(dialog, "value_started")).hasMatch());
            EXPECT_TRUE(kStamp.match(text_of(dialog, "value_completed")).hasMatch());
            EXPECT_EQ(text_of(dialog, "value_step"), "All Done!");
            dialog->findChild<QPushButton*>("button_close")->click();
        });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(pictured);
    EXPECT_GT(ticks, 0);
    const std::string overwrite =
        "[Restore Bootpage] You are about to overwrite Dos or Windows Drive.\nAre you sure?";
    EXPECT_EQ(prompts_.lines(),
              (std::vector<std::string>{
                  overwrite,
                  "[mfscopy_disk_to_disk] Error Number: 4\nError Message: Mfscopy was stopped. The "
                  "destination drive is not usable.\n",
                  // The stopped copy left a recorder bootpage: the question follows the drive.
                  "[Mfscopy] You are about to write to Tivo drive(s). Are you sure?",
                  "[Drovik] You have extra capacity on your Hard drive. Do you want to expand?"}));
    // The copy opens as a recorder volume of its own.
    auto copy = create_volume_context(1, -1);
    // The copy on row 1 opens as a recorder volume of its own, with the source's model.
    EXPECT_EQ(copy->opened, 1);
    EXPECT_EQ(copy->model, ui_state().context->model);
}

// The Mfscopy dialog's lists, info texts, options and the checks of its Start.
TEST_F(OperationDialogsTest, MfscopyDialogOffersFreeDrivesAndChecksTheChoice) {
    // Runs once on a normal image and once on a byte-swapped one. Only the LBA28 box differs
    // between the two.
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "byte-swapped" : "normal");
        prompts_.clear();
        testimg::ImageRecipe recipe;
        recipe.swapped = swapped;
        // The model and software strings reappear in the source info text checked below.
        recipe.model = "TCD649080";
        recipe.software = "11.0k-01-2-649";
        auto layout = make_recorder(swapped ? "recs" : "recn", recipe);
        std::vector<std::string> blanks;
        for (const char* name : {"blank1", "blank2", "blank3"}) {
            blanks.push_back(dir_.file(name));
            // Each blank image has 131072 sectors, the count shown in the destination info.
            drovik::testing::make_blank_image(blanks.back(), 131072);
        }
        set_drive_table({layout.path_a, blanks[0], blanks[1], blanks[2]});
        MainWindow window;
        select_drives(window, 0);
        ASSERT_EQ(drive_list().count, 4);
        // Drive 3 shows as mounted (the list of a "Show Mounted Drive" scan).
        drive_list().entries[3].mount_point = "/media/usb";

        bool shown = with_modal(
            [&] { window.run_command(ui::kCmdMfscopy); },
            [&](QWidget* modal) {
                auto* dialog = qobject_cast<ui::MfscopyDialog*>(modal);
                ASSERT_NE(dialog, nullptr);
                // Collects a combo's items and checks that each combo opens on index 0.
                auto items = [&](const char* name) {
                    QStringList out;
                    auto* box = dialog->findChild<QComboBox*>(name);
                    for (int i = 0; i < box->count(); ++i) {
                        out << box->itemText(i);
                    }
                    EXPECT_EQ(box->currentIndex(), 0) << name;
                    return out;
                };
                // The source A list holds only the selected drive. With no drive B selected,
                // source B offers only "None".
                EXPECT_EQ(items("combo_src_a"), QStringList{"0"});
                EXPECT_EQ(items("combo_src_b"), QStringList{"None"});
                EXPECT_EQ(items("combo_dst_a"), (QStringList{"None", "1", "2"}));
                EXPECT_EQ(items("combo_dst_b"), (QStringList{"None", "1", "2"}));
                const DriveInfo& a = ui_state().info_a;
                EXPECT_EQ(text_of(dialog, "info_src_a").toStdString(),
                          "Size: " + std::to_string(a.size_gb) +
                              " GB\nSectors: " + std::to_string(a.sectors) +
                              "\nFormat: " + a.format_text + "\nTCD649080 (11.0k-01-2-649)");
                EXPECT_TRUE(text_of(dialog, "info_dst_a").isEmpty());

                // Enabled and checked only for the byte-swapped recorder.
                auto* lba28 = dialog->findChild<QCheckBox*>("check_lba28");
                EXPECT_EQ(lba28->isEnabled(), swapped);
                EXPECT_EQ(lba28->isChecked(), swapped);
                auto* reexpand = dialog->findChild<QCheckBox*>("check_reexpand");
                EXPECT_FALSE(reexpand->isEnabled());
                EXPECT_FALSE(reexpand->isChecked());
                auto* quick = dialog->findChild<QCheckBox*>("check_quick");
                EXPECT_FALSE(quick->isVisible());
                EXPECT_FALSE(quick->isEnabled());

                // The swap field follows its box; unchecking puts 128 back.
                auto* swap = dialog->findChild<QLineEdit*>("edit_swap");
                auto* custom = dialog->findChild<QCheckBox*>("check_swap");
                EXPECT_EQ(swap->text(), "128");
                EXPECT_FALSE(swap->isEnabled());
                custom->setChecked(true);
                EXPECT_TRUE(swap->isEnabled());
                swap->setText("10");
                custom->setChecked(false);
                EXPECT_EQ(swap->text(), "128");
                EXPECT_FALSE(swap->isEnabled());

                auto* dst_a = dialog->findChild<QComboBox*>("combo_dst_a");
                auto* dst_b = dialog->findChild<QComboBox*>("combo_dst_b");
                auto* start = dialog->findChild<QPushButton*>("button_start");
                // The three Starts below each end in an error message, in this order: no
                // destination, the same drive twice, then too small.
                start->click();  // no destination
                dst_a->setCurrentIndex(1);
                dst_b->setCurrentIndex(1);
                start->click();  // the same drive twice
                // Row 1's info: unmounted, a size of 0, its sector count, and the format text from
                // the drive list.
                EXPECT_EQ(text_of(dialog, "info_dst_a").toStdString(),
                          "Drive Letter: Unmounted\nSize: 0\nSectors: 131072\nFormat: " +
                              drive_list().entries[1].format_text);
                // Clearing destination B also empties its info text.
                dst_b->setCurrentIndex(0);
                EXPECT_TRUE(text_of(dialog, "info_dst_b").isEmpty());
                // The image of 131072 sectors is refused without a question, and nothing starts.
                start->click();  // a destination too small for the copy: refused unasked
                EXPECT_TRUE(text_of(dialog, "value_started").isEmpty());
                EXPECT_TRUE(
                    text_of(dialog, "value_error").startsWith("Destination drive A is too small"))
                    << text_of(dialog, "value_error").toStdString();
                dialog->findChild<QPushButton*>("button_close")->click();
            });
        ASSERT_TRUE(shown);
        ASSERT_EQ(prompts_.prompts().size(), 3u);
        EXPECT_EQ(prompts_.lines()[0], "[Mfscopy] Please select source and destination drives!");
        EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Error);
        EXPECT_EQ(prompts_.lines()[1], "[Mfscopy] Please select different drives!");
        EXPECT_EQ(prompts_.prompts()[1].icon, MessageIcon::Error);
        EXPECT_FALSE(prompts_.prompts()[2].question);
        EXPECT_EQ(prompts_.prompts()[2].icon, MessageIcon::Error);
        EXPECT_EQ(prompts_.lines()[2].rfind("[Mfscopy] Destination drive A is too small", 0), 0u)
            << prompts_.lines()[2];
        // Sector 0 of the first blank is still all zeros after the refused Starts.
        EXPECT_EQ(sector0(blanks[0]), std::vector<std::uint8_t>(512, 0));
    }
}

// Keeps the plan each question was asked with, then lets the recorder answer.
class PreviewCatcher {
  public:
    // Takes the recorder's handlers, keeps their message handler, and wraps their yes/no handler.
    // The wrapper notes the active plan preview for each question, then lets the recorder answer.
    PreviewCatcher() {
        previous_ = set_prompt_handlers({});
        set_prompt_handlers(PromptHandlers{
            previous_.message,
            [this](const std::string& caption, const std::string& text, const std::string& detail) {
                const ui::PlanPreview* preview = ui::active_plan_preview();
                // Copies the preview, or notes its absence as nullopt, because the pointer is only
                // asked for while the question is open.
                seen.push_back(preview != nullptr ? std::optional(*preview) : std::nullopt);
                return previous_.yes_no(caption, text, detail);
            }});
    }
    // Puts the recorder's own handlers back.
    ~PreviewCatcher() { set_prompt_handlers(previous_); }
    std::vector<std::optional<ui::PlanPreview>> seen;

  private:
    PromptHandlers previous_;
};

// The map entries of a drawn bar (the free room no entry describes left out), by number.
std::vector<std::pair<int, std::string>> drawn_entries(const ui::DriveBar& bar) {
    // Keeps pieces with a number above 0 and sorts them by number then name, so the comparison
    // does not depend on drawing order.
    std::vector<std::pair<int, std::string>> out;
    for (const ui::BarPiece& piece : bar.pieces) {
        if (piece.number > 0) {
            out.emplace_back(piece.number, piece.name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Restore and Mfscopy plan before they ask: the question shows the drives as they are and as the
// plan lays them out, and No leaves them as they were. A refused plan says why, unasked.
TEST_F(OperationDialogsTest, RestoreAndMfscopyAskWithTheirPlan) {
    auto layout = make_recorder("rec");
    const std::string tbk = dir_.file("rec.tbk");
    {
        set_drive_table({layout.path_a});
        auto source = create_volume_context(0, -1);
        ASSERT_EQ(backup_drive(*source, tbk, {}), 1);
    }
    const std::string blank = dir_.file("blank.img");
    drovik::testing::make_blank_image(blank, 16777216);  // 8 GiB, sparse
    const std::string small = dir_.file("small.img");
    drovik::testing::make_blank_image(small, 131072);
    set_drive_table({layout.path_a, blank, small});
    // Hashes taken before the runs. An unchanged hash at the end shows that No, or a refusal,
    // wrote nothing.
    const std::string blank_hash = drovik::testing::content_hash(blank);
    const std::string small_hash = drovik::testing::content_hash(small);
    // Every picker call returns the backup file.
    ui::set_file_picker_hook([&](ui::FileKind, bool) -> std::optional<std::string> { return tbk; });
    MainWindow window;

    // Restore onto the blank drive, and onto one too small for it.
    for (const int row : {1, 2}) {
        SCOPED_TRACE(row == 1 ? "restore" : "restore refused");
        select_drives(window, row);
        // A context with only drive_a set, used to compute the same restore plan the dialog will
        // make.
        VolumeContext target;
        target.drive_a = row;
        const RestorePlan plan = plan_restore(target, tbk, {});
        // The blank image is big enough for the plan, and the small one of 131072 sectors is
        // refused.
        ASSERT_EQ(plan.refused(), row == 2);
        prompts_.clear();
        PreviewCatcher catcher;
        // The blank drive may be overwritten; but not as planned.
        if (row == 1) {
            // Row 1 gets Yes to the overwrite and No to the plan question. Row 2 gets Yes to the
            // overwrite, then a refusal message instead of a second question.
            prompts_.answer({true, false});
        } else {
            prompts_.answer({true});
        }
        bool shown = with_modal([&] { window.run_command(ui::kCmdRestoreDrive); },
                                [&](QWidget* modal) {
                                    modal->findChild<QPushButton*>("button_select")->click();
                                    modal->findChild<QPushButton*>("button_start")->click();
                                    EXPECT_TRUE(text_of(modal, "value_started").isEmpty());
                                    modal->findChild<QPushButton*>("button_close")->click();
                                });
        ASSERT_TRUE(shown);
        ASSERT_EQ(prompts_.prompts().size(), 2u);
        if (row == 2) {
            // The refusal shows the plan's own error, followed by "Nothing was written."
            EXPECT_EQ(prompts_.lines()[1], "[Restore] " + plan.error + "\nNothing was written.");
            EXPECT_EQ(prompts_.prompts()[1].icon, MessageIcon::Error);
            EXPECT_EQ(drovik::testing::content_hash(small), small_hash);
            continue;
        }
        EXPECT_EQ(prompts_.lines()[1],
                  "[Restore] You are about to write to Tivo drive(s). Are you sure?");
        EXPECT_EQ(prompts_.prompts()[1].detail.rfind("Drive A: 1 (" + blank, 0), 0u);
        // The first question is the overwrite question. The plan preview belongs to the second.
        ASSERT_EQ(catcher.seen.size(), 2u);
        ASSERT_TRUE(catcher.seen[1]);
        const ui::PlanPreview& preview = *catcher.seen[1];
        // One planned bar, drive A's.
        ASSERT_EQ(preview.planned.size(), 1u);
        std::vector<std::pair<int, std::string>> expected;
        for (const RestorePartition& p : plan.table) {
            expected.emplace_back(p.number, p.name);
        }
        // The room left past the restored table is drawn as one more entry.
        ASSERT_TRUE(plan.extra);
        expected.emplace_back(plan.extra->number, plan.extra->name);
        EXPECT_EQ(drawn_entries(preview.planned[0]), expected);
        EXPECT_EQ(drovik::testing::content_hash(blank), blank_hash);
    }

    // Mfscopy of the recorder onto the blank drive, and onto the small one.
    select_drives(window, 0);
    ASSERT_TRUE(ui_state().volume_opened());
    // Destination A = row 1, to compute the copy plan for the blank image.
    MfscopyOptions options;
    options.dest_a = 1;
    const CopyPlan plan = plan_mfscopy(*ui_state().context, options);
    ASSERT_FALSE(plan.refused()) << plan.error_message;
    for (const int dest : {1, 2}) {
        SCOPED_TRACE(dest == 1 ? "mfscopy" : "mfscopy refused");
        prompts_.clear();
        PreviewCatcher catcher;
        // One No queued. It answers the blank image's question, while the small image is refused
        // before any question.
        prompts_.answer({false});
        bool shown =
            with_modal([&] { window.run_command(ui::kCmdMfscopy); },
                       [&](QWidget* modal) {
                           modal->findChild<QComboBox*>("combo_dst_a")->setCurrentIndex(dest);
                           modal->findChild<QPushButton*>("button_start")->click();
                           EXPECT_TRUE(text_of(modal, "value_started").isEmpty());
                           modal->findChild<QPushButton*>("button_close")->click();
                       });
        ASSERT_TRUE(shown);
        ASSERT_EQ(prompts_.prompts().size(), 1u);
        if (dest == 2) {
            EXPECT_FALSE(prompts_.prompts()[0].question);
            EXPECT_EQ(prompts_.lines()[0].rfind("[Mfscopy] Destination drive A is too small", 0),
                      0u)
                << prompts_.lines()[0];
            EXPECT_EQ(drovik::testing::content_hash(small), small_hash);
            continue;
        }
        // A blank destination: the stronger wording.
        EXPECT_EQ(prompts_.lines()[0],
                  "[Restore Bootpage] You are about to overwrite Dos or Windows Drive.\nAre you "
                  "sure?");
        // The detail names the destination by row and path.
        EXPECT_EQ(prompts_.prompts()[0].detail.rfind("Destination A: 1 (" + blank, 0), 0u);
        ASSERT_EQ(catcher.seen.size(), 1u);
        ASSERT_TRUE(catcher.seen[0]);
        const ui::PlanPreview& preview = *catcher.seen[0];
        ASSERT_EQ(preview.current.size(), 1u);
        // The blank drive is drawn as it is now, with no pieces.
        EXPECT_TRUE(preview.current[0].pieces.empty()) << "the blank drive as it is";
        ASSERT_EQ(preview.planned.size(), 1u);
        std::vector<std::pair<int, std::string>> expected;
        for (const LayoutEntry& e : plan.entries) {
            expected.emplace_back(e.number, e.name);
        }
        ASSERT_TRUE(plan.extra_a);
        // The extra entry takes map_count_a as its number. The list is sorted to match
        // drawn_entries.
        expected.emplace_back(static_cast<int>(plan.map_count_a), "Extra");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(drawn_entries(preview.planned[0]), expected);
        EXPECT_EQ(drovik::testing::content_hash(blank), blank_hash);
    }
}

// The backup's compression choice: Fast by default; Best writes the streams `--best` writes.
TEST_F(OperationDialogsTest, BackupCompressesBestOnRequest) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a});
    const std::string best = dir_.file("best.tbk");
    const std::string fast = dir_.file("fast.tbk");
    {
        auto ctx = create_volume_context(0, -1);
        // The flag true writes best.tbk and false writes fast.tbk. Both return 1.
        ASSERT_EQ(backup_drive(*ctx, best, {}, BackupOptions{true}), 1);
        ASSERT_EQ(backup_drive(*ctx, fast, {}, BackupOptions{false}), 1);
    }
    // Everything after the header (which holds the time it was made) is the streams and records.
    auto body = [](const std::string& path) {
        std::vector<std::uint8_t> bytes = drovik::testing::read_whole_file(path);
        // Drops the first kTbkHeaderSize bytes, the header with the time of writing, so two
        // backups can be compared.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kTbkHeaderSize));
        return bytes;
    };
    // If both compressions gave the same bytes, the dialog check below could not tell which one
    // ran.
    ASSERT_NE(body(best), body(fast)) << "the two compressions must differ for this test to tell";

    MainWindow window;
    select_drives(window, 0);
    const std::string target = dir_.file("dialog.tbk");
    ui::set_file_picker_hook(
        [&](ui::FileKind, bool) -> std::optional<std::string> { return target; });
    ui::set_free_space_probe([](const std::string&) { return 1LL << 40; });
    // No answer to the verify question.
    prompts_.answer({false});  // no verify
    bool shown = with_modal([&] { window.run_command(ui::kCmdBackupDrive); },
                            [&](QWidget* modal) {
                                auto* choice = modal->findChild<QComboBox*>("combo_compression");
                                ASSERT_NE(choice, nullptr);
                                EXPECT_EQ(choice->currentText(), "Fast");
                                // Index 1 is Best.
                                choice->setCurrentIndex(1);
                                modal->findChild<QPushButton*>("button_select")->click();
                                modal->findChild<QPushButton*>("button_start")->click();
                                modal->findChild<QPushButton*>("button_close")->click();
                            });
    ASSERT_TRUE(shown);
    // The dialog's file carries the same streams as the Best backup.
    EXPECT_EQ(body(target), body(best));

    // The restore has no such choice.
    select_drives(window,
                  0);  // a new selection: the restore does not ask about the backup just made
    // In the restore dialog the compression combo exists but stays hidden.
    shown =
        with_modal([&] { window.run_command(ui::kCmdRestoreDrive); },
                   [&](QWidget* modal) {
                       EXPECT_FALSE(modal->findChild<QComboBox*>("combo_compression")->isVisible());
                       modal->findChild<QPushButton*>("button_close")->click();
                   });
    EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace drovik::uitest
