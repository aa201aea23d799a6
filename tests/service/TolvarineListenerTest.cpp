// The listener: launch lines, accept policy, TLS versions, connection limits,
// the cipher-suite listing and the log bridge.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "ServiceTestListener.h"
#include "service/TolvarineHeaderDeadline.h"
#include "service/TolvarineListener.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestSupport.h"
#include "util/LineLimit.h"

// These tests want every refusal line: each look at the limit's clock is a
// new second, so no line is held back.
static int64_t nextSecond()
{
    static std::atomic<int64_t> second{0};
    return second++;
}
static const bool isEverySecondNew = (setLineLimitClock(nextSecond), true);

static struct sockaddr_in loopbackAddress(const char *address, int port)
{
    struct sockaddr_in made = {};

    made.sin_family = AF_INET;
    made.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &made.sin_addr);
    return made;
}

// A plain TCP connection to 127.0.0.1:port; -1 on failure.
static int connectTcp(int port)
{
    struct sockaddr_in address = loopbackAddress("127.0.0.1", port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);

    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Waits up to seconds for the peer to close fd, reading whatever it sends
// first (a TLS alert, say). True when it closed.
static bool closedByPeer(int fd, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[256];

    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        struct pollfd watched = {fd, POLLIN, 0};

        if (poll(&watched, 1, static_cast<int>(left.count()) + 1) <= 0)
            return false;
        if (recv(fd, buffer, sizeof(buffer), 0) <= 0)
            return true;
    }
    return false;
}

static unsigned int currentConnections(struct MHD_Daemon *daemon)
{
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info != nullptr ? info->num_connections : 0;
}

TEST(StartDaemon, LaunchLinesNameAddressAndPort)
{
    StdoutCapture capture;
    TestListener ipv4(AF_INET);
    TestListener ipv6(AF_INET6);
    std::string lines = stripAnsi(capture.stop());

    ASSERT_TRUE(ipv4.isRunning());
    ASSERT_TRUE(ipv6.isRunning());
    EXPECT_NE(std::string::npos, lines.find("[Normal] KTTolvarine at 127.0.0.1:0 launch state: Success\n"))
        << lines;
    EXPECT_NE(std::string::npos, lines.find("[Normal] KTTolvarine at [::1]:0 launch state: Success\n"))
        << lines;
}

TEST(StartDaemon, UnknownFamilyStartsNothing)
{
    struct sockaddr_un local = {};
    local.sun_family = AF_UNIX;

    StdoutCapture capture;
    struct MHD_Daemon *daemon = StartDaemon(
        11, reinterpret_cast<struct sockaddr *>(&local), TestListener::certificate().certPem.c_str(),
        TestListener::certificate().keyPem.c_str(), kServicePriority, nullptr);
    std::string lines = stripAnsi(capture.stop());

    EXPECT_EQ(nullptr, daemon);
    EXPECT_NE(std::string::npos, lines.find("[Error] Unknow address family: 1\n")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("launch state")) << lines;
}

TEST(StartDaemon, TakenPortFailsAfterTheLibraryReason)
{
    struct sockaddr_in address = loopbackAddress("127.0.0.1", 0);
    socklen_t length = sizeof(address);
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(holder, 1));
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<struct sockaddr *>(&address), &length));
    int port = ntohs(address.sin_port);

    StdoutCapture capture;
    struct MHD_Daemon *daemon = StartDaemon(
        11, reinterpret_cast<struct sockaddr *>(&address), TestListener::certificate().certPem.c_str(),
        TestListener::certificate().keyPem.c_str(), kServicePriority, nullptr);
    std::string lines = stripAnsi(capture.stop());
    close(holder);

    EXPECT_EQ(nullptr, daemon);
    // The holder is this test process, and the line names it.
    std::string launchLine = "[Warning] KTTolvarine at 127.0.0.1:" + std::to_string(port) +
                             " launch state: Fail, the address is held by " + selfAsHolder() + "\n";
    size_t launchAt = lines.find(launchLine);
    ASSERT_NE(std::string::npos, launchAt) << lines;
    // libmicrohttpd's own reason comes through MHD_Logger first.
    EXPECT_NE(std::string::npos, lines.substr(0, launchAt).find("bind")) << lines;
}

// isAccepted: the address passes. The test of the peer socket's owner
// follows, and without a listener record as the context it refuses.
struct PeerCase {
    const char *reason;
    const char *address;
    bool isAccepted;
};

static const PeerCase kPeers[] = {
    {"the local peer", "127.0.0.1", true},
    {"another loopback address", "127.0.0.2", false},
    {"the end of the loopback block", "127.255.255.254", false},
    {"a remote peer", "192.0.2.7", false},
    {"the unspecified address", "0.0.0.0", false},
};

