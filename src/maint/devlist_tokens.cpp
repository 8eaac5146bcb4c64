/*
 * Scans a device list in fixed ten-character steps. It counts the names, counts those before the
 * first drive-B name, and records where that name starts.
 */
#include "maint/devlist_tokens.h"

namespace drovik {
namespace {

constexpr std::string_view kPrefix = "/dev/hd";
constexpr std::size_t kTokenStep = 10;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

DevlistTokens scan_devlist_tokens(std::string_view text) {
    DevlistTokens result;
    std::size_t p = 0;
    while (true) {
        while (p < text.size() && is_space(text[p])) {
            ++p;
        }
        if (p >= text.size()) {
            break;
        }
        if (!text.substr(p).starts_with(kPrefix)) {
            result.bad = true;
            break;
        }
        const std::size_t letter_at = p + kPrefix.size();
        const char letter = letter_at < text.size() ? text[letter_at] : '\0';
        // Set only once, at the first name whose letter is 'b' or 'c'. Both letters mark drive B.
        if ((letter == 'b' || letter == 'c') && result.first_b == std::string::npos) {
            result.first_b = p;
        }
        // Stops counting at the first B name, so drive-A names after it are not counted.
        if (result.first_b == std::string::npos) {
            ++result.drive_a_count;
        }
        ++result.count;
        // For "/dev/hda4 /dev/hdb2", the step from 0 lands at 10 on the second name. After
        // "/dev/hda10", it lands on the separator, which is then skipped.
        p += kTokenStep;
    }
    return result;
}

}  // namespace drovik
