// The drive view of the main window: the bars of single, married, 11-entry and byte-swapped
// drives against their partition maps, the facts under them, the redraw after operations that
// change a drive, and the plan drawn inside a confirmation.

#include "ui/drive_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHelpEvent>
#include <QListWidget>
#include <QPushButton>
#include <QToolTip>

#include "backup/backup.h"
#include "backup/restore.h"
#include "expand/expansion_plan.h"
#include "expand/mfsadd.h"
#include "maint/delete_format.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "report/mfsinfo.h"
#include "ui/dialogs_common.h"
#include "ui/main_window.h"
#include "ui/menu_ids.h"
#include "ui/plan_preview.h"
#include "ui/ui_state.h"
#include "ui_test_support.h"

namespace drovik::uitest {
namespace {

using ui::DrawnPiece;
using ui::DriveView;
using ui::MainWindow;
using ui::PartitionRole;
using ui::ui_state;

class DriveViewTest : public UiTest {
  protected:
    // Selects drive A (row a of the list) and, when b >= 0, drive B through the Select Drive
    // dialog, as a user would.
    void select(MainWindow& window, int a, int b = -1) {
        bool shown = with_modal([&] { window.run_command(ui::kCmdSelectDriveStart); },
                                [&](QWidget* modal) {
                                    modal->findChild<QListWidget*>("list_a")->setCurrentRow(a);
                                    if (b >= 0) {
                                        modal->findChild<QCheckBox*>("check_b")->setChecked(true);
                                        modal->findChild<QListWidget*>("list_b")->setCurrentRow(b);
                                    }
                                    modal->findChild<QPushButton*>("button_select")->click();
                                });
        ASSERT_TRUE(shown);
    }

    static std::vector<DrawnPiece> pieces_of(const DriveView& view, int bar) {
        std::vector<DrawnPiece> out;
        for (const DrawnPiece& d : view.drawn_pieces()) {
            if (d.bar == bar) {
                out.push_back(d);
            }
        }
        return out;
    }
};

// The drawn pieces of one bar against the drive's map: every entry in map order with its
// number, name, type, start and size; widths proportional to the sizes except the pieces held at
// the minimum width, which are exactly the ones too small to reach it; labels and tool tips.
void expect_bar_matches(const std::vector<DrawnPiece>& drawn, const testimg::DriveLayout& drive,
                        int bar_width, const char* letter) {
    // Both vectors are indexed together below, so a count mismatch stops the check before any
    // out-of-range access.
    ASSERT_EQ(drawn.size(), drive.partitions.size()) << letter;
    // sum adds up every drawn width so it can be compared with the whole bar. free_width starts at
    // the full bar and loses kMinPieceWidth for each piece held at the minimum. free_sectors adds
    // up only the sectors of the other pieces. Together they give the pixels-per-sector scale used
    // for the pieces that were sized proportionally.
    int sum = 0;
    std::uint64_t free_sectors = 0;
    int free_width = bar_width;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const ui::BarPiece& p = drawn[i].piece;
        const testimg::PartitionFact& f = drive.partitions[i];
        EXPECT_EQ(p.number, f.number);
        EXPECT_EQ(p.name, f.name);
        EXPECT_EQ(p.type, f.type);
        EXPECT_EQ(p.start, f.start);
        EXPECT_EQ(p.sectors, f.sectors);
        // No piece may be narrower than the minimum, however small its partition.
        EXPECT_GE(drawn[i].rect.width(), DriveView::kMinPieceWidth) << f.name;
        if (i > 0) {
            // QRect::right() is left() + width() - 1, so this holds only when there is neither a
            // gap nor an overlap between neighbours.
            EXPECT_EQ(drawn[i].rect.left(), drawn[i - 1].rect.right() + 1) << "pieces abut";
        }
        sum += drawn[i].rect.width();
        // A piece exactly at the minimum is counted as held. It is taken out of both the width and
        // the sector totals, so the scale reflects only the pieces that were sized proportionally.
        if (drawn[i].rect.width() == DriveView::kMinPieceWidth) {
            free_width -= DriveView::kMinPieceWidth;
        } else {
            free_sectors += f.sectors;
        }
        const QString label = drawn[i].label;
        const QString full = QString("%1 %2").arg(f.number).arg(QString::fromStdString(f.name));
        // The label shrinks with the room it has: number and name, number alone, or nothing.
        EXPECT_TRUE(label == full || label == QString::number(f.number) || label.isEmpty())
            << label.toStdString();
        const QString tip = drawn[i].tool_tip;
        EXPECT_TRUE(tip.startsWith(QString("Drive %1, partition %2: %3")
                                       .arg(letter)
                                       .arg(f.number)
                                       .arg(QString::fromStdString(f.name))))
            << tip.toStdString();
        EXPECT_TRUE(tip.contains("Type: " + QString::fromStdString(f.type))) << tip.toStdString();
        // The trailing newline pins the whole start value, so a start of sector 12 cannot pass on
        // a tip that says 123.
        EXPECT_TRUE(tip.contains(QString("Start: sector %1\n").arg(f.start))) << tip.toStdString();
        EXPECT_TRUE(tip.contains(QString("Size: %1 sectors").arg(f.sectors))) << tip.toStdString();
    }
    // The widths must fill the bar exactly, with no pixel lost to rounding.
    EXPECT_EQ(sum, bar_width);
    // At least one piece must be wider than the minimum; otherwise there would be no scale and the
    // division below would be by zero.
    ASSERT_GT(free_sectors, 0u);
    // Example with a 100-pixel bar, a minimum of 12 and sizes {1, 1000000}: the first piece is
    // held at 12, leaving 88 pixels for 1000000 sectors. The scale is 0.000088, and the second
    // piece's proportional width is 88.
    const double scale = static_cast<double>(free_width) / static_cast<double>(free_sectors);
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const double proportional = static_cast<double>(drive.partitions[i].sectors) * scale;
        if (drawn[i].rect.width() == DriveView::kMinPieceWidth) {
            // A held piece must be one whose proportional width would not have reached the
            // minimum, allowing one pixel for rounding.
            EXPECT_LT(proportional, DriveView::kMinPieceWidth + 1.0) << drive.partitions[i].name;
        } else {
            // Proportional pieces may differ from the exact share by at most one pixel of
            // rounding.
            EXPECT_NEAR(drawn[i].rect.width(), proportional, 1.0) << drive.partitions[i].name;
        }
    }
}

