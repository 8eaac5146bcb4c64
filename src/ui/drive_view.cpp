/*
 * Turns partition lists into drive bars and paints them. partition_role classifies each map entry,
 * and drive_bar orders one drive's entries by start and inserts free gaps. selected_drive_bars and
 * volume_facts build the bars and text lines from the UI state. DriveView keeps the bars and facts
 * given to set_drives or set_plan, and rebuilds its layout from the current widget width on every
 * paint and tooltip. Bars stack first, then the legend flows beneath them, then the facts;
 * piece_widths splits each bar into whole pixels.
 */
#include "ui/drive_view.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLocale>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "expand/expansion_plan.h"
#include "mfs/volume.h"
#include "report/mfsinfo.h"
#include "ui/ui_state.h"

namespace drovik::ui {
namespace {

// Pixel sizes shared by the layout functions, the size hints and paintEvent, so changing one moves
// all three consistently.
constexpr int kMargin = 16;
constexpr int kBarHeight = 52;
constexpr int kBarGap = 14;
constexpr int kSwatch = 12;
constexpr const char* kHint = "File \u2192 Select Drive... to choose a recorder drive";

// A case-insensitive substring test, so any name that contains the word matches, whatever its
// case.
bool contains_word(const std::string& text, const char* word) {
    return QString::fromStdString(text).contains(QLatin1String(word), Qt::CaseInsensitive);
}

// The role of an operating-system partition of one boot set from its kind (its name, as the
// system writes them) when the bootpage does not name its set.
PartitionRole unset_os_role(const std::string& name) {
    // Names are matched by prefix, so "Kernel 2" gives kernel_inactive. Without a named set, every
    // such partition is shown as inactive.
    if (name.starts_with("Bootstrap")) {
        return PartitionRole::bootstrap_inactive;
    }
    if (name.starts_with("Kernel")) {
        return PartitionRole::kernel_inactive;
    }
    if (name.starts_with("Root")) {
        return PartitionRole::root_inactive;
    }
    return PartitionRole::other;
}

// Model and size are added only when known. With neither, the caption is just "Drive A: 3"; with
// both, they follow in parentheses separated by a comma.
QString drive_caption(const char* letter, int number, const DriveInfo& info,
                      std::uint64_t sectors) {
    QString caption = QString("Drive %1: %2").arg(letter).arg(number);
    QStringList facts;
    if (!info.model.empty()) {
        facts << QString::fromStdString(info.model);
    }
    if (sectors != 0) {
        facts << sectors_text(sectors);
    }
    if (!facts.isEmpty()) {
        caption += " (" + facts.join(", ") + ")";
    }
    return caption;
}

// Newlines become spaces and whitespace runs collapse, so a multi-line error message fits on one
// fact line.
QString one_line(const std::string& text) {
    return QString::fromStdString(text).replace('\n', ' ').simplified();
}

QString notice_text(const ErrorSlot& notice) {
    return QString("%1 %2: %3")
        .arg(QString::fromStdString(notice.title))
        .arg(notice.number)
        .arg(one_line(notice.message));
}

// A number of 0 marks a gap piece made by drive_bar; such pieces get a free-space heading and no
// type line.
QString piece_tool_tip(const DriveBar& bar, const BarPiece& piece) {
    QString where = bar.planned ? QString("Drive %1 (planned)").arg(bar.drive_letter)
                                : QString("Drive %1").arg(bar.drive_letter);
    QString head = piece.number > 0
                       ? QString("%1, partition %2: %3")
                             .arg(where)
                             .arg(piece.number)
                             .arg(QString::fromStdString(piece.name))
                       : QString("%1: free space the partition map does not describe").arg(where);
    QStringList lines{head};
    if (piece.number > 0) {
        lines << "Type: " + QString::fromStdString(piece.type);
    }
    lines << QString("Start: sector %1").arg(piece.start);
    lines << QString("Size: %1 sectors (%2)").arg(piece.sectors).arg(sectors_text(piece.sectors));
    lines << "Role: " + role_name(piece.role);
    if (piece.changed) {
        lines << "New or altered by the operation";
    }
    return lines.join('\n');
}

// Tries the number plus name, then the number alone, then nothing. room leaves 3 pixels on each
// side, matching the inset paintEvent draws inside; a 30-pixel piece has 24 pixels of room.
QString piece_label(const BarPiece& piece, int width, const QFontMetrics& fm) {
    const int room = width - 6;
    const QString full =
        piece.number > 0
            ? QString("%1 %2").arg(piece.number).arg(QString::fromStdString(piece.name))
            : QString("free");
    if (fm.horizontalAdvance(full) <= room) {
        return full;
    }
    if (piece.number > 0) {
        const QString number = QString::number(piece.number);
        if (fm.horizontalAdvance(number) <= room) {
            return number;
        }
    }
    return {};
}

// Fills lighter than 140 on Qt's 0–255 lightness scale get black text and darker ones white, so
// labels stay readable on every role colour.
QColor text_colour_on(const QColor& fill) {
    return fill.lightness() > 140 ? QColor(Qt::black) : QColor(Qt::white);
}

}  // namespace

// Each listed role has a fixed colour. other, and any value not listed, gets the colour after the
// switch.
QColor role_colour(PartitionRole role) {
    switch (role) {
        case PartitionRole::partition_map:
            return QColor(0x5d, 0x6d, 0x7e);
        case PartitionRole::bootstrap_active:
            return QColor(0x15, 0x43, 0x60);
        case PartitionRole::kernel_active:
            return QColor(0x2e, 0x86, 0xc1);
        case PartitionRole::root_active:
            return QColor(0x85, 0xc1, 0xe9);
        case PartitionRole::bootstrap_inactive:
            return QColor(0x80, 0x8b, 0x96);
        case PartitionRole::kernel_inactive:
            return QColor(0xab, 0xb2, 0xb9);
        case PartitionRole::root_inactive:
            return QColor(0xd5, 0xd8, 0xdc);
        case PartitionRole::swap:
            return QColor(0x88, 0x4e, 0xa0);
        case PartitionRole::var:
            return QColor(0xd6, 0x89, 0x10);
        case PartitionRole::mfs_application:
            return QColor(0x1e, 0x84, 0x49);
        case PartitionRole::mfs_media:
            return QColor(0x58, 0xd6, 0x8d);
        case PartitionRole::free_space:
            return QColor(0xf4, 0xf6, 0xf6);
        case PartitionRole::other:
            break;
    }
    return QColor(0xb0, 0x8f, 0x6a);
}

QString role_name(PartitionRole role) {
    switch (role) {
        case PartitionRole::partition_map:
            return "partition map";
        case PartitionRole::bootstrap_active:
            return "bootstrap (active)";
        case PartitionRole::kernel_active:
            return "kernel (active)";
        case PartitionRole::root_active:
            return "root (active)";
        case PartitionRole::bootstrap_inactive:
            return "bootstrap (inactive)";
        case PartitionRole::kernel_inactive:
            return "kernel (inactive)";
        case PartitionRole::root_inactive:
            return "root (inactive)";
        case PartitionRole::swap:
            return "swap";
        case PartitionRole::var:
            return "/var";
        case PartitionRole::mfs_application:
            return "MFS application";
        case PartitionRole::mfs_media:
            return "MFS media";
        case PartitionRole::free_space:
            return "free";
        case PartitionRole::other:
            break;
    }
    return "other";
}

// The count is capped so that multiplying by kSectorSize stays inside qint64; larger counts all
// print the same size. The C locale keeps the decimal point the same on every system.
QString sectors_text(std::uint64_t sectors) {
    // Binary units, one decimal, as the Mfsinfo report scales sizes.
    return QLocale::c().formattedDataSize(static_cast<qint64>(std::min<std::uint64_t>(
                                              sectors, std::uint64_t{INT64_MAX} / kSectorSize)) *
                                              static_cast<qint64>(kSectorSize),
                                          1, QLocale::DataSizeIecFormat);
}

// Checks the type first: map and free entries, then Image or Ext2 operating-system partitions,
// then swap, /var and MFS, with other as the fallback.
PartitionRole partition_role(const PartitionRecord& record,
                             const std::array<std::uint8_t, kSectorSize>& bootpage) {
    const std::string type = record.entry.type();
    const std::string name = record.entry.name();
    if (type == "Apple_partition_map") {
        return PartitionRole::partition_map;
    }
    if (type == "Apple_Free") {
        return PartitionRole::free_space;
    }
    if (type == "Image" || type == "Ext2") {
        // Only drive A's boot partitions are matched against the bootpage. Byte 2 is read as the
        // active set's kernel number and byte 3 as the backup's; the bootstrap is one number below
        // the kernel and the root one above. For example, byte 2 = 4 makes Image 3 the active
        // bootstrap, Image 4 the active kernel and Ext2 5 the active root.
        if (record.drive == 0) {
            const int active = bootpage[2];
            const int backup = bootpage[3];
            const int n = record.number;
            const bool image = type == "Image";
            if (active > 0) {
                if (image && n == active) {
                    return PartitionRole::kernel_active;
                }
                if (image && n == active - 1) {
                    return PartitionRole::bootstrap_active;
                }
                if (!image && n == active + 1) {
                    return PartitionRole::root_active;
                }
            }
            if (backup > 0) {
                if (image && n == backup) {
                    return PartitionRole::kernel_inactive;
                }
                if (image && n == backup - 1) {
                    return PartitionRole::bootstrap_inactive;
                }
                if (!image && n == backup + 1) {
                    return PartitionRole::root_inactive;
                }
            }
        }
        // An Image or Ext2 entry that neither bootpage byte names is /var by exact name; otherwise
        // it goes by name prefix.
        if (name == "/var") {
            return PartitionRole::var;
        }
        return unset_os_role(name);
    }
    // A name containing "swap" makes any type swap, and this check runs before /var and MFS.
    if (type == "Swap" || contains_word(name, "swap")) {
        return PartitionRole::swap;
    }
    if (name == "/var") {
        return PartitionRole::var;
    }
    if (type == "MFS") {
        // An MFS entry whose name contains "media", or equals the name an expansion gives, is
        // media; every other MFS entry is application.
        return contains_word(name, "media") || name == kExpandedPartitionName
                   ? PartitionRole::mfs_media
                   : PartitionRole::mfs_application;
    }
    return PartitionRole::other;
}

DriveBar drive_bar(const PartitionList& list, int drive,
                   const std::array<std::uint8_t, kSectorSize>& bootpage,
                   std::uint64_t drive_sectors) {
    DriveBar bar;
    bar.drive_letter = drive == 0 ? "A" : "B";
    std::vector<BarPiece> entries;
    // Only the first count_a + count_b records are listed, with a negative count read as 0. The
    // total is capped at the vector's size, so the loop never indexes past it.
    const std::size_t listed = std::min(static_cast<std::size_t>(std::max(0, list.count_a)) +
                                            static_cast<std::size_t>(std::max(0, list.count_b)),
                                        list.records.size());
    for (std::size_t i = 0; i < listed; ++i) {
        const PartitionRecord& r = list.records[i];
        if (r.drive != drive) {
            continue;
        }
        BarPiece piece;
        piece.number = r.number;
        piece.name = r.entry.name();
        piece.type = r.entry.type();
        piece.start = r.entry.physical_start();
        piece.sectors = r.entry.block_count();
        piece.role = partition_role(r, bootpage);
        entries.push_back(std::move(piece));
    }
    // Drawn in the order the entries lie on the drive (the map's order on every layout the
    // system writes), with room no entry describes shown as free.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const BarPiece& x, const BarPiece& y) { return x.start < y.start; });
    // end is the furthest sector any entry reaches. total_sectors then covers entries that lie
    // past the reported drive size, and all entries when that size is 0.
    std::uint64_t end = 0;
    for (const BarPiece& e : entries) {
        end = std::max(end, e.start + e.sectors);
    }
    bar.total_sectors = std::max(drive_sectors, end);
    // An empty bar carries only this note, which paintEvent draws inside a hatched box.
    if (entries.empty()) {
        bar.note = "No recorder partition map was read from this drive.";
        return bar;
    }
    std::uint64_t at = 0;
    // Adds a free piece from at to next only when it spans at least kMinDrawnGapSectors; shorter
    // gaps and overlaps add nothing. For example, an entry ending at sector 64 followed by one
    // starting at 100 leaves a 36-sector gap, drawn only if the minimum is 36 or less.
    auto gap_to = [&](std::uint64_t next) {
        if (next > at && next - at >= kMinDrawnGapSectors) {
            BarPiece gap;
            gap.start = at;
            gap.sectors = next - at;
            gap.role = PartitionRole::free_space;
            bar.pieces.push_back(gap);
        }
    };
    for (BarPiece& e : entries) {
        gap_to(e.start);
        // max keeps at from moving backwards when an entry lies inside an earlier one.
        at = std::max(at, e.start + e.sectors);
        bar.pieces.push_back(std::move(e));
    }
    // Room after the last entry, up to total_sectors, is shown as free as well.
    gap_to(bar.total_sectors);
    return bar;
}

// Returns no bars until drive A is chosen. A given list is used instead of the context's
// partitions. With neither a list nor a context, the empty list gives each bar the no-map note.
std::vector<DriveBar> selected_drive_bars(const UiState& state, const PartitionList* list) {
    std::vector<DriveBar> bars;
    if (state.drive_a < 0) {
        return bars;
    }
    static const PartitionList kNone;
    // All roles on a bar built without a context come from name and type alone: both bootpage
    // bytes read 0, so no set is active.
    static const std::array<std::uint8_t, kSectorSize> kNoBootpage{};
    const VolumeContext* ctx = state.context.get();
    const PartitionList& records = list ? *list : (ctx ? ctx->partitions : kNone);
    const auto& bootpage = ctx ? ctx->bootpage : kNoBootpage;
    bars.push_back(drive_bar(records, 0, bootpage, state.info_a.sectors));
    bars.back().caption =
        drive_caption("A", state.drive_a, state.info_a, bars.back().total_sectors);
    if (state.drive_b >= 0) {
        bars.push_back(drive_bar(records, 1, bootpage, state.info_b.sectors));
        bars.back().caption =
            drive_caption("B", state.drive_b, state.info_b, bars.back().total_sectors);
    }
    return bars;
}

// Prefers the context's live open error. Otherwise it uses the copy that show_volume_error saved,
// but only while the volume's opened state matches the saved one. This keeps a notice from an open
// with a different outcome from being shown.
const ErrorSlot* current_volume_notice(const UiState& state) {
    const VolumeContext* ctx = state.context.get();
    if (ctx == nullptr) {
        return nullptr;
    }
    // Only what the volume open said describes the volume; a failed operation says its own
    // error when it ends.
    if (ctx->error.title == kVolumeOpenTitle) {
        return &ctx->error;
    }
    if (state.volume_notice.title == kVolumeOpenTitle &&
        state.volume_notice_opened == (ctx->opened != 0)) {
        return &state.volume_notice;
    }
    return nullptr;
}

QStringList volume_facts(const UiState& state) {
    QStringList lines;
    if (state.drive_a < 0) {
        return lines;
    }
    const VolumeContext* ctx = state.context.get();
    if (ctx == nullptr) {
        lines << "The volume could not be examined.";
        return lines;
    }
    const ErrorSlot* notice = current_volume_notice(state);
    // An unopened volume gets one reason line and its error, then nothing more, since the
    // remaining facts read an opened volume.
    if (ctx->opened == 0) {
        if (!has_bootpage_magic(ctx->bootpage)) {
            lines << QString("Drive A (%1) carries no recorder bootpage: no volume was opened.")
                         .arg(state.drive_a);
        } else {
            lines << QString("The volume on drive A (%1) did not open.").arg(state.drive_a);
        }
        if (notice != nullptr) {
            lines << "Error: " + notice_text(*notice);
        }
        return lines;
    }

    auto or_unknown = [](const std::string& text) {
        return text.empty() ? QString("unknown") : QString::fromStdString(text);
    };
    lines << QString("Recorder model: %1    Software: %2")
                 .arg(or_unknown(ctx->model), or_unknown(ctx->software));
    lines << QString("Volume: %1-bit MFS, %2")
                 .arg(ctx->is_64bit != 0 ? 64 : 32)
                 .arg(ctx->byte_swapped != 0 ? "byte-swapped drive" : "normal byte order");
    // A zero result from devlist_mentions_drive_b is taken as married. The four branches cross
    // that with whether the context holds a drive B.
    const bool married = devlist_mentions_drive_b(*ctx) == 0;
    if (married && ctx->has_drive_b()) {
        lines << "Married pair: the volume spans drive A and drive B";
    } else if (married) {
        lines << "Married to a drive B that is not selected";
    } else if (ctx->has_drive_b()) {
        lines << "Single drive: drive B holds no part of the volume";
    } else {
        lines << "Single drive";
    }
    if (ctx->media_sectors == 0) {
        lines << "Media capacity: none (no media zone)";
    } else {
        const MfsinfoCapacity cap = mfsinfo_capacity(*ctx);
        // Free space is shown as a size and as a percentage rounded to whole numbers.
        lines << QString("Media capacity: %1, free: %2 (%3 %)")
                     .arg(sectors_text(ctx->media_sectors), sectors_text(ctx->media_free))
                     .arg(cap.free_percent, 0, 'f', 0);
    }
    lines << QString::fromStdString(mfsinfo_hours_line(*ctx));
    if (notice != nullptr) {
        lines << "Warning: " + notice_text(*notice);
    }
    return lines;
}

// Splits width pixels among pieces in proportion to size, giving each at least min_width when room
// allows. It returns whole pixels that sum to width exactly, and all zeros for no pieces or no
// width.
std::vector<int> piece_widths(const std::vector<std::uint64_t>& sizes, int width, int min_width) {
    const std::size_t n = sizes.size();
    std::vector<int> out(n, 0);
    if (n == 0 || width <= 0) {
        return out;
    }
    std::vector<double> w(n, 0.0);
    const long double total_all =
        std::accumulate(sizes.begin(), sizes.end(), static_cast<long double>(0));
    // For example, 5 pieces with a minimum of 20 in 90 pixels: 100 >= 90, so each gets 18.
    if (static_cast<long long>(min_width) * static_cast<long long>(n) >= width || total_all == 0) {
        // Not enough room for the minimum (or nothing to scale by): equal shares.
        std::fill(w.begin(), w.end(), static_cast<double>(width) / static_cast<double>(n));
    } else {
        // Pieces that would come out narrower than the minimum get the minimum; the others
        // share what is left in proportion to their sizes. Pinning one can push another under
        // the minimum, so repeat until nothing changes.
        std::vector<bool> pinned(n, false);
        bool changed = true;
        // Since width exceeds min_width times n, the unpinned pieces always average more than the
        // minimum. So at least one piece stays unpinned, and the loop ends within n passes because
        // pins are only ever added.
        while (changed) {
            changed = false;
            const std::size_t pinned_count =
                static_cast<std::size_t>(std::count(pinned.begin(), pinned.end(), true));
            const double room = static_cast<double>(width) -
                                static_cast<double>(min_width) * static_cast<double>(pinned_count);
            long double total = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!pinned[i]) {
                    total += sizes[i];
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (pinned[i]) {
                    w[i] = min_width;
                    continue;
                }
                // For example, sizes 1 and 99 in 200 pixels with a minimum of 30. The first pass
                // gives 2 and 198 and pins piece 0. The next pass shares 170 among the unpinned,
                // giving 30 and 170. When every unpinned size is 0, they split the room equally.
                w[i] = total > 0 ? static_cast<double>(sizes[i] / total) * room
                                 : room / static_cast<double>(n - pinned_count);
                if (w[i] < min_width) {
                    pinned[i] = true;
                    changed = true;
                }
            }
        }
    }
    // Whole pixels that add up to the width exactly.
    double at = 0;
    int x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        at += w[i];
        // Rounding the running total rather than each width keeps rounding errors from adding up,
        // and the last piece takes the remainder. Three shares of 33.33 in 100 give 33, 34 and 33.
        const int next = i + 1 == n ? width : static_cast<int>(std::lround(at));
        out[i] = next - x;
        x = next;
    }
    return out;
}

