// KTTestAdapter: the map-entry adapter of the session tests. Exports both entry
// points; its answers are steered by the origin the session was opened for.
//
// The origin (url of the origin check) steers the service's own calls:
//   contains "refuse"        the origin check answers a refusal text
//   contains "null-unlock"   the origin check answers null
//   contains "gate-unlock"   the origin check waits at the gate (see
//                            waitForGate), then admits
//   contains "ver=<text>"    the version query answers <text> (to the end)
//   contains "null-version"  the version query answers null
//   otherwise                the version is "2.5.0.1"
// Page functions: Count (calls of this instance, in decimal), Where (the
// file this instance was loaded from), Arg (the raw value of key arg),
// Lines (a two-line answer), Null (a null answer), Huge (16 MiB and 5
// bytes); any other name answers
// "map:" + the name. The text entry answers "text:" + the JSON text.
// Every service call whose keys differ from the contract answers
// "bad service call". The release notice appends "release <url> <count>" to
// the file named by TOLVARINE_TEST_ADAPTER_LOG, when it is set.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "session/TolvarineAdapter.h"

static int CallCount = 0;
static std::string Url;
static std::string Answer;

static const char *findValue(const TolvarineJsonMap *map, const char *key)
{
    for (int i = 0; i < map->unitCount; i++) {
        if (strcasecmp(map->units[i].key, key) == 0)
            return map->units[i].value;
    }
    return nullptr;
}

// The service's own calls carry exactly these keys, and the function name
// twice.
static bool isServiceCall(const TolvarineJsonMap *map, const char *name, const char *index, bool hasUrl)
{
    const char *function = findValue(map, TOLVARINE_ADAPTER_KEY_FUNCTION);
    const char *check = findValue(map, TOLVARINE_ADAPTER_KEY_CHECK);
    const char *indexText = findValue(map, TOLVARINE_ADAPTER_KEY_INDEX);
    return map->unitCount == (hasUrl ? 4 : 3) && map->jsonText == nullptr && function != nullptr &&
           strcmp(function, name) == 0 && check != nullptr && strcmp(check, "true") == 0 &&
           indexText != nullptr && strcmp(indexText, index) == 0 &&
           (!hasUrl || findValue(map, TOLVARINE_ADAPTER_KEY_URL) != nullptr);
}

static const char *answer(const std::string &text)
{
    Answer = text;
    return Answer.c_str();
}

static const char *waitForGate();

static const char *unlock(const TolvarineJsonMap *map)
{
    if (!isServiceCall(map, TOLVARINE_ADAPTER_UNLOCK, TOLVARINE_ADAPTER_UNLOCK_INDEX, true))
        return "bad service call";
    Url = findValue(map, TOLVARINE_ADAPTER_KEY_URL);
    if (Url.find("null-unlock") != std::string::npos)
        return nullptr;
    if (Url.find("refuse") != std::string::npos)
        return "Refused by KTTestAdapter";
    if (Url.find("gate-unlock") != std::string::npos)
        waitForGate();
    return TOLVARINE_ADAPTER_UNLOCK_ALLOW;
}

static const char *version(const TolvarineJsonMap *map)
{
    if (!isServiceCall(map, TOLVARINE_ADAPTER_GET_VERSION, TOLVARINE_ADAPTER_GET_VERSION_INDEX, false))
        return "bad service call";
    if (Url.find("null-version") != std::string::npos)
        return nullptr;
    size_t at = Url.find("ver=");
    if (at != std::string::npos)
        return answer(Url.substr(at + 4));
    return "2.5.0.1";
}

static const char *release(const TolvarineJsonMap *map)
{
    if (!isServiceCall(map, TOLVARINE_ADAPTER_RELEASE, TOLVARINE_ADAPTER_RELEASE_INDEX, false))
        return "bad service call";
    const char *logPath = getenv("TOLVARINE_TEST_ADAPTER_LOG");
    if (logPath != nullptr) {
        FILE *log = fopen(logPath, "a");
        if (log != nullptr) {
            fprintf(log, "release %s %d\n", Url.c_str(), CallCount);
            fclose(log);
        }
    }
    return "released";
}

// waitForGate: holds the caller (and with it the session's turn) until the
// test opens the gate: creates "<log>.entered", then waits at most 10 s for
// "<log>.go" to exist.
static const char *waitForGate()
{
    const char *logPath = getenv("TOLVARINE_TEST_ADAPTER_LOG");
    if (logPath == nullptr)
        return answer("no gate");
    std::string entered = std::string(logPath) + ".entered";
    std::string go = std::string(logPath) + ".go";
    FILE *mark = fopen(entered.c_str(), "w");
    if (mark != nullptr)
        fclose(mark);
    for (int i = 0; i < 1000; i++) {
        FILE *gate = fopen(go.c_str(), "r");
        if (gate != nullptr) {
            fclose(gate);
            return answer("opened");
        }
        usleep(10000);
    }
    return answer("timed out");
}

static const char *where()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<const void *>(&where), &info) == 0 || info.dli_fname == nullptr)
        return "unknown";
    return answer(info.dli_fname);
}

extern "C" const char *callJsonMapMethod(const TolvarineJsonMap *map, const char *functionName)
{
    if (strcmp(functionName, TOLVARINE_ADAPTER_UNLOCK) == 0)
        return unlock(map);
    if (strcmp(functionName, TOLVARINE_ADAPTER_GET_VERSION) == 0)
        return version(map);
    if (strcmp(functionName, TOLVARINE_ADAPTER_RELEASE) == 0)
        return release(map);
    CallCount++;
    if (strcmp(functionName, "Count") == 0)
        return answer(std::to_string(CallCount));
    if (strcmp(functionName, "Where") == 0)
        return where();
    if (strcmp(functionName, "Arg") == 0) {
        const char *arg = findValue(map, "arg");
        return answer(arg != nullptr ? arg : "(none)");
    }
    if (strcmp(functionName, "Lines") == 0)
        return "line one\nline two";
    if (strcmp(functionName, "Null") == 0)
        return nullptr;
    if (strcmp(functionName, "Huge") == 0)
        return answer(std::string(16 * 1024 * 1024 + 5, 'h'));
    if (strcmp(functionName, "Wait") == 0)
        return waitForGate();
    return answer(std::string("map:") + functionName);
}

extern "C" const char *callMethod(const char *jsonText)
{
    return answer(std::string("text:") + jsonText);
}
