#pragma once
// The device-list scan of the maintenance operations: names are taken ten characters at a time
// ("/dev/hda10"), so partition numbers are taken to have two digits.

#include <cstddef>
#include <string>
#include <string_view>

namespace drovik {

struct DevlistTokens {
    int count = 0;          // names scanned
    int drive_a_count = 0;  // names before the first drive-B name
    // Offset of the first name on drive letter 'b' or 'c'; npos when there is none.
    std::size_t first_b = std::string::npos;
    bool bad = false;  // a name that does not begin "/dev/hd" ended the scan
};

// Scans `text`: white space is skipped, a name must begin "/dev/hd", the character after that is
// its drive letter, and the scan moves on ten characters from the name's start.
DevlistTokens scan_devlist_tokens(std::string_view text);

}  // namespace drovik
