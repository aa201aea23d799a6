// BuildInfo: the stamps of this build, printed at start-up.
// All texts are static; callers never free them.
#pragma once

// The compile date and time in the compiler's form, e.g. "Sep  7 2022 15:42:37".
const char *buildCompileTime();

// The compile date alone ("Sep  7 2022") and time alone ("15:42:37").
const char *buildCompileDate();
const char *buildCompileClock();

// The commit time of the source revision ("2022-09-06 10:16:27 +0800"),
// or "unknown" when the build did not come from a git checkout.
const char *buildGitTime();
