// fuzz_version: checkVersion with two versions from the input. The order it
// reports must be antisymmetric, a version equals itself, and the results
// stay within the documented set.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "session/CheckVersion.h"
#include "session/TolvarineSession.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    return 0;
}

static bool isDocumented(int result)
{
    return result == 0 || result == -1 || result == 1 || result == 2 || result == 3 ||
           result == TOLVARINE_RESULT_MISSING_KEY;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string a = input.ConsumeRandomLengthString(700);
    std::string b = input.ConsumeRemainingBytesAsString();
    a = a.c_str();
    b = b.c_str();

    int forward = checkVersion(a.c_str(), b.c_str());
    int backward = checkVersion(b.c_str(), a.c_str());
    fuzzCheck(isDocumented(forward) && isDocumented(backward), "a result outside the documented set");
    if (forward == -1 || forward == 1)
        fuzzCheck(backward == -forward, "the order is not antisymmetric");
    else
        fuzzCheck(backward == forward, "a symmetric result differs in the other direction");
    int self = checkVersion(a.c_str(), a.c_str());
    fuzzCheck(self == 0 || self == TOLVARINE_RESULT_MISSING_KEY, "a version does not equal itself");
    return 0;
}
