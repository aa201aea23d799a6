#include "service/TolvarineListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gnutls/gnutls.h>

#include "service/PortHolder.h"
#include "service/TolvarineHandshake.h"
#include "service/TolvarineHeaderDeadline.h"
#include "service/TolvarinePeer.h"
#include "service/TolvarineRequest.h"
#include "util/KTLog.h"
#include "util/LineLimit.h"
#include "util/Tool.h"

// Room for "KTTolvarine at [::1]:65535 launch state: " and its zero.
#define LAUNCH_LABEL_SIZE 64

// Room for one listing line: the padded suite name, two tabs, the two
// identifier bytes and a protocol name.
#define SUITE_LINE_SIZE 160

// A local program can try addresses such as 127.0.0.2 as fast as it likes.
static LineLimit illegalAddressLines =
    LINE_LIMIT_EVENT_INIT("Illegal connection ip: ", "addresses", CONSOLE_EVENT_PEER_REFUSED);

// libmicrohttpd reports per connection too (a client that closes early).
static LineLimit libraryLines = LINE_LIMIT_INIT("libmicrohttpd: ", "library messages");

void TolvarineListener_setOptions(struct MHD_OptionItem *options, const struct sockaddr *address,
                                  const char *certText, const char *keyText, const char *priority,
                                  MHD_RequestCompletedCallback completed)
{
    // A pointer goes in ptr_value; a callback goes in value (cast to
    // intptr_t) with its context in ptr_value; a number goes in value.
    const struct MHD_OptionItem list[] = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(MHD_Logger), nullptr},
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<struct sockaddr *>(address)},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(certText)},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(keyText)},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(priority)},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(completed), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(TolvarineHeaderDeadline_notify), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, TOLVARINE_CONNECTION_TIMEOUT, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, TOLVARINE_CONNECTION_LIMIT, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(TolvarineListener_threadCount()), nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    static_assert(sizeof list / sizeof list[0] == TOLVARINE_LISTENER_OPTION_COUNT,
                  "TOLVARINE_LISTENER_OPTION_COUNT counts every entry");

    memcpy(options, list, sizeof list);
}

unsigned int TolvarineListener_threadCount(void)
{
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < TOLVARINE_LISTENER_THREADS_MIN)
        return TOLVARINE_LISTENER_THREADS_MIN;
    if (processors > TOLVARINE_LISTENER_THREADS_MAX)
        return TOLVARINE_LISTENER_THREADS_MAX;
    return static_cast<unsigned int>(processors);
}

// The value of a failed launch line: "Fail", and when a process listens on
// the address, "Fail, the address is held by python3 (pid 15825, uid 1000)"
// ("uid 1000" alone when the process cannot be seen), so that the user
// learns what sits on the port.
static std::string failText(const struct sockaddr *address)
{
    PortHolder holder;
    socklen_t length =
        address->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    if (PortHolder_find(address, length, &holder))
        return "Fail, the address is held by " + PortHolder_describe(holder);
    return "Fail";
}

struct MHD_Daemon *StartDaemon(uint32_t flags, const struct sockaddr *address, const char *certText,
                               const char *keyText, const char *priority, TolvarineService *service)
{
    struct MHD_OptionItem options[TOLVARINE_LISTENER_OPTION_COUNT];
    struct MHD_Daemon *daemon = nullptr;
    TolvarinePeerListener *peerListener = nullptr;
    char launchLabel[LAUNCH_LABEL_SIZE] = {0};
    const char *hostText = nullptr;
    uint16_t port = 0;
    int family = address == nullptr ? -1 : address->sa_family;

    if (family == AF_INET) {
        port = ntohs(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port);
        hostText = "127.0.0.1:";
    } else if (family == AF_INET6) {
        port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_port);
        hostText = "[::1]:";
    } else {
        printfColorErrorLine("Unknow address family: ", family);
        return nullptr;
    }

    // Only IPv4 can see peers other than the local one: an IPv6 listener
    // bound to ::1 without dual stack accepts IPv6 loopback peers only. Both
    // policies test who owns the peer, against the listener's own end.
    peerListener = TolvarinePeer_newListener(address);
    TolvarineListener_setOptions(options, address, certText, keyText, priority, request_completed);
    if (peerListener != nullptr)
        daemon = MHD_start_daemon(flags, port, family == AF_INET ? apc : apc6, peerListener,
                                  answer_to_connection, service, MHD_OPTION_ARRAY, options, MHD_OPTION_END);
    if (daemon != nullptr) {
        // Port 0 asks for any free port; the policies need the one bound.
        const union MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
        if (bound != nullptr && bound->port != 0)
            TolvarinePeer_setListenerPort(peerListener, bound->port);
    }

    snprintf(launchLabel, sizeof(launchLabel), "KTTolvarine at %s%u launch state: ", hostText,
             static_cast<unsigned int>(port));
    if (daemon != nullptr)
        printfColorLine(launchLabel, "Success");
    else
        printEventLine(CONSOLE_EVENT_LISTENER_FAILED, CONSOLE_LEVEL_WARNING, LINE_WARNING, launchLabel,
                       failText(address).c_str(), nullptr);
    return daemon;
}

