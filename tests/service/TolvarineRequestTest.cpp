// The HTTP contract of the request handler, through a real listener on a free
// port and a real TLS client.
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "ServiceTestListener.h"
#include "service/TolvarineRequest.h"
#include "session/TolvarineDispatcher.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WipeRecord.h"
#include "util/Tool.h"

// {"FunctionName":"TolvarineEcho"} names no adapter, so the dispatcher
// refuses it with 61009; the body is that map with its value in Base64.
static const char kEchoJson[] = "{\"FunctionName\":\"TolvarineEcho\"}";
static const char kRefusedBody[] = "{\"result\": \"NjEwMDk=\"}";  // "61009"
static const char kNotLocalBody[] = "{\"result\": \"NjE5MDQ=\"}"; // "61904"
static const char kStoppingBody[] = "{\"result\": \"NjE5MDk=\"}"; // "61909"

// Written the way joinOurHeaders gives them: names in the order of the reply, joined by a comma
// without a blank. A known header that is missing, added or moved makes the text differ.
static const char kPostHeaders[] = "Access-Control-Allow-Origin,X-XSS-Protection";
static const char kKeepAliveHeaders[] = "Access-Control-Allow-Origin,Keep-Alive,X-XSS-Protection";
static const char kPreflightHeaders[] = "Access-Control-Allow-Origin,Access-Control-Allow-Methods,"
                                        "Access-Control-Allow-Private-Network,Access-Control-Max-Age";
static const char kKeepAlivePreflightHeaders[] =
    "Access-Control-Allow-Origin,Keep-Alive,Access-Control-Allow-Methods,"
    "Access-Control-Allow-Private-Network,Access-Control-Max-Age";

// FORM and MULTIPART both go out through the request's parameter and differ only in its multipart
// flag. RAW goes out through rawBody, and such a row brings its own Content-Type header.
enum BodyKind { NO_BODY, FORM, MULTIPART, RAW };

// One row of the contract table. "%PORT%" in a header stands for the
// listener's port. status 0 means that no response comes back.
struct ContractCase {
    const char *reason;
    const char *method;
    BodyKind bodyKind;
    const char *body; // FORM/MULTIPART: JSON, sent Base64; RAW: as it stands
    // Sent after withPort has filled in the port. libcurl drops a header that has nothing after
    // its colon, which is how the row with "Host:" sends none.
    std::vector<std::string> headers;
    // With 0 the expected body and headers are not looked at and may be null. With any other
    // status both must be set, because they are compared with the reply.
    long status;
    const char *expectedBody;
    const char *expectedHeaders; // our headers in their order
    // Searched for anywhere in what the handler printed during the request; null skips the check.
    const char *expectedLine;    // fragment of the status lines
};

