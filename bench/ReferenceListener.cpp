// tolvarine-reference: the ceiling of the service's architecture. One IPv4
// and one IPv6 listener started with exactly the flags and libmicrohttpd
// options of the service's listeners (the same user identity, priority
// string, accept policies with their peer check, logger, connection timeout
// and limit: the flags, priority pieces and option list of
// service/TolvarineListener.h that StartDaemon uses), whose access
// handler takes the upload as it comes and answers every POST with a fixed
// body and the service's three answer headers. Comparing the service's echo
// with this shows what the request handler, the dispatcher and the status
// lines cost on top of libmicrohttpd and TLS.
//
//   tolvarine-reference [PORT]     (default 56400) serves until SIGTERM/SIGINT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>

#include <microhttpd.h>

#include "keyprotect/Identity.h"
#include "keyprotect/IdentityMaker.h"
#include "service/TolvarineListener.h"
#include "service/TolvarinePeer.h"
#include "util/Tool.h"

static const char kPriority[] = TOLVARINE_PRIORITY;

// As long as the service's answer to an echo on a live session.
static const char kFixedBody[] =
    "{\"LibVersion\": \"MS4yLjAuMA==\", \"result\": \"MA==\", \"ServerVersion\": \"MS4wLjIyLjA4MDQ=\"}";

static std::atomic<bool> isStopRequested{false};
static int requestMarker;

static void onStopSignal(int signalNumber)
{
    (void)signalNumber;
    isStopRequested.store(true);
}

static enum MHD_Result answerFixed(void *context, struct MHD_Connection *connection, const char *url,
                                   const char *method, const char *version, const char *uploadData,
                                   size_t *uploadDataSize, void **requestState)
{
    struct MHD_Response *response = nullptr;
    const char *connectionHeader = nullptr;
    enum MHD_Result ret = MHD_NO;

    (void)context;
    (void)url;
    (void)version;
    (void)uploadData;
    if (*requestState == nullptr) {
        *requestState = &requestMarker;
        return MHD_YES;
    }
    if (strcmp(method, "POST") != 0)
        return MHD_NO;
    if (*uploadDataSize != 0) {
        *uploadDataSize = 0;
        return MHD_YES;
    }
    response = MHD_create_response_from_buffer(sizeof kFixedBody - 1, const_cast<char *>(kFixedBody),
                                               MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    connectionHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Connection");
    MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    if (connectionHeader != nullptr && strcasecmp(connectionHeader, "keep-alive") == 0)
        MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100");
    MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    ret = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return ret;
}

static void completed(void *context, struct MHD_Connection *connection, void **requestState,
                      enum MHD_RequestTerminationCode code)
{
    (void)context;
    (void)connection;
    (void)code;
    *requestState = nullptr;
}

// As StartDaemon of the listener unit starts the service's listeners, with
// the fixed answer in place of the service's handler.
static struct MHD_Daemon *startListener(unsigned int flags, const struct sockaddr *address, uint16_t port,
                                        const char *certText, const char *keyText)
{
    struct MHD_OptionItem options[TOLVARINE_LISTENER_OPTION_COUNT];
    struct MHD_Daemon *daemon = nullptr;
    TolvarinePeerListener *peerListener = TolvarinePeer_newListener(address);

    if (peerListener == nullptr)
        return nullptr;
    TolvarineListener_setOptions(options, address, certText, keyText, kPriority, completed);
    daemon = MHD_start_daemon(flags, port, address->sa_family == AF_INET ? apc : apc6, peerListener,
                              answerFixed, nullptr, MHD_OPTION_ARRAY, options, MHD_OPTION_END);
    if (daemon != nullptr) {
        const union MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
        if (bound != nullptr && bound->port != 0)
            TolvarinePeer_setListenerPort(peerListener, bound->port);
    }
    return daemon;
}

int main(int argc, char **argv)
{
    long port = argc > 1 ? strtol(argv[1], nullptr, 10) : 56400;
    static const TolvarineIdentityTerms terms = {IDENTITY_CA_DAYS, IDENTITY_LISTENER_DAYS};
    TolvarineIdentity identity = {};
    char *folder = nullptr;
    struct MHD_Daemon *ipv4Daemon = nullptr;
    struct MHD_Daemon *ipv6Daemon = nullptr;
    struct sockaddr_in ipv4Address = {};
    struct sockaddr_in6 ipv6Address = {};
    struct sigaction action = {};
    int status = 1;

    if (port <= 0 || port > 65535) {
        fprintf(stderr, "usage: tolvarine-reference [PORT]\n");
        return 2;
    }
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // The identity of this user, as the service loads it (or makes it, under
    // the same lock, when the two start at once).
    folder = TolvarineIdentity_folder();
    if (folder == nullptr || !TolvarineIdentity_load(folder, &terms, &identity)) {
        fprintf(stderr, "tolvarine-reference: no certificate or key\n");
        goto done;
    }
    ipv4Address.sin_family = AF_INET;
    ipv4Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipv4Address.sin_port = htons(static_cast<uint16_t>(port));
    ipv6Address.sin6_family = AF_INET6;
    ipv6Address.sin6_addr = in6addr_loopback;
    ipv6Address.sin6_port = htons(static_cast<uint16_t>(port));
    ipv4Daemon =
        startListener(TOLVARINE_LISTENER_FLAGS_IPV4, reinterpret_cast<struct sockaddr *>(&ipv4Address),
                      static_cast<uint16_t>(port), identity.certText, identity.keyText);
    ipv6Daemon =
        startListener(TOLVARINE_LISTENER_FLAGS_IPV6, reinterpret_cast<struct sockaddr *>(&ipv6Address),
                      static_cast<uint16_t>(port), identity.certText, identity.keyText);
    TolvarineIdentity_clear(&identity);
    if (ipv4Daemon == nullptr) {
        fprintf(stderr, "tolvarine-reference: cannot listen on 127.0.0.1:%ld\n", port);
        goto done;
    }
    printf("tolvarine-reference: listening on 127.0.0.1:%ld%s\n", port,
           ipv6Daemon != nullptr ? " and [::1]" : "");
    fflush(stdout);
    while (!isStopRequested.load())
        usleep(100000);
    status = 0;
done:
    if (ipv6Daemon != nullptr)
        MHD_stop_daemon(ipv6Daemon);
    if (ipv4Daemon != nullptr)
        MHD_stop_daemon(ipv4Daemon);
    TolvarineIdentity_clear(&identity);
    free(folder);
    return status;
}
