// The Mfsinfo dialog on 32-bit, 64-bit, byte-swapped and married volumes: title, bootpage and
// super header texts, zone lines, partition rows, tabs, Save and Close.

#include "ui/mfsinfo_dialog.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <cinttypes>
#include <cstdio>

#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "report/mfsinfo.h"
#include "ui/file_picker.h"
#include "ui/main_window.h"
#include "ui/menu_ids.h"
#include "ui/select_drive_dialog.h"
#include "ui/ui_state.h"
#include "ui_test_support.h"

namespace drovik::uitest {
namespace {

using drovik::ui::MfsinfoDialog;

// Formats into a 512-byte buffer; snprintf truncates longer output and always ends it with a NUL.
// The expected lines use PRId64 for 64-bit volumes and %u for 32-bit ones.
std::string printf_string(const char* pattern, auto... args) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
}

QStringList zone_lines(const MfsinfoDialog& d) {
    QStringList out;
    auto* list = d.findChild<QListWidget*>("zone_list");
    for (int i = 0; i < list->count(); ++i) {
        out << list->item(i)->text();
    }
    return out;
}

// Reads all six columns of each top-level row; callers compare the first five with the layout
// facts and the sixth, Size, separately.
std::vector<QStringList> partition_rows(const MfsinfoDialog& d) {
    std::vector<QStringList> out;
    auto* view = d.findChild<QTreeWidget*>("partition_view");
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
        QStringList row;
        for (int c = 0; c < 6; ++c) {
            row << view->topLevelItem(i)->text(c);
        }
        out.push_back(row);
    }
    return out;
}

// Builds the first five columns (number, type, name, length in sectors, start) from the layout's
// partition facts.
QStringList fact_row(int number, const testimg::PartitionFact& p) {
    return {QString::number(number), QString::fromStdString(p.type), QString::fromStdString(p.name),
            QString::number(p.sectors), QString::number(p.start)};
}

// label becomes the suffix of each test's name; the three flags go straight into the recipe.
struct Variant {
    const char* label;
    bool is64;
    bool swapped;
    bool married;
};

