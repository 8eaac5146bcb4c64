#pragma once
// The picture of a plan inside a confirmation: before an operation that lays out partitions
// (Mfsadd, Restore, Mfscopy) writes anything, its Yes/No question shows each drive as it is and
// as the operation will leave it.

#include <QDialog>
#include <QStringList>
#include <string>
#include <vector>

#include "ui/drive_view.h"

namespace drovik {
struct CopyPlan;
struct ExpansionPlan;
struct RestorePlan;
}  // namespace drovik

namespace drovik::ui {

struct UiState;

struct PlanPreview {
    std::vector<DriveBar> current;
    std::vector<DriveBar> planned;  // paired with `current` by drive letter
    QStringList notes;              // said under the drives (what is gained, or why it stops)
};

// While one is alive, the program's Yes/No confirmations draw its preview between the question
// and the buttons. Scopes nest; the innermost one counts.
class PlanPreviewScope {
  public:
    explicit PlanPreviewScope(PlanPreview preview);
    ~PlanPreviewScope();
    PlanPreviewScope(const PlanPreviewScope&) = delete;
    PlanPreviewScope& operator=(const PlanPreviewScope&) = delete;

  private:
    PlanPreview preview_;
    const PlanPreview* outer_;
};

// The preview of the confirmation being asked, or none.
const PlanPreview* active_plan_preview();

// The selected drives as they are and as the records of `planned` (both drives, in the order
// the volume open keeps them) will lay them out: what a restore onto the selected drives shows.
PlanPreview table_preview(const UiState& state, const PartitionList& planned, QStringList notes);

// The selected drives as they are and as `plan` (made from the current context) leaves them.
PlanPreview expansion_preview(const UiState& state, const ExpansionPlan& plan);

// Drive A as it is and as the restore `plan` lays it out (its new map and the "Extra" entry
// after it, the restored bootpage's boot sets); a restore leaves drive B's map as it is.
PlanPreview restore_preview(const UiState& state, const RestorePlan& plan);

// The destination drives of a copy (`dest_a`, and `dest_b` when not -1) as they are and as the
// copy `plan` lays them out; `source_bootpage` (the selected volume's, in normal byte order) is
// the one the copy takes along, so it tells the boot sets apart.
PlanPreview copy_preview(int dest_a, int dest_b, const CopyPlan& plan,
                         const std::array<std::uint8_t, kSectorSize>& source_bootpage);

// Mfsadd's confirmation: plans the expansion of the current volume (force expansion where that
// is the one that will run) and asks `question` under `caption` with the plan drawn. Without an
// opened volume it asks without a picture. True for Yes.
bool confirm_with_expansion_plan(const std::string& caption, const std::string& question,
                                 const std::string& detail);

// The Yes/No box with a plan: warning icon, the question, the drives it concerns, the drives
// as they are and as they will be, Yes and No (the default, also Escape).
class PlanConfirmDialog : public QDialog {
    Q_OBJECT
  public:
    PlanConfirmDialog(const QString& caption, const QString& question, const QString& detail,
                      const PlanPreview& preview, QWidget* parent = nullptr);

    DriveView* view() const { return view_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    DriveView* view_ = nullptr;
    bool centred_ = false;
};

}  // namespace drovik::ui