// clang-format off
static const ContractCase kContract[] = {
    {"url-encoded form with the echo request", "POST", FORM, kEchoJson, {}, 200, kRefusedBody,
     kPostHeaders, "TLS version: TLS 1.3"},
    {"multipart form reads the same field", "POST", MULTIPART, kEchoJson, {}, 200, kRefusedBody,
     kPostHeaders, "Host: localhost:%PORT%"},
    {"a request without Origin passes the empty text", "POST", FORM, kEchoJson, {}, 200,
     kRefusedBody, kPostHeaders, "] Origin: \n"},
    {"the Origin reaches the dispatcher", "POST", FORM, kEchoJson,
     {"Origin: https://localhost", "Referer: https://localhost/page"}, 200, kRefusedBody,
     kPostHeaders, "] Origin: https://localhost\n"},
    {"Host by IPv4 loopback address passes", "POST", FORM, kEchoJson,
     {"Host: 127.0.0.1:%PORT%"}, 200, kRefusedBody, kPostHeaders, "Host: 127.0.0.1:%PORT%"},
    {"Host by IPv6 address is not local", "POST", FORM, kEchoJson, {"Host: [::1]:%PORT%"}, 200,
     kNotLocalBody, kPostHeaders, "This connection is NOT from localhost"},
    {"Host without a port is not local", "POST", FORM, kEchoJson, {"Host: localhost"}, 200,
     kNotLocalBody, kPostHeaders, "Host: localhost\n"},
    {"Host prefixes are case-sensitive", "POST", FORM, kEchoJson, {"Host: LOCALHOST:%PORT%"},
     200, kNotLocalBody, kPostHeaders, "This connection is NOT from localhost"},
    {"a missing Host is not local", "POST", FORM, kEchoJson, {"Host:"}, 200, kNotLocalBody,
     kPostHeaders, "] Host: \n"},
    {"Host of another machine", "POST", FORM, kEchoJson, {"Host: example.com:%PORT%"}, 200,
     kNotLocalBody, kPostHeaders, "This connection is NOT from localhost"},
    // 10 + 60 characters: judged and shown by the first 63 (10 + 53).
    {"a long Host is cut to its first 63 characters", "POST", FORM, kEchoJson,
     {"Host: localhost:555555555555555555555555555555555555555555555555555555555555"}, 200,
     kRefusedBody, kPostHeaders, "] Host: localhost:55555555555555555555555555555555555555555555555555555\n"},
    {"keep-alive gets the Keep-Alive header", "POST", FORM, kEchoJson,
     {"Connection: keep-alive"}, 200, kRefusedBody, kKeepAliveHeaders, "Test Mode"},
    {"keep-alive is compared without case", "POST", FORM, kEchoJson,
     {"Connection: Keep-ALIVE"}, 200, kRefusedBody, kKeepAliveHeaders, "Test Mode"},
    {"preflight with both headers", "OPTIONS", NO_BODY, nullptr,
     {"Access-Control-Request-Method: POST", "Access-Control-Request-Private-Network: true"},
     204, "", kPreflightHeaders, nullptr},
    {"preflight on a keep-alive connection", "OPTIONS", NO_BODY, nullptr,
     {"Access-Control-Request-Method: POST", "Access-Control-Request-Private-Network: true",
      "Connection: keep-alive"},
     204, "", kKeepAlivePreflightHeaders, nullptr},
    {"preflight without the private-network header", "OPTIONS", NO_BODY, nullptr,
     {"Access-Control-Request-Method: POST"}, 0, nullptr, nullptr,
     "Request method error: OPTIONS"},
    {"preflight values are exact", "OPTIONS", NO_BODY, nullptr,
     {"Access-Control-Request-Method: post", "Access-Control-Request-Private-Network: true"}, 0,
     nullptr, nullptr, "Request method error: OPTIONS"},
    {"GET is no method of the service", "GET", NO_BODY, nullptr, {}, 0, nullptr, nullptr,
     "Request method error: GET"},
    {"DELETE is no method of the service", "DELETE", NO_BODY, nullptr, {}, 0, nullptr, nullptr,
     "Request method error: DELETE"},
    {"a JSON body is no form", "POST", RAW, kEchoJson, {"Content-Type: application/json"}, 0,
     nullptr, nullptr, nullptr},
    {"a form without the field", "POST", RAW, "Other=abc",
     {"Content-Type: application/x-www-form-urlencoded"}, 0, nullptr, nullptr, "Test Mode"},
    {"the field is not Base64 of a JSON object", "POST", FORM, "{\"cut\": \"", {}, 0, nullptr,
     nullptr, "Memory allocate fail at file: Tolvarine"},
    {"percent-encoded Base64 left in the text is repaired", "POST", RAW,
     "Parameter=eyJGdW5jdGlvbk5hbWUiOiJUb2x2YXJpbmVFY2hvIn0%253D",
     {"Content-Type: application/x-www-form-urlencoded"}, 200, kRefusedBody, kPostHeaders,
     "Test Mode"},
};
// clang-format on

static std::string withPort(std::string text, int port)
{
    // Only the first placeholder is replaced, and a text without one comes back as it was. With
    // port 40123, "Host: [::1]:%PORT%" becomes "Host: [::1]:40123"; the 6 below is the length of
    // "%PORT%".
    size_t at = text.find("%PORT%");
    if (at != std::string::npos)
        text.replace(at, 6, std::to_string(port));
    return text;
}