DriveView::DriveView(QWidget* parent) : QWidget(parent) {
    setObjectName("drive_view");
    // paintEvent fills its whole rect with the base colour first, so Qt need not clear the
    // background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
}

void DriveView::clear() {
    bars_.clear();
    facts_.clear();
    // The size hints depend on the number of bars, pieces and facts, so the layout must be told
    // they changed.
    updateGeometry();
    update();
}

void DriveView::set_drives(std::vector<DriveBar> bars, QStringList facts) {
    bars_ = std::move(bars);
    facts_ = std::move(facts);
    updateGeometry();
    update();
}

void DriveView::set_plan(std::vector<DriveBar> current, std::vector<DriveBar> planned,
                         QStringList facts) {
    std::vector<DriveBar> bars;
    // Each current bar is followed by the planned bar with the same drive letter. A current bar
    // without one is kept alone, and a planned bar with no current bar is dropped.
    for (DriveBar& now : current) {
        auto later = std::find_if(planned.begin(), planned.end(), [&](const DriveBar& p) {
            return p.drive_letter == now.drive_letter;
        });
        if (later == planned.end()) {
            bars.push_back(std::move(now));
            continue;
        }
        later->planned = true;
        for (BarPiece& piece : later->pieces) {
            // A planned piece is changed when no current piece matches it on number, name, type,
            // start and size. A moved or resized partition is outlined, and so is a free gap whose
            // bounds shift.
            piece.changed =
                std::none_of(now.pieces.begin(), now.pieces.end(), [&](const BarPiece& p) {
                    return p.number == piece.number && p.name == piece.name &&
                           p.type == piece.type && p.start == piece.start &&
                           p.sectors == piece.sectors;
                });
        }
        later->caption = now.caption + " \u2014 as it will be";
        now.caption += " \u2014 as it is";
        bars.push_back(std::move(now));
        bars.push_back(std::move(*later));
    }
    set_drives(std::move(bars), std::move(facts));
}