unsigned long long TolvarineListener_raiseDescriptorLimit(void)
{
    struct rlimit limit;
    char text[32];

    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        printfColorWarningLine("Descriptor limit: ", "Unknown");
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = {limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(limit.rlim_cur));
    printfColorLine("Descriptor limit: ", text);
    return static_cast<unsigned long long>(limit.rlim_cur);
}

void show_cipher_suites(const char *priority)
{
    gnutls_priority_t priorityCache = nullptr;
    const char *errorPosition = nullptr;
    int ret = 0;

    if (priority == nullptr)
        return;
    printfColorLine("Cipher suites for ", priority);
    ret = gnutls_priority_init(&priorityCache, priority, &errorPosition);
    if (ret == GNUTLS_E_INVALID_REQUEST) {
        printfColorErrorLine("TLS priorities syntax error at: ",
                             errorPosition != nullptr ? errorPosition : "");
        return;
    }
    if (ret != GNUTLS_E_SUCCESS) {
        printfColorErrorLine("TLS priorities error, ret = ", ret);
        return;
    }
    for (unsigned int i = 0;; i++) {
        unsigned int suiteIndex = 0;
        unsigned char suiteId[2] = {0, 0};
        gnutls_protocol_t version = GNUTLS_VERSION_UNKNOWN;
        const char *name = nullptr;
        const char *versionName = nullptr;
        char line[SUITE_LINE_SIZE] = {0};

        ret = gnutls_priority_get_cipher_suite_index(priorityCache, i, &suiteIndex);
        if (ret == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        if (ret == GNUTLS_E_UNKNOWN_CIPHER_SUITE)
            continue;
        name = gnutls_cipher_suite_info(suiteIndex, suiteId, nullptr, nullptr, nullptr, &version);
        if (name == nullptr)
            continue;
        versionName = gnutls_protocol_get_name(version);
        snprintf(line, sizeof(line), "%-50s\t0x%02x, 0x%02x\t%s", name, suiteId[0], suiteId[1],
                 versionName != nullptr ? versionName : "");
        printfColorLine("", line);
    }
    gnutls_priority_deinit(priorityCache);
}

enum MHD_Result apc(void *context, const struct sockaddr *address, socklen_t addressLength)
{
    const struct sockaddr_in *peer = nullptr;
    char peerText[INET_ADDRSTRLEN] = {0};

    // The connection's handshake runs on this thread too.
    TolvarineHandshake_markListenerThread();
    if (address == nullptr || address->sa_family != AF_INET ||
        addressLength < static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
        printEventLine(CONSOLE_EVENT_PEER_REFUSED, CONSOLE_LEVEL_WARNING, LINE_WARNING,
                       "Illegal connection ip: ", "", nullptr);
        return MHD_NO;
    }
    peer = reinterpret_cast<const struct sockaddr_in *>(address);
    if (peer->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        inet_ntop(AF_INET, &peer->sin_addr, peerText, sizeof(peerText));
        printLimitedWarningLine(&illegalAddressLines, peerText);
        return MHD_NO;
    }
    // Any local program can reach the port; only this user's and root's
    // may drive this user's adapters.
    return TolvarinePeer_checkListener(static_cast<const TolvarinePeerListener *>(context), address,
                                       addressLength)
               ? MHD_YES
               : MHD_NO;
}

enum MHD_Result apc6(void *context, const struct sockaddr *address, socklen_t addressLength)
{
    TolvarineHandshake_markListenerThread();
    if (address == nullptr || address->sa_family != AF_INET6 ||
        addressLength < static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
        printEventLine(CONSOLE_EVENT_PEER_REFUSED, CONSOLE_LEVEL_WARNING, LINE_WARNING,
                       "Illegal connection ip: ", "", nullptr);
        return MHD_NO;
    }
    return TolvarinePeer_checkListener(static_cast<const TolvarinePeerListener *>(context), address,
                                       addressLength)
               ? MHD_YES
               : MHD_NO;
}

void MHD_Logger(void *context, const char *format, va_list arguments)
{
    va_list fileArguments;
    va_list consoleArguments;

    (void)context;
    if (format == nullptr)
        return;
    va_copy(fileArguments, arguments);
    va_copy(consoleArguments, arguments);
    ktvlog(5, 0, format, fileArguments);
    va_end(fileArguments);
    // A failed handshake was just said with its cause; the library's line
    // about it says none.
    if (TolvarineHandshake_takeReported()) {
        va_end(consoleArguments);
        return;
    }
    // A status line with its time stamp, so that the message keeps its place
    // among the others, at most one a second.
    char *message = nullptr;
    if (vasprintf(&message, format, consoleArguments) >= 0) {
        size_t length = strlen(message);
        while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r'))
            message[--length] = '\0';
        printLimitedWarningLine(&libraryLines, message);
        free(message);
    }
    va_end(consoleArguments);
}