// Picks the service's own headers out of a reply, so that others, such as Date, do not disturb the
// comparison. A reply with Date, Access-Control-Allow-Origin and X-XSS-Protection gives exactly
// kPostHeaders.
static std::string joinOurHeaders(const HttpReply &reply)
{
    static const char *ours[] = {"Access-Control-Allow-Origin",
                                 "Keep-Alive",
                                 "X-XSS-Protection",
                                 "Access-Control-Allow-Methods",
                                 "Access-Control-Allow-Private-Network",
                                 "Access-Control-Max-Age"};
    std::string joined;

    // The reply drives the outer loop, so the result keeps the reply's order; with the loops
    // swapped it would have the table's order and a moved header would go unnoticed. The match
    // ignores case, but the table's spelling is what gets joined.
    for (const std::string &name : reply.headerNames())
        for (const char *known : ours)
            if (strcasecmp(name.c_str(), known) == 0)
                joined += (joined.empty() ? "" : ",") + std::string(known);
    return joined;
}

// All tests of the fixture share one IPv4 listener, so whatever a test changes for it, such as an
// allocation set to fail, has to be undone before that test ends.
class RequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { listener_ = new TestListener(AF_INET); }
    static void TearDownTestSuite()
    {
        delete listener_;
        listener_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(listener_->isRunning()) << "the listener did not start"; }

    static TestListener *listener_;
};

TestListener *RequestTest::listener_ = nullptr;

// Each row builds a request of its own, sends it while standard output is captured, and compares
// reply and log. The rows share the listener, so a row also shows that the one before it, dropped
// or answered, left the listener working.
TEST_F(RequestTest, ContractTable)
{
    for (const ContractCase &c : kContract) {
        SCOPED_TRACE(c.reason);
        HttpRequest request = listener_->request();
        request.method = c.method;
        for (const std::string &header : c.headers)
            request.headers.push_back(withPort(header, listener_->port()));
        if (c.bodyKind == FORM || c.bodyKind == MULTIPART) {
            request.hasParameter = true;
            // The body is encoded correctly in every such row, the cut JSON included, so that row
            // fails where the decoded text is parsed and not where it is decoded.
            request.parameter = base64Encode(c.body);
            request.multipart = c.bodyKind == MULTIPART;
        } else if (c.bodyKind == RAW) {
            // Nothing is encoded here, so a row can send a doubly escaped field: "%253D" becomes
            // "%3D" when the form is decoded, and the handler has to turn that rest into "=". The
            // echo JSON has 32 bytes, which need 44 Base64 characters, the last of them that "=".
            request.hasRawBody = true;
            request.rawBody = c.body;
        }

        // The handler runs in this process on the listener's thread, so its lines can be captured
        // here. Capturing starts just before the request and stops after the reply, which keeps
        // the search to this row's lines.
        StdoutCapture capture;
        HttpReply reply = sendRequest(request);
        std::string lines = stripAnsi(capture.stop());

        EXPECT_EQ(c.status, reply.status);
        if (c.status == 0) {
            EXPECT_NE(CURLE_OK, reply.curlCode);
        } else {
            EXPECT_EQ(c.expectedBody, reply.body);
            EXPECT_EQ(c.expectedHeaders, joinOurHeaders(reply));
            EXPECT_EQ("*", reply.header("Access-Control-Allow-Origin"));
            EXPECT_FALSE(reply.hasHeader("Content-Type"));
        }
        if (c.expectedLine != nullptr) {
            EXPECT_NE(std::string::npos, lines.find(withPort(c.expectedLine, listener_->port()))) << lines;
        }
    }
}