class MfsinfoDialogTest : public UiTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(MfsinfoDialogTest, ShowsTheVolumeAsBuilt) {
    const Variant v = GetParam();
    testimg::ImageRecipe recipe;
    recipe.is64 = v.is64;
    recipe.swapped = v.swapped;
    recipe.married = v.married;
    recipe.model = "TCD746320";
    recipe.software = "20.4.7-01-2-746";
    auto layout = make_recorder("rec", recipe);
    std::vector<std::string> table = {layout.path_a};
    if (v.married) {
        table.push_back(layout.path_b);
    }
    set_drive_table(table);
    // -1 means no drive B. The context must open (opened 1) before the dialog can show anything.
    auto ctx = create_volume_context(0, v.married ? 1 : -1);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->opened, 1);

    // The model names appear only in the title.
    MfsinfoDialog dialog(ctx.get(), "WDC WD2500", "ST3500");
    EXPECT_TRUE(prompts_.prompts().empty());

    EXPECT_EQ(dialog.windowTitle(), v.married
                                        ? "Mfsinfo (Drive A: 0 - WDC WD2500, Drive B: 1 - ST3500)"
                                        : "Mfsinfo (Drive 0 - WDC WD2500)");
    EXPECT_EQ(dialog.findChild<QGroupBox*>("bootpage_group")->title(),
              v.swapped ? "Bootpage (Byte Swapped)" : "Boot Page");
    // The text is the same for every variant, including the byte-swapped one, so it is read after
    // the bytes are put back in order.
    EXPECT_EQ(dialog.findChild<QLabel*>("bootpage_text")->text(),
              "Boot Page: root=/dev/hda4\nActive Boot Partition: 3  Active Root Partition: 4  "
              "Backup Boot Partition: 6  Backup Root Partition: 7  ");
    // zonemap_ptr names the first zone map of the chain.
    const std::uint64_t zonemap_ptr = layout.zones.at(0).map_start;
    // The 64-bit and 32-bit forms differ in magic and integer width. The 32-bit form casts to
    // unsigned to match %u.
    std::string super =
        v.is64 ? printf_string("state=0   magic=ebbafeed\ndevlist=%s\nzonemap_ptr=%" PRId64
                               "   total_secs=%" PRId64 "\n",
                               layout.devlist.c_str(), std::int64_t(zonemap_ptr),
                               std::int64_t(layout.total_secs))
               : printf_string(
                     "state=0   magic=abbafeed\ndevlist=%s\nzonemap_ptr=%u   total_secs=%u\n",
                     layout.devlist.c_str(), unsigned(zonemap_ptr), unsigned(layout.total_secs));
    EXPECT_EQ(dialog.findChild<QLabel*>("super_text")->text().toStdString(), super);

    // ZoneMap page: four lines per zone, in chain order.
    QStringList zones = zone_lines(dialog);
    // Only the first and third line of each zone are checked here; every line is compared with the
    // dialog content at the end.
    ASSERT_EQ(zones.size(), qsizetype(4 * layout.zones.size()));
    for (std::size_t z = 0; z < layout.zones.size(); ++z) {
        const testimg::ZoneFact& f = layout.zones[z];
        std::string first =
            v.is64
                ? printf_string("Zone %d:  type=%u map_start=%" PRId64
                                "  map_size=%u backup_map_start=%" PRId64,
                                int(z), f.type, std::int64_t(f.map_start), f.map_size,
                                std::int64_t(f.backup_map_start))
                : printf_string("Zone %d:  type=%d map_start=%u  map_size=%u backup_map_start=%u",
                                int(z), int(f.type), unsigned(f.map_start), f.map_size,
                                unsigned(f.backup_map_start));
        EXPECT_EQ(zones[qsizetype(4 * z)].toStdString(), first);
        std::string third =
            v.is64 ? printf_string("              zone_first=%" PRId64 "  zone_last=%" PRId64
                                   "  zone_size=%" PRId64 "  min(chunk)=%u",
                                   std::int64_t(f.zone_first), std::int64_t(f.zone_last),
                                   std::int64_t(f.zone_size), f.min_chunk)
                   : printf_string(
                         "              zone_first=%u  zone_last=%u  zone_size=%u  min(chunk)=%u",
                         unsigned(f.zone_first), unsigned(f.zone_last), unsigned(f.zone_size),
                         f.min_chunk);
        EXPECT_EQ(zones[qsizetype(4 * z + 2)].toStdString(), third);
    }

    // Partition Maps page: drive A's entries from 1, then (married) three separator rows and
    // drive B's entries from 1 again.
    std::vector<QStringList> expected;
    for (std::size_t i = 0; i < layout.a.partitions.size(); ++i) {
        expected.push_back(fact_row(int(i + 1), layout.a.partitions[i]));
    }
    if (v.married) {
        // Separator rows match only the first five columns; their Size column is checked against
        // the content below.
        expected.push_back({"", "", "", "", ""});
        expected.push_back({"*", "*******", "Tivo B Drive", "*******", ""});
        expected.push_back({"", "", "", "", ""});
        for (std::size_t i = 0; i < layout.b.partitions.size(); ++i) {
            expected.push_back(fact_row(int(i + 1), layout.b.partitions[i]));
        }
    }
    auto rows = partition_rows(dialog);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r].mid(0, 5), expected[r]) << "row " << r;
    }
    // The bootstrap partition of 2048 sectors is 1.0 MB.
    EXPECT_EQ(rows[1][5].trimmed(), "1.0M");

    QString misc = dialog.findChild<QLabel*>("misc_text")->text();
    // Both hour figures are integer divisions of the layout's media sectors; only the start and
    // end of the Misc text are checked.
    EXPECT_TRUE(misc.startsWith(QString("Total SA SD Hours: %1\tTotal DTV SD Hours: %2\t")
                                    .arg(layout.media_sectors / 1873920)
                                    .arg(layout.media_sectors / 2146596)));
    EXPECT_TRUE(misc.endsWith("\tSoftware: 20.4.7-01-2-746\tTivo Model: TCD746320"));

    // Everything the content holds is shown, line for line.
    MfsinfoDialogContent content = mfsinfo_dialog_content(*ctx, "WDC WD2500", "ST3500");
    ASSERT_EQ(zones.size(), qsizetype(content.zone_lines.size()));
    for (std::size_t i = 0; i < content.zone_lines.size(); ++i) {
        EXPECT_EQ(zones[qsizetype(i)].toStdString(), content.zone_lines[i]);
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r][5].toStdString(), content.partition_rows[r].size);
    }
}