QString DriveView::hint() const {
    return kHint;
}

std::vector<DriveView::BarPlace> DriveView::bar_places() const {
    std::vector<BarPlace> places;
    const QFontMetrics fm(font());
    const int caption_height = fm.height() + 4;
    // Captions and bars span the widget width minus the margins, but never less than 1 pixel. Each
    // caption is the font height plus 4.
    const int w = std::max(1, width() - 2 * kMargin);
    int y = kMargin;
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        BarPlace p;
        p.caption = QRect(kMargin, y, w, caption_height);
        y += caption_height;
        p.bar = QRect(kMargin, y, w, kBarHeight);
        y += kBarHeight + kBarGap;
        places.push_back(p);
    }
    return places;
}

std::vector<DriveView::LegendPlace> DriveView::legend_places() const {
    std::vector<LegendPlace> places;
    std::vector<PartitionRole> roles;
    // Each role used on any bar appears once in the legend, sorted by enum value rather than by
    // order on the drive.
    for (const DriveBar& bar : bars_) {
        for (const BarPiece& piece : bar.pieces) {
            if (std::find(roles.begin(), roles.end(), piece.role) == roles.end()) {
                roles.push_back(piece.role);
            }
        }
    }
    std::sort(roles.begin(), roles.end());
    const auto bars = bar_places();
    if (bars.empty()) {
        return places;
    }
    const QFontMetrics fm(font());
    const int line = std::max(fm.height(), kSwatch) + 4;
    int x = kMargin;
    int y = bars.back().bar.bottom() + 1 + kBarGap / 2;
    const int right = std::max(kMargin + 1, width() - kMargin);
    for (PartitionRole role : roles) {
        const int text_width = fm.horizontalAdvance(role_name(role));
        const int item = kSwatch + 4 + text_width + 14;
        // Items flow left to right below the last bar and wrap when they would pass the right
        // margin. The first item of a row is always placed, even when it is too wide.
        if (x > kMargin && x + item > right) {
            x = kMargin;
            y += line;
        }
        LegendPlace p;
        p.role = role;
        p.swatch = QRect(x, y + (line - kSwatch) / 2, kSwatch, kSwatch);
        p.text = QRect(x + kSwatch + 4, y, text_width + 2, line);
        places.push_back(p);
        x += item;
    }
    return places;
}