// The table compares header names, and a value only for Access-Control-Allow-Origin; the other
// values are fixed here. The POST asks for keep-alive because without it the answer has no
// Keep-Alive header to look at.
TEST_F(RequestTest, HeaderValuesFollowTheContract)
{
    HttpRequest post = listener_->request();
    post.hasParameter = true;
    post.parameter = base64Encode(kEchoJson);
    post.headers.push_back("Connection: keep-alive");
    HttpRequest preflight = listener_->request();
    preflight.method = "OPTIONS";
    preflight.headers = {"Access-Control-Request-Method: POST",
                         "Access-Control-Request-Private-Network: true"};

    HttpReply postReply = sendRequest(post);
    HttpReply preflightReply = sendRequest(preflight);

    EXPECT_EQ("timeout=15, max=100", postReply.header("Keep-Alive"));
    EXPECT_EQ("1; mode=block", postReply.header("X-XSS-Protection"));
    EXPECT_EQ("POST", preflightReply.header("Access-Control-Allow-Methods"));
    EXPECT_EQ("true", preflightReply.header("Access-Control-Allow-Private-Network"));
    EXPECT_EQ("30", preflightReply.header("Access-Control-Max-Age"));
    EXPECT_FALSE(preflightReply.hasHeader("X-XSS-Protection"));
    EXPECT_EQ("", preflightReply.body);
}

TEST_F(RequestTest, TlsTwelveIsNamedInTheLog)
{
    HttpRequest request = listener_->request();
    request.hasParameter = true;
    request.parameter = base64Encode(kEchoJson);
    // libcurl takes both ends of the version range in one number, the lowest version in the lower
    // 16 bits and the highest above them. Here both are 1.2 (6 and 6 << 16, together 0x60006), so
    // the handshake cannot settle on 1.3.
    request.maxTlsVersion =
        static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);

    StdoutCapture capture;
    HttpReply reply = sendRequest(request);
    std::string lines = stripAnsi(capture.stop());

    EXPECT_EQ(200, reply.status);
    EXPECT_NE(std::string::npos, lines.find("TLS version: TLS 1.2")) << lines;
}

TEST_F(RequestTest, FailedRequestLeavesNoBodyForTheNext)
{
    // The first request is answered before its field is decoded (the Host is
    // not local); the second on the same connection carries no field and
    // must not see the first one's.
    HttpRequest first = listener_->request();
    first.hasParameter = true;
    first.parameter = base64Encode(kEchoJson);
    first.headers.push_back("Host: example.com:1");
    HttpRequest second = listener_->request();
    // A well-formed form under another field name, sent with the default Host, so that nothing but
    // the missing field ends this request.
    second.hasRawBody = true;
    second.rawBody = "Other=1";
    second.headers.push_back("Content-Type: application/x-www-form-urlencoded");

    std::vector<HttpReply> replies = sendRequests({first, second});

    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ(kNotLocalBody, replies[0].body);
    // Had the first field been kept, this request would have got an answer with status 200, since
    // its own Host is local.
    EXPECT_EQ(0, replies[1].status);
}

TEST_F(RequestTest, ParameterPastTheLimitEndsTheRequestAndServiceGoesOn)
{
    HttpRequest tooLong = listener_->request();
    tooLong.hasRawBody = true;
    // One byte past the limit. "A" needs no escaping, so the field is as long after form decoding
    // as it is on the wire.
    tooLong.rawBody = "Parameter=" + std::string(TOLVARINE_PARAMETER_LIMIT + 1, 'A');
    tooLong.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    tooLong.timeoutSeconds = 120;
    HttpRequest next = listener_->request();
    next.hasParameter = true;
    next.parameter = base64Encode(kEchoJson);

    StdoutCapture capture;
    HttpReply tooLongReply = sendRequest(tooLong);
    std::string lines = stripAnsi(capture.stop());
    HttpReply nextReply = sendRequest(next);

    EXPECT_EQ(0, tooLongReply.status);
    // 67108864 is 64 * 1024 * 1024, so a changed TOLVARINE_PARAMETER_LIMIT has to be changed here
    // too. "Test Mode" must be missing, because the request ends before the step that prints it.
    EXPECT_NE(std::string::npos, lines.find("Parameter too large, limit in bytes: 67108864"));
    EXPECT_EQ(std::string::npos, lines.find("Test Mode"));
    EXPECT_EQ(kRefusedBody, nextReply.body);
}