// One parameter of the layout suite: a readable name and the recipe for the test image.
struct LayoutCase {
    const char* label;
    testimg::ImageRecipe recipe;
};
// GoogleTest calls PrintTo to show a parameter in its failure messages. Printing the label keeps
// the recipe's fields out of them.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> cases;
    // The default recipe is the plain single-drive case.
    cases.push_back({"single", {}});
    testimg::ImageRecipe married;
    married.married = true;
    cases.push_back({"married", married});
    testimg::ImageRecipe eleven;
    // Without the second pair and with an extra free entry at the end of the map, giving the
    // eleven-entry layout named below.
    eleven.second_pair = false;
    eleven.extra_free_entry = true;
    cases.push_back({"eleven_with_extra", eleven});
    testimg::ImageRecipe swapped;
    swapped.swapped = true;
    // Active and backup boot sets other than the defaults, so the role checks see the bootpage's
    // choice rather than fixed numbers.
    swapped.active_boot = 6;
    swapped.backup_boot = 3;
    cases.push_back({"byte_swapped", swapped});
    return cases;
}

// Fixture that runs each test body once per LayoutCase.
class DriveViewLayouts : public DriveViewTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DriveViewLayouts, BarsFollowThePartitionMap) {
    const LayoutCase& c = GetParam();
    // layout carries the image paths and the partition facts that each bar is checked against.
    auto layout = make_recorder("rec", c.recipe);
    if (c.recipe.married) {
        // A married volume needs both images in the drive table so that drive B can be picked.
        set_drive_table({layout.path_a, layout.path_b});
    } else {
        set_drive_table({layout.path_a});
    }
    MainWindow window;
    // A fixed window size keeps the bar width, and with it which pieces are held at the minimum,
    // the same on every run.
    window.resize(1200, 700);
    DriveView* view = window.drive_view();
    ASSERT_EQ(window.centralWidget(), view);
    // Before any drive is selected, there are no bars, only the hint text.
    EXPECT_TRUE(view->bars().empty());
    EXPECT_EQ(view->hint(), "File \u2192 Select Drive... to choose a recorder drive");

