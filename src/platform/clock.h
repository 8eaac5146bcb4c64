#pragma once
// Time stamps shown in the operation dialogs.

#include <cstdint>
#include <ctime>
#include <string>

namespace drovik {

// "MM-dd-yy hh:mm:ss AM/PM" of the given local time.
std::string format_timestamp(const std::tm& local_time);

// The same for the current local time.
std::string format_timestamp();

// Milliseconds of a monotonic clock, for time-left estimates.
std::uint64_t tick_count_ms();

}  // namespace drovik