TEST(Apc, AdmitsOnly127001)
{
    for (const PeerCase &c : kPeers) {
        SCOPED_TRACE(c.reason);
        struct sockaddr_in peer = loopbackAddress(c.address, 40000);

        StdoutCapture capture;
        enum MHD_Result result = apc(nullptr, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer));
        std::string lines = stripAnsi(capture.stop());

        EXPECT_EQ(MHD_NO, result);
        if (c.isAccepted) {
            EXPECT_EQ(std::string::npos, lines.find("Illegal connection ip: ")) << lines;
            EXPECT_NE(std::string::npos, lines.find("[Warning] Illegal connection user: unknown\n")) << lines;
        } else {
            EXPECT_NE(std::string::npos,
                      lines.find(std::string("[Warning] Illegal connection ip: ") + c.address + "\n"))
                << lines;
        }
    }
}

TEST(Apc, RefusesAnIpv6Peer)
{
    struct sockaddr_in6 peer = {};
    peer.sin6_family = AF_INET6;
    peer.sin6_addr = in6addr_loopback;

    StdoutCapture capture;
    EXPECT_EQ(MHD_NO, apc(nullptr, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer)));
    EXPECT_NE(std::string::npos, stripAnsi(capture.stop()).find("Illegal connection ip: "));
}

TEST(Listener, PeerBoundTo127002IsRefusedBeforeAnyRequest)
{
    TestListener listener(AF_INET);
    ASSERT_TRUE(listener.isRunning());
    HttpRequest request = listener.request();
    request.hasParameter = true;
    request.parameter = base64Encode("{\"FunctionName\":\"TolvarineEcho\"}");
    request.interface = "host!127.0.0.2";

    StdoutCapture capture;
    HttpReply refused = sendRequest(request);
    std::string lines = stripAnsi(capture.stop());
    request.interface.clear();
    HttpReply served = sendRequest(request);

    EXPECT_EQ(0, refused.status);
    EXPECT_NE(std::string::npos, lines.find("[Warning] Illegal connection ip: 127.0.0.2\n")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("Test Mode")) << lines;
    EXPECT_EQ(200, served.status);
}

struct VersionCase {
    const char *reason;
    const char *priority;
    bool isAccepted;
};