    // Row 1 of the B list is the second image, which is only in the table when the pair is
    // married.
    select(window, 0, c.recipe.married ? 1 : -1);
    ASSERT_TRUE(ui_state().volume_opened());
    // Showing the window and processing events lets the view take its real width before widths are
    // read.
    window.show();
    QApplication::processEvents();
    // The test takes the bar to be the view's width less 32 pixels of horizontal margin.
    const int bar_width = view->width() - 32;
    ASSERT_EQ(view->bars().size(), c.recipe.married ? 2u : 1u);
    EXPECT_TRUE(view->bars()[0].caption.startsWith("Drive A: 0 ("));
    expect_bar_matches(pieces_of(*view, 0), layout.a, bar_width, "A");
    if (c.recipe.married) {
        EXPECT_TRUE(view->bars()[1].caption.startsWith("Drive B: 1 ("));
        expect_bar_matches(pieces_of(*view, 1), layout.b, bar_width, "B");
    }

    // Roles: the boot set the bootpage names is the active one.
    const auto a = pieces_of(*view, 0);
    const int active = c.recipe.active_boot;
    const int other = c.recipe.backup_boot;
    // Indexes by number - 1. This relies on the bar holding entries in map order from number 1,
    // which expect_bar_matches has just checked.
    auto role_of = [&](int number) { return a[static_cast<std::size_t>(number - 1)].piece.role; };
    EXPECT_EQ(role_of(1), PartitionRole::partition_map);
    // The bootstrap sits just before the active kernel and the root just after it. The inactive
    // set keeps the same kernel-then-root order.
    EXPECT_EQ(role_of(active - 1), PartitionRole::bootstrap_active);
    EXPECT_EQ(role_of(active), PartitionRole::kernel_active);
    EXPECT_EQ(role_of(active + 1), PartitionRole::root_active);
    EXPECT_EQ(role_of(other), PartitionRole::kernel_inactive);
    EXPECT_EQ(role_of(other + 1), PartitionRole::root_inactive);
    // Entries 8 to 11 have the same roles in every layout of this suite.
    EXPECT_EQ(role_of(8), PartitionRole::swap);
    EXPECT_EQ(role_of(9), PartitionRole::var);
    EXPECT_EQ(role_of(10), PartitionRole::mfs_application);
    EXPECT_EQ(role_of(11), PartitionRole::mfs_media);
    // The extra trailing entry is drawn as free space, not as a partition.
    if (c.recipe.extra_free_entry) {
        EXPECT_EQ(a.back().piece.name, "Extra");
        EXPECT_EQ(a.back().piece.role, PartitionRole::free_space);
    }
    // The widest partition has room for its number and name.
    const DrawnPiece media = *std::max_element(
        a.begin(), a.end(),
        [](const auto& x, const auto& y) { return x.rect.width() < y.rect.width(); });
    // The widest piece, whichever partition that is, must have room for the full "number name"
    // label.
    EXPECT_EQ(media.label.toStdString(),
              std::to_string(media.piece.number) + " " + media.piece.name);

    // Pointing at a partition shows its tool tip.
    QHelpEvent help(QEvent::ToolTip, media.rect.center(), view->mapToGlobal(media.rect.center()));
    // sendEvent delivers the help event at once, so the tool tip is already up when it is read.
    QApplication::sendEvent(view, &help);
    EXPECT_EQ(QToolTip::text(), media.tool_tip);
    // The corner at (2, 2) lies outside every piece, so no tip is given there.
    EXPECT_EQ(view->tool_tip_at(QPoint(2, 2)), QString());
    // Hiding the tip keeps it from showing through into the tests that follow.
    QToolTip::hideText();
}

