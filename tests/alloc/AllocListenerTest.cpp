// Allocation failures in the front end: a listener that cannot keep its
// policy record, and requests through a real listener whose handler, or
// the dispatcher behind it, runs out of memory. Each run must end with a
// proper answer or with the connection closed unanswered.
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AllocSweep.h"
#include "ServiceTestListener.h"
#include "session/TolvarineSession.h"
#include "util/Tool.h"

TEST(AllocationFailure, ListenerStartFailsCleanly)
{
    // libmicrohttpd and GnuTLS keep caches of their own across starts.
    setSweepHeapCheck(false);
    bool isRunning = false;
    unsigned long long allocations = sweepAllocations(
        [&] {
            TestListener listener(AF_INET);
            isRunning = listener.isRunning();
        },
        [&](const SweepRun &run) {
            if (!run.isTaken) {
                EXPECT_TRUE(isRunning);
                return;
            }
            EXPECT_FALSE(isRunning);
            EXPECT_NE(std::string::npos, run.output.find("launch state: Fail")) << run.output;
        },
        [] {});
    setSweepHeapCheck(true);
    EXPECT_GE(allocations, 1u);
}

// What one exchange gave: a response (status and result) or none.
struct Exchange {
    bool isAnswered = false;
    long status = 0;
    std::string result;
};

static HttpRequest makeRequest(const TestListener &listener, const std::string &json, const char *host)
{
    HttpRequest request = listener.request();
    request.hasParameter = true;
    request.parameter = base64Encode(json);
    request.headers.push_back("Origin: https://localhost");
    if (host != nullptr)
        request.headers.push_back(std::string("Host: ") + host);
    request.timeoutSeconds = 10;
    return request;
}

static Exchange readReply(const HttpReply &reply)
{
    Exchange seen;
    seen.isAnswered = reply.curlCode == 0;
    seen.status = reply.status;
    std::vector<std::pair<std::string, std::string>> units;
    if (seen.isAnswered && decodeResultBody(reply.body, &units)) {
        for (const auto &unit : units) {
            if (unit.first == "result")
                seen.result = unit.second;
        }
    }
    return seen;
}

TEST(AllocationFailure, RequestsThroughAListenerFailCleanly)
{
    usePrivateLogProfile();
    std::string copyDir = makeSweepDir("listener");
    ASSERT_FALSE(copyDir.empty());
    testing::internal::CaptureStdout();
    TolvarineSession_Init(copyDir.c_str(), TOLVARINE_ALLOC_SERVICE_DIR);
    auto listener = std::make_unique<TestListener>(AF_INET);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(listener->isRunning());

    // One connection: a request with a foreign Host (answered by the
    // handler itself), then an echo that opens a session, and an adapter call.
    static const char kEcho[] =
        "{\"SessionId\": \"SWEEPWEB_SID\", \"FunctionName\": \"TolvarineEcho\", \"PathID\": "
        "\"14E60165306CFE50400986198004F29C\", \"minServerVersion\": \"1.0.0.0\"}";
    static const char kCall[] = "{\"SessionId\": \"SWEEPWEB_SID\", \"FunctionName\": \"Lines\"}";
    const std::vector<HttpRequest> requests = {
        makeRequest(*listener, kEcho, "example.com"),
        makeRequest(*listener, kEcho, nullptr),
        makeRequest(*listener, kCall, nullptr),
    };
    std::vector<Exchange> seen;
    setSweepHeapCheck(false); // the listener's thread and libraries hold caches of their own
    unsigned long long allocations = sweepAllocations(
        [&] {
            for (const HttpReply &reply : sendRequests(requests))
                seen.push_back(readReply(reply));
            // Whatever the failure left open is closed before the next run.
            TolvarineSession_Final();
            TolvarineSession_Init(copyDir.c_str(), TOLVARINE_ALLOC_SERVICE_DIR);
        },
        [&](const SweepRun &run) {
            const char *expected[] = {"61904", "0", "line one\nline two"};
            EXPECT_EQ(0, countEntries(copyDir)) << "a private adapter copy is left";
            for (size_t i = 0; i < seen.size(); i++) {
                SCOPED_TRACE(i);
                if (run.nth == 0) {
                    ASSERT_EQ(3u, seen.size());
                    EXPECT_TRUE(seen[i].isAnswered);
                    EXPECT_EQ(expected[i], seen[i].result);
                    continue;
                }
                // Unanswered (the connection closed), or answered with 200
                // and the right result, a result code, no result at all, or
                // the adapter's answer to the request as far as it could be
                // read (a FunctionName lost to the failure reads as empty).
                if (!seen[i].isAnswered)
                    continue;
                EXPECT_EQ(200, seen[i].status);
                const std::string &result = seen[i].result;
                bool isCode = result.size() == 5 && result.rfind("61", 0) == 0;
                bool isAdapterAnswer = result.rfind("map:", 0) == 0;
                EXPECT_TRUE(result == expected[i] || isCode || isAdapterAnswer || result.empty()) << result;
            }
        },
        [&] { seen.clear(); });
    setSweepHeapCheck(true);
    EXPECT_GT(allocations, 20u);
    testing::internal::CaptureStdout();
    listener.reset();
    TolvarineSession_Final();
    testing::internal::GetCapturedStdout();
    removeTree(copyDir);
}
