#include "SessionTestSupport.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::string wanted = isAtEnd ? text.substr(0, text.size() - 1) : text;
    int count = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        bool isMatch = isAtEnd ? line.size() >= wanted.size() &&
                                     line.compare(line.size() - wanted.size(), wanted.size(),
                                                  wanted) == 0
                               : line.find(wanted) != std::string::npos;
        if (isMatch)
            count++;
    }
    return count;
}

static std::string stripColours(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1b') {
            size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

void useTestLogProfile()
{
    static bool isDone = false;
    if (isDone)
        return;
    isDone = true;
    std::string root = makeTempDir() + "/";
    mkdir((root + "KTTolvarine").c_str(), 0700);
    writeText(root + "KTTolvarine/KTTolvarine.ini",
              "[KTTolvarine]\nLog File=" + root + "session-test.log\nLog Level=0\n");
    chmod((root + "KTTolvarine/KTTolvarine.ini").c_str(), 0600);
    testing::internal::CaptureStdout();
    bool isEnabled = setLogAt(root.c_str(), "KTTolvarine", "TolvarineSession");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(isEnabled) << "the private log profile was not taken";
}

std::string makeTempDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/tolvarine-session-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return "";
    return name.data();
}

void removeTree(const std::string &path)
{
    struct stat info;
    if (path.empty() || lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        chmod(path.c_str(), 0700);
        for (const std::string &name : listDir(path))
            removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

bool copyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out)
        return false;
    out << in.rdbuf();
    return static_cast<bool>(out);
}

bool isPath(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
    const TolvarineJsonMap *map;
    const char *origin;
    unsigned long long failAt;
    TolvarineJsonMap *result;
};
} // namespace

Reply sendRequest(const Params &params, const std::string &origin, unsigned long long failAt)
{
    Reply reply;
    std::string json = toJson(params);
    TolvarineJsonMap *map = getTolvarineJsonMap(json.c_str());
    if (map == nullptr) {
        ADD_FAILURE() << "request did not parse: " << json;
        return reply;
    }
    ProcessCall call = {map, origin.c_str(), failAt, nullptr};
    reply.output = captureOutput(
        [](void *context) {
            ProcessCall *call = static_cast<ProcessCall *>(context);
            setNewMemFailAt(call->failAt);
            call->result = TolvarineSession_Process(call->map, call->origin);
            setNewMemFailAt(0);
        },
        &call);
    freeTolvarineJsonMap(map);
    if (call.result != nullptr) {
        reply.hasMap = true;
        for (int i = 0; i < call.result->unitCount; i++) {
            const TolvarineJsonUnit &unit = call.result->units[i];
            if (unit.value != nullptr)
                reply.units[unit.key] = unit.value;
        }
        freeTolvarineJsonMap(call.result);
    }
    return reply;
}