// The bytes a body took from the budget of bodies in flight come back
// however its request ends.
TEST_F(RequestTest, BodyBudgetIsReturnedOnEveryPath)
{
    struct BudgetCase {
        const char *why;
        std::string rawBody;
        long bytesPerSecond; // 0: at full speed
        long timeoutSeconds;
    };
    const BudgetCase kCases[] = {
        {"answered", "Parameter=" + base64Encode(kEchoJson), 0, 20},
        {"dropped as oversized", "Parameter=" + std::string(TOLVARINE_PARAMETER_LIMIT + 1, 'A'), 0, 120},
        {"refused by the parser", "Parameter=" + std::string(1 << 20, 'A'), 0, 20},
        {"connection closed in the middle of the body", "Parameter=" + std::string(4 << 20, 'A'), 1 << 20, 1},
    };
    for (const BudgetCase &c : kCases) {
        SCOPED_TRACE(c.why);
        HttpRequest request = listener_->request();
        request.hasRawBody = true;
        request.rawBody = c.rawBody;
        request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        request.maxSendBytesPerSecond = c.bytesPerSecond;
        request.timeoutSeconds = c.timeoutSeconds;
        StdoutCapture capture;
        sendRequest(request);
        // request_completed runs on the listener's thread.
        for (int i = 0; i < 2000 && TolvarineRequest_bodyBytesInFlight() != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        capture.stop();
        EXPECT_EQ(0u, TolvarineRequest_bodyBytesInFlight());
    }
}

// One site's pages queue bodies whose declared lengths would fill the
// budget, sending them slowly so that they hold it. The site holds no more
// than its share: its further bodies are dropped with the over-budget lines,
// while a page of another site sends a body of the same size and is served,
// and a site of its own holds nothing once its requests are over.
TEST_F(RequestTest, OneSiteCannotHoldTheBodyBudget)
{
    static const size_t kBodyBytes = 6u * 1024 * 1024;
    static const int kHogs = 12;
    // An echo with a long filler, so that the page that is served gets its
    // answer (61009: it names no adapter).
    std::string json =
        "{\"FunctionName\":\"TolvarineEcho\",\"pad\":\"" + std::string(kBodyBytes / 4 * 3 - 48, 'A') + "\"}";
    std::string slowBody = "Parameter=";
    for (char c : base64Encode(json))
        slowBody += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    // The hogs send slowly until they are given up, once the other site's
    // page has been answered: they hold their share however long that takes.
    std::atomic<bool> isHogGivenUp{false};
    auto bodyRequest = [&](const std::string &origin, long bytesPerSecond, long timeoutSeconds) {
        HttpRequest request = listener_->request();
        request.hasRawBody = true;
        request.rawBody = slowBody;
        request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        request.headers.push_back("Origin: " + origin);
        request.maxSendBytesPerSecond = bytesPerSecond;
        request.timeoutSeconds = timeoutSeconds;
        return request;
    };

    StdoutCapture capture;
    std::vector<std::thread> hogs;
    for (int i = 0; i < kHogs; i++) {
        HttpRequest request = bodyRequest("https://p" + std::to_string(i) + ".evil.example", 256 * 1024, 120);
        request.isGivenUp = &isHogGivenUp;
        hogs.emplace_back([request] { sendRequest(request); });
    }
    // Wait until every hog was taken in or dropped.
    for (int i = 0; i < 3000; i++) {
        std::string lines = stripAnsi(capture.peek());
        size_t dropped = countOccurrences(lines, "Site over its share");
        if (dropped + 2 >= kHogs && TolvarineRequest_siteBytesInFlight("https://evil.example") > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t held = TolvarineRequest_siteBytesInFlight("https://any.evil.example");

    // Another site's body of the same size, sent at full speed, is read and
    // answered while the hogs still hold their share.
    HttpReply other = sendRequest(bodyRequest("https://victim.example", 0, 60));
    size_t heldAfter = TolvarineRequest_siteBytesInFlight("https://evil.example");

    isHogGivenUp.store(true);
    for (std::thread &hog : hogs)
        hog.join();
    for (int i = 0; i < 2000 && TolvarineRequest_bodyBytesInFlight() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string lines = stripAnsi(capture.stop());
    // Checked once the capture is over, so that a failure is seen.
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, TOLVARINE_BODY_SITE_SHARE);
    EXPECT_EQ(200, other.status) << lines.substr(0, 3000);
    EXPECT_EQ(kRefusedBody, other.body);
    EXPECT_GT(heldAfter, 0u) << "the hogs ended too early";
    size_t dropped =
        countOccurrences(lines, "[Warning] Site over its share of the body budget: evil.example\n");
    // Each hog holds its block and decoding room (some 21.5 MiB): two fit in
    // a quarter of the budget, the other ten are dropped. (Without the share
    // eleven would fit, and the other site's body would be dropped.)
    EXPECT_EQ(static_cast<size_t>(kHogs - 2), dropped) << lines.substr(0, 4000);
    EXPECT_NE(std::string::npos, lines.find("Bodies in flight over budget, limit in bytes: 268435456"));
    EXPECT_EQ(std::string::npos, lines.find("share of the body budget: victim.example"));
    EXPECT_EQ(0u, TolvarineRequest_bodyBytesInFlight());
    EXPECT_EQ(0u, TolvarineRequest_siteBytesInFlight("https://evil.example"));
}

TEST_F(RequestTest, ParameterAtTheLimitIsRead)
{
    HttpRequest atLimit = listener_->request();
    atLimit.hasRawBody = true;
    // Not Base64 of a JSON object: read whole, decoded, then refused by the
    // parser; the point is that it is read.
    atLimit.rawBody = "Parameter=" + std::string(TOLVARINE_PARAMETER_LIMIT, 'A');
    atLimit.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    atLimit.timeoutSeconds = 120;

    StdoutCapture capture;
    HttpReply reply = sendRequest(atLimit);
    std::string lines = stripAnsi(capture.stop());

    EXPECT_EQ(0, reply.status);
    EXPECT_EQ(std::string::npos, lines.find("Parameter too large")) << lines.substr(0, 2000);
    EXPECT_NE(std::string::npos, lines.find("Test Mode"));
}

TEST_F(RequestTest, DecodedBodyIsWipedPastAnInnerZero)
{
    // The map is parsed up to the zero; the bytes after it (a PIN here) are
    // the page's too, and are wiped with the rest of the decoded field.
    const std::string decoded = std::string(kEchoJson) + std::string(1, '\0') + "pin=123456";
    HttpRequest request = listener_->request();
    request.hasParameter = true;
    // The std::string carries its own length, so the bytes after the zero are encoded too: 32 of
    // JSON, the zero and 10 more, 43 in all.
    request.parameter = base64Encode(decoded);

    WipeRecord record;
    HttpReply reply = sendRequest(request);
    EXPECT_EQ(kRefusedBody, reply.body);
    // A wipe measured by the length of the C string would cover 32 bytes and not the 43 asked for
    // here.
    EXPECT_TRUE(record.hasZeroedWipeOf(decoded.size()));
}

TEST_F(RequestTest, StateThatCannotBeAllocatedClosesTheConnection)
{
    HttpRequest request = listener_->request();
    request.hasParameter = true;
    request.parameter = base64Encode(kEchoJson);

    // The request's state is the first block the listener thread asks for.
    setNewMemFailAt(1);
    HttpReply failed = sendRequest(request);
    // Set back before the second request, whose own allocations must go through; the shared
    // listener then serves the same request as usual.
    setNewMemFailAt(0);
    HttpReply served = sendRequest(request);

    EXPECT_EQ(0, failed.status);
    EXPECT_EQ(kRefusedBody, served.body);
}

// Stands outside the fixture because it needs two listeners of its own. Each thread writes only to
// its own vector, sized beforehand, so no lock is needed, and the replies are read after both
// joins.
TEST(RequestListeners, TwoListenersAnswerAtTheSameTime)
{
    TestListener ipv4(AF_INET);
    TestListener ipv6(AF_INET6);
    ASSERT_TRUE(ipv4.isRunning());
    ASSERT_TRUE(ipv6.isRunning());
    HttpRequest toIpv4 = ipv4.request();
    HttpRequest toIpv6 = ipv6.request();
    toIpv4.hasParameter = toIpv6.hasParameter = true;
    toIpv4.parameter = toIpv6.parameter = base64Encode(kEchoJson);
    std::vector<HttpReply> ipv4Replies(8);
    std::vector<HttpReply> ipv6Replies(8);

    std::thread first([&] {
        for (HttpReply &reply : ipv4Replies)
            reply = sendRequest(toIpv4);
    });
    std::thread second([&] {
        for (HttpReply &reply : ipv6Replies)
            reply = sendRequest(toIpv6);
    });
    first.join();
    second.join();

    for (const HttpReply &reply : ipv4Replies)
        EXPECT_EQ(kRefusedBody, reply.body);
    for (const HttpReply &reply : ipv6Replies)
        EXPECT_EQ(kRefusedBody, reply.body);
}

// A listener's requests reach the dispatcher it was started with: one whose
// final routine has run answers 61909, while the process's, on a listener of
// its own, still refuses the adapterless echo with 61009.
TEST(RequestListeners, EachListenerServesItsOwnDispatcher)
{
    std::string folder = makeTempFolder("own-dispatcher");
    TolvarineDispatcher closed;
    {
        StdoutCapture capture;
        TolvarineSession_Init(closed, (folder + "/copy").c_str(), folder.c_str());
        TolvarineSession_Final(closed);
        capture.stop();
    }
    TestListener toClosed(AF_INET, &closed);
    TestListener toProcess(AF_INET);
    ASSERT_TRUE(toClosed.isRunning());
    ASSERT_TRUE(toProcess.isRunning());
    HttpRequest request = toClosed.request();
    request.hasParameter = true;
    request.parameter = base64Encode(kEchoJson);

    StdoutCapture capture;
    HttpReply fromClosed = sendRequest(request);
    request.url = toProcess.request().url;
    request.resolve = toProcess.request().resolve;
    HttpReply fromProcess = sendRequest(request);
    capture.stop();

    EXPECT_EQ(200, fromClosed.status);
    EXPECT_EQ(kStoppingBody, fromClosed.body);
    EXPECT_EQ(200, fromProcess.status);
    EXPECT_EQ(kRefusedBody, fromProcess.body);
    removeTree(folder);
}

TEST(RequestWithoutTls, MissingTlsInformationIsAnswered61001)
{
    // A listener without TLS: libmicrohttpd has no protocol to report, which
    // is how the handler sees a connection whose TLS information is missing.
    struct MHD_Daemon *plain =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, answer_to_connection, nullptr,
                         MHD_OPTION_NOTIFY_COMPLETED, request_completed, nullptr, MHD_OPTION_END);
    ASSERT_NE(nullptr, plain);
    // The daemon was started on port 0, which lets the system choose a free one, so the real port
    // has to be asked for.
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(plain, MHD_DAEMON_INFO_BIND_PORT);
    ASSERT_NE(nullptr, info);
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(info->port) + "/";
    request.hasParameter = true;
    request.parameter = base64Encode(kEchoJson);

    StdoutCapture capture;
    HttpReply reply = sendRequest(request);
    std::string lines = stripAnsi(capture.stop());
    MHD_stop_daemon(plain);

    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("{\"result\": \"NjEwMDE=\"}", reply.body); // "61001"
    EXPECT_EQ(kPostHeaders, joinOurHeaders(reply));
    EXPECT_NE(std::string::npos, lines.find("[Warning] Get connection information error\n")) << lines;
    // No Host line: the missing TLS information ends the request before its Host is printed.
    EXPECT_EQ(std::string::npos, lines.find("Host: ")) << lines;
}
