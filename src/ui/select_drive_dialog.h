#pragma once
// The Select Drive dialog: pick drive A and, optionally, drive B from the scanned drives; confirm
// opens the volume on them and makes it the current context.

#include <QDialog>

class QCheckBox;
class QLabel;
class QListWidget;

namespace drovik {
struct DriveInfo;
}

namespace drovik::ui {

class SelectDriveDialog : public QDialog {
    Q_OBJECT
  public:
    explicit SelectDriveDialog(QWidget* parent = nullptr);

    // The six information fields of one group, in the order Format, Size (GB), Sectors, Model,
    // Bus Type, Drive Letter.
    struct InfoFields {
        QLabel* format = nullptr;
        QLabel* size = nullptr;
        QLabel* sectors = nullptr;
        QLabel* model = nullptr;
        QLabel* bus = nullptr;
        QLabel* letter = nullptr;
    };

    // Fills one group's fields from a listed drive.
    static void fill_drive_info(const InfoFields& group, const DriveInfo& entry);

    // Scans the drives again and refills both lists (as on opening).
    void rebuild_lists();

    // The "Select" button: checks the choice, opens the volume and closes the dialog with
    // Accepted; stays open when the choice is refused.
    void confirm();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void on_selection_changed(QListWidget* list, const InfoFields& fields);
    static void clear_info(const InfoFields& fields);
    static int selected_drive(const QListWidget* list);

    QListWidget* list_a_ = nullptr;
    QListWidget* list_b_ = nullptr;
    QCheckBox* check_b_ = nullptr;
    QCheckBox* check_mounted_ = nullptr;
    InfoFields info_a_;
    InfoFields info_b_;
    bool centred_ = false;
};

}  // namespace drovik::ui
