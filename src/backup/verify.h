#pragma once
// Checks a truncated backup file without writing anything: its header, records and offsets
// against the file's length, every partition stream inflated to its end (zlib's own checksum),
// every media record's length; and, given the drives it was made from, every stream against its
// partition and every media run against the volume sectors it came from.

#include <string>
#include <vector>

#include "mfs/volume_context.h"

namespace drovik {

struct VerifyResult {
    std::vector<std::string> checked;   // one line per thing checked
    std::vector<std::string> problems;  // one line per fault or mismatch
    bool ok() const { return problems.empty(); }
};

// `source` is the opened volume of the backup's source drives, or null to check the file alone.
// The source drives are opened read-only for the check and closed again.
VerifyResult verify_backup(const std::string& path, VolumeContext* source);

}  // namespace drovik
