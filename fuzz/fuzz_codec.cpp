// fuzz_codec: the text codecs. Base64 must give back what it encoded, the
// decoders must stay within the lengths they announce, and replace must
// leave no pattern behind when the substitute cannot form one.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "format/Codec.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    return 0;
}

static void checkBase64(const std::string &text)
{
    char *encoded = Base64Encode(text.c_str());
    fuzzCheck(encoded != nullptr, "Base64Encode gave null");
    size_t textLength = strlen(text.c_str());
    fuzzCheck(strlen(encoded) == Base64encode_len(textLength) - 1,
              "encoded length differs from Base64encode_len");
    char *decoded = Base64Decode(encoded);
    fuzzCheck(decoded != nullptr, "Base64Decode gave null");
    fuzzCheck(memcmp(decoded, text.c_str(), textLength + 1) == 0, "Base64 does not give back its input");
    free(decoded);
    free(encoded);
}

static void checkDecoders(const std::string &text)
{
    // The raw decoder writes into exactly the room it announces.
    size_t room = Base64decode_len(text.c_str());
    char *plain = static_cast<char *>(malloc(room));
    fuzzCheck(plain != nullptr, "no room");
    size_t decodedLength = _Base64decode(plain, text.c_str());
    fuzzCheck(decodedLength < room, "decoded more than announced");
    free(plain);

    free(Base64Decode(text.c_str()));
    free(Base64DecodeFix(text.c_str()));
    // A stretch of a larger text: the decoder must not read past it. The
    // copy has no terminator of its own within the stretch.
    if (!text.empty()) {
        char *stretch = static_cast<char *>(malloc(text.size()));
        fuzzCheck(stretch != nullptr, "no room");
        memcpy(stretch, text.data(), text.size());
        char *fixed = Base64DecodeFixLength(stretch, text.size());
        fuzzCheck(fixed != nullptr, "Base64DecodeFixLength gave null");
        fuzzCheck(strlen(fixed) <= text.size(), "unescaping made the text longer");
        free(fixed);
        free(stretch);
    }
    unsigned char *bytes = HexDecode(text.c_str());
    fuzzCheck(bytes != nullptr, "HexDecode gave null");
    free(bytes);
}

static void checkReplace(const std::string &text, const std::string &pattern, const std::string &substitute)
{
    const char *t = text.c_str();
    const char *p = pattern.c_str();
    const char *s = substitute.c_str();
    char *result = replace(t, p, s);
    fuzzCheck(result != nullptr, "replace gave null");
    // Its length follows from the matches, counted left to right without overlap.
    size_t expected = strlen(t);
    size_t patternLength = strlen(p);
    if (patternLength > 0) {
        for (const char *hit = strstr(t, p); hit != nullptr; hit = strstr(hit + patternLength, p))
            expected = expected - patternLength + strlen(s);
    }
    fuzzCheck(strlen(result) == expected, "replace gave a text of the wrong length");
    // A single character replaced by a text without it is gone.
    if (patternLength == 1 && strchr(s, p[0]) == nullptr)
        fuzzCheck(strchr(result, p[0]) == nullptr, "replace left a match behind");
    free(result);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string pattern = input.ConsumeRandomLengthString(16);
    std::string substitute = input.ConsumeRandomLengthString(16);
    std::string text = input.ConsumeRemainingBytesAsString();

    checkBase64(text);
    checkDecoders(text);
    checkReplace(text, pattern, substitute);
    return 0;
}
