#include "SessionTestSupport.h"

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "session/TolvarineSession.h"
#include "util/Tool.h"

std::string Reply::get(const std::string &key) const
{
    auto found = units.find(key);
    return found == units.end() ? std::string("(absent)") : found->second;
}

int Reply::countLines(const std::string &text) const
{
    // getline drops the line feed, so a final one asks for the line's end.
    bool isAtEnd = !text.empty() && text.back() == '\n';
    // With "Lib: Mine\n" a line must end in "Lib: Mine", so "Lib: Mine2" does not count. An empty
    // text, or a lone line feed, matches every line.
    std::string wanted = isAtEnd ? text.substr(0, text.size() - 1) : text;
    int count = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The size test comes first because the unsigned subtraction would wrap on a line shorter
        // than wanted.
        bool isMatch = isAtEnd ? line.size() >= wanted.size() &&
                                     line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0
                               : line.find(wanted) != std::string::npos;
        if (isMatch)
            count++;
    }
    return count;
}

void useTestLogProfile()
{
    static bool isDone = false;
    if (isDone)
        return;
    isDone = true;
    // The profile's folder lives as long as the test process; it goes at exit.
    static std::string root;
    root = makeTempDir();
    // root is constructed before this handler is registered, and exit undoes both in reverse
    // order, so the string still exists when removeTree reads it.
    atexit([] { removeTree(root); });
    testing::internal::CaptureStdout();
    bool isEnabled = enablePrivateLog(root, "session-test.log", "TolvarineSession");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(isEnabled) << "the private log profile was not taken";
}

std::string makeTempDir()
{
    return makeTempFolder("tolvarine-session");
}

bool isPath(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string toJson(const Params &params)
{
    std::string json = "{";
    for (const auto &[key, value] : params) {
        if (json.size() > 1)
            json += ", ";
        // Nothing is escaped here: a quote or backslash in a value must arrive already written as
        // JSON wants it.
        json += "\"" + key + "\": \"" + value + "\"";
    }
    return json + "}";
}

std::string captureOutput(void (*fn)(void *), void *context)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn(context);
    fflush(stdout);
    return stripColours(testing::internal::GetCapturedStdout());
}

namespace {
struct ProcessCall {
    TolvarineDispatcher *dispatcher; // null: the process's
    const TolvarineJsonMap *map;
    const char *origin;
    unsigned long long failAt;
    bool isQuick;    // TolvarineSession_tryProcess instead of _Process
    bool isAnswered; // what tryProcess returned (always true for Process)
    TolvarineJsonMap *result;
};
} // namespace

static Reply runRequest(const Params &params, const std::string &origin, ProcessCall *call)
{
    Reply reply;
    std::string json = toJson(params);
    TolvarineJsonMap *map = getTolvarineJsonMap(json.c_str());
    if (map == nullptr) {
        ADD_FAILURE() << "request did not parse: " << json;
        return reply;
    }
    call->map = map;
    call->origin = origin.c_str();
    reply.output = captureOutput(
        [](void *context) {
            ProcessCall *call = static_cast<ProcessCall *>(context);
            setNewMemFailAt(call->failAt);
            if (call->isQuick) {
                call->isAnswered = TolvarineSession_tryProcess(call->map, call->origin, &call->result);
            } else if (call->dispatcher != nullptr) {
                call->result = TolvarineSession_Process(*call->dispatcher, call->map, call->origin);
                call->isAnswered = true;
            } else {
                call->result = TolvarineSession_Process(call->map, call->origin);
                call->isAnswered = true;
            }
            setNewMemFailAt(0);
        },
        call);
    freeTolvarineJsonMap(map);
    if (call->result != nullptr) {
        reply.hasMap = true;
        for (int i = 0; i < call->result->unitCount; i++) {
            const TolvarineJsonUnit &unit = call->result->units[i];
            if (unit.value != nullptr)
                reply.units[unit.key] = unit.value;
        }
        freeTolvarineJsonMap(call->result);
    }
    return reply;
}

Reply sendRequest(const Params &params, const std::string &origin, unsigned long long failAt)
{
    ProcessCall call = {nullptr, nullptr, nullptr, failAt, false, false, nullptr};
    return runRequest(params, origin, &call);
}

Reply sendRequestTo(TolvarineDispatcher &dispatcher, const Params &params, const std::string &origin)
{
    ProcessCall call = {&dispatcher, nullptr, nullptr, 0, false, false, nullptr};
    return runRequest(params, origin, &call);
}

Reply sendQuickRequest(const Params &params, const std::string &origin, bool *isAnswered)
{
    ProcessCall call = {nullptr, nullptr, nullptr, 0, true, false, nullptr};
    Reply reply = runRequest(params, origin, &call);
    *isAnswered = call.isAnswered;
    return reply;
}
