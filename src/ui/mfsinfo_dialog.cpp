/*
 * Shows what is known about an opened volume: its boot page, its super header, and three tabs
 * holding the zone map lines, a six-column partition table and a misc summary. All the text comes
 * from one mfsinfo_dialog_content call, which fill makes once at construction. "Save..." writes
 * the text report for the same context to a file the user picks.
 */
#include "ui/mfsinfo_dialog.h"

#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "mfs/volume_context.h"
#include "platform/prompt.h"
#include "report/mfsinfo.h"
#include "ui/dialogs_common.h"
#include "ui/file_picker.h"

namespace drovik::ui {

MfsinfoDialog::MfsinfoDialog(VolumeContext* ctx, const QString& model_a, const QString& model_b,
                             QWidget* parent)
    : QDialog(parent), ctx_(ctx), model_a_(model_a), model_b_(model_b) {
    setObjectName("mfsinfo_dialog");
    setWindowTitle("Mfsinfo");
    // The system's fixed-width font is used for the zone map lines only.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);

    bootpage_group_ = new QGroupBox("Boot Page");
    bootpage_group_->setObjectName("bootpage_group");
    bootpage_text_ = new QLabel;
    bootpage_text_->setObjectName("bootpage_text");
    bootpage_text_->setWordWrap(true);
    bootpage_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* boot_layout = new QVBoxLayout(bootpage_group_);
    boot_layout->addWidget(bootpage_text_);

    auto* super_group = new QGroupBox("MFS Super Header");
    super_group->setObjectName("super_group");
    super_text_ = new QLabel;
    super_text_->setObjectName("super_text");
    super_text_->setWordWrap(true);
    super_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* super_layout = new QVBoxLayout(super_group);
    super_layout->addWidget(super_text_);

    zone_list_ = new QListWidget;
    zone_list_->setObjectName("zone_list");
    zone_list_->setFont(fixed);

    partition_view_ = new QTreeWidget;
    partition_view_->setObjectName("partition_view");
    partition_view_->setRootIsDecorated(false);
    partition_view_->setUniformRowHeights(true);
    partition_view_->setColumnCount(6);
    // The headers and the widths are parallel arrays of six, matching setColumnCount(6). The row
    // loop in fill uses the same six columns, in the same order.
    const char* headers[] = {"#:", "Type", "Name", "Length", "Base", "Size"};
    const int widths[] = {50, 150, 150, 100, 100, 100};
    QTreeWidgetItem* header = new QTreeWidgetItem;
    for (int c = 0; c < 6; ++c) {
        header->setText(c, headers[c]);
        header->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    }
    partition_view_->setHeaderItem(header);
    // The last column is not stretched, so the Size column keeps its 100-pixel width like the
    // others.
    partition_view_->header()->setStretchLastSection(false);
    for (int c = 0; c < 6; ++c) {
        partition_view_->setColumnWidth(c, widths[c]);
    }

    misc_text_ = new QLabel;
    misc_text_->setObjectName("misc_text");
    misc_text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    misc_text_->setWordWrap(true);
    misc_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    misc_text_->setMargin(8);

    tabs_ = new QTabWidget;
    tabs_->setObjectName("tabs");
    tabs_->addTab(zone_list_, "ZoneMap");
    tabs_->addTab(partition_view_, "Partition Maps");
    tabs_->addTab(misc_text_, "Misc");
    tabs_->setCurrentIndex(0);

    auto* save = new QPushButton("Save...");
    save->setObjectName("button_save");
    auto* close = new QPushButton("Close");
    close->setObjectName("button_close");
    close->setDefault(true);
    connect(save, &QPushButton::clicked, this, &MfsinfoDialog::save_report);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    auto* top = new QHBoxLayout;
    top->addWidget(bootpage_group_, 1);
    top->addWidget(super_group, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(save);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(tabs_, 1);
    layout->addLayout(buttons);
    // Sets a starting size big enough to show the partition table at full width: six columns
    // adding up to 650 pixels.
    resize(760, 560);

    // The content is filled once, after every widget exists, because fill writes into all of them.
    fill();
}

void MfsinfoDialog::fill() {
    // With a null context, the error is shown and every field is left empty, including the title
    // set above.
    if (ctx_ == nullptr) {
        show_message("Drovik error", "MFS initialize failed!", MessageIcon::Error);
        return;
    }
    MfsinfoDialogContent content =
        mfsinfo_dialog_content(*ctx_, model_a_.toStdString(), model_b_.toStdString());
    setWindowTitle(QString::fromStdString(content.title));
    bootpage_group_->setTitle(QString::fromStdString(content.bootpage_caption));
    bootpage_text_->setText(QString::fromStdString(content.bootpage_text));
    super_text_->setText(QString::fromStdString(content.super_text));
    // Without zone maps, only the title, boot page and super header are filled. The three tabs
    // stay empty, misc text included.
    if (!content.has_zone_maps) {
        return;
    }
    for (const std::string& line : content.zone_lines) {
        zone_list_->addItem(QString::fromStdString(line));
    }
    for (const MfsinfoPartitionRow& row : content.partition_rows) {
        auto* item = new QTreeWidgetItem(partition_view_);
        // The order here follows the column headers. For example, row.base goes into column 4,
        // under "Base".
        const std::string* cells[] = {&row.number, &row.type, &row.name,
                                      &row.length, &row.base, &row.size};
        for (int c = 0; c < 6; ++c) {
            item->setText(c, QString::fromStdString(*cells[c]));
            item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
        }
    }
    misc_text_->setText(QString::fromStdString(content.misc_text));
}

// Centres the dialog on its first show only, so it keeps any position the user gives it later.
void MfsinfoDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!centred_) {
        centred_ = true;
        center_dialog(this);
    }
}

void MfsinfoDialog::save_report() {
    // Returns when the user cancels the picker, without writing anything.
    std::optional<std::string> path = pick_file_path(FileKind::MfsinfoReport, false);
    if (!path) {
        return;
    }
    // A report that could not be written is said so; the user would otherwise look for a file
    // that is not there.
    if (mfsinfo_write_text(ctx_, *path) != 1) {
        show_message("Mfsinfo", "Cannot save the Mfsinfo report to " + *path + "!",
                     MessageIcon::Error);
    }
}

}  // namespace drovik::ui
