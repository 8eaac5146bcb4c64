#pragma once
// The About dialog: program name, version and what the program does. OK closes it.

#include <QDialog>

namespace drovik::ui {

inline constexpr const char* kProgramName = "Drovik";
inline constexpr const char* kProgramVersion = "0.1";

class AboutDialog : public QDialog {
    Q_OBJECT
  public:
    explicit AboutDialog(QWidget* parent = nullptr);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool centred_ = false;
};

}  // namespace drovik::ui