// Facts start below the legend, or below the bars when there is no legend, or at the top margin
// when there are no bars.
int DriveView::facts_top() const {
    const auto legend = legend_places();
    if (!legend.empty()) {
        return legend.back().text.bottom() + 1 + kBarGap;
    }
    const auto bars = bar_places();
    return bars.empty() ? kMargin : bars.back().bar.bottom() + 1 + kBarGap;
}

// Rebuilt from the current width on every call. paintEvent and event each call it, so pieces and
// tooltips always agree with what is drawn.
std::vector<DrawnPiece> DriveView::drawn_pieces() const {
    std::vector<DrawnPiece> drawn;
    const auto places = bar_places();
    const QFontMetrics fm(font());
    for (std::size_t b = 0; b < bars_.size(); ++b) {
        const DriveBar& bar = bars_[b];
        const QRect area = places[b].bar;
        std::vector<std::uint64_t> sizes;
        for (const BarPiece& piece : bar.pieces) {
            sizes.push_back(piece.sectors);
        }
        const std::vector<int> widths = piece_widths(sizes, area.width(), kMinPieceWidth);
        int x = area.left();
        for (std::size_t i = 0; i < bar.pieces.size(); ++i) {
            DrawnPiece d;
            d.bar = static_cast<int>(b);
            d.piece = bar.pieces[i];
            d.rect = QRect(x, area.top(), widths[i], area.height());
            d.label = piece_label(d.piece, widths[i], fm);
            d.tool_tip = piece_tool_tip(bar, d.piece);
            drawn.push_back(std::move(d));
            x += widths[i];
        }
    }
    return drawn;
}

