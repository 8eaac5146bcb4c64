#pragma once
// Shared pieces of the desktop program's tests: a fixture that resets the interface state and
// records every message box, image helpers, and a way to act on a modal dialog opened by exec().

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/prompt_recorder.h"
#include "support/temp_dir.h"

class QMenuBar;
class QWidget;

namespace drovik::ui {
class MainWindow;
}

namespace drovik::uitest {

class UiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A recorder drive image (drive B too for a married recipe) in the scratch folder.
    testimg::ImageLayout make_recorder(const std::string& name,
                                       const testimg::ImageRecipe& recipe = {});
    // A 64 MiB drive image that carries a PC master boot record and no recorder bootpage.
    std::string make_pc_drive(const std::string& name);

    // The folder this test's undo files go to (XDG_STATE_HOME points into the scratch folder).
    std::string undo_folder() const;

    drovik::testing::TempDir dir_;
    drovik::testing::PromptRecorder prompts_;
    std::string outer_state_home_;
};

// Runs `trigger`, which opens a modal dialog with exec(), and calls `act` on that dialog as soon
// as it is up; `act` must close it. Returns false when no modal dialog appeared.
bool with_modal(const std::function<void()>& trigger, const std::function<void(QWidget*)>& act);

// Selects drive A (and drive B) by their rows in the Select Drive dialog of `window`.
void select_drives(ui::MainWindow& window, int row_a, int row_b = -1);

// The menu bar as lines "Top/Sub/Entry=id", "Top/-" for a separator; submenus as "Top/Sub>".
QStringList menu_lines(const QMenuBar* bar);

// Modification time and size of a file: any write to it changes the time, so an unchanged stamp
// proves that nothing was written (without reading a large image).
std::pair<std::filesystem::file_time_type, std::uintmax_t> file_stamp(const std::string& path);
// Sets the file's modification time an hour back and returns its stamp: a later write then shows
// even within the file system's clock granularity.
std::pair<std::filesystem::file_time_type, std::uintmax_t> backdated_stamp(const std::string& path);

// Sector 0 of an image file.
std::vector<std::uint8_t> sector0(const std::string& path);

}  // namespace drovik::uitest
