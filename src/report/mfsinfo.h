#pragma once
// The Mfsinfo report of an opened volume: the text report and the content of its dialog.
// Both only read the VolumeContext.

#include <cstdint>
#include <string>
#include <vector>

#include "mfs/volume_context.h"

namespace drovik {

// The capacity summary: recording hours at the two broadcast rates and the free share of the
// media zones (0 when the volume has no media zone).
struct MfsinfoCapacity {
    std::int32_t sa_hours = 0;
    std::int32_t dtv_hours = 0;
    double free_percent = 0;
};
MfsinfoCapacity mfsinfo_capacity(const VolumeContext& ctx);

// The recording-hours line of the text report, without its line end:
// "Total SA SD Hours: %d\tTotal DTV SD Hours: %d\t%3.0f %% Free".
std::string mfsinfo_hours_line(const VolumeContext& ctx);

// The text report, byte for byte (CR LF line ends, no line end after the model).
std::string mfsinfo_text(const VolumeContext& ctx);

// Writes the text report to `path` (created or truncated). 1, or -1 when ctx is null or the file
// cannot be created.
int mfsinfo_write_text(const VolumeContext* ctx, const std::string& path);

// What the Mfsinfo dialog shows.
struct MfsinfoPartitionRow {
    std::string number, type, name, length, base, size;
};
struct MfsinfoDialogContent {
    std::string title;
    std::string bootpage_caption;  // "Boot Page", or "Bootpage (Byte Swapped)"
    std::string bootpage_text;
    std::string super_text;
    bool has_zone_maps = false;  // false: the three pages stay empty
    std::vector<std::string> zone_lines;
    std::vector<MfsinfoPartitionRow> partition_rows;
    std::string misc_text;
};

// model_a / model_b: the model texts of drive A's and drive B's entries in the drive list.
MfsinfoDialogContent mfsinfo_dialog_content(const VolumeContext& ctx, const std::string& model_a,
                                            const std::string& model_b);

}  // namespace drovik
