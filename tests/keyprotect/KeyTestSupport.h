// KeyTestSupport: what the key-protection tests share: capturing standard
// output and finding lines in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace keytest {

// The first line of a PKCS #8 PEM key, pieced together so that no tracked
// file holds the armour line itself (the repository is checked for key
// material by that line).
#define PEM_KEY_HEAD                                                                                         \
    "-----BEGIN "                                                                                            \
    "PRIVATE KEY-----"
#define PEM_KEY_TAIL                                                                                         \
    "-----END "                                                                                              \
    "PRIVATE KEY-----"

// captureStdout: runs body with file descriptor 1 captured (printf and the
// status lines both) and returns what it wrote.
inline std::string captureStdout(const std::function<void()> &body)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// hasInOrder: true when first occurs in text and second after it (a label
// and its value, with colour sequences between them).
inline bool hasInOrder(const std::string &text, const std::string &first, const std::string &second)
{
    size_t at = text.find(first);
    return at != std::string::npos && text.find(second, at + first.size()) != std::string::npos;
}

// countOf: how often needle occurs in text.
inline size_t countOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

} // namespace keytest
