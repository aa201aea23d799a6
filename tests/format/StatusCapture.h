// StatusCapture: runs code with standard output captured and gives back the
// status lines it printed, colour sequences and time stamps removed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/TestSupport.h"

// Runs body with fd 1 captured; returns what it printed, colours removed.
inline std::string captureStatus(const std::function<void()> &body)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return stripColours(testing::internal::GetCapturedStdout());
}
