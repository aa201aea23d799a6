#include "service/TolvarinePeer.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "util/LineLimit.h"
#include "util/Tool.h"

static const char kUnit[] = "Tolvarine";

// Another user can connect as fast as it likes; each reason prints at most
// one line a second, then the number it did not show.
static LineLimit otherUserLines =
    LINE_LIMIT_EVENT_INIT("Illegal connection user: ", "other users", CONSOLE_EVENT_PEER_REFUSED);
static LineLimit unknownUserLines =
    LINE_LIMIT_EVENT_INIT("Illegal connection user: ", "unknown", CONSOLE_EVENT_PEER_REFUSED);

// An answer that does not come within this time counts as none: the accept
// policy runs on a listener's only thread.
#define PEER_QUERY_TIMEOUT_SECONDS 1

// Room for the kernel's answer to an exact query: one message of a few
// hundred bytes, or an error.
#define PEER_ANSWER_SIZE 8192

// The kernel's TCP states of a listening socket (TCP_LISTEN) and of an
// established connection (TCP_ESTABLISHED), as bit numbers of the
// diagnostics' state mask and in /proc/net/tcp.
#define TCP_LISTEN_STATE 10
#define TCP_ESTABLISHED_STATE 1

// Room for one line of /proc/net/tcp6 (about 150 characters).
#define PEER_LINE_SIZE 512

// One end of a TCP connection: the family, the address as the kernel keeps
// it (four 32-bit words, the first alone for IPv4) and the port in network
// byte order.
struct Endpoint {
    int family;
    uint32_t words[4];
    uint16_t port;
};

static bool readEndpoint(const struct sockaddr *address, socklen_t length, Endpoint *endpoint)
{
    memset(endpoint, 0, sizeof(*endpoint));
    if (address == nullptr)
        return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(address);
        endpoint->family = AF_INET;
        endpoint->words[0] = in->sin_addr.s_addr;
        endpoint->port = in->sin_port;
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        endpoint->family = AF_INET6;
        memcpy(endpoint->words, &in6->sin6_addr, sizeof(endpoint->words));
        endpoint->port = in6->sin6_port;
        return true;
    }
    return false;
}

static bool readPair(const struct sockaddr *peer, socklen_t peerLength, const struct sockaddr *local,
                     socklen_t localLength, Endpoint *client, Endpoint *server)
{
    return readEndpoint(peer, peerLength, client) && readEndpoint(local, localLength, server) &&
           client->family == server->family;
}

static bool isSameAddress(const Endpoint &endpoint, const uint32_t *words)
{
    int count = endpoint.family == AF_INET ? 1 : 4;
    return memcmp(endpoint.words, words, static_cast<size_t>(count) * sizeof(uint32_t)) == 0;
}

// The request of an exact lookup: the socket whose source is the client's
// end and whose destination is the server's.
struct DiagRequest {
    struct nlmsghdr header;
    struct inet_diag_req_v2 body;
};

// NLMSG_OK with its signedness spelled out: whether a whole message of the
// answer starts at message, with left bytes of it left.
static bool isWholeMessage(const struct nlmsghdr *message, int left)
{
    return left >= static_cast<int>(sizeof(struct nlmsghdr)) &&
           message->nlmsg_len >= sizeof(struct nlmsghdr) &&
           message->nlmsg_len <= static_cast<unsigned int>(left);
}

