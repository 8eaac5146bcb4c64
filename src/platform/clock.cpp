/*
 * Formats local times as text for display and reads a monotonic millisecond clock.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdio>

namespace drovik {

std::string format_timestamp(const std::tm& t) {
    // Converts to a 12-hour clock: tm_hour 0 becomes 12 AM, and 13 becomes 1 PM.
    int hour12 = t.tm_hour % 12;
    if (hour12 == 0) {
        hour12 = 12;
    }
    char text[40];
    // tm_mon counts from 0 and tm_year from 1900, so tm_year 124 prints as 24.
    std::snprintf(text, sizeof text, "%02d-%02d-%02d %02d:%02d:%02d %s", t.tm_mon + 1, t.tm_mday,
                  (t.tm_year + 1900) % 100, hour12, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
    return text;
}

std::string format_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return format_timestamp(local);
}

std::uint64_t tick_count_ms() {
    using namespace std::chrono;
    // steady_clock does not jump when the wall clock is set, so differences between readings stay
    // meaningful.
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace drovik
