#pragma once
// The Mfsinfo report of an opened volume: the text report and the content of its dialog.
// Both only read the VolumeContext.

#include <string>
#include <vector>

#include "mfs/volume_context.h"

namespace drovik {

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
