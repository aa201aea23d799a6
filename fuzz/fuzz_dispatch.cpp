// fuzz_dispatch: the whole dispatch. The input is a run of requests separated
// by zero bytes; each is an origin choice and a JSON text, parsed as the
// request handler parses it and passed to TolvarineSession_Process. The test
// adapters are installed in a temporary service folder; private copies go
// to another temporary folder. "@SID@" in a request stands for the SessionID of
// the last answer, so a run can reach the sessions it opened. After each run
// every session is released: no copy, descriptor or slot may be left.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "format/Json.h"
#include "session/TolvarineSession.h"
#include "tests/support/TestSupport.h"

static std::string serviceDir;
static std::string copyDir;
static uint64_t drawCount = 0;

// Session ids from a counter: the same input opens the same ids, so a crash
// replays.
static bool countingRandom(void *buffer, int count)
{
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    drawCount++;
    for (int i = 0; i < count; i++)
        bytes[i] = static_cast<unsigned char>((drawCount >> (8 * (i % 8))) + static_cast<uint64_t>(i) * 7);
    return true;
}

// countOpenFiles, checked: descriptors of files (not pipes or sockets:
// libFuzzer's symbolizer opens pipes of its own while it runs).
static int openFiles()
{
    int count = countOpenFiles();
    fuzzCheck(count >= 0, "/proc/self/fd cannot be listed");
    return count;
}

static const char *const kOrigins[] = {
    "https://localhost",           "https://example.com",         "",
    "https://refuse.example",      "https://localhost/ver=61005", "https://null-version.example",
    "https://null-unlock.example",
};
static const size_t kOriginChoices = sizeof kOrigins / sizeof kOrigins[0];

// The value of key in a result map, or "" when it has none.
static std::string unitText(const TolvarineJsonMap *map, const char *key)
{
    for (int i = 0; i < map->unitCount; i++) {
        if (map->units[i].key != nullptr && strcasecmp(map->units[i].key, key) == 0 &&
            map->units[i].value != nullptr)
            return map->units[i].value;
    }
    return "";
}

// Copies a file of the build into the service folder of the run.
static void installFile(const std::string &from, const std::string &to)
{
    fuzzCheck(copyFile(from, to), "a test adapter of the build is missing");
    chmod(to.c_str(), 0700);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    fuzzUsePrivateLog();
    // The service folder (adapters and installer version file) and the
    // folder of private copies are both temporary and this run's own.
    serviceDir = fuzzMakeTempDir("service");
    fuzzCheck(mkdir((serviceDir + "/KT").c_str(), 0700) == 0, "no adapter folder");
    for (const char *name :
         {"KT/KTTestAdapter.so", "KT/KTTestTextAdapter.so", "KT/KTCertAdapter.so", "KTInstallerVersion.txt"})
        installFile(std::string(TOLVARINE_FUZZ_SERVICE_DIR) + "/" + name, serviceDir + "/" + name);
    copyDir = fuzzMakeTempDir("copies");
    TolvarineSession_setRandomSource(countingRandom);
    TolvarineSession_Init(copyDir.c_str(), serviceDir.c_str());
    return 0;
}

static void sendOne(const std::string &request, std::string *lastSessionId)
{
    if (request.empty())
        return;
    // The first byte picks an origin (seeds write it as a digit); the last
    // choice takes the text up to the first line feed as the origin itself.
    size_t choice = static_cast<unsigned char>(request[0]) % (kOriginChoices + 1);
    std::string origin;
    std::string json = request.substr(1);
    if (choice < kOriginChoices) {
        origin = kOrigins[choice];
    } else {
        size_t end = json.find('\n');
        origin = json.substr(0, end);
        json = end == std::string::npos ? "" : json.substr(end + 1);
    }
    for (size_t at = json.find("@SID@"); at != std::string::npos; at = json.find("@SID@", at))
        json.replace(at, 5, *lastSessionId), at += lastSessionId->size();

    TolvarineJsonMap *parameterMap = getTolvarineJsonMap(json.c_str());
    if (parameterMap == nullptr)
        return;
    TolvarineJsonMap *resultMap = TolvarineSession_Process(parameterMap, origin.c_str());
    if (resultMap != nullptr) {
        std::string sessionId = unitText(resultMap, "SessionID");
        if (!sessionId.empty())
            *lastSessionId = sessionId;
        // What the request handler then does with the answer.
        char *responseText = getTolvarineMapString(resultMap, true);
        fuzzCheck(responseText != nullptr, "the answer cannot be written");
        free(responseText);
    }
    freeTolvarineJsonMap(resultMap);
    freeTolvarineJsonMap(parameterMap);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int descriptorsBefore = -1;
    if (descriptorsBefore < 0)
        descriptorsBefore = openFiles();

    std::string text(reinterpret_cast<const char *>(data), size);
    std::string lastSessionId;
    drawCount = 0;
    size_t start = 0;
    for (int sent = 0; sent < 16 && start <= text.size(); sent++) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        sendOne(text.substr(start, end - start), &lastSessionId);
        start = end + 1;
    }
    TolvarineSession_Final();

    int copiesLeft = countEntries(copyDir);
    fuzzCheck(copiesLeft >= 0, "a folder cannot be listed");
    fuzzCheck(copiesLeft == 0, "a private adapter copy is left after every session was released");
    fuzzCheck(openFiles() == descriptorsBefore, "a file is left open");
    // A fresh table and value store for the next run.
    TolvarineSession_Init(copyDir.c_str(), serviceDir.c_str());
    return 0;
}