// The exact query of the socket that owns client's end towards server. With
// isListener, server is all zeros and the kernel looks up the socket that
// takes connections to client's address and port, so its own address may be
// a wildcard (or of the other family, a dual-stack IPv6 listener): only the
// port is checked again then.
static bool queryOwner(const Endpoint &client, const Endpoint &server, bool isListener, uid_t *uid,
                       unsigned long *inode = nullptr)
{
    DiagRequest request;
    struct sockaddr_nl kernel;
    struct sockaddr_nl sender;
    socklen_t senderLength = sizeof(sender);
    struct timeval timeout = {PEER_QUERY_TIMEOUT_SECONDS, 0};
    // Aligned for the message headers read from it.
    alignas(struct nlmsghdr) char answer[PEER_ANSWER_SIZE];
    ssize_t received = 0;
    bool isFound = false;
    int fd = -1;

    fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
        goto done;

    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<uint8_t>(client.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    // A client's end counts only while it is established: one that closed
    // (a time-wait or orphaned socket) belongs to no program, and the kernel
    // reports it as root's.
    request.body.idiag_states = isListener ? (1u << TCP_LISTEN_STATE) : (1u << TCP_ESTABLISHED_STATE);
    request.body.id.idiag_sport = client.port;
    request.body.id.idiag_dport = server.port;
    memcpy(request.body.id.idiag_src, client.words, sizeof(client.words));
    memcpy(request.body.id.idiag_dst, server.words, sizeof(server.words));
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof(request), 0, reinterpret_cast<struct sockaddr *>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request)))
        goto done;

    do {
        received = recvfrom(fd, answer, sizeof(answer), 0, reinterpret_cast<struct sockaddr *>(&sender),
                            &senderLength);
    } while (received < 0 && errno == EINTR);
    // Only the kernel (port id 0) answers for the socket tables.
    if (received <= 0 || senderLength < static_cast<socklen_t>(sizeof(sender)) ||
        sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
        goto done;
    {
        int left = static_cast<int>(received);
        for (struct nlmsghdr *message = reinterpret_cast<struct nlmsghdr *>(answer);
             isWholeMessage(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
                break;
            const struct inet_diag_msg *found =
                static_cast<const struct inet_diag_msg *>(NLMSG_DATA(message));
            // The kernel found the socket by this very pair; it is checked
            // again so that nothing else is ever taken for it.
            bool isListenerOfPort = isListener && found->id.idiag_sport == client.port;
            if (isListenerOfPort ||
                (found->idiag_family == client.family && found->idiag_state == TCP_ESTABLISHED_STATE &&
                 found->id.idiag_sport == client.port && found->id.idiag_dport == server.port &&
                 isSameAddress(client, found->id.idiag_src) && isSameAddress(server, found->id.idiag_dst))) {
                *uid = static_cast<uid_t>(found->idiag_uid);
                if (inode != nullptr)
                    *inode = found->idiag_inode;
                isFound = true;
            }
            break;
        }
    }
done:
    close(fd);
    return isFound;
}

bool TolvarinePeer_findOwnerNetlink(const struct sockaddr *peer, socklen_t peerLength,
                                    const struct sockaddr *local, socklen_t localLength, uid_t *uid)
{
    Endpoint client;
    Endpoint server;

    if (uid == nullptr || !readPair(peer, peerLength, local, localLength, &client, &server))
        return false;
    return queryOwner(client, server, false, uid);
}

// Reads count 32-bit words written as 8 hexadecimal digits each, as the
// kernel prints the words of an address in its own byte order.
static bool readHexWords(const char *text, int count, uint32_t *words)
{
    if (strlen(text) != static_cast<size_t>(count) * 8)
        return false;
    for (int i = 0; i < count; i++) {
        char piece[9] = {0};
        char *end = nullptr;
        memcpy(piece, text + 8 * i, 8);
        words[i] = static_cast<uint32_t>(strtoul(piece, &end, 16));
        if (end != piece + 8)
            return false;
    }
    return true;
}

// The line of client's end towards server in the kernel's table; with
// isListener, the listening socket of client's port on its address or on
// the wildcard address of its family.
static bool scanOwner(const Endpoint &client, const Endpoint &server, bool isListener, uid_t *uid,
                      unsigned long *inode = nullptr)
{
    Endpoint any;
    char line[PEER_LINE_SIZE];
    bool isFound = false;
    FILE *table = nullptr;

    memset(&any, 0, sizeof(any));
    any.family = client.family;
    int words = client.family == AF_INET ? 1 : 4;
    table = fopen(client.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (table == nullptr)
        return false;
    // "sl: local:port remote:port st tx:rx tr:when retrnsmt uid ..."; the
    // first line is the heading and does not parse.
    while (!isFound && fgets(line, sizeof(line), table) != nullptr) {
        char localText[33] = {0};
        char remoteText[33] = {0};
        unsigned int localPort = 0;
        unsigned int remotePort = 0;
        unsigned int state = 0;
        unsigned long owner = 0;
        unsigned long socketInode = 0;
        uint32_t localWords[4] = {0};
        uint32_t remoteWords[4] = {0};
        // "... retrnsmt uid timeout inode ...".
        if (sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*s %*s %*s %lu %*s %lu", localText,
                   &localPort, remoteText, &remotePort, &state, &owner, &socketInode) < 6)
            continue;
        if (!readHexWords(localText, words, localWords) || !readHexWords(remoteText, words, remoteWords))
            continue;
        bool isListenerOfPort = isListener && state == TCP_LISTEN_STATE && localPort == ntohs(client.port) &&
                                (isSameAddress(client, localWords) || isSameAddress(any, localWords));
        if (isListenerOfPort || (!isListener && state == TCP_ESTABLISHED_STATE &&
                                 localPort == ntohs(client.port) && remotePort == ntohs(server.port) &&
                                 isSameAddress(client, localWords) && isSameAddress(server, remoteWords))) {
            *uid = static_cast<uid_t>(owner);
            if (inode != nullptr)
                *inode = socketInode;
            isFound = true;
        }
    }
    fclose(table);
    return isFound;
}

bool TolvarinePeer_findOwnerProc(const struct sockaddr *peer, socklen_t peerLength,
                                 const struct sockaddr *local, socklen_t localLength, uid_t *uid)
{
    Endpoint client;
    Endpoint server;

    if (uid == nullptr || !readPair(peer, peerLength, local, localLength, &client, &server))
        return false;
    return scanOwner(client, server, false, uid);
}

bool TolvarinePeer_findListenerSocket(const struct sockaddr *address, socklen_t addressLength, uid_t *uid,
                                      unsigned long *inode)
{
    Endpoint local;
    Endpoint none;

    if (uid == nullptr || inode == nullptr || !readEndpoint(address, addressLength, &local))
        return false;
    memset(&none, 0, sizeof(none));
    none.family = local.family;
    *inode = 0;
    return queryOwner(local, none, true, uid, inode) || scanOwner(local, none, true, uid, inode);
}

bool TolvarinePeer_findOwner(const struct sockaddr *peer, socklen_t peerLength, const struct sockaddr *local,
                             socklen_t localLength, uid_t *uid)
{
    return TolvarinePeer_findOwnerNetlink(peer, peerLength, local, localLength, uid) ||
           TolvarinePeer_findOwnerProc(peer, peerLength, local, localLength, uid);
}

bool TolvarinePeer_isAdmitted(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

bool TolvarinePeer_check(const struct sockaddr *peer, socklen_t peerLength, const struct sockaddr *local,
                         socklen_t localLength)
{
    uid_t owner = 0;
    char ownerText[24] = {0};

    if (!TolvarinePeer_findOwner(peer, peerLength, local, localLength, &owner)) {
        printLimitedWarningLine(&unknownUserLines, "unknown");
        return false;
    }
    if (TolvarinePeer_isAdmitted(owner))
        return true;
    snprintf(ownerText, sizeof(ownerText), "%lu", static_cast<unsigned long>(owner));
    printLimitedWarningLine(&otherUserLines, ownerText);
    return false;
}

// Every record stays reachable from here: listeners are never told apart
// when they stop, so records are not freed.
static std::atomic<TolvarinePeerListener *> listenerRecords{nullptr};

TolvarinePeerListener *TolvarinePeer_newListener(const struct sockaddr *address)
{
    TolvarinePeerListener *listener = nullptr;
    socklen_t length = 0;

    if (address == nullptr)
        return nullptr;
    if (address->sa_family == AF_INET)
        length = sizeof(struct sockaddr_in);
    else if (address->sa_family == AF_INET6)
        length = sizeof(struct sockaddr_in6);
    else
        return nullptr;
    void *block = newMemSize(sizeof(TolvarinePeerListener));
    if (block == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    listener = new (block) TolvarinePeerListener();
    memcpy(&listener->local, address, length);
    listener->localLength = length;
    uint16_t port = address->sa_family == AF_INET
                        ? ntohs(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port)
                        : ntohs(reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_port);
    listener->port.store(port);
    listener->next = listenerRecords.load();
    while (!listenerRecords.compare_exchange_weak(listener->next, listener)) {
    }
    return listener;
}

void TolvarinePeer_setListenerPort(TolvarinePeerListener *listener, uint16_t port)
{
    if (listener != nullptr)
        listener->port.store(port);
}

bool TolvarinePeer_checkListener(const TolvarinePeerListener *listener, const struct sockaddr *peer,
                                 socklen_t peerLength)
{
    struct sockaddr_storage local;
    uint16_t port = listener != nullptr ? listener->port.load() : 0;

    if (port == 0) {
        printLimitedWarningLine(&unknownUserLines, "unknown");
        return false;
    }
    memcpy(&local, &listener->local, sizeof(local));
    if (local.ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(&local)->sin_port = htons(port);
    else
        reinterpret_cast<struct sockaddr_in6 *>(&local)->sin6_port = htons(port);
    return TolvarinePeer_check(peer, peerLength, reinterpret_cast<const struct sockaddr *>(&local),
                               listener->localLength);
}
