// Calendar time in the local time zone, the one conversion that differs between the C runtimes
// (localtime_r on POSIX, localtime_s on Windows). Reentrant; safe from any thread.
#pragma once

#include <ctime>

namespace platform {

// `seconds` since the epoch broken down in the local time zone (TZ when set, else the system's).
std::tm local_time(std::time_t seconds);

}  // namespace platform