// Only the 64-bit variant is tried married, and only the 32-bit one byte-swapped.
INSTANTIATE_TEST_SUITE_P(Variants, MfsinfoDialogTest,
                         ::testing::Values(Variant{"bits32", false, false, false},
                                           Variant{"bits64", true, false, false},
                                           Variant{"swapped32", false, true, false},
                                           Variant{"married64", true, false, true}),
                         [](const auto& param_info) {
                             // The label names each instance, for example
                             // Variants/MfsinfoDialogTest.ShowsTheVolumeAsBuilt/bits32.
                             return std::string(param_info.param.label);
                         });

class MfsinfoDialogUseTest : public UiTest {};

TEST_F(MfsinfoDialogUseTest, TabsColumnsAndPagesSwitch) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a});
    auto ctx = create_volume_context(0, -1);
    // Drive B's model is empty, since there is no drive B.
    MfsinfoDialog dialog(ctx.get(), "M", "");
    auto* tabs = dialog.findChild<QTabWidget*>("tabs");
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), "ZoneMap");
    EXPECT_EQ(tabs->tabText(1), "Partition Maps");
    EXPECT_EQ(tabs->tabText(2), "Misc");
    auto* view = dialog.findChild<QTreeWidget*>("partition_view");
    const QStringList headers = {"#:", "Type", "Name", "Length", "Base", "Size"};
    const int widths[] = {50, 150, 150, 100, 100, 100};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(view->headerItem()->text(c), headers[c]);
        EXPECT_EQ(view->columnWidth(c), widths[c]);
        // The alignment is a flag set, so a bitwise test accepts right alignment combined with any
        // vertical flag.
        EXPECT_TRUE(view->headerItem()->textAlignment(c) & Qt::AlignRight);
        EXPECT_TRUE(view->topLevelItem(0)->textAlignment(c) & Qt::AlignRight);
    }

    // isVisible is only meaningful once the dialog is shown and its events are processed.
    dialog.show();
    QApplication::processEvents();
    auto* zones = dialog.findChild<QListWidget*>("zone_list");
    auto* misc = dialog.findChild<QLabel*>("misc_text");
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(zones->isVisible());
    EXPECT_FALSE(view->isVisible());
    // Switching tabs hides the other pages at once, with no event processing needed.
    tabs->setCurrentIndex(1);
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(zones->isVisible());
    tabs->setCurrentIndex(2);
    EXPECT_TRUE(misc->isVisible());
    EXPECT_FALSE(view->isVisible());
    dialog.findChild<QPushButton*>("button_close")->click();
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(MfsinfoDialogUseTest, SaveWritesTheTextReportAndSaysWhenItCannot) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a});
    auto ctx = create_volume_context(0, -1);
    // The drive image's stamp is taken before any save so the end of the test can show that the
    // image was not written.
    auto drive_before = backdated_stamp(layout.path_a);
    MfsinfoDialog dialog(ctx.get(), "M", "");
    std::string target = dir_.file("report.txt");
    std::vector<std::pair<ui::FileKind, bool>> asked;
    ui::set_file_picker_hook([&](ui::FileKind kind, bool open) -> std::optional<std::string> {
        asked.emplace_back(kind, open);
        return target;
    });
    dialog.findChild<QPushButton*>("button_save")->click();
    ASSERT_EQ(asked.size(), 1u);
    // FileKind::MfsinfoReport with open false asks for a save dialog.
    EXPECT_EQ(asked[0], std::make_pair(ui::FileKind::MfsinfoReport, false));
    auto bytes = drovik::testing::read_whole_file(target);
    std::string text(bytes.begin(), bytes.end());
    // The file matches mfsinfo_text exactly, with CRLF line ends.
    EXPECT_EQ(text, mfsinfo_text(*ctx));
    EXPECT_TRUE(text.starts_with("Mfsinfo (Drive 0)\r\n\r\n"));
    EXPECT_TRUE(prompts_.prompts().empty());

    // The hook captures target by reference, so this new path is what the next click gets. The
    // folder does not exist, so the write fails with an Error prompt captioned "Mfsinfo".
    target = dir_.file("missing/folder/report.txt");
    dialog.findChild<QPushButton*>("button_save")->click();
    ASSERT_EQ(prompts_.prompts().size(), 1u);
    EXPECT_EQ(prompts_.prompts()[0].caption, "Mfsinfo");
    EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Error);

    // A cancelled picker writes nothing and says nothing.
    ui::set_file_picker_hook([](ui::FileKind, bool) { return std::optional<std::string>{}; });
    dialog.findChild<QPushButton*>("button_save")->click();
    EXPECT_EQ(prompts_.prompts().size(), 1u);
    // Mfsinfo only reads the drive.
    EXPECT_EQ(file_stamp(layout.path_a), drive_before);
}

