// ProfileNumbers: the whole-number keys of the log profile and the values
// the service takes for them. The service reads them at start (main) and
// the doctor names those a profile gives out of range, so both go by one
// rule.
#pragma once

#include <stdint.h>

#include "session/AdapterHost.h"
#include "util/ToolText.h"

struct ProfileNumber {
    const char *key;   // the profile's key
    int64_t least;     // the smallest value taken, 0 aside
    int64_t most;      // the largest value taken
    bool isZeroTaken;  // 0 is taken too (none, never)
    const char *taken; // the values taken, as the doctor says them
};

// "Adapter Timeout": seconds of one adapter call in a host.
inline constexpr ProfileNumber kProfileAdapterTimeout = {"Adapter Timeout", 1, 86400, false,
                                                         "1 to 86400 seconds"};
// "Adapter Memory Limit": MiB of a host's address space, 0 for none.
inline constexpr ProfileNumber kProfileAdapterMemoryLimit = {
    "Adapter Memory Limit", 16, ADAPTER_HOST_MEMORY_LIMIT_MAX_MIB, true, "0, or 16 to 1048576 MiB"};
// "Session Idle Timeout": minutes without a request, 0 for never, a year
// at most.
inline constexpr ProfileNumber kProfileSessionIdleTimeout = {"Session Idle Timeout", 1, 366 * 24 * 60, true,
                                                             "0, or 1 to 527040 minutes"};

// ProfileNumber_take: whether text is a whole number (charToLong, strict)
// that rule takes; *value receives it then, and is left alone otherwise.
inline bool ProfileNumber_take(const ProfileNumber &rule, const char *text, int64_t *value)
{
    int64_t number = charToLong(text, true);
    if (isCharToLongError() || (number == 0 ? !rule.isZeroTaken : number < rule.least || number > rule.most))
        return false;
    *value = number;
    return true;
}
