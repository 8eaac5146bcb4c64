/*
 * Builds the before-and-after drive pictures that confirmations show, and the Yes/No dialog that
 * draws them. Each *_preview function fills a PlanPreview: current bars from the drives as they
 * are, planned bars from a PartitionList put together in the order the operation writes it, and
 * notes that tell what is gained or why it stops. A PlanPreviewScope publishes one preview through
 * a file-level pointer for as long as it lives, and active_plan_preview() returns it to the Yes/No
 * question asked meanwhile, as confirm_with_expansion_plan does. PlanConfirmDialog places the
 * question, the detail and a DriveView with both pictures above Yes and No.
 */
#include "ui/plan_preview.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "backup/restore.h"
#include "disk/byte_order.h"
#include "expand/drive_b_map.h"
#include "expand/expansion_plan.h"
#include "expand/mfscopy.h"
#include "mfs/volume.h"
#include "platform/prompt.h"
#include "ui/dialogs_common.h"
#include "ui/ui_state.h"

namespace drovik::ui {
namespace {

// Points at the preview_ of the innermost live PlanPreviewScope, or is null when none is alive;
// the scope's constructor and destructor are its only writers.
const PlanPreview* g_active_preview = nullptr;

}  // namespace

// The preview is moved into the scope before its address is published, and the pointer it replaces
// is kept in outer_, so a nested scope hides this one only until it ends.
PlanPreviewScope::PlanPreviewScope(PlanPreview preview)
    : preview_(std::move(preview)), outer_(g_active_preview) {
    g_active_preview = &preview_;
}

// Puts back the pointer that was active at construction; scopes are locals, so they end in reverse
// order and the chain unwinds one level at a time.
PlanPreviewScope::~PlanPreviewScope() {
    g_active_preview = outer_;
}

const PlanPreview* active_plan_preview() {
    return g_active_preview;
}

// Both bar sets come from selected_drive_bars over the selected drives, the planned set with
// `planned` passed in place of the maps as they are.
PlanPreview table_preview(const UiState& state, const PartitionList& planned, QStringList notes) {
    PlanPreview preview;
    preview.current = selected_drive_bars(state);
    preview.planned = selected_drive_bars(state, &planned);
    preview.notes = std::move(notes);
    return preview;
}

PlanPreview expansion_preview(const UiState& state, const ExpansionPlan& plan) {
    PlanPreview preview;
    preview.current = selected_drive_bars(state);
    // Without a context there is nothing to plan against: the preview keeps its current bars and
    // gets no planned bars or notes.
    if (!state.context) {
        return preview;
    }
    const char* name = plan.kind == ExpansionKind::force_expand ? "Force expansion" : "Mfsadd";
    // A refused plan writes nothing, so only the current picture and the reason are shown.
    if (plan.refused()) {
        preview.notes << QString("%1 will stop before writing anything: %2")
                             .arg(name, QString::fromStdString(plan.error_message));
        return preview;
    }
    // Rebuilds the whole preview, current bars included, from the partitions the plan leaves; the
    // first note gives the capacity gained through sectors_text.
    preview = table_preview(
        state, planned_partitions(*state.context, plan),
        {QString("%1 adds %2 of media space.").arg(name, sectors_text(plan.capacity_gained()))});
    if (plan.init_drive_b) {
        preview.notes << "Drive B first gets a fresh bootpage and partition map.";
    }
    // A nonzero error on a plan that was not refused keeps the planned picture and adds the note
    // that it stops after drive A.
    if (plan.error_number != 0) {
        preview.notes << QString("After drive A it stops: %1")
                             .arg(QString::fromStdString(plan.error_message));
    }
    return preview;
}

PlanPreview restore_preview(const UiState& state, const RestorePlan& plan) {
    PlanPreview preview;
    preview.current = selected_drive_bars(state);
    if (plan.refused()) {
        preview.notes << "The restore will stop before writing anything: " +
                             QString::fromStdString(plan.error);
        return preview;
    }
    // The map as the restore writes it: its table, then the free entry.
    PartitionList list;
    // Every entry takes plan.map_entries as its map size, sits on drive 0 and keeps its partition
    // number; start and size are narrowed to the 32 bits PartitionEntry::make takes.
    auto add = [&](const RestorePartition& p) {
        list.records.push_back(PartitionRecord{
            PartitionEntry::make(plan.map_entries, static_cast<std::uint32_t>(p.start),
                                 static_cast<std::uint32_t>(p.size), p.name, p.type),
            0, p.number});
    };
    for (const RestorePartition& p : plan.table) {
        add(p);
    }
    if (plan.extra) {
        add(*plan.extra);
    }
    // Every record is on drive A, so count_a is the whole list and count_b is not set.
    list.count_a = static_cast<std::int32_t>(list.records.size());
    // The bootpage is written as stored; its boot set numbers read in normal byte order.
    std::array<std::uint8_t, kSectorSize> bootpage = plan.bootpage;
    if (plan.byte_swapped) {
        swap_bytes16(bootpage);
    }
    preview.planned.push_back(drive_bar(list, 0, bootpage, plan.drive_a_sectors));
    preview.notes << QString("The restore needs %1; %2 are left over for an expansion.")
                         .arg(sectors_text(plan.needed_sectors), sectors_text(plan.spare_sectors));
    return preview;
}

PlanPreview copy_preview(int dest_a, int dest_b, const CopyPlan& plan,
                         const std::array<std::uint8_t, kSectorSize>& source_bootpage) {
    PlanPreview preview;
    auto caption = [](const char* letter, int number, std::uint64_t sectors) {
        return QString("Destination %1: %2 (%3)")
            .arg(letter)
            .arg(number)
            .arg(sectors_text(sectors));
    };
    // Each destination as it is: its own map, read as a drive A of its own.
    const std::pair<int, std::uint64_t> destinations[] = {{dest_a, plan.dest_a_sectors},
                                                          {dest_b, plan.dest_b_sectors}};
    for (int drive = 0; drive < 2; ++drive) {
        const auto [number, sectors] = destinations[drive];
        if (number < 0) {
            continue;
        }
        // A destination that cannot be opened is drawn from an empty list and a blank bootpage
        // with only its size; these are function statics, so the references drive_bar gets stay
        // valid.
        static const PartitionList kNone;
        static const std::array<std::uint8_t, kSectorSize> kNoBootpage{};
        // Opens the destination alone, with no drive B (-1), so its own map is read as a drive A.
        const std::unique_ptr<VolumeContext> ctx = create_volume_context(number, -1);
        DriveBar bar =
            drive_bar(ctx ? ctx->partitions : kNone, 0, ctx ? ctx->bootpage : kNoBootpage, sectors);
        if (ctx) {
            release_volume_lists(*ctx);
        }
        bar.drive_letter = drive == 0 ? "A" : "B";
        bar.caption = caption(drive == 0 ? "A" : "B", number, bar.total_sectors);
        preview.current.push_back(std::move(bar));
    }
    if (plan.refused()) {
        preview.notes << "Mfscopy will stop before writing anything: " +
                             QString::fromStdString(plan.error_message);
        return preview;
    }
    // The maps as the copy writes them: drive A's entries and its free entry, then drive B's.
    PartitionList list;
    auto add = [&](int drive, int number, std::uint64_t start, std::uint64_t size,
                   const std::string& name, const std::string& type) {
        const std::uint32_t count = drive == 0 ? plan.map_count_a : plan.map_count_b;
        list.records.push_back(
            PartitionRecord{PartitionEntry::make(count, static_cast<std::uint32_t>(start),
                                                 static_cast<std::uint32_t>(size), name, type),
                            drive, number});
    };
    // One pass per drive puts drive A's records before drive B's, and the growth of the list in
    // each pass gives that drive's count.
    for (int drive = 0; drive < 2; ++drive) {
        const std::size_t before = list.records.size();
        for (const LayoutEntry& e : plan.entries) {
            if (e.drive == drive) {
                add(drive, e.number, e.start, e.size, e.name, e.type);
            }
        }
        // A fresh drive B gets the records fresh_drive_b_records makes for its size instead of an
        // extra entry, each one moved onto drive 1.
        if (drive == 1 && plan.fresh_drive_b) {
            for (PartitionRecord record : fresh_drive_b_records(plan.dest_b_sectors)) {
                record.drive = 1;
                list.records.push_back(record);
            }
        } else if (const auto& extra = drive == 0 ? plan.extra_a : plan.extra_b) {
            add(drive, static_cast<int>(drive == 0 ? plan.map_count_a : plan.map_count_b),
                extra->start, extra->size, "Extra", "Apple_Free");
        }
        (drive == 0 ? list.count_a : list.count_b) =
            static_cast<std::int32_t>(list.records.size() - before);
    }
    for (int drive = 0; drive < 2; ++drive) {
        const auto [number, sectors] = destinations[drive];
        if (number < 0) {
            continue;
        }
        // Both planned bars read their boot sets from source_bootpage, unlike the current bars,
        // which read each destination's own bootpage.
        DriveBar bar = drive_bar(list, drive, source_bootpage, sectors);
        bar.caption = caption(drive == 0 ? "A" : "B", number, bar.total_sectors);
        preview.planned.push_back(std::move(bar));
    }
    preview.notes << QString(
                         "Mfscopy copies %1 of partitions and recordings; %2 are left over for "
                         "an expansion.")
                         .arg(sectors_text(plan.bytes_to_copy() / kSectorSize),
                              sectors_text(plan.spare_sectors));
    return preview;
}

bool confirm_with_expansion_plan(const std::string& caption, const std::string& question,
                                 const std::string& detail) {
    const UiState& state = ui_state();
    // Without an opened volume there is no context to plan from, so the question is asked with no
    // picture.
    if (!state.volume_opened()) {
        return ask_yes_no(caption, question, detail);
    }
    // The scope lives until ask_yes_no returns, so the preview is active for exactly this question
    // and withdrawn afterward.
    PlanPreviewScope scope(expansion_preview(state, plan_expansion(*state.context)));
    return ask_yes_no(caption, question, detail);
}

PlanConfirmDialog::PlanConfirmDialog(const QString& caption, const QString& question,
                                     const QString& detail, const PlanPreview& preview,
                                     QWidget* parent)
    : QDialog(parent) {
    setObjectName("plan_confirm");
    setWindowTitle(caption);

    auto* icon = new QLabel;
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);
    auto* text = new QLabel(question);
    text->setObjectName("question");
    text->setWordWrap(true);
    auto* named = new QLabel(detail);
    named->setObjectName("detail");
    named->setWordWrap(true);
    named->setVisible(!detail.isEmpty());

    view_ = new DriveView;
    view_->setObjectName("plan_view");
    view_->set_plan(preview.current, preview.planned, preview.notes);
    // Wide enough that the small partitions of both pictures keep their labels readable.
    view_->setMinimumSize(view_->sizeHint().expandedTo(QSize(880, 0)));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No);
    QPushButton* yes = buttons->button(QDialogButtonBox::Yes);
    QPushButton* no = buttons->button(QDialogButtonBox::No);
    yes->setObjectName("button_yes");
    no->setObjectName("button_no");
    // Yes cannot become the default when focused, and No is both default and focused, so Enter
    // answers No; Escape rejects, as in any QDialog.
    yes->setAutoDefault(false);
    no->setDefault(true);
    no->setFocus();
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);

    auto* words = new QVBoxLayout;
    words->addWidget(text);
    words->addWidget(named);
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(words, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(view_, 1);
    layout->addWidget(buttons);
}

void PlanConfirmDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centred on the first show only, so a later show keeps the place the dialog was moved to.
    if (!centred_) {
        centred_ = true;
        center_dialog(this);
    }
}

}  // namespace drovik::ui
