// StatusCapture: runs code with standard output captured and gives back the
// status lines it printed, colour sequences and time stamps removed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

// The captured console text with every "ESC [ ... m" sequence removed, so a
// line reads "[time][prefix][Normal] label: value".
inline std::string stripColour(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

// Runs body with fd 1 captured; returns what it printed, colours removed.
inline std::string captureStatus(const std::function<void()> &body)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return stripColour(testing::internal::GetCapturedStdout());
}