static const VersionCase kVersions[] = {
    {"TLS 1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.3", true},
    {"TLS 1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2", true},
    {"TLS 1.1 is refused", "NORMAL:-VERS-ALL:+VERS-TLS1.1", false},
    {"TLS 1.0 is refused", "NORMAL:-VERS-ALL:+VERS-TLS1.0", false},
    {"SHA-1 MACs only are refused", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-MAC-ALL:+SHA1:-AEAD", false},
};

TEST(Listener, HandshakeAdmitsTls12And13Only)
{
    TestListener listener(AF_INET);
    ASSERT_TRUE(listener.isRunning());

    for (const VersionCase &c : kVersions) {
        SCOPED_TRACE(c.reason);
        int alert = -1;
        int ret = tlsHandshake("127.0.0.1", listener.port(), c.priority, &alert);

        if (c.isAccepted) {
            EXPECT_EQ(0, ret) << gnutls_strerror(ret);
        } else {
            // Refused by the listener, not by the client: the hello went
            // out and the peer answered with an alert or hung up.
            EXPECT_TRUE(ret == GNUTLS_E_PREMATURE_TERMINATION || ret == GNUTLS_E_FATAL_ALERT_RECEIVED)
                << ret << " " << gnutls_strerror(ret) << " alert " << alert;
        }
    }
}

// The headers of a POST whose body of 100 bytes is still to come.
static std::string postHeaders(int port)
{
    return "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nOrigin: https://localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 100\r\n\r\n";
}

TEST(Listener, IdleConnectionClosesAfterTheTimeout)
{
    TestListener listener(AF_INET);
    ASSERT_TRUE(listener.isRunning());
    TlsClient client;
    ASSERT_TRUE(client.connect(listener.port()));
    // The headers are in, so the header deadline is off; then nothing more
    // is sent, and the listener hangs up once the idle timeout has passed.
    ASSERT_TRUE(client.send(postHeaders(listener.port())));
    auto start = std::chrono::steady_clock::now();

    bool isClosed = client.isClosedWithin(TOLVARINE_CONNECTION_TIMEOUT + 15);
    auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(isClosed);
    EXPECT_GE(waited, std::chrono::seconds(TOLVARINE_CONNECTION_TIMEOUT - 1));
}

// A local client that sends its request headers one byte every 5 s (or
// nothing at all) could hold every connection of every listener: each
// connection has TOLVARINE_HEADER_DEADLINE_SECONDS for a request's
// headers, from its start and from its last answer. The cases run side by
// side, with a client that sends its request at once among them; as root
// in a private network namespace.
TEST(Listener, SlowRequestHeadersAreClosedAfterTheDeadline)
{
    std::string reason = enterServiceSandbox({});
    if (!reason.empty())
        GTEST_SKIP() << "needs a private network namespace: " << reason;
    StdoutCapture capture;
    TestListener listener(AF_INET);
    ASSERT_TRUE(listener.isRunning());
    const int port = listener.port();
    const std::string preflight = "OPTIONS / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                  "\r\nOrigin: https://localhost\r\n"
                                  "Access-Control-Request-Method: POST\r\n"
                                  "Access-Control-Request-Private-Network: true\r\n\r\n";
    struct SlowCase {
        const char *name;
        bool isPlainTcp;       // no TLS handshake at all
        bool isAnsweredFirst;  // a request answered before the slow one
        bool isDripped;        // one byte every 5 s, else nothing
        bool isClosedExpected; // else the request is answered
    };
    const SlowCase kCases[] = {
        {"a connection that never shakes hands", true, false, false, true},
        {"headers one byte every 5 s", false, false, true, true},
        {"nothing after the handshake", false, false, false, true},
        {"the next request's headers one byte every 5 s", false, true, true, true},
        {"a request sent at once", false, false, false, false},
    };
    const size_t count = sizeof(kCases) / sizeof(kCases[0]);
    std::vector<std::string> outcomes(count);
    std::vector<double> seconds(count, 0);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < count; i++) {
        clients.emplace_back([&, i] {
            const SlowCase &c = kCases[i];
            auto start = std::chrono::steady_clock::now();
            auto since = [&] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            };
            if (c.isPlainTcp) {
                int fd = connectTcp(port);
                outcomes[i] = fd >= 0 && closedByPeer(fd, 30) ? "closed" : "open";
                seconds[i] = since();
                if (fd >= 0)
                    close(fd);
                return;
            }
            TlsClient client;
            if (!client.connect(port)) {
                outcomes[i] = "no handshake";
                return;
            }
            if (c.isAnsweredFirst) {
                if (!client.send(preflight) || client.receiveUntil("\r\n\r\n", 5).find("HTTP/1.1 ") != 0) {
                    outcomes[i] = "first request not answered";
                    return;
                }
                start = std::chrono::steady_clock::now();
            }
            if (!c.isClosedExpected) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                client.send(preflight);
                outcomes[i] =
                    client.receiveUntil("\r\n\r\n", 5).find("HTTP/1.1 204") == 0 ? "answered" : "open";
                return;
            }
            for (size_t sent = 0; c.isDripped && sent < preflight.size() && since() < 30; sent++) {
                if (!client.send(preflight.substr(sent, 1)) || client.isClosedWithin(5))
                    break;
            }
            outcomes[i] = client.isClosedWithin(30 - static_cast<int>(since())) ? "closed" : "open";
            seconds[i] = since();
        });
    }
    for (std::thread &client : clients)
        client.join();
    std::string lines = stripAnsi(capture.stop());

    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(kCases[i].name);
        EXPECT_EQ(kCases[i].isClosedExpected ? "closed" : "answered", outcomes[i]);
        if (kCases[i].isClosedExpected) {
            EXPECT_GE(seconds[i], TOLVARINE_HEADER_DEADLINE_SECONDS - 1);
            EXPECT_LT(seconds[i], TOLVARINE_CONNECTION_TIMEOUT)
                << "closed by the deadline, not the idle timeout";
        }
    }
    EXPECT_NE(std::string::npos,
              lines.find("[Warning] Connection closed: request headers not complete within 10 s\n"))
        << lines;
    EXPECT_EQ(0, TolvarineHeaderDeadline_pending()) << "every record went with its connection";
}

