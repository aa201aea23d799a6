// AdapterCheckReport: the check tool's report lines, shared by its units.
//   heading   a line of its own, unindented ("Session 1 through ...").
//   report    "  PASS  text" and the like; counted in the run's tally, so
//             that one FAIL makes the run fail.
// Both print to standard output at once (line-buffered).
#pragma once

enum Verdict { VERDICT_PASS, VERDICT_FAIL, VERDICT_WARN, VERDICT_INFO };

void report(Verdict verdict, const char *format, ...) __attribute__((format(printf, 2, 3)));
void heading(const char *format, ...) __attribute__((format(printf, 1, 2)));
