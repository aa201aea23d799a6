// The peer-user check: the owner of a connection's client socket, found
// through the socket diagnostics and /proc/net, and the accept policies that
// serve only this user's and root's programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ServiceTestListener.h"
#include "service/TolvarinePeer.h"
#include "tests/support/ServiceSandbox.h"
#include "util/LineLimit.h"

// These tests want every refusal line: each look at the limit's clock is a
// new second, so no line is held back.
static int64_t nextSecond()
{
    // Atomic, so calls from several threads at once still each get a different second.
    static std::atomic<int64_t> second{0};
    return second++;
}
// The comma expression installs the clock while statics are initialised, before main can run a
// test; the bool exists only to carry that call.
static const bool isEverySecondNew = (setLineLimitClock(nextSecond), true);

extern char **environ;

// The user the foreign client runs as.
static const uid_t kOtherUid = 65534;
static const char kSetpriv[] = "/usr/bin/setpriv";

// The reason goes to SCOPED_TRACE, so a failure inside a loop over the cases names the family it
// happened in.
struct FamilyCase {
    const char *reason;
    int family;
    const char *address;
};

static const FamilyCase kFamilies[] = {
    {"IPv4 loopback", AF_INET, "127.0.0.1"},
    {"IPv6 loopback", AF_INET6, "::1"},
};

// Fills address for the family and returns the length that bind and connect need with it, which is
// smaller than the storage. Any family but AF_INET is built as IPv6. Port 0 leaves the choice of a
// free port to bind.
static socklen_t makeAddress(int family, const char *text, int port, struct sockaddr_storage *address)
{
    // Clears the fields not set below, such as the IPv6 scope and flow label, which would
    // otherwise hold stack garbage.
    memset(address, 0, sizeof(*address));
    if (family == AF_INET) {
        struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &in->sin_addr);
        return sizeof(*in);
    }
    struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    return sizeof(*in6);
}

// Reads the port back in host byte order, the reverse of the htons in makeAddress.
static int portOf(const struct sockaddr_storage &address)
{
    return address.ss_family == AF_INET
               ? ntohs(reinterpret_cast<const struct sockaddr_in *>(&address)->sin_port)
               : ntohs(reinterpret_cast<const struct sockaddr_in6 *>(&address)->sin6_port);
}

// A plain TCP listener on a free loopback port; fd -1 when the family is
// not available here.
struct PlainListener {
    int fd = -1;
    int port = 0;

    PlainListener(int family, const char *address)
    {
        struct sockaddr_storage bound;
        socklen_t length = makeAddress(family, address, 0, &bound);
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The chain stops at the first call that fails. getsockname comes last because it
        // overwrites the requested port 0 in bound with the port the kernel picked, which portOf
        // then reads.
        if (fd >= 0 &&
            (bind(fd, reinterpret_cast<struct sockaddr *>(&bound), length) != 0 || listen(fd, 4) != 0 ||
             getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &length) != 0)) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0)
            port = portOf(bound);
    }
    // Closes whatever fd still holds, so a test that closes the socket early must set fd to -1 or
    // the number would be closed twice.
    ~PlainListener()
    {
        if (fd >= 0)
            close(fd);
    }
};

// One accepted connection: its socket, the client's end (peer) and ours.
struct Accepted {
    int fd = -1;
    struct sockaddr_storage peer = {};
    // Starts as the room available, since accept4 reads it as a capacity and writes back the real
    // length: 128 goes in and 16 comes out for an IPv4 peer on Linux.
    socklen_t peerLength = sizeof(peer);
    struct sockaddr_storage local = {};
    socklen_t localLength = sizeof(local);

    ~Accepted()
    {
        if (fd >= 0)
            close(fd);
    }
    const struct sockaddr *peerAddress() const { return reinterpret_cast<const struct sockaddr *>(&peer); }
    const struct sockaddr *localAddress() const { return reinterpret_cast<const struct sockaddr *>(&local); }
};

// Polls before accepting, so a client that never arrives makes the test fail after the given
// seconds instead of hanging it. If getsockname fails, the socket stays in accepted and its
// destructor closes it.
static bool acceptOne(const PlainListener &listener, Accepted *accepted, int seconds)
{
    struct pollfd watched = {listener.fd, POLLIN, 0};
    if (poll(&watched, 1, seconds * 1000) != 1)
        return false;
    accepted->fd = accept4(listener.fd, reinterpret_cast<struct sockaddr *>(&accepted->peer),
                           &accepted->peerLength, SOCK_CLOEXEC);
    return accepted->fd >= 0 &&
           getsockname(accepted->fd, reinterpret_cast<struct sockaddr *>(&accepted->local),
                       &accepted->localLength) == 0;
}

