// ValueTestSupport: shared helpers of the value tests: captured status
// output with the terminal colour sequences taken out.
#pragma once

#include <string>

// Starts capturing standard output (the console status lines).
void beginCapture();

// Ends the capture; returns what was printed, without the ESC "[...m"
// colour sequences, so a line reads "[Warning] TolvarineValue: Full".
std::string endCapture();
