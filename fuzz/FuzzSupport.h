// FuzzSupport: what the fuzz targets share: quiet status lines, private
// temporary folders, and a file log kept away from the service's own folder.
// Built on tests/support/TestSupport.h (folder listings, open-file counts,
// file copies), which the targets may use as well.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// fuzzQuietOutput: sends standard output (the status lines) to /dev/null,
// unless TOLVARINE_FUZZ_VERBOSE is set in the environment, so that a crash
// can be replayed with every line. Sanitizer reports go to standard error
// and are never hidden. Call once, from LLVMFuzzerInitialize.
void fuzzQuietOutput();

// fuzzMakeTempDir: a new folder of mode 0700 under $TMPDIR (or /tmp), named
// tolvarine-fuzz-<tag>-XXXXXX; removed with all it holds when the process
// exits normally. Aborts when none can be made: a target without its folder
// would test nothing.
std::string fuzzMakeTempDir(const char *tag);

// fuzzUsePrivateLog: switches the file log on from a private profile (level
// 0, so no line is written) under a temporary folder, so that a later
// setLog, such as the dispatcher's at its start, never reads the service's
// real profile. Call once, before TolvarineSession_Init.
void fuzzUsePrivateLog();

// fuzzCheck: aborts with the message on standard error when isTrue is false;
// libFuzzer then keeps the input as a crash.
void fuzzCheck(bool isTrue, const char *message);
