/*
 * Keeps a fuzz target's output, folders and log apart from the real ones. Folders go into one
 * shared list, which a single exit handler empties from disk; the private log's folder takes the
 * same path. A failed setup step aborts, which skips that handler and leaves the folders behind.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "tests/support/TestSupport.h"

static std::vector<std::string> *tempDirs = nullptr;

static void removeTempDirs()
{
    if (tempDirs == nullptr)
        return;
    for (const std::string &dir : *tempDirs)
        removeTree(dir);
}

void fuzzCheck(bool isTrue, const char *message)
{
    if (isTrue)
        return;
    fprintf(stderr, "fuzz check failed: %s\n", message);
    abort();
}

void fuzzQuietOutput()
{
    // A variable set to an empty string counts as unset.
    const char *verbose = getenv("TOLVARINE_FUZZ_VERBOSE");
    if (verbose != nullptr && verbose[0] != '\0')
        return;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fuzzCheck(null >= 0, "/dev/null cannot be opened");
    // Text still buffered would otherwise follow the descriptor to /dev/null.
    fflush(stdout);
    dup2(null, STDOUT_FILENO);
    close(null);
}

std::string fuzzMakeTempDir(const char *tag)
{
    std::string folder = makeTempFolder(std::string("tolvarine-fuzz-") + tag);
    fuzzCheck(!folder.empty(), "no temporary folder");
    if (tempDirs == nullptr) {
        tempDirs = new std::vector<std::string>();
        atexit(removeTempDirs);
    }
    tempDirs->push_back(folder);
    return folder;
}

void fuzzUsePrivateLog()
{
    fuzzCheck(enablePrivateLog(fuzzMakeTempDir("log"), "fuzz.log", "TolvarineFuzz"),
              "the private log profile was not taken");
}
