#pragma once
// The About dialog: program name, version and what the program does. OK closes it.

#include <QDialog>

namespace drovik::ui {

inline constexpr const char* kProgramName = "Drovik";
// The project version, handed down by the build.
inline constexpr const char* kProgramVersion = DROVIK_VERSION;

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
