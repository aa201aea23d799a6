/*
 * Diverts file descriptor 1 for the lifetime of an object, and makes the scratch folders, the
 * private log profile and the repeatable request texts that the benchmarks use. The log profile
 * builds on the rest: it takes a new folder, writes an ini file into it and then switches the log
 * on while standard output is diverted. The text builders keep no state, so equal arguments give
 * equal bytes in each run.
 */
#include "bench/BenchSupport.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <vector>

#include "util/Tool.h"

StdoutToNull::StdoutToNull() : savedFd(-1)
{
    int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);

    // Flush before dup2: text still buffered here would otherwise come out later, through
    // /dev/null.
    std::cout.flush();
    fflush(stdout);
    if (nullFd < 0)
        return;
    savedFd = dup(STDOUT_FILENO);
    dup2(nullFd, STDOUT_FILENO);
    close(nullFd);
}

StdoutToNull::~StdoutToNull()
{
    // What was buffered during the diversion has to leave while descriptor 1 still points to
    // /dev/null.
    fflush(stdout);
    if (savedFd < 0)
        return;
    dup2(savedFd, STDOUT_FILENO);
    close(savedFd);
}

std::string makeBenchDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tolvarine-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());

    // mkdtemp writes over the six X's in place and needs a terminated, writable array.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return "";
    return name.data();
}

bool useBenchLogProfile(int level, std::string *logFile)
{
    std::string root = makeBenchDir();
    std::string folder;
    std::string profile;
    bool isEnabled = false;

    if (root.empty())
        return false;
    root += "/";
    folder = root + "KTTolvarine";
    profile = folder + "/KTTolvarine.ini";
    if (mkdir(folder.c_str(), 0700) != 0)
        return false;
    {
        // The inner block closes the stream, so the profile is complete before setLogAt runs.
        std::ofstream out(profile);
        out << "[KTTolvarine]\nLog File=" << root << "bench.log\nLog Level=" << level << "\n";
    }
    chmod(profile.c_str(), 0600);
    if (logFile != nullptr)
        *logFile = root + "bench.log";
    {
        StdoutToNull quiet;
        isEnabled = setLogAt(root.c_str(), "KTTolvarine", "TolvarineSession");
    }
    return isEnabled;
}

std::string letters(size_t count)
{
    std::string text(count, 'a');

    for (size_t i = 0; i < count; i++)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

std::string typicalRequestJson(const char *sessionId)
{
    return std::string("{\"FunctionName\": \"TolvarineEcho\", \"SessionId\": \"") + sessionId +
           "\", \"PathID\": \"B9A2A7E26A8B8ECD659F271C9E2C88BC\", \"minServerVersion\": "
           "\"1.0.0.0\", \"minLibVersion\": \"1.0.0.0\", \"TolvarineMode\": \"0\"}";
}

std::string fullRequestJson()
{
    std::string json = "{\"FunctionName\": \"Sha256\"";
    char member[64];

    for (int i = 0; i < 127; i++) {
        // One member takes 13 + 24 + 1 = 38 characters and a terminator, which fits the 64 bytes.
        snprintf(member, sizeof member, ", \"Key%03d\": \"%s\"", i, letters(24).c_str());
        json += member;
    }
    json += "}";
    return json;
}
