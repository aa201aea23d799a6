// Start-up placeholder until the listeners land: prints the build stamps and exits.
#include <cstdio>

#include "util/BuildInfo.h"

int main()
{
    std::printf("Compile time: %s\nGit time: %s\n", buildCompileTime(), buildGitTime());
    return 0;
}
