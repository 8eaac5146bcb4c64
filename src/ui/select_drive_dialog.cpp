/*
 * Builds the Select Drive dialog. Two groups list the scanned drives by number, and each shows six
 * read-only facts about its selected drive. List B is usable only while its box is checked.
 * rebuild_lists rescans and refills both lists with the same numbers, and a selection looks its
 * number up in drive_list to fill its group. confirm checks the choice, then writes it into the
 * shared ui_state, opens a new volume context and accepts.
 */
#include "ui/select_drive_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "disk/discovery.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "platform/prompt.h"
#include "ui/dialogs_common.h"
#include "ui/ui_state.h"

namespace drovik::ui {
namespace {

// One drive group: the list on the left, the six facts on the right.
QGroupBox* make_group(const QString& title, const QString& suffix, QListWidget*& list,
                      SelectDriveDialog::InfoFields& fields, QCheckBox** select_box) {
    // A null select_box means the group gets no checkbox, as for drive A. Object names come from
    // the suffix, for example "group_a" or "list_b".
    auto* group = new QGroupBox(title);
    group->setObjectName("group_" + suffix);
    auto* outer = new QVBoxLayout(group);
    if (select_box != nullptr) {
        *select_box = new QCheckBox("Select");
        (*select_box)->setObjectName("check_" + suffix);
        outer->addWidget(*select_box);
    }
    auto* row = new QHBoxLayout;
    list = new QListWidget;
    list->setObjectName("list_" + suffix);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setFixedWidth(70);
    list->setMinimumHeight(110);
    row->addWidget(list);

    auto* grid = new QGridLayout;
    const char* captions[] = {
        "Format:", "Size (GB):", "Sectors:", "Model:", "Bus Type:", "Drive Letter:"};
    const char* names[] = {"format", "size", "sectors", "model", "bus", "letter"};
    QLabel** targets[] = {&fields.format, &fields.size, &fields.sectors,
                          &fields.model,  &fields.bus,  &fields.letter};
    // The three arrays run in parallel. Row i gets captions[i] and a value label named names[i]
    // plus the suffix (for example "size_b"). That label is stored through targets[i] into the
    // caller's InfoFields, in the same order as the struct.
    for (int i = 0; i < 6; ++i) {
        grid->addWidget(new QLabel(captions[i]), i, 0);
        auto* value = new QLabel;
        value->setObjectName(QString(names[i]) + "_" + suffix);
        value->setMinimumWidth(230);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(value, i, 1);
        *targets[i] = value;
    }
    grid->setColumnStretch(1, 1);
    row->addLayout(grid, 1);
    outer->addLayout(row);
    return group;
}

}  // namespace

SelectDriveDialog::SelectDriveDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("select_drive_dialog");
    setWindowTitle("Select Drive");

    auto* left = new QVBoxLayout;
    left->addWidget(make_group("A drive", "a", list_a_, info_a_, nullptr));
    left->addWidget(make_group("B drive", "b", list_b_, info_b_, &check_b_));
    check_mounted_ = new QCheckBox("Show Mounted Drive");
    check_mounted_->setObjectName("check_mounted");
    left->addWidget(check_mounted_);
    auto* note = new QLabel(
        "Select \"B\" drive if you have two drives in your Tivo or want to add a 2nd drive.");
    note->setObjectName("note");
    note->setWordWrap(true);
    left->addWidget(note);

    auto* buttons = new QVBoxLayout;
    auto* select = new QPushButton("Select");
    select->setObjectName("button_select");
    select->setDefault(true);
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("button_cancel");
    buttons->addWidget(select);
    buttons->addWidget(cancel);
    buttons->addStretch(1);

    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addLayout(buttons);

    // A new QCheckBox starts unchecked, so list B starts disabled to match it. From then on the
    // toggled connection keeps the two in step.
    list_b_->setEnabled(false);
    connect(check_b_, &QCheckBox::toggled, list_b_, &QWidget::setEnabled);
    // The mounted choice is stored in the shared state before the rescan, because rebuild_lists
    // reads it back from there.
    connect(check_mounted_, &QCheckBox::toggled, this, [this](bool on) {
        ui_state().show_mounted = on;
        rebuild_lists();
    });
    connect(list_a_, &QListWidget::itemSelectionChanged, this,
            [this] { on_selection_changed(list_a_, info_a_); });
    connect(list_b_, &QListWidget::itemSelectionChanged, this,
            [this] { on_selection_changed(list_b_, info_b_); });
    connect(select, &QPushButton::clicked, this, &SelectDriveDialog::confirm);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    rebuild_lists();
}

void SelectDriveDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The dialog is centred only on its first show, so later shows keep wherever it was left.
    if (!centred_) {
        centred_ = true;
        center_dialog(this);
    }
}

void SelectDriveDialog::fill_drive_info(const InfoFields& group, const DriveInfo& entry) {
    group.format->setText(QString::fromStdString(entry.format_text));
    group.size->setText(QString::number(entry.size_gb));
    group.sectors->setText(QString::number(entry.sectors));
    group.model->setText(QString::fromStdString(entry.model));
    group.bus->setText(QString::fromStdString(entry.bus));
    group.letter->setText(entry.mount_point.empty() ? QString("Unmounted")
                                                    : QString::fromStdString(entry.mount_point));
}

