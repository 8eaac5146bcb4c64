/*
 * Shows the About box: the application icon beside the program name and version in bold and a
 * one-line description, with an OK button that accepts the dialog. The dialog centres itself the
 * first time it is shown.
 */
#include "ui/about_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "ui/app_icon.h"
#include "ui/dialogs_common.h"

namespace drovik::ui {

// The widgets are created without a parent; the layouts installed on this dialog reparent them, so
// the dialog owns them.
AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("about_dialog");
    setWindowTitle(QString("About %1").arg(kProgramName));

    auto* icon = new QLabel;
    icon->setPixmap(app_icon().pixmap(48, 48));
    auto* name = new QLabel(QString("%1 Version %2").arg(kProgramName, kProgramVersion));
    name->setObjectName("about_name");
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* what = new QLabel(
        "Inspects, backs up, restores, expands and repairs the hard drives of digital video "
        "recorders.");
    what->setObjectName("about_text");
    what->setWordWrap(true);

    auto* text = new QVBoxLayout;
    text->addWidget(name);
    text->addWidget(what);
    auto* row = new QHBoxLayout;
    // The icon is top-aligned so it stays level with the name when the description wraps, and the
    // text column takes the stretch.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(text, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("button_ok");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    setMinimumWidth(380);
}

// Centring runs after the base show and only once, so showing the dialog again does not move it
// back.
void AboutDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!centred_) {
        centred_ = true;
        center_dialog(this);
    }
}

}  // namespace drovik::ui
