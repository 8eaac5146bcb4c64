#pragma once
// The picture of the selected drives in the main window: one bar per drive with its partitions
// drawn to scale and coloured by their role, the volume's facts under the bars, and a hint when
// no drive is selected. The same widget draws a planned partition table next to the current one
// inside the confirmation of an operation.

#include <QColor>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/error_slot.h"
#include "layout/partition_map.h"

namespace drovik {
struct VolumeContext;
}

namespace drovik::ui {

struct UiState;

// What a partition holds, for its colour and its legend entry.
enum class PartitionRole {
    partition_map,
    bootstrap_active,
    kernel_active,
    root_active,
    bootstrap_inactive,
    kernel_inactive,
    root_inactive,
    swap,
    var,
    mfs_application,
    mfs_media,
    free_space,  // an "Apple_Free" entry ("Extra"), or room the map does not describe
    other,
};

QColor role_colour(PartitionRole role);
QString role_name(PartitionRole role);

// One piece of a drive bar: a partition-map entry, or (number 0) room no entry describes.
struct BarPiece {
    int number = 0;
    std::string name;
    std::string type;
    std::uint64_t start = 0;
    std::uint64_t sectors = 0;
    PartitionRole role = PartitionRole::other;
    bool changed = false;  // in a planned bar: not on the drive as it is now (new or altered)
};

// One drive: its caption ("Drive A: 1 (...)"), its size and its pieces in the order they lie.
struct DriveBar {
    QString caption;
    QString drive_letter;  // "A" or "B"
    std::uint64_t total_sectors = 0;
    std::vector<BarPiece> pieces;
    QString note;          // said inside the bar when no map entry was read (no recorder layout)
    bool planned = false;  // the drive as an operation will leave it
};

// Room that no entry describes is drawn from this size on (1 MiB); smaller leftovers such as the
// bootpage sector or the last sector of a copy are part of normal layouts.
inline constexpr std::uint64_t kMinDrawnGapSectors = 2048;

// The role of a map entry of drive A or B. `bootpage` is drive A's sector 0 in normal byte order:
// its active and backup kernel partition numbers tell the active set (bootstrap = kernel - 1,
// root = kernel + 1) from the other one.
PartitionRole partition_role(const PartitionRecord& record,
                             const std::array<std::uint8_t, kSectorSize>& bootpage);

// The bar of drive `drive` (0 = A, 1 = B) from the records of `list` (the first count_a +
// count_b records, as the volume open read them), on a drive of `drive_sectors` sectors (0 when
// unknown: the bar then ends with the last entry).
DriveBar drive_bar(const PartitionList& list, int drive,
                   const std::array<std::uint8_t, kSectorSize>& bootpage,
                   std::uint64_t drive_sectors);

// The bars of the selected drives (A, then B when selected) from the current context, or from
// `list` when given (a planned table). Empty when no drive is selected.
std::vector<DriveBar> selected_drive_bars(const UiState& state,
                                          const PartitionList* list = nullptr);

// The volume's facts in plain words, one line each: model and software, volume variant and byte
// order, married or single, media capacity and free space, the recording-hours line of the
// Mfsinfo report; the stored warning, or why the volume did not open. Empty when nothing is
// selected.
QStringList volume_facts(const UiState& state);

// The volume open's error or warning to show with the facts: the one the context still holds,
// else the last one shown for this context while its opened state was the same. None for the
// errors of other operations.
const ErrorSlot* current_volume_notice(const UiState& state);

// A partition as the view drew it, for tool tips and for tests.
struct DrawnPiece {
    int bar = 0;  // index among the drawn bars, top to bottom
    BarPiece piece;
    QRect rect;
    QString label;  // the text drawn inside it (may be empty when nothing fits)
    QString tool_tip;
};

class DriveView : public QWidget {
    Q_OBJECT
  public:
    explicit DriveView(QWidget* parent = nullptr);

    // Nothing selected: the hint alone.
    void clear();
    // The drives and the facts under them.
    void set_drives(std::vector<DriveBar> bars, QStringList facts);
    // A plan: each drive as it is, then as it will be. `planned` pairs with `current` by drive
    // letter; a drive the plan leaves alone is drawn once.
    void set_plan(std::vector<DriveBar> current, std::vector<DriveBar> planned, QStringList facts);

    const std::vector<DriveBar>& bars() const { return bars_; }
    const QStringList& facts() const { return facts_; }
    QString hint() const;
    // The partitions as drawn at the current size, bar by bar, left to right.
    std::vector<DrawnPiece> drawn_pieces() const;
    // The tool tip at a point of the widget; empty outside every partition.
    QString tool_tip_at(const QPoint& point) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The narrowest a partition is drawn, so that small ones stay visible and can be pointed at.
    static constexpr int kMinPieceWidth = 12;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    struct BarPlace {
        QRect caption;
        QRect bar;
    };
    struct LegendPlace {
        PartitionRole role;
        QRect swatch;
        QRect text;
    };
    std::vector<BarPlace> bar_places() const;
    std::vector<LegendPlace> legend_places() const;
    // The top of the facts text.
    int facts_top() const;

    std::vector<DriveBar> bars_;
    QStringList facts_;
};

// Pixel widths of pieces of the given sizes across `width` pixels: proportional to the sizes,
// none narrower than `min_width` (when they all fit), summing to `width`.
std::vector<int> piece_widths(const std::vector<std::uint64_t>& sizes, int width, int min_width);

// A size in sectors as a person reads it ("256.0 MiB").
QString sectors_text(std::uint64_t sectors);

}  // namespace drovik::ui