QString DriveView::tool_tip_at(const QPoint& point) const {
    for (const DrawnPiece& d : drawn_pieces()) {
        // The first piece that contains the point wins; outside every piece the result is empty.
        if (d.rect.contains(point)) {
            return d.tool_tip;
        }
    }
    return {};
}

QSize DriveView::minimumSizeHint() const {
    std::size_t most = 1;
    for (const DriveBar& bar : bars_) {
        most = std::max(most, bar.pieces.size());
    }
    // Wide enough for the bar with the most pieces at kMinPieceWidth each, and never under 320.
    // Tall enough for the bars or two text lines, whichever is more.
    const int width = std::max(320, 2 * kMargin + static_cast<int>(most) * kMinPieceWidth);
    const QFontMetrics fm(font());
    const int bars_height =
        static_cast<int>(bars_.size()) * (fm.height() + 4 + kBarHeight + kBarGap);
    return {width, kMargin + std::max(bars_height, 2 * fm.height())};
}

QSize DriveView::sizeHint() const {
    const QFontMetrics fm(font());
    const int bars_height =
        static_cast<int>(bars_.size()) * (fm.height() + 4 + kBarHeight + kBarGap);
    // The height allows for the facts plus three more lines below the bars; the legend's own rows
    // are not measured.
    const int facts_height = static_cast<int>(facts_.size() + 3) * fm.lineSpacing();
    return {std::max(720, minimumSizeHint().width()), 2 * kMargin + bars_height + facts_height};
}