// The name generator uses each case's label, so failures read as, for example,
// Layouts/DriveViewLayouts.BarsFollowThePartitionMap/single.
INSTANTIATE_TEST_SUITE_P(Layouts, DriveViewLayouts, ::testing::ValuesIn(layout_cases()),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

// piece_widths worked by hand. In {1, 137, 1000} over 100 pixels, the 1 is held at 12, leaving 88
// pixels for 1137 sectors. 137 then gets about 10.6 and is held too, so 76 are left for the 1000.
// Four pieces at 12 would need 48 of 30 pixels, so each gets a 7.5 share, rounded alternately to 8
// and 7.
TEST(PieceWidths, MinimumWidthAndExactSum) {
    struct Case {
        std::vector<std::uint64_t> sizes;
        int width;
        std::vector<int> want;
    };
    const std::vector<Case> cases = {
        {{1, 1000000}, 100, {12, 88}},
        // Holding the smallest at the minimum pushes the next one under it too.
        {{1, 137, 1000}, 100, {12, 12, 76}},
        {{0, 0}, 30, {15, 15}},
        // Too many pieces for the minimum: equal shares that still fill the bar.
        {{5, 5, 5, 5}, 30, {8, 7, 8, 7}},
        {{}, 50, {}},
    };
    for (const Case& c : cases) {
        // The third argument is the minimum width these cases are built around.
        EXPECT_EQ(ui::piece_widths(c.sizes, c.width, 12), c.want) << c.width;
    }
}

// ------------------------------------------------------------------ facts

TEST_F(DriveViewTest, FactsOfAnOpenedVolume) {
    // A 64-bit married pair with a named model and software, so every line of the facts has a
    // known value.
    testimg::ImageRecipe recipe;
    recipe.model = "TCD649080";
    recipe.software = "11.0k-01-2-649";
    recipe.is64 = true;
    recipe.married = true;
    auto layout = make_recorder("rec", recipe);
    set_drive_table({layout.path_a, layout.path_b});
    MainWindow window;
    select(window, 0, 1);
    ASSERT_TRUE(ui_state().volume_opened());
    // The context belongs to the shared UI state once the selection has opened the volume.
    const VolumeContext& ctx = *ui_state().context;
    const QStringList facts = window.drive_view()->facts();
    // The capacity comes from the same report function, so the percentage is compared as formatted
    // to zero decimals.
    const MfsinfoCapacity cap = mfsinfo_capacity(ctx);
    const QStringList want = {
        "Recorder model: TCD649080    Software: 11.0k-01-2-649",
        "Volume: 64-bit MFS, normal byte order",
        "Married pair: the volume spans drive A and drive B",
        QString("Media capacity: %1, free: %2 (%3 %)")
            .arg(ui::sectors_text(layout.media_sectors), ui::sectors_text(layout.media_free))
            .arg(cap.free_percent, 0, 'f', 0),
        QString::fromStdString(mfsinfo_hours_line(ctx)),
    };
    // Order matters: the facts are compared as a whole list, line by line.
    EXPECT_EQ(facts, want);
    // Guards against the hours line matching only because both sides are empty.
    EXPECT_TRUE(facts[4].startsWith("Total SA SD Hours: ")) << facts[4].toStdString();
}

// Named fixture that groups the facts tests under their own suite name.
class DriveViewFacts : public DriveViewTest {};

TEST_F(DriveViewFacts, WarningAndVolumesThatDidNotOpen) {
    // Drive A of a married pair alone: opened with the married warning, which stays in the
    // facts after its message box cleared the context's slot.
    {
        // The married A drive is written without its B and is byte-swapped. It opens with a
        // warning and reports the byte order in the second fact.
        testimg::ImageRecipe recipe;
        recipe.married = true;
        recipe.write_drive_b = false;
        recipe.swapped = true;
        auto layout = make_recorder("married_a", recipe);
        set_drive_table({layout.path_a});
        MainWindow window;
        select(window, 0);
        ASSERT_TRUE(ui_state().volume_opened());
        // The one prompt is the message box showing the married warning.
        ASSERT_EQ(prompts_.prompts().size(), 1u);
        // The message box emptied the context's error slot, yet the warning must still appear in
        // the facts below.
        EXPECT_TRUE(ui_state().context->error.empty());
        const QStringList facts = window.drive_view()->facts();
        // QStringList::value returns an empty string past the end, so a short list fails these
        // checks instead of crashing.
        EXPECT_EQ(facts.value(1), "Volume: 32-bit MFS, byte-swapped drive");
        EXPECT_EQ(facts.value(2), "Married to a drive B that is not selected");
        const QString warning =
            "Warning: mfs_initialize 9: Warning! Your A drive is married to B drive but only A "
            "drive is selected.";
        EXPECT_EQ(facts.value(5), warning);
        // An operation's failure is said when it ends; it is no fact of the volume, and the
        // open's warning stays.
        ui_state().context->error.set("mfsadd", 22, "No available space to expand!");
        ui::show_volume_error(ui_state().context.get());
        window.refresh_drive_view();
        // Still six lines: the operation's error is not added, and the open's warning stays last.
        EXPECT_EQ(window.drive_view()->facts().size(), 6);
        EXPECT_EQ(window.drive_view()->facts().value(5), warning);
    }
    // A damaged partition map: not opened, with the stored error.
    {
        auto layout = make_recorder("damaged");
        // Overwrites two bytes at byte 512, the start of the second sector. The open then reports
        // this as a wrong partition signature.
        drovik::testing::write_file_bytes(layout.path_a, 512, {0, 0});
        set_drive_table({layout.path_a});
        // Prompts from the previous block would otherwise be counted here.
        prompts_.clear();
        MainWindow window;
        select(window, 0);
        ASSERT_FALSE(ui_state().volume_opened());
        EXPECT_EQ(window.drive_view()->facts(),
                  (QStringList{"The volume on drive A (0) did not open.",
                               "Error: mfs_initialize 7: Wrong Tivo partition signature!"}));
        // A drive that did not open still gets its bar, with no pieces and a note instead.
        ASSERT_EQ(window.drive_view()->bars().size(), 1u);
        EXPECT_TRUE(window.drive_view()->bars()[0].pieces.empty());
        EXPECT_FALSE(window.drive_view()->bars()[0].note.isEmpty());
    }
    // A PC drive: no recorder bootpage, no error, and nothing left of the previous notice.
    {
        // A plain PC image: the facts must say that no volume was opened, and no earlier notice or
        // error may show.
        set_drive_table({make_pc_drive("pc")});
        prompts_.clear();
        MainWindow window;
        select(window, 0);
        // No prompt appears, since there is no warning or error to show.
        EXPECT_TRUE(prompts_.prompts().empty());
        EXPECT_EQ(window.drive_view()->facts(),
                  QStringList{"Drive A (0) carries no recorder bootpage: no volume was opened."});
    }
}

// ------------------------------------------------------------------ redraw after operations

TEST_F(DriveViewTest, RedrawnAfterDeleteFormat) {
    auto layout = make_recorder("rec");
    set_drive_table({layout.path_a});
    MainWindow window;
    select(window, 0);
    ASSERT_EQ(window.drive_view()->bars()[0].pieces.size(), layout.a.partitions.size());

    // delete_format works on the context directly and returns 1 on success. The view does not
    // redraw on its own, hence the refresh that follows.
    ASSERT_EQ(delete_format(*ui_state().context), 1);
    window.refresh_drive_view();
    const DriveView& view = *window.drive_view();
    ASSERT_EQ(view.bars().size(), 1u);
    EXPECT_TRUE(view.bars()[0].pieces.empty());
    // With the map gone, the bar is kept but shows only the note.
    EXPECT_EQ(view.bars()[0].note, "No recorder partition map was read from this drive.");
    EXPECT_EQ(view.facts(),
              QStringList{"Drive A (0) carries no recorder bootpage: no volume was opened."});
}

TEST_F(DriveViewTest, RedrawnAfterAnExpansion) {
    testimg::ImageRecipe recipe;
    // A small inode count and the extra free entry leave room, so mfsadd can add a pair.
    recipe.inode_count = 256;
    recipe.extra_free_entry = true;
    auto layout = make_recorder("rec", recipe);
    set_drive_table({layout.path_a});
    MainWindow window;
    window.resize(1200, 700);
    select(window, 0);
    const QString media_before = window.drive_view()->facts().value(3);

    // mfsadd returns 1 when it added a pair.
    ASSERT_EQ(mfsadd(*ui_state().context), 1);
    window.refresh_drive_view();
    const auto pieces = pieces_of(*window.drive_view(), 0);
    // The new pair, then whatever the zone's rounding left over, drawn as free room.
    ASSERT_GE(pieces.size(), 15u);
    ASSERT_LE(pieces.size(), 16u);
    // Free room no map entry describes is drawn with number 0.
    if (pieces.size() == 16) {
        EXPECT_EQ(pieces[15].piece.number, 0);
        EXPECT_EQ(pieces[15].piece.role, PartitionRole::free_space);
    }
    // The new application partition takes index 13, right after the thirteen entries before it,
    // and the media partition follows at index 14.
    EXPECT_EQ(pieces[13].piece.number, 14);
    EXPECT_EQ(pieces[13].piece.name, kAppPartitionName);
    EXPECT_EQ(pieces[13].piece.role, PartitionRole::mfs_application);
    EXPECT_EQ(pieces[14].piece.name, kMediaPartitionName);
    EXPECT_EQ(pieces[14].piece.role, PartitionRole::mfs_media);
    // The capacity line must change, since the media grew.
    EXPECT_NE(window.drive_view()->facts().value(3), media_before);
    EXPECT_TRUE(window.drive_view()->facts().value(3).startsWith("Media capacity: "));
}

// ------------------------------------------------------------------ plan in the confirmation

class PlanConfirmTest : public DriveViewTest {
  protected:
    // Swaps the test's prompt handlers for the real Qt boxes. The handlers it replaces are saved
    // for TearDown.
    void SetUp() override {
        DriveViewTest::SetUp();
        // The real Qt boxes, for the confirmation with its picture.
        previous_ = set_prompt_handlers({});
        ui::install_qt_prompt_handlers();
    }
    // The saved handlers go back before the base fixture tears down.
    void TearDown() override {
        set_prompt_handlers(previous_);
        DriveViewTest::TearDown();
    }
    PromptHandlers previous_;
};

TEST_F(PlanConfirmTest, MfsaddConfirmationDrawsTheDriveAsItIsAndAsItWillBe) {
    testimg::ImageRecipe recipe;
    recipe.inode_count = 256;
    recipe.extra_free_entry = true;
    auto layout = make_recorder("rec", recipe);
    set_drive_table({layout.path_a});
    MainWindow window;
    select(window, 0);
    // The first sector and the file's stamp are taken before asking, to prove at the end that
    // asking wrote nothing.
    const auto before = sector0(layout.path_a);
    const auto stamp = backdated_stamp(layout.path_a);
    const ExpansionPlan plan = plan_expansion(*ui_state().context);
    // The recipe leaves room for exactly one new pair.
    ASSERT_EQ(plan.pairs.size(), 1u);

    // First refuses, then accepts. Both passes must show the same picture.
    for (bool yes : {false, true}) {
        // Starts as the opposite of the expected answer, so the check after the dialog proves the
        // answer was really returned.
        bool answer = !yes;
        bool shown = with_modal(
            [&] {
                answer = ui::confirm_with_expansion_plan(
                    "Mfsadd", "You are about to write to Tivo drive(s). Are you sure?",
                    "Drive A: 0");
            },
            [&](QWidget* modal) {
                auto* dialog = qobject_cast<ui::PlanConfirmDialog*>(modal);
                ASSERT_NE(dialog, nullptr);
                EXPECT_EQ(dialog->windowTitle(), "Mfsadd");
                auto* no = dialog->findChild<QPushButton*>("button_no");
                // No is the default, so pressing Enter refuses the write.
                EXPECT_TRUE(no->isDefault());
                const DriveView& view = *dialog->view();
                // Two bars: the drive as it is and as the plan leaves it.
                ASSERT_EQ(view.bars().size(), 2u);
                EXPECT_FALSE(view.bars()[0].planned);
                EXPECT_TRUE(view.bars()[0].caption.endsWith("as it is"));
                EXPECT_TRUE(view.bars()[1].planned);
                EXPECT_TRUE(view.bars()[1].caption.endsWith("as it will be"));
                const auto& now = view.bars()[0].pieces;
                const auto& later = view.bars()[1].pieces;
                // Fourteen entries now, the last being the extra free entry that the plan
                // replaces.
                ASSERT_EQ(now.size(), 14u);
                EXPECT_EQ(now.back().name, "Extra");
                ASSERT_GE(later.size(), 15u);
                // The plan's first pair lands at index 13, with the start and media size the plan
                // computed.
                EXPECT_EQ(later[13].number, plan.pairs[0].app_number);
                EXPECT_EQ(later[13].name, kAppPartitionName);
                EXPECT_EQ(later[13].start, plan.pairs[0].start);
                EXPECT_EQ(later[14].name, kMediaPartitionName);
                EXPECT_EQ(later[14].sectors, plan.pairs[0].zone.zone_size);
                // Only what the plan adds is marked; the rest of the drive stays as it is.
                for (std::size_t i = 0; i < later.size(); ++i) {
                    EXPECT_EQ(later[i].changed, i >= 13) << later[i].name;
                    // The current bar is shorter than the planned one, so indexes past its end
                    // fall back to its first piece.
                    EXPECT_FALSE(now[i < now.size() ? i : 0].changed);
                }
                EXPECT_TRUE(view.facts().value(0).startsWith("Mfsadd adds "));
                // The screenshot is taken only on the first pass, so it is saved once.
                if (!yes) {
                    dialog->grab().save(QDir(QCoreApplication::applicationDirPath())
                                            .filePath("screenshot_plan_confirm.png"));
                }
                dialog->findChild<QPushButton*>(yes ? "button_yes" : "button_no")->click();
            });
        ASSERT_TRUE(shown);
        EXPECT_EQ(answer, yes);
        // Closing the dialog must clear the active plan preview in both passes.
        EXPECT_EQ(ui::active_plan_preview(), nullptr);
    }
    // Asking writes nothing.
    EXPECT_EQ(file_stamp(layout.path_a), stamp);
    // The first sector is unchanged after both answers.
    EXPECT_EQ(sector0(layout.path_a), before);
}

TEST_F(PlanConfirmTest, ARefusedPlanShowsTheDriveAndWhyItStops) {
    // The default recipe has no room to grow, so the plan is refused.
    auto layout = make_recorder("rec");  // no room to grow
    set_drive_table({layout.path_a});
    MainWindow window;
    select(window, 0);
    bool shown = with_modal(
        [&] {
            ui::confirm_with_expansion_plan(
                "Mfsadd", "You are about to write to Tivo drive(s). Are you sure?", "");
        },
        [&](QWidget* modal) {
            auto* dialog = qobject_cast<ui::PlanConfirmDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            // A refused plan draws only the current drive, with no planned bar.
            ASSERT_EQ(dialog->view()->bars().size(), 1u);
            // The only fact is the reason the plan stops.
            EXPECT_EQ(dialog->view()->facts(),
                      QStringList{"Mfsadd will stop before writing anything: No available space "
                                  "to expand!"});
            dialog->findChild<QPushButton*>("button_no")->click();
        });
    EXPECT_TRUE(shown);
}

// The restore's plan drawn for its confirmation: drive A's new map, entry for entry, with the
// free entry after it, coloured by the restored bootpage's boot sets.
TEST_F(DriveViewTest, RestorePreviewDrawsTheNewMap) {
    testimg::ImageRecipe recipe;
    recipe.active_boot = 6;
    recipe.backup_boot = 3;
    // Non-default boot sets and byte swapping, so the restored bootpage's roles and order are
    // checked.
    recipe.swapped = true;
    auto source = make_recorder("source", recipe);
    set_drive_table({source.path_a});
    std::string tbk = dir_.file("source.tbk");
    {
        // Drive 0 only, no drive B. The scope closes the context before the drive table is
        // replaced.
        auto ctx = create_volume_context(0, -1);
        // backup_drive returns 1 when the backup was written.
        ASSERT_EQ(backup_drive(*ctx, tbk, {}), 1);
    }
    const std::string target = dir_.file("target.img");
    // The blank target has 8388608 more sectors than the source, which leaves room beyond the
    // restored map for the extra entry.
    drovik::testing::make_blank_image(target, source.a.total_sectors + 8388608);
    set_drive_table({target});
    MainWindow window;
    select(window, 0);
    const RestorePlan plan = plan_restore(*ui_state().context, tbk, {});
    // The plan's error text is printed if it was refused.
    ASSERT_FALSE(plan.refused()) << plan.error;
    ASSERT_TRUE(plan.extra);

    const ui::PlanPreview preview = ui::restore_preview(ui_state(), plan);
    ASSERT_EQ(preview.current.size(), 1u);
    // A blank drive has no map, so its current bar has no pieces.
    EXPECT_TRUE(preview.current[0].pieces.empty());  // a blank drive: nothing to draw yet
    ASSERT_EQ(preview.planned.size(), 1u);
    // The picture is of the drive: entries in the order they lie on it (the restored map puts
    // its first media region before the operating system), room no entry describes as free.
    std::vector<RestorePartition> table = plan.table;
    table.push_back(*plan.extra);
    std::stable_sort(table.begin(), table.end(),
                     [](const auto& x, const auto& y) { return x.start < y.start; });
    std::vector<ui::BarPiece> entries;
    // Numbered pieces are map entries; pieces numbered 0 are free room that no entry describes.
    for (const ui::BarPiece& piece : preview.planned[0].pieces) {
        if (piece.number > 0) {
            entries.push_back(piece);
        } else {
            EXPECT_EQ(piece.role, PartitionRole::free_space);
        }
    }
    // Every table entry, the extra one included, is drawn exactly once.
    ASSERT_EQ(entries.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(entries[i].number, table[i].number);
        EXPECT_EQ(entries[i].name, table[i].name);
        EXPECT_EQ(entries[i].type, table[i].type);
        EXPECT_EQ(entries[i].start, table[i].start);
        EXPECT_EQ(entries[i].sectors, table[i].size);
    }
    // Looks up a piece by number. PartitionRole::other stands for a number with no piece.
    auto role_of = [&](int number) {
        for (const ui::BarPiece& piece : entries) {
            if (piece.number == number) {
                return piece.role;
            }
        }
        return PartitionRole::other;
    };
    // The extra entry is drawn as free space; the kernels follow the restored bootpage's boot
    // sets.
    EXPECT_EQ(role_of(plan.extra->number), PartitionRole::free_space);
    EXPECT_EQ(role_of(6), PartitionRole::kernel_active);
    EXPECT_EQ(role_of(3), PartitionRole::kernel_inactive);
    // The planned bar is sized to the drive the plan restores onto.
    EXPECT_EQ(preview.planned[0].total_sectors, plan.drive_a_sectors);

    // A missing backup file makes the plan refused.
    const RestorePlan refused = plan_restore(*ui_state().context, dir_.file("missing.tbk"), {});
    ASSERT_TRUE(refused.refused());
    const ui::PlanPreview stop = ui::restore_preview(ui_state(), refused);
    // A refused restore draws no planned bar and gives only its reason as a note.
    EXPECT_TRUE(stop.planned.empty());
    EXPECT_EQ(stop.notes, QStringList{"The restore will stop before writing anything: " +
                                      QString::fromStdString(refused.error)});
}

// A picture of a married pair for a person to look at: build/screenshot_drive_view.png.
TEST_F(DriveViewTest, ScreenshotOfAMarriedPair) {
    testimg::ImageRecipe recipe;
    recipe.married = true;
    // The extra free entry on drive B gives the picture a free piece on its second bar.
    recipe.extra_free_entry_b = true;
    auto layout = make_recorder("rec", recipe);
    set_drive_table({layout.path_a, layout.path_b});
    MainWindow window;
    window.resize(1024, 640);
    // The window is shown before the selection, so the bars are laid out at the size it grabs.
    window.show();
    select(window, 0, 1);
    QApplication::processEvents();
    const QString path =
        QDir(QCoreApplication::applicationDirPath()).filePath("screenshot_drive_view.png");
    // The image is saved next to the test binary. A saved file of nonzero size is all this checks.
    ASSERT_TRUE(window.grab().save(path));
    EXPECT_GT(QFileInfo(path).size(), 0);
}

}  // namespace
}  // namespace drovik::uitest