// Waits until the listener serves expected connections; returns the count
// then (or the last seen after five seconds).
static unsigned int waitForConnections(struct MHD_Daemon *daemon, unsigned int expected)
{
    for (int i = 0; i < 100 && currentConnections(daemon) != expected; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return currentConnections(daemon);
}

// The one thread of a plain listener, held inside its request handler
// until released.
struct HeldHandler {
    std::atomic<bool> isHeld{false};
    std::atomic<bool> isReleased{false};
};

static enum MHD_Result holdingHandler(void *context, struct MHD_Connection *connection, const char *url,
                                      const char *method, const char *version, const char *uploadData,
                                      size_t *uploadDataSize, void **requestState)
{
    (void)url, (void)method, (void)version, (void)uploadData, (void)uploadDataSize, (void)requestState;
    HeldHandler *held = static_cast<HeldHandler *>(context);
    TolvarineHeaderDeadline_headersComplete(connection);
    held->isHeld.store(true);
    while (!held->isReleased.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return MHD_NO;
}

static int64_t monotonicMilliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Only the client's delay counts against the header deadline. A listener
// whose only thread is held in a request leaves a connection's complete
// headers unread: past the deadline that connection waits on the service
// and stays, while one whose client sent nothing is closed; past the limit
// it is closed too.
TEST(Listener, HeadersTheServiceHasNotReadOutlastTheDeadline)
{
    std::string reason = enterServiceSandbox({});
    if (!reason.empty())
        GTEST_SKIP() << "needs a private network namespace: " << reason;
    StdoutCapture capture;
    HeldHandler held;
    struct MHD_Daemon *daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr,
                                                 holdingHandler, &held, MHD_OPTION_NOTIFY_CONNECTION,
                                                 TolvarineHeaderDeadline_notify, nullptr, MHD_OPTION_END);
    ASSERT_NE(nullptr, daemon);
    const union MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    ASSERT_NE(nullptr, bound);
    const int port = bound->port;
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

    int unread = connectTcp(port);
    int silent = connectTcp(port);
    ASSERT_EQ(2u, waitForConnections(daemon, 2));
    int holder = connectTcp(port);
    ASSERT_EQ(3u, waitForConnections(daemon, 3));
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(holder, request.data(), request.size(), 0));
    for (int i = 0; i < 500 && !held.isHeld.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held.isHeld.load());
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(unread, request.data(), request.size(), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    int64_t start = monotonicMilliseconds();
    int closedAtDeadline =
        TolvarineHeaderDeadline_sweep(start + (TOLVARINE_HEADER_DEADLINE_SECONDS + 1) * 1000);
    bool isSilentClosed = closedByPeer(silent, 5);
    bool isUnreadClosedAtDeadline = closedByPeer(unread, 1);
    int closedAtLimit =
        TolvarineHeaderDeadline_sweep(start + (TOLVARINE_HEADER_DEADLINE_LIMIT_SECONDS + 1) * 1000);
    bool isUnreadClosedAtLimit = closedByPeer(unread, 5);
    held.isReleased.store(true);
    close(holder);
    close(unread);
    close(silent);
    MHD_stop_daemon(daemon);
    capture.stop();

    EXPECT_EQ(1, closedAtDeadline) << "the silent connection alone";
    EXPECT_TRUE(isSilentClosed);
    EXPECT_FALSE(isUnreadClosedAtDeadline);
    EXPECT_EQ(1, closedAtLimit);
    EXPECT_TRUE(isUnreadClosedAtLimit);
}

// A full listener accepts no further connection: it waits in the kernel's
// queue, unserved, while the held ones are served on, and is taken as soon
// as a slot frees; so is a later one.
TEST(Listener, ConnectionsBeyondTheLimitWaitUntilASlotFrees)
{
    TestListener listener(AF_INET);
    ASSERT_TRUE(listener.isRunning());
    std::vector<int> held;

    for (int i = 0; i < TOLVARINE_CONNECTION_LIMIT; i++) {
        int fd = connectTcp(listener.port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    const unsigned int limit = TOLVARINE_CONNECTION_LIMIT;
    EXPECT_EQ(limit, waitForConnections(listener.daemon(), limit));

    int waiting = connectTcp(listener.port());
    ASSERT_GE(waiting, 0);
    EXPECT_FALSE(closedByPeer(waiting, 1));
    EXPECT_EQ(limit, currentConnections(listener.daemon()));

    // Ten slots free up: the waiting connection takes one, a new one another.
    for (int i = 0; i < 10; i++) {
        close(held.back());
        held.pop_back();
    }
    unsigned int freed = limit - 10;
    EXPECT_EQ(freed + 1, waitForConnections(listener.daemon(), freed + 1));
    int next = connectTcp(listener.port());
    ASSERT_GE(next, 0);
    EXPECT_FALSE(closedByPeer(next, 1));
    EXPECT_EQ(freed + 2, waitForConnections(listener.daemon(), freed + 2));

    close(next);
    close(waiting);
    for (int fd : held)
        close(fd);
}

// The heap in use once the listener's threads have freed what closed
// connections held (that happens a little after they stop counting): the
// least seen within milliseconds, or the first at or below target.
static long long settledHeap(long long target, int milliseconds)
{
    long long least = static_cast<long long>(mallinfo2().uordblks);
    for (int waited = 0; waited < milliseconds && least > target; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        least = std::min(least, static_cast<long long>(mallinfo2().uordblks));
    }
    return least;
}

// Every new connection is a TLS handshake; the listener keeps nothing of it
// once it has closed. (GnuTLS keeps a random generator for each thread that
// ever made a handshake: a thread per connection would leave some 180 bytes
// behind with each one.)
TEST(Listener, ClosedConnectionsLeaveNoHeapBehind)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not report the heap in use";
#endif
    TestListener listener(AF_INET);
    ASSERT_TRUE(listener.isRunning());
    // The listener's threads keep a few freed blocks each in their malloc
    // caches, which the heap counts as in use: some tens of kilobytes that
    // vary from run to run. Enough connections make a per-connection cost
    // stand well above them.
    const int kConnections = 3000;
    int alert = -1;
    // The listener's threads and the client's own first handshake take
    // what they keep for the rest of the run.
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(0, tlsHandshake("127.0.0.1", listener.port(), kServicePriority, &alert));
    ASSERT_EQ(0u, waitForConnections(listener.daemon(), 0));
    long long before = settledHeap(0, 500);

    for (int i = 0; i < kConnections; i++)
        ASSERT_EQ(0, tlsHandshake("127.0.0.1", listener.port(), kServicePriority, &alert));
    ASSERT_EQ(0u, waitForConnections(listener.daemon(), 0));
    long long bound = kConnections * 64LL;
    long long grown = settledHeap(before + bound, 3000) - before;
    EXPECT_LT(grown, bound) << "bytes left behind by " << kConnections << " connections";
}

TEST(ShowCipherSuites, ListsTls12And13SuitesWithoutSha1)
{
    static const std::regex kSuiteLine(
        R"(\[Normal\] (TLS_[A-Z0-9_]+) *\t0x[0-9a-f]{2}, 0x[0-9a-f]{2}\t(TLS1\.2|TLS1\.3))");

    StdoutCapture capture;
    show_cipher_suites(kServicePriority);
    std::string lines = stripAnsi(capture.stop());
    std::istringstream stream(lines);
    std::string line;
    int suiteCount = 0;

    EXPECT_NE(std::string::npos,
              lines.find(std::string("[Normal] Cipher suites for ") + kServicePriority + "\n"));
    while (std::getline(stream, line)) {
        std::smatch match;
        if (line.find("Cipher suites for") != std::string::npos)
            continue;
        ASSERT_TRUE(std::regex_search(line, match, kSuiteLine)) << line;
        EXPECT_EQ(std::string::npos, match[1].str().find("SHA1")) << line;
        // The name is padded to 50 characters before the tab.
        size_t nameAt = line.find("] TLS_") + 2;
        EXPECT_EQ(50u, line.find('\t') - nameAt) << line;
        suiteCount++;
    }
    EXPECT_GT(suiteCount, 0);
}

TEST(ShowCipherSuites, SyntaxErrorShowsTheRestFromTheBadKeyword)
{
    StdoutCapture capture;
    show_cipher_suites("NORMAL:!VERS-TLS-ALL:+NO-SUCH-KEYWORD:+VERS-TLS1.3");
    std::string lines = stripAnsi(capture.stop());

    EXPECT_NE(std::string::npos,
              lines.find("[Error] TLS priorities syntax error at: +NO-SUCH-KEYWORD:+VERS-TLS1.3\n"))
        << lines;
}

TEST(ShowCipherSuites, NullPrintsNothing)
{
    StdoutCapture capture;
    show_cipher_suites(nullptr);
    EXPECT_EQ("", capture.stop());
}

static void callLogger(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    MHD_Logger(nullptr, format, arguments);
    va_end(arguments);
}

// The library's message is a status line with its time stamp, its own line
// feed dropped: never a bare line among the status lines.
TEST(MhdLogger, PrintsTheMessageAsAStatusLine)
{
    StdoutCapture capture;
    callLogger("Failed to bind to port %u: %s\n", 56306u, "Address already in use");
    std::string line = stripAnsi(capture.stop());
    const std::string tail =
        "][Warning] libmicrohttpd: Failed to bind to port 56306: Address already in use\n";
    EXPECT_TRUE(std::regex_search(line, std::regex("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]")))
        << line;
    ASSERT_GE(line.size(), tail.size()) << line;
    EXPECT_EQ(tail, line.substr(line.size() - tail.size()));
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << "one line";
}
