// fuzz_ini: GetIniProfileString on a profile made from the input, with a
// section, a key and an output size the input chooses. The output buffer is
// exactly as large as announced, so a write past it is caught.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "util/IniProfile.h"

static int profileFd = -1;
static char profilePath[64];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    // The profile lives in memory; fopen reaches it through /proc.
    profileFd = memfd_create("tolvarine-fuzz-ini", MFD_CLOEXEC);
    fuzzCheck(profileFd >= 0, "memfd_create failed");
    snprintf(profilePath, sizeof profilePath, "/proc/self/fd/%d", profileFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    int outSize = input.ConsumeIntegralInRange<int>(0, 300);
    std::string section = input.ConsumeRandomLengthString(32);
    std::string key = input.ConsumeRandomLengthString(32);
    std::string profile = input.ConsumeRemainingBytesAsString();

    fuzzCheck(ftruncate(profileFd, 0) == 0, "ftruncate failed");
    fuzzCheck(pwrite(profileFd, profile.data(), profile.size(), 0) == static_cast<ssize_t>(profile.size()),
              "the profile cannot be written");

    char *out = static_cast<char *>(malloc(outSize > 0 ? outSize : 1));
    if (outSize > 0)
        memset(out, 'x', outSize);
    int result =
        GetIniProfileString(section.c_str(), key.c_str(), outSize > 0 ? out : nullptr, outSize, profilePath);
    fuzzCheck(result == INI_FOUND || result == INI_NO_SECTION || result == INI_NO_KEY, "unexpected result");
    if (result == INI_FOUND) {
        fuzzCheck(outSize >= 2, "found a value in a buffer of less than 2 bytes");
        size_t length = strnlen(out, outSize);
        fuzzCheck(length < static_cast<size_t>(outSize), "the value is not terminated");
        fuzzCheck(length + strlen(key.c_str()) + 2 <= static_cast<size_t>(outSize),
                  "the value is longer than announced");
    } else if (result == INI_NO_KEY && outSize >= 1) {
        fuzzCheck(out[0] == '\0', "a missing key does not leave the empty text");
    }
    free(out);
    return 0;
}
