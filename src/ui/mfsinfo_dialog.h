#pragma once
// The Mfsinfo dialog: bootpage, super header and three pages (zone maps, partition maps, the
// capacity summary) of an opened volume; "Save..." writes the text report.

#include <QDialog>

class QGroupBox;
class QLabel;
class QListWidget;
class QTabWidget;
class QTreeWidget;

namespace drovik {
struct VolumeContext;
}

namespace drovik::ui {

class MfsinfoDialog : public QDialog {
    Q_OBJECT
  public:
    // `ctx` may be null: the dialog then says so and opens empty. model_a / model_b are the
    // model texts of the selected drives' list entries.
    MfsinfoDialog(VolumeContext* ctx, const QString& model_a, const QString& model_b,
                  QWidget* parent = nullptr);

    // The "Save..." button: picks a .txt file and writes the text report into it.
    void save_report();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void fill();

    VolumeContext* ctx_;
    QString model_a_;
    QString model_b_;
    QGroupBox* bootpage_group_ = nullptr;
    QLabel* bootpage_text_ = nullptr;
    QLabel* super_text_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QListWidget* zone_list_ = nullptr;
    QTreeWidget* partition_view_ = nullptr;
    QLabel* misc_text_ = nullptr;
    bool centred_ = false;
};

}  // namespace drovik::ui
