#pragma once
// The program's only top-level window: an empty frame with the menu, the three-part status bar
// and the command handlers.

#include <QLabel>
#include <QMainWindow>

class QMenu;

namespace drovik::ui {

class DriveView;

// A status-bar part that reports double clicks (drive information).
class StatusPart : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;
  signals:
    void double_clicked();

  protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Runs the menu command with that id (unknown ids do nothing).
    void run_command(int id);

    // Status-bar parts 0 and 1 for the given drives (-1: "Not Selected"); part 2 = extra, when
    // given.
    void update_drive_status(int drive_a, int drive_b, const QString* extra = nullptr);

    // The short menu before a selection / the full menu after it.
    void use_start_menu();
    void use_full_menu();
    bool has_full_menu() const { return full_menu_; }

    // The message of a double click on status part 0 (drive A) or 1 (drive B).
    void show_drive_info(int part);

    StatusPart* status_part(int index) const { return parts_[index]; }

    // The picture of the selected drives in the central area.
    DriveView* drive_view() const { return drive_view_; }

  public slots:
    // Redraws the drive view from the current selection and context. Called after a drive
    // selection and after every command that changes a drive.
    void refresh_drive_view();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void select_drive();
    void show_mfsinfo();
    void show_about();
    void backup_bootpage_command();
    void restore_bootpage_command();
    void fix_bootpage_command(int option);
    bool drive_a_is_recorder() const;
    QAction* add_command(QMenu* menu, const QString& text, int id);

    StatusPart* parts_[3] = {nullptr, nullptr, nullptr};
    DriveView* drive_view_ = nullptr;
    bool full_menu_ = false;
};

}  // namespace drovik::ui
