#include "FuzzSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "util/Tool.h"

static std::vector<std::string> *tempDirs = nullptr;

static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

static void removeTempDirs()
{
    if (tempDirs == nullptr)
        return;
    for (const std::string &dir : *tempDirs)
        nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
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
    const char *verbose = getenv("TOLVARINE_FUZZ_VERBOSE");
    if (verbose != nullptr && verbose[0] != '\0')
        return;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fuzzCheck(null >= 0, "/dev/null cannot be opened");
    fflush(stdout);
    dup2(null, STDOUT_FILENO);
    close(null);
}

std::string fuzzMakeTempDir(const char *tag)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/tolvarine-fuzz-" + tag + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fuzzCheck(mkdtemp(name.data()) != nullptr, "no temporary folder");
    if (tempDirs == nullptr) {
        tempDirs = new std::vector<std::string>();
        atexit(removeTempDirs);
    }
    tempDirs->push_back(name.data());
    return name.data();
}

void fuzzWriteFile(const std::string &path, const void *data, size_t length)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fuzzCheck(fd >= 0, "a fuzz file cannot be created");
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        fuzzCheck(written > 0, "a fuzz file cannot be written");
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    close(fd);
}

void fuzzUsePrivateLog()
{
    std::string root = fuzzMakeTempDir("log") + "/";
    std::string folder = root + "KTTolvarine";
    fuzzCheck(mkdir(folder.c_str(), 0700) == 0, "no log folder");
    std::string profile = "[KTTolvarine]\nLog File=" + root + "fuzz.log\nLog Level=0\n";
    fuzzWriteFile(folder + "/KTTolvarine.ini", profile.data(), profile.size());
    fuzzCheck(setLogAt(root.c_str(), "KTTolvarine", "TolvarineFuzz"), "the private log profile was not taken");
}
