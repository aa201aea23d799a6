// ValueTestSupport: captured status output for the value tests.
#include "tests/value/ValueTestSupport.h"

#include <cstdio>

#include <gtest/gtest.h>

void beginCapture()
{
    fflush(stdout);
    testing::internal::CaptureStdout();
}

std::string endCapture()
{
    fflush(stdout);
    std::string raw = testing::internal::GetCapturedStdout();
    std::string plain;
    plain.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            size_t end = raw.find('m', i + 2);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain += raw[i];
    }
    return plain;
}