// Returns once the kernel has queued the connection on the listener, so one thread can connect
// first and accept afterwards.
static int connectTo(int family, const char *address, int port)
{
    struct sockaddr_storage target;
    socklen_t length = makeAddress(family, address, port, &target);
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&target), length) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A client of another user: setpriv drops to kOtherUid, then bash opens the
// connection and waits up to 10 s for it to end. Exit 0: the other side
// closed it; 3: it stayed open; 2: no connection.
class ForeignClient {
public:
    ForeignClient(const char *address, int port)
    {
        // In bash, read returns more than 128 on a timeout and 1 at end of file, so only the
        // timeout reaches exit 3 and a closed connection falls through to exit 0.
        std::string script = std::string("exec 3<>/dev/tcp/") + address + "/" + std::to_string(port) +
                             " || exit 2; read -t 10 -r -u 3 _; [ $? -gt 128 ] && exit 3; exit 0";
        // Numeric ids work without a passwd or group entry. The --clear-groups below drops root's
        // supplementary groups, which a change of uid and gid alone would keep.
        std::string uid = "--reuid=" + std::to_string(kOtherUid);
        std::string gid = "--regid=" + std::to_string(kOtherUid);
        const char *argv[] = {kSetpriv,    uid.c_str(), gid.c_str(),    "--clear-groups",
                              "/bin/bash", "-c",        script.c_str(), nullptr};
        // setpriv replaces itself with bash, so pid_ stays valid for both and the exit code
        // collected later is the script's. After a failed spawn pid_ is reset, because its content
        // is then unspecified.
        if (posix_spawn(&pid_, kSetpriv, nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
    }
    ~ForeignClient()
    {
        // The test for a positive pid matters: kill with -1 would signal every process root may
        // reach. waitpid after the kill leaves no zombie.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code, or -1 when it has not ended within seconds.
    int wait(int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child runs, and the loop looks again 10 ms
            // later.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped and its pid may be reused, so the destructor must not signal
                // it. A second wait then returns -1 at once.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// Only root may switch to another uid, and both programs the foreign client runs must be
// executable.
static bool canRunAsOtherUser()
{
    return geteuid() == 0 && geteuid() != kOtherUid && access(kSetpriv, X_OK) == 0 &&
           access("/bin/bash", X_OK) == 0;
}

TEST(TolvarinePeer, OwnUserIsFoundThroughBothTables)
{
    for (const FamilyCase &c : kFamilies) {
        SCOPED_TRACE(c.reason);
        PlainListener listener(c.family, c.address);
        if (listener.fd < 0)
            continue; // this family is not configured here
        int client = connectTo(c.family, c.address, listener.port);
        ASSERT_GE(client, 0);
        Accepted accepted;
        ASSERT_TRUE(acceptOne(listener, &accepted, 5));

        // Starts as a uid the test does not expect, so a lookup that reports success without
        // writing owner is caught. It is set again before the second lookup, which could otherwise
        // pass on the first one's answer.
        uid_t owner = kOtherUid;
        EXPECT_TRUE(TolvarinePeer_findOwnerNetlink(accepted.peerAddress(), accepted.peerLength,
                                                   accepted.localAddress(), accepted.localLength, &owner));
        EXPECT_EQ(geteuid(), owner);
        owner = kOtherUid;
        EXPECT_TRUE(TolvarinePeer_findOwnerProc(accepted.peerAddress(), accepted.peerLength,
                                                accepted.localAddress(), accepted.localLength, &owner));
        EXPECT_EQ(geteuid(), owner);

        // An accepted peer leaves no line at all.
        StdoutCapture capture;
        EXPECT_TRUE(TolvarinePeer_check(accepted.peerAddress(), accepted.peerLength, accepted.localAddress(),
                                        accepted.localLength));
        EXPECT_EQ("", stripAnsi(capture.stop()));
        close(client);
    }
}

TEST(TolvarinePeer, OtherUsersSocketIsFoundAndRefused)
{
    if (!canRunAsOtherUser())
        GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    for (const FamilyCase &c : kFamilies) {
        SCOPED_TRACE(c.reason);
        PlainListener listener(c.family, c.address);
        if (listener.fd < 0)
            continue;
        ForeignClient client(c.address, listener.port);
        Accepted accepted;
        // Allows 10 seconds, since setpriv and bash have to start before the connection is made.
        ASSERT_TRUE(acceptOne(listener, &accepted, 10));

        // Starts as root's uid, the one this test runs under, so neither an unwritten result nor
        // the test's own uid can pass for the foreign one.
        uid_t owner = 0;
        EXPECT_TRUE(TolvarinePeer_findOwnerNetlink(accepted.peerAddress(), accepted.peerLength,
                                                   accepted.localAddress(), accepted.localLength, &owner));
        EXPECT_EQ(kOtherUid, owner);
        owner = 0;
        EXPECT_TRUE(TolvarinePeer_findOwnerProc(accepted.peerAddress(), accepted.peerLength,
                                                accepted.localAddress(), accepted.localLength, &owner));
        EXPECT_EQ(kOtherUid, owner);

        StdoutCapture capture;
        EXPECT_FALSE(TolvarinePeer_check(accepted.peerAddress(), accepted.peerLength, accepted.localAddress(),
                                         accepted.localLength));
        std::string lines = stripAnsi(capture.stop());
        EXPECT_NE(std::string::npos, lines.find("[Warning] Illegal connection user: 65534\n")) << lines;
        // Closing our end gives the script's read its end of file, so it exits 0 well before its
        // own timeout would make it 3. The -1 keeps the destructor from closing the number again.
        close(accepted.fd);
        accepted.fd = -1;
        EXPECT_EQ(0, client.wait(10));
    }
}

TEST(TolvarinePeer, OwnerThatCannotBeFoundIsRefused)
{
    PlainListener listener(AF_INET, "127.0.0.1");
    ASSERT_GE(listener.fd, 0);
    // A port that no socket holds any more.
    PlainListener gone(AF_INET, "127.0.0.1");
    int freedPort = gone.port;
    close(gone.fd);
    gone.fd = -1;
    struct sockaddr_storage peer;
    struct sockaddr_storage local;
    socklen_t peerLength = makeAddress(AF_INET, "127.0.0.1", freedPort, &peer);
    socklen_t localLength = makeAddress(AF_INET, "127.0.0.1", listener.port, &local);
    const struct sockaddr *peerAddress = reinterpret_cast<const struct sockaddr *>(&peer);
    const struct sockaddr *localAddress = reinterpret_cast<const struct sockaddr *>(&local);

    uid_t owner = kOtherUid;
    EXPECT_FALSE(TolvarinePeer_findOwner(peerAddress, peerLength, localAddress, localLength, &owner));
    EXPECT_EQ(kOtherUid, owner);
    StdoutCapture capture;
    EXPECT_FALSE(TolvarinePeer_check(peerAddress, peerLength, localAddress, localLength));
    std::string lines = stripAnsi(capture.stop());
    EXPECT_NE(std::string::npos, lines.find("[Warning] Illegal connection user: unknown\n")) << lines;
}

// A client that closes before its connection is accepted leaves a socket
// that belongs to no program (time-wait, or an orphan on its way out),
// which the kernel reports as root's: it is unknown, never root's. As root
// in a private network namespace, where root is the service's own user, so
// that a uid 0 taken for the owner would be admitted.
TEST(TolvarinePeer, ClientThatClosedBeforeTheAcceptIsUnknown)
{
    std::string reason = enterServiceSandbox({});
    if (!reason.empty())
        GTEST_SKIP() << "needs a private network namespace: " << reason;
    struct CloseCase {
        const char *name;
        bool isReset; // SO_LINGER 0: the close resets the connection
        bool hasSent; // a request is sent before the close
    };
    const CloseCase kCloses[] = {
        {"closed", false, false},
        {"sent a request and closed", false, true},
        {"reset", true, false},
    };
    for (const FamilyCase &f : kFamilies) {
        for (const CloseCase &c : kCloses) {
            SCOPED_TRACE(std::string(f.reason) + ", " + c.name);
            PlainListener listener(f.family, f.address);
            if (listener.fd < 0)
                continue;
            int client = connectTo(f.family, f.address, listener.port);
            ASSERT_GE(client, 0);
            if (c.hasSent) {
                ASSERT_EQ(4, write(client, "GET ", 4));
            }
            if (c.isReset) {
                struct linger reset = {1, 0};
                ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)));
            }
            close(client);
            // The close reaches the listener's side before the accept.
            usleep(50000);
            Accepted accepted;
            ASSERT_TRUE(acceptOne(listener, &accepted, 5));

            uid_t owner = kOtherUid;
            EXPECT_FALSE(TolvarinePeer_findOwnerNetlink(accepted.peerAddress(), accepted.peerLength,
                                                        accepted.localAddress(), accepted.localLength,
                                                        &owner));
            EXPECT_FALSE(TolvarinePeer_findOwnerProc(accepted.peerAddress(), accepted.peerLength,
                                                     accepted.localAddress(), accepted.localLength, &owner));
            EXPECT_EQ(kOtherUid, owner);
            StdoutCapture capture;
            EXPECT_FALSE(TolvarinePeer_check(accepted.peerAddress(), accepted.peerLength,
                                             accepted.localAddress(), accepted.localLength));
            std::string lines = stripAnsi(capture.stop());
            EXPECT_NE(std::string::npos, lines.find("[Warning] Illegal connection user: unknown\n")) << lines;
        }
    }
}

TEST(TolvarinePeer, ListenersServeOwnUserAndRefuseOthers)
{
    for (const FamilyCase &c : kFamilies) {
        SCOPED_TRACE(c.reason);
        StdoutCapture capture;
        TestListener listener(c.family);
        if (!listener.isRunning()) {
            capture.stop();
            continue;
        }
        int alert = 0;
        EXPECT_EQ(0, tlsHandshake(c.address, listener.port(), kServicePriority, &alert));
        if (canRunAsOtherUser()) {
            ForeignClient client(c.address, listener.port());
            // Refused at once: the connection ends before any byte is sent.
            EXPECT_EQ(0, client.wait(10));
            EXPECT_EQ(0, tlsHandshake(c.address, listener.port(), kServicePriority, &alert));
        }
        std::string lines = stripAnsi(capture.stop());
        if (canRunAsOtherUser()) {
            EXPECT_NE(std::string::npos, lines.find("[Warning] Illegal connection user: 65534\n")) << lines;
        }
        EXPECT_EQ(std::string::npos, lines.find("Illegal connection user: unknown")) << lines;
    }
}
