// ServiceTestListener: one listener of the service started in the test
// process on a free loopback port, with a certificate made for the run.
#pragma once

#include <string>

#include <microhttpd.h>

#include "ServiceTestClient.h"
#include "service/TolvarineRequest.h"
#include "service/TolvarineWorkers.h"

// The priority string the service builds at start-up.
extern const char kServicePriority[];

class TestListener {
public:
    // family AF_INET (127.0.0.1, flags 11) or AF_INET6 (::1, flags 27).
    // Its requests go to dispatcher (borrowed; null: the process's), on
    // request workers of its own.
    explicit TestListener(int family, TolvarineDispatcher *dispatcher = nullptr);
    ~TestListener();
    TestListener(const TestListener &) = delete;
    TestListener &operator=(const TestListener &) = delete;

    bool isRunning() const { return daemon_ != nullptr; }
    int port() const { return port_; }
    struct MHD_Daemon *daemon() const { return daemon_; }

    // A request to this listener by the name localhost, its certificate
    // verified.
    HttpRequest request() const;

    // The certificate all test listeners share.
    static const TestCertificate &certificate();

private:
    struct MHD_Daemon *daemon_ = nullptr;
    int port_ = 0;
    int family_ = 0;
    std::string caPath_;
    TolvarineWorkers *workers_ = nullptr;
    TolvarineService service_ = {nullptr, nullptr};
};
