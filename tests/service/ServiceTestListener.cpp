#include "ServiceTestListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "service/TolvarineListener.h"
#include "session/TolvarineDispatcher.h"

// Takes out every TLS version, then adds back 1.2 and 1.3 alone.
const char kServicePriority[] = "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3";

const TestCertificate &TestListener::certificate()
{
    // Made at the first call and then kept, so listeners and their clients agree on one key.
    static const TestCertificate made = makeTestCertificate();
    return made;
}

TestListener::TestListener(int family, TolvarineDispatcher *dispatcher) : family_(family)
{
    struct sockaddr_in ipv4 = {};
    struct sockaddr_in6 ipv6 = {};
    const union MHD_DaemonInfo *info = nullptr;

    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_addr = in6addr_loopback;
    workers_ = new TolvarineWorkers();
    service_ = {dispatcher != nullptr ? dispatcher : &TolvarineSession_processDispatcher(), workers_};
    if (family == AF_INET)
        daemon_ = StartDaemon(TOLVARINE_LISTENER_FLAGS_IPV4, reinterpret_cast<struct sockaddr *>(&ipv4),
                              certificate().certPem.c_str(), certificate().keyPem.c_str(), kServicePriority,
                              &service_);
    else
        daemon_ = StartDaemon(TOLVARINE_LISTENER_FLAGS_IPV6, reinterpret_cast<struct sockaddr *>(&ipv6),
                              certificate().certPem.c_str(), certificate().keyPem.c_str(), kServicePriority,
                              &service_);
    if (daemon_ == nullptr)
        return;
    info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : 0;
    caPath_ = writeTempFile("ca.pem", certificate().certPem);
}

TestListener::~TestListener()
{
    if (daemon_ != nullptr)
        MHD_stop_daemon(daemon_);
    // Workers still running a piece (an adapter that never returns) keep
    // theirs until the process ends.
    if (TolvarineWorkers_close(*workers_, 10000) && TolvarineWorkers_count(*workers_) == 0)
        delete workers_;
    removeTempFile(caPath_);
}

HttpRequest TestListener::request() const
{
    HttpRequest made;
    std::string portText = std::to_string(port_);

    made.url = "https://localhost:" + portText + "/";
    made.caFile = caPath_;
    // Maps localhost to the one address this listener has; port 4433 over IPv6 gives
    // "localhost:4433:[::1]".
    made.resolve = "localhost:" + portText + (family_ == AF_INET ? ":127.0.0.1" : ":[::1]");
    return made;
}