TEST_F(MfsinfoDialogUseTest, WithoutAContextTheDialogSaysSoAndStaysEmpty) {
    // A null context raises the error prompt while being built and leaves every page empty.
    MfsinfoDialog dialog(nullptr, "", "");
    EXPECT_EQ(prompts_.lines(), std::vector<std::string>{"[Drovik error] MFS initialize failed!"});
    EXPECT_EQ(prompts_.prompts()[0].icon, MessageIcon::Error);
    EXPECT_EQ(dialog.findChild<QListWidget*>("zone_list")->count(), 0);
}

TEST_F(MfsinfoDialogUseTest, MenuCommandOpensTheDialogForTheSelectedDrives) {
    testimg::ImageRecipe recipe;
    recipe.swapped = true;
    auto layout = make_recorder("rec", recipe);
    set_drive_table({layout.path_a});
    ui::MainWindow window;
    // Uses the start menu's id with the preselected row, drive 0.
    ASSERT_TRUE(with_modal(
        [&] { window.run_command(ui::kCmdSelectDriveStart); },
        [](QWidget* modal) { modal->findChild<QPushButton*>("button_select")->click(); }));
    QString title;
    QString caption;
    ASSERT_TRUE(with_modal([&] { window.run_command(ui::kCmdMfsinfo); },
                           [&](QWidget* modal) {
                               ASSERT_NE(qobject_cast<MfsinfoDialog*>(modal), nullptr);
                               title = modal->windowTitle();
                               caption = modal->findChild<QGroupBox*>("bootpage_group")->title();
                               modal->findChild<QPushButton*>("button_close")->click();
                           }));
    // The title uses the model that selection stored in ui_state, and the byte-swapped recipe
    // gives the swapped caption.
    EXPECT_EQ(
        title,
        QString("Mfsinfo (Drive 0 - %1)").arg(QString::fromStdString(ui::ui_state().info_a.model)));
    EXPECT_EQ(caption, "Bootpage (Byte Swapped)");
    EXPECT_TRUE(prompts_.prompts().empty());
}

}  // namespace
}  // namespace drovik::uitest
