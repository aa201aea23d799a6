// Allocation failures across units: a request parsed and read, a value
// sealed and opened through the store, and runs of requests through the
// dispatcher with the test adapters. Each operation is run once for every
// allocation it makes, with that one failing; each run must fail cleanly
// (the memory lines, no wrong value, nothing leaked or left open).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllocSweep.h"
#include "crypto/AES.h"
#include "format/Codec.h"
#include "format/Json.h"
#include "session/TolvarinePathRegistry.h"
#include "session/TolvarinePathTable.h"
#include "session/TolvarineSession.h"
#include "util/Tool.h"
#include "value/TolvarineValue.h"
#include "value/checkURL.h"

using Text = std::optional<std::string>;

static Text takeText(char *text)
{
    Text taken;
    if (text != nullptr)
        taken = std::string(text);
    free(text);
    return taken;
}

// ---------------------------------------------------------------------------
// A request: Base64 body, parse, every getter, both serialisations.
// ---------------------------------------------------------------------------

static const char kShareSecret[] = "0123456789abcdef0123456789ABCDEF";

static std::string hexText(const unsigned char *bytes, uint64_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint64_t i = 0; i < length; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A page's encrypted parameter: the text sealed under the share secret and
// the build's parameter IV, as hex.
static std::string encryptForPage(const char *text)
{
    unsigned char *iv = HexDecode(TOLVARINE_PARAMETER_IV);
    uint64_t length = 0;
    unsigned char *sealed =
        AES256_Encrypt_CBC(text, reinterpret_cast<const unsigned char *>(kShareSecret), iv, &length);
    std::string hex = hexText(sealed, length);
    free(sealed);
    free(iv);
    return hex;
}

struct RequestSeen {
    bool hasDecoded = false;
    bool hasMap = false;
    int units = 0;
    std::map<std::string, std::string> raw; // unit values as parsed
    std::map<std::string, Text> texts;
    std::map<std::string, int64_t> numbers;
    std::map<std::string, bool> flags;
    Text plain;
    Text encoded;
};

static const char *const kReadKeys[] = {"FunctionName", "SessionId", "note", "path", "blob",
                                        "secret",       "count",     "flag", "esc",  "missing"};

static RequestSeen readRequest(const std::string &body)
{
    RequestSeen seen;
    char *decoded = Base64Decode(body.c_str());
    seen.hasDecoded = decoded != nullptr;
    TolvarineJsonMap *map = decoded != nullptr ? getTolvarineJsonMap(decoded) : nullptr;
    free(decoded);
    if (map == nullptr)
        return seen;
    seen.hasMap = true;
    seen.units = map->unitCount;
    for (int i = 0; i < map->unitCount; i++)
        seen.raw[map->units[i].key] = map->units[i].value != nullptr ? map->units[i].value : "";
    for (const char *key : kReadKeys) {
        seen.texts[key] = takeText(getTolvarineJsonCharType(map, key));
        seen.numbers[key] = getTolvarineJsonLongType(map, key);
        seen.flags[key] = getTolvarineJsonBoolType(map, key);
    }
    showTolvarineJsonMap(map);
    seen.plain = takeText(getTolvarineMapString(map, false));
    seen.encoded = takeText(getTolvarineMapString(map, true));
    freeTolvarineJsonMap(map);
    return seen;
}

TEST(AllocationFailure, RequestParsingFailsCleanly)
{
    std::string json =
        std::string("{\"FunctionName\": \"TolvarineEcho\", \"SessionId\": \"AB12CD34_SID\", ") +
        "\"pin\": \"1234\", \"note\": \"a*b\", \"note_TolvarineFlag\": \"true\", " +
        "\"path\": \"C:==TolvarineSlash==x\", \"path_TolvarineSlashFlag\": \"true\", " +
        "\"blob\": \"aGVsbG8gXCJ3XCI=\", \"blob_TolvarineBase64Flag\": \"true\", " + "\"secret\": \"" +
        encryptForPage("opened") + "\", \"secret_TolvarineEncryptFlag\": \"true\", " +
        "\"Tolvarine_share_secret\": \"" + kShareSecret + "\", \"count\": \"42\", " +
        "\"flag\": \"TRUE\", \"esc\": \"line\\\\nnext\\\\u001b\"}";
    char *body = Base64Encode(json.c_str());
    ASSERT_NE(nullptr, body);
    std::string bodyText = body;
    free(body);

    RequestSeen reference;
    RequestSeen seen;
    unsigned long long allocations =
        sweepAllocations([&] { seen = readRequest(bodyText); },
                         [&](const SweepRun &run) {
                             if (run.nth == 0) {
                                 reference = seen;
                                 ASSERT_TRUE(seen.hasMap);
                                 EXPECT_EQ("opened", seen.texts["secret"].value_or("(null)"));
                                 EXPECT_EQ("a\\b", seen.texts["note"].value_or("(null)"));
                                 EXPECT_EQ(42, seen.numbers["count"]);
                                 return;
                             }
                             // A map either comes whole or not at all.
                             if (!seen.hasMap)
                                 return;
                             EXPECT_EQ(reference.units, seen.units);
                             EXPECT_EQ(reference.raw, seen.raw);
                             for (const char *key : kReadKeys) {
                                 SCOPED_TRACE(key);
                                 const Text &text = seen.texts[key];
                                 // Out of memory a getter gives what it gives for a missing
                                 // key or the value unprocessed (a failed transformation).
                                 if (text.has_value() && text != reference.texts[key]) {
                                     EXPECT_TRUE(*text == reference.raw[key]) << *text;
                                 }
                                 if (seen.numbers[key] != reference.numbers[key]) {
                                     EXPECT_TRUE(seen.numbers[key] == 0 || text.has_value());
                                 }
                                 if (seen.flags[key] != reference.flags[key]) {
                                     EXPECT_FALSE(seen.flags[key]);
                                 }
                             }
                             if (seen.plain.has_value()) {
                                 EXPECT_EQ(reference.plain, seen.plain);
                             }
                             if (seen.encoded.has_value()) {
                                 EXPECT_EQ(reference.encoded, seen.encoded);
                             }
                         },
                         [&] { seen = RequestSeen(); });
    EXPECT_GT(allocations, 40u);
}

// ---------------------------------------------------------------------------
// A value sealed, opened, replaced and refused through the store.
// ---------------------------------------------------------------------------

struct StoreSeen {
    int32_t first = -1;
    Text readFirst;
    int32_t second = -1;
    Text readByOther;
    Text readSecond;
};

// What a read may give: the value, or the failure forms: no text (memory)
// or the empty text (the origin list could not be compiled).
static void expectRead(const Text &read, const std::string &expected)
{
    if (!read.has_value() || read->empty())
        return;
    EXPECT_EQ(expected, *read);
}

TEST(AllocationFailure, ValueStoreFailsCleanly)
{
    usePrivateLogProfile();
    StoreSeen seen;
    auto op = [&] {
        TolvarineValue_init();
        seen = StoreSeen();
        seen.first = TolvarineValue_set_value("chan", "localhost; .example.com", 5, "first value",
                                              "https://localhost");
        seen.readFirst = takeText(TolvarineValue_get_value("CHAN", "https://localhost"));
        seen.second = TolvarineValue_set_value("chan", "localhost", 0, "second", "https://localhost");
        seen.readByOther = takeText(TolvarineValue_get_value("chan", "https://a.example.com"));
        seen.readSecond = takeText(TolvarineValue_get_value("chan", "https://localhost:56306"));
        TolvarineValue_init();
    };
    unsigned long long allocations = sweepAllocations(
        op,
        [&](const SweepRun &run) {
            if (run.nth == 0) {
                EXPECT_EQ(0, seen.first);
                EXPECT_EQ("first value", seen.readFirst.value_or("(null)"));
                EXPECT_EQ(0, seen.second);
                EXPECT_EQ("", seen.readByOther.value_or("(null)"));
                EXPECT_EQ("second", seen.readSecond.value_or("(null)"));
                return;
            }
            EXPECT_TRUE(seen.first == VALUE_RESULT_OK || seen.first == VALUE_RESULT_SEAL_FAIL) << seen.first;
            // The second store may also meet the live channel's list check
            // failing for want of memory: it is then refused as held (61021).
            EXPECT_TRUE(seen.second == VALUE_RESULT_OK || seen.second == VALUE_RESULT_SEAL_FAIL ||
                        seen.second == VALUE_RESULT_HELD)
                << seen.second;
            bool hasFirst = seen.first == VALUE_RESULT_OK;
            bool hasSecond = seen.second == VALUE_RESULT_OK;
            // A failed store leaves the channel as it was: value and origins.
            expectRead(seen.readFirst, hasFirst ? "first value" : "");
            expectRead(seen.readByOther, !hasSecond && hasFirst ? "first value" : "");
            expectRead(seen.readSecond, hasSecond ? "second" : hasFirst ? "first value" : "");
        },
        [&] { seen = StoreSeen(); });
    EXPECT_GT(allocations, 10u);
}

// ---------------------------------------------------------------------------
// Requests through the dispatcher with the test adapters.
// ---------------------------------------------------------------------------

struct DispatchCase {
    const char *json;
    const char *origin;
};

static const char kMapAdapter[] = "14E60165306CFE50400986198004F29C";

// One page's session from echo to release, a text-entry adapter called on
// a new session, a refused origin, and a session opened without an id.
static const DispatchCase kRequests[] = {
    {"{\"SessionId\": \"SWEEPAAA_SID\", \"FunctionName\": \"TolvarineEcho\", \"PathID\": "
     "\"14E60165306CFE50400986198004F29C\", \"InstallerName\": \"KTInstaller\", "
     "\"minServerVersion\": \"1.0.0.0\", \"minLibVersion\": \"2.0.0.0\"}",
     "https://localhost"},
    {"{\"SessionId\": \"SWEEPAAA_SID\", \"FunctionName\": \"Count\", \"hide_result\": \"true\"}",
     "https://localhost"},
    {"{\"SessionId\": \"SWEEPAAA_SID\", \"FunctionName\": \"setTolvarineValue\", \"channel\": \"c\", "
     "\"domain_list\": \"localhost\", \"timeout\": \"5\", \"value\": \"kept\"}",
     "https://localhost"},
    {"{\"SessionId\": \"SWEEPAAA_SID\", \"FunctionName\": \"getTolvarineValue\", \"channel\": \"C\"}",
     "https://localhost"},
    {"{\"SessionId\": \"SWEEPBBB_SID\", \"FunctionName\": \"Anything\", \"PathID\": "
     "\"EDAD8E5F2FDE233758B0DEE5AFCF57FD\", \"minServerVersion\": \"" TOLVARINE_VERSION "\"}",
     "https://localhost"},
    {"{\"SessionId\": \"SWEEPCCC_SID\", \"FunctionName\": \"TolvarineEcho\", \"LibDir\": \"KT\", "
     "\"ComName\": \"KTTestAdapter\", \"minServerVersion\": \"1.0\"}",
     "https://refuse.example"},
    {"{\"SessionId\": \"SWEEPAAA_SID\", \"FunctionName\": \"TolvarineRelease\"}", "https://localhost"},
    {"{\"FunctionName\": \"Echo\", \"PathID\": \"14E60165306CFE50400986198004F29C\", "
     "\"minServerVersion\": \"0.9.0.0\"}",
     "https://localhost"},
};
static const size_t kRequestCount = sizeof kRequests / sizeof kRequests[0];

// New session ids from a counter, the same in every run.
static uint64_t idDraws = 0;
static bool countingRandom(void *buffer, int count)
{
    idDraws++;
    memset(buffer, 0, static_cast<size_t>(count));
    memcpy(buffer, &idDraws, std::min(static_cast<size_t>(count), sizeof idDraws));
    return true;
}

struct DispatchSeen {
    std::vector<bool> hasMap;
    std::vector<Text> result;
};

TEST(AllocationFailure, DispatcherFailsCleanly)
{
    usePrivateLogProfile();
    std::string copyDir = makeSweepDir("copies");
    ASSERT_FALSE(copyDir.empty());
    TolvarineSession_setRandomSource(countingRandom);
    testing::internal::CaptureStdout();
    TolvarineSession_Init(copyDir.c_str(), TOLVARINE_ALLOC_SERVICE_DIR);
    testing::internal::GetCapturedStdout();

    // The request maps are made before the sweep: the handler's own part is
    // swept by RequestParsingFailsCleanly.
    std::vector<TolvarineJsonMap *> maps;
    for (const DispatchCase &c : kRequests) {
        maps.push_back(getTolvarineJsonMap(c.json));
        ASSERT_NE(nullptr, maps.back()) << c.json;
    }
    // Each loaded adapter registers the destructors of its statics with the
    // C library, whose list grows in blocks it never gives back: let it grow
    // now to more adapters than a run ever holds at once.
    {
        testing::internal::CaptureStdout();
        for (int i = 0; i < 16; i++) {
            std::string json = "{\"SessionId\": \"PRIME" + std::to_string(i) +
                               "_SID\", \"FunctionName\": \"Echo\", \"minServerVersion\": \"1.0.0.0\", "
                               "\"PathID\": \"" +
                               std::string(kMapAdapter) + "\"}";
            TolvarineJsonMap *request = getTolvarineJsonMap(json.c_str());
            freeTolvarineJsonMap(TolvarineSession_Process(request, "https://localhost"));
            freeTolvarineJsonMap(request);
        }
        TolvarineSession_Final();
        TolvarineSession_Init(copyDir.c_str(), TOLVARINE_ALLOC_SERVICE_DIR);
        testing::internal::GetCapturedStdout();
    }
    int filesBefore = countOpenFiles();

    DispatchSeen seen;
    auto op = [&] {
        seen = DispatchSeen();
        idDraws = 0;
        for (size_t i = 0; i < kRequestCount; i++) {
            TolvarineJsonMap *result = TolvarineSession_Process(maps[i], kRequests[i].origin);
            seen.hasMap.push_back(result != nullptr);
            Text value;
            if (result != nullptr)
                value = takeText(BinarySearchTolvarineJsonMap(
                    result, TolvarineJsonUnit{const_cast<char *>("result"), nullptr, nullptr, 0}, 0,
                    result->unitCount - 1));
            seen.result.push_back(value);
            freeTolvarineJsonMap(result);
        }
        TolvarineSession_Final();
        // The store and the origin patterns are process-wide: a fresh start
        // gives back what this run put there.
        TolvarineSession_Init(copyDir.c_str(), TOLVARINE_ALLOC_SERVICE_DIR);
        // The loader keeps its last error for dlerror, in a block of its own
        // that the second read releases: every run ends without one.
        dlerror();
        dlerror();
    };
    DispatchSeen reference;
    unsigned long long allocations = sweepAllocations(
        op,
        [&](const SweepRun &run) {
            EXPECT_EQ(0, countEntries(copyDir)) << "a private adapter copy is left";
            EXPECT_EQ(filesBefore, countOpenFiles()) << "a file is left open";
            if (run.nth == 0) {
                reference = seen;
                const char *expected[] = {"0",     "1", "0", "kept", "json:", "Refused by KTTestAdapter",
                                          nullptr, "0"};
                for (size_t i = 0; i < kRequestCount; i++) {
                    SCOPED_TRACE(kRequests[i].json);
                    EXPECT_TRUE(seen.hasMap[i]);
                    if (expected[i] == nullptr) {
                        EXPECT_FALSE(seen.result[i].has_value());
                    } else {
                        EXPECT_EQ(0u, seen.result[i].value_or("(none)").rfind(expected[i], 0))
                            << seen.result[i].value_or("(none)");
                    }
                }
                return;
            }
            for (size_t i = 0; i < kRequestCount; i++) {
                SCOPED_TRACE(kRequests[i].json);
                const Text &value = seen.result[i];
                if (!value.has_value() || value == reference.result[i])
                    continue;
                // A request that ran out of memory answers with a result code,
                // the value the store gives on its own failure paths, or what
                // the adapter answers to the request as far as it could be read
                // (a getter out of memory reads like a missing key, so a lost
                // FunctionName reaches the adapter as the empty name): never
                // another session's or another channel's data.
                int64_t code = charToLong(value->c_str(), true);
                bool isCode = !isCharToLongError() && code >= 61001 && code <= 61999;
                bool isAdapterAnswer = value->rfind("map:", 0) == 0 || value->rfind("json:", 0) == 0;
                bool isFailureForm =
                    value->empty() || (i == 1 && *value == "2"); // an earlier try counted once already
                EXPECT_TRUE(isCode || isAdapterAnswer || isFailureForm) << *value;
            }
        },
        [&] { seen = DispatchSeen(); });
    EXPECT_GT(allocations, 100u);
    for (TolvarineJsonMap *map : maps)
        freeTolvarineJsonMap(map);
    TolvarineSession_setRandomSource(nullptr);
    removeTree(copyDir);
}

// ---------------------------------------------------------------------------
// The drop-in folder read at start: more files than the first name list holds.
// ---------------------------------------------------------------------------

TEST(AllocationFailure, RegistrationFolderFailsCleanly)
{
    const int kFiles = 20;
    std::string folder = makeSweepDir("adapters.d");
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    for (int i = 0; i < kFiles; i++) {
        char name[32];
        char text[96];
        snprintf(name, sizeof(name), "/%02d.conf", i);
        snprintf(text, sizeof(text), "C0FFEE%026X Many KTMany%dAdapter\n", i, i);
        std::string path = folder + name;
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, file);
        fputs(text, file);
        fclose(file);
        ASSERT_EQ(0, chmod(path.c_str(), 0644));
    }

    int added = -1;
    int openBefore = countOpenFiles();
    unsigned long long allocations = sweepAllocations(
        [&] {
            TolvarineQueue_clearRegisteredRows();
            added = TolvarinePathRegistry_readFolder(folder.c_str());
        },
        [&](const SweepRun &run) {
            EXPECT_EQ(openBefore, countOpenFiles()) << "the folder and its files are closed";
            // The names are listed before any file is read: a failure there
            // registers nothing, and no run registers a part of them.
            EXPECT_EQ(run.isTaken ? 0 : kFiles, added) << run.output;
            EXPECT_EQ(added, TolvarineQueue_getPathRowCount() - TOLVARINE_PATH_TABLE_ROWS);
        },
        [&] { TolvarineQueue_clearRegisteredRows(); });
    EXPECT_GE(allocations, 3u) << "the name list grows past its first block";
    removeTree(folder);
}