void SelectDriveDialog::clear_info(const InfoFields& fields) {
    for (QLabel* label :
         {fields.format, fields.size, fields.sectors, fields.model, fields.bus, fields.letter}) {
        label->clear();
    }
}

void SelectDriveDialog::rebuild_lists() {
    // These blockers stop clearing and setCurrentRow from calling on_selection_changed. They also
    // stop setChecked from re-entering the toggled lambda, which would rebuild again. Because of
    // them, group A's info is filled by hand below.
    QSignalBlocker block_a(list_a_);
    QSignalBlocker block_b(list_b_);
    QSignalBlocker block_mounted(check_mounted_);
    list_a_->clear();
    list_b_->clear();
    clear_info(info_a_);
    clear_info(info_b_);
    check_mounted_->setChecked(ui_state().show_mounted);

    refresh_default_drive_table();
    scan_drives(ui_state().show_mounted);
    resolve_slots(ui_state());
    const DriveList& drives = drive_list();
    // The loop stops at whichever is smaller, the count or kMaxDrives. Each item carries its drive
    // number in Qt::UserRole, and both lists receive identical items.
    for (int i = 0; i < drives.count && i < kMaxDrives; ++i) {
        int number = drives.entries[static_cast<std::size_t>(i)].number;
        for (QListWidget* list : {list_a_, list_b_}) {
            auto* item = new QListWidgetItem(QString::number(number));
            item->setData(Qt::UserRole, number);
            list->addItem(item);
        }
    }
    // Only list A gets a preselected first drive; list B starts with nothing selected.
    if (drives.count > 0) {
        list_a_->setCurrentRow(0);
        fill_drive_info(info_a_, drives.entries[0]);
    }
}

void SelectDriveDialog::on_selection_changed(QListWidget* list, const InfoFields& fields) {
    // With no selection this is -1. If no listed drive has the number, the fields keep their
    // previous text.
    int number = selected_drive(list);
    const DriveList& drives = drive_list();
    for (int i = 0; i < drives.count && i < kMaxDrives; ++i) {
        const DriveInfo& entry = drives.entries[static_cast<std::size_t>(i)];
        if (entry.number == number) {
            fill_drive_info(fields, entry);
            return;
        }
    }
}

int SelectDriveDialog::selected_drive(const QListWidget* list) {
    const QList<QListWidgetItem*> items = list->selectedItems();
    if (items.isEmpty()) {
        return -1;
    }
    // Single selection means the first selected item is the only one.
    return items.first()->data(Qt::UserRole).toInt();
}

void SelectDriveDialog::confirm() {
    int a = selected_drive(list_a_);
    int b = selected_drive(list_b_);
    bool use_b = check_b_->isChecked();
    // The same drive for A and B is refused only when B is in use. A missing A (-1) is left to the
    // slot check below.
    if (use_b && a >= 0 && a == b) {
        show_message("Select Drive",
                     "A drive and B dirve cannot be the same. Please select differnt A and B "
                     "drives!",
                     MessageIcon::Error);
        return;
    }

    // Look the choice up first and change the state only when drive A is found, so that a
    // refused confirm leaves the previous selection and context exactly as they were.
    int slot_a = -1;
    int slot_b = -1;
    const DriveList& drives = drive_list();
    // The first matching entry wins for each slot, and a slot is its index in drive_list.
    for (int i = 0; i < drives.count && i < kMaxDrives; ++i) {
        int number = drives.entries[static_cast<std::size_t>(i)].number;
        if (a >= 0 && number == a && slot_a < 0) {
            slot_a = i;
        }
        if (use_b && b >= 0 && number == b && slot_b < 0) {
            slot_b = i;
        }
    }
    // If no A is selected or it is no longer listed, the dialog stays open with the state
    // untouched.
    if (slot_a < 0) {
        return;
    }

    UiState& state = ui_state();
    // The old context's volume lists are released before the context is replaced.
    if (state.context) {
        release_volume_lists(*state.context);
    }
    state.drive_a = a;
    state.slot_a = slot_a;
    // B becomes -1 when its box is unchecked or its drive was not found.
    state.drive_b = slot_b >= 0 ? b : -1;
    state.slot_b = slot_b;
    state.info_a = drives.entries[static_cast<std::size_t>(slot_a)];
    state.info_b = slot_b >= 0 ? drives.entries[static_cast<std::size_t>(slot_b)] : DriveInfo{};
    state.volume_notice.clear();
    state.context = create_volume_context(state.drive_a, state.drive_b);
    // An error is shown but does not stop the accept, so the new context replaces the old one even
    // when it failed.
    if (state.context && state.context->error.number > 0) {
        show_volume_error(state.context.get());
    }
    // The new drive selection starts with no backup recorded as done.
    state.backup_done = false;
    accept();
}

}  // namespace drovik::ui
