#include "ui/plan_preview.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "backup/restore.h"
#include "disk/byte_order.h"
#include "expand/expansion_plan.h"
#include "platform/prompt.h"
#include "ui/dialogs_common.h"
#include "ui/ui_state.h"

namespace drovik::ui {
namespace {

const PlanPreview* g_active_preview = nullptr;

}  // namespace

PlanPreviewScope::PlanPreviewScope(PlanPreview preview)
    : preview_(std::move(preview)), outer_(g_active_preview) {
    g_active_preview = &preview_;
}

PlanPreviewScope::~PlanPreviewScope() {
    g_active_preview = outer_;
}

const PlanPreview* active_plan_preview() {
    return g_active_preview;
}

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
    if (!state.context) {
        return preview;
    }
    const char* name = plan.kind == ExpansionKind::force_expand ? "Force expansion" : "Mfsadd";
    if (plan.refused()) {
        preview.notes << QString("%1 will stop before writing anything: %2")
                             .arg(name, QString::fromStdString(plan.error_message));
        return preview;
    }
    preview = table_preview(
        state, planned_partitions(*state.context, plan),
        {QString("%1 adds %2 of media space.").arg(name, sectors_text(plan.capacity_gained()))});
    if (plan.init_drive_b) {
        preview.notes << "Drive B first gets a fresh bootpage and partition map.";
    }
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

bool confirm_with_expansion_plan(const std::string& caption, const std::string& question,
                                 const std::string& detail) {
    const UiState& state = ui_state();
    if (!state.volume_opened()) {
        return ask_yes_no(caption, question, detail);
    }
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
    if (!centred_) {
        centred_ = true;
        center_dialog(this);
    }
}

}  // namespace drovik::ui
