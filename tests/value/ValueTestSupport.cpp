// ValueTestSupport: captured status output for the value tests.
#include "tests/value/ValueTestSupport.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

void beginCapture()
{
    fflush(stdout);
    testing::internal::CaptureStdout();
}

std::string endCapture()
{
    fflush(stdout);
    return stripColours(testing::internal::GetCapturedStdout());
}