void DriveView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QColor ink = palette().color(QPalette::Text);

    // With no bars set, only the centred hint is painted.
    if (bars_.empty()) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(rect().adjusted(kMargin, kMargin, -kMargin, -kMargin),
                         Qt::AlignCenter | Qt::TextWordWrap, hint());
        return;
    }

    const auto places = bar_places();
    QFont bold = font();
    bold.setBold(true);
    for (std::size_t b = 0; b < bars_.size(); ++b) {
        const DriveBar& bar = bars_[b];
        painter.setFont(bold);
        painter.setPen(ink);
        painter.drawText(
            places[b].caption, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(bold).elidedText(bar.caption, Qt::ElideRight, places[b].caption.width()));
        painter.setFont(font());
        // A bar with no pieces gets a hatched box with its note in place of pieces.
        if (bar.pieces.empty()) {
            painter.fillRect(places[b].bar, QBrush(QColor(0xcc, 0xcc, 0xcc), Qt::BDiagPattern));
            painter.setPen(QColor(0x80, 0x80, 0x80));
            painter.drawRect(places[b].bar.adjusted(0, 0, -1, -1));
            painter.setPen(ink);
            painter.drawText(places[b].bar, Qt::AlignCenter, bar.note);
        }
    }

    const QFontMetrics fm(font());
    for (const DrawnPiece& d : drawn_pieces()) {
        const QColor fill = role_colour(d.piece.role);
        painter.fillRect(d.rect, fill);
        // Free pieces get a hatch over their fill, so they stand apart from light partition
        // colours.
        if (d.piece.role == PartitionRole::free_space) {
            painter.fillRect(d.rect, QBrush(QColor(0xc0, 0xc6, 0xcc), Qt::BDiagPattern));
        }
        painter.setPen(fill.darker(160));
        painter.drawRect(d.rect.adjusted(0, 0, -1, -1));
        if (d.piece.changed) {
            // Entries the plan adds or alters are the ones a person looks for: outline them.
            painter.setPen(QPen(ink, 1, Qt::DashLine));
            painter.drawRect(d.rect.adjusted(1, 1, -2, -2));
        }
        painter.setPen(text_colour_on(fill));
        const QRect inner = d.rect.adjusted(3, 3, -3, -3);
        const int half = inner.height() / 2;
        // The size line appears only under a label, and only when it fits the inner width; pieces
        // too narrow for a label show no text.
        if (!d.label.isEmpty()) {
            painter.drawText(QRect(inner.left(), inner.top(), inner.width(), half),
                             Qt::AlignLeft | Qt::AlignVCenter, d.label);
            const QString size = sectors_text(d.piece.sectors);
            if (fm.horizontalAdvance(size) <= inner.width()) {
                painter.drawText(
                    QRect(inner.left(), inner.top() + half, inner.width(), inner.height() - half),
                    Qt::AlignLeft | Qt::AlignVCenter, size);
            }
        }
    }

    painter.setPen(ink);
    for (const LegendPlace& l : legend_places()) {
        painter.fillRect(l.swatch, role_colour(l.role));
        painter.setPen(role_colour(l.role).darker(160));
        painter.drawRect(l.swatch.adjusted(0, 0, -1, -1));
        painter.setPen(ink);
        painter.drawText(l.text, Qt::AlignLeft | Qt::AlignVCenter, role_name(l.role));
    }

    const int top = facts_top();
    painter.drawText(QRect(kMargin, top, width() - 2 * kMargin, std::max(0, height() - top)),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs,
                     facts_.join('\n'));
}

bool DriveView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        for (const DrawnPiece& d : drawn_pieces()) {
            if (d.rect.contains(help->pos())) {
                // Passing the piece's rect to showText makes Qt hide the tip once the pointer
                // leaves that piece.
                QToolTip::showText(help->globalPos(), d.tool_tip, this, d.rect);
                return true;
            }
        }
        // Over no piece, any open tip is hidden and the event is ignored, yet still reported as
        // handled.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}

}  // namespace drovik::ui
