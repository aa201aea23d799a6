// The doctor's service and identity checks: whether each of the six
// addresses answers as this service, and whether the user's identity is
// whole, private and valid.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "format/Codec.h"
#include "keyprotect/Identity.h"
#include "service/Doctor.h"
#include "service/PortHolder.h"
#include "util/Tool.h"

static const int kPorts[] = {56306, 56316, 56336};
#define ADDRESS_COUNT 6

// How long one address may take to connect, shake hands and answer: six of
// them stay well inside the doctor's two seconds even when each hangs.
#define ADDRESS_MILLISECONDS 250

// The page an echo naming no adapter comes from.
static const char kEchoParameter[] =
    "{\"FunctionName\": \"TolvarineEcho\", \"minServerVersion\": \"1.0.0.0\"}";

// What one address did.
enum AddressState {
    ADDRESS_ANSWERED, // the echo came back with 61009
    ADDRESS_NOT_LISTENING,
    ADDRESS_NO_FAMILY, // the address family is not there (no IPv6 on loopback)
    ADDRESS_HELD,      // another program listens there
    ADDRESS_UNTRUSTED, // TLS with a certificate this user's CA did not issue
    ADDRESS_NO_ANSWER, // no TLS, or no answer the service would give
};

struct AddressReport {
    std::string name; // "127.0.0.1:56306" or "[::1]:56306"
    AddressState state;
    std::string why; // what was held, or what went wrong
    PortHolder holder;
    bool hasHolder;
};

// Milliseconds of the monotonic clock.
static long long nowMilliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Connects fd to address within milliseconds. Returns 0 or the errno.
static int connectWithin(int fd, const struct sockaddr *address, socklen_t length, int milliseconds)
{
    if (connect(fd, address, length) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    struct pollfd watched = {fd, POLLOUT, 0};
    if (poll(&watched, 1, milliseconds) <= 0)
        return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof(error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error;
}

// The text as a form value: letters, digits and "-._~" stay, the rest %XX.
static std::string formEncode(const char *text)
{
    std::string encoded;
    for (const char *c = text; *c != '\0'; c++) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (isalnum(byte) || strchr("-._~", byte) != nullptr) {
            encoded += static_cast<char>(byte);
        } else {
            char escape[4];
            snprintf(escape, sizeof(escape), "%%%02X", byte);
            encoded += escape;
        }
    }
    return encoded;
}

// The decoded value of key in the service's answer body ({"key": "<Base64>",
// ...}); "" when it is not there.
static std::string answerValue(const std::string &body, const std::string &key)
{
    std::string head = "\"" + key + "\": \"";
    size_t at = body.find(head);
    if (at == std::string::npos)
        return "";
    at += head.size();
    size_t end = body.find('"', at);
    if (end == std::string::npos)
        return "";
    char *decoded = Base64Decode(body.substr(at, end - at).c_str());
    std::string value = decoded != nullptr ? decoded : "";
    free(decoded);
    return value;
}

// The echo over TLS on a connected fd, the listener's certificate checked
// against caFile (this user's CA). Fills report's state and why.
static void echoOver(int fd, int port, const char *caFile, long long deadline, AddressReport *report)
{
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    std::string answer;

    report->state = ADDRESS_NO_ANSWER;
    if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS)
        return;
    bool hasCa = caFile != nullptr &&
                 gnutls_certificate_set_x509_trust_file(credentials, caFile, GNUTLS_X509_FMT_PEM) > 0;
    if (gnutls_init(&session, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) {
        gnutls_certificate_free_credentials(credentials);
        return;
    }
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", strlen("localhost"));
    if (hasCa)
        gnutls_session_set_verify_cert(session, "localhost", 0);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session,
                                 static_cast<unsigned int>(std::max(1LL, deadline - nowMilliseconds())));

    int result = GNUTLS_E_AGAIN;
    while (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) {
        if (nowMilliseconds() >= deadline)
            break;
        struct pollfd watched = {
            fd, static_cast<short>(gnutls_record_get_direction(session) ? POLLOUT : POLLIN), 0};
        result = gnutls_handshake(session);
        if (result == GNUTLS_E_AGAIN)
            poll(&watched, 1, static_cast<int>(std::max(1LL, deadline - nowMilliseconds())));
    }
    if (result != GNUTLS_E_SUCCESS) {
        if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            report->state = ADDRESS_UNTRUSTED;
            report->why = "its certificate was not issued by this user's CA";
        } else {
            report->why = std::string("TLS handshake failed: ") + gnutls_strerror_name(result);
        }
        goto done;
    }
    {
        char *base64 = Base64Encode(kEchoParameter);
        std::string body = "Parameter=" + formEncode(base64 != nullptr ? base64 : "");
        free(base64);
        std::string request = "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nOrigin: https://localhost\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < request.size() && nowMilliseconds() < deadline) {
            ssize_t wrote = gnutls_record_send(session, request.data() + sent, request.size() - sent);
            if (wrote == GNUTLS_E_AGAIN || wrote == GNUTLS_E_INTERRUPTED) {
                struct pollfd watched = {fd, POLLOUT, 0};
                poll(&watched, 1, 10);
                continue;
            }
            if (wrote < 0)
                break;
            sent += static_cast<size_t>(wrote);
        }
        while (nowMilliseconds() < deadline) {
            char buffer[4096];
            ssize_t got = gnutls_record_recv(session, buffer, sizeof(buffer));
            if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
                struct pollfd watched = {fd, POLLIN, 0};
                poll(&watched, 1, static_cast<int>(std::max(1LL, deadline - nowMilliseconds())));
                continue;
            }
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    {
        size_t bodyAt = answer.find("\r\n\r\n");
        std::string result61009 =
            bodyAt == std::string::npos ? "" : answerValue(answer.substr(bodyAt), "result");
        if (answer.rfind("HTTP/1.1 200", 0) == 0 && result61009 == "61009") {
            report->state = ADDRESS_ANSWERED;
        } else if (!hasCa) {
            report->why = "no answer the service gives";
        } else {
            report->why = answer.empty() ? "no answer within " + std::to_string(ADDRESS_MILLISECONDS) + " ms"
                                         : "an answer that is not the service's";
        }
    }
done:
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
}

// One address: who listens there, and whether it answers as this service.
static AddressReport checkAddress(const struct sockaddr *address, socklen_t length, int port,
                                  const char *caFile)
{
    AddressReport report;
    report.name = (address->sa_family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
    report.state = ADDRESS_NOT_LISTENING;
    report.hasHolder = PortHolder_find(address, length, &report.holder);

    long long deadline = nowMilliseconds() + ADDRESS_MILLISECONDS;
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report.state = ADDRESS_NO_FAMILY;
        return report;
    }
    int error = connectWithin(fd, address, length, ADDRESS_MILLISECONDS);
    if (error == EADDRNOTAVAIL || error == ENETUNREACH || error == EAFNOSUPPORT) {
        report.state = ADDRESS_NO_FAMILY;
    } else if (error != 0) {
        report.state = ADDRESS_NOT_LISTENING;
        report.why = strerror(error);
    } else if (report.hasHolder && report.holder.pid != 0 && report.holder.command != "tolvarine") {
        // Another program: the service's listener would have been the
        // executable's own.
        report.state = ADDRESS_HELD;
    } else {
        echoOver(fd, port, caFile, deadline, &report);
        if (report.state != ADDRESS_ANSWERED && report.hasHolder && report.holder.uid != geteuid())
            report.state = ADDRESS_HELD;
    }
    close(fd);
    return report;
}

// Whether the running service (pid) runs this very program file, and when
// not, why: the file it started from was replaced (an upgrade) or is
// another one.
static bool isSameProgram(pid_t pid, std::string *why)
{
    struct stat mine;
    struct stat theirs;
    char link[64];
    char target[4096] = {0};
    snprintf(link, sizeof(link), "/proc/%ld/exe", static_cast<long>(pid));
    if (stat("/proc/self/exe", &mine) != 0 || stat(link, &theirs) != 0) {
        *why = "";
        return true; // not visible: nothing to compare
    }
    if (mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino)
        return true;
    ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length > 0 && strstr(target, " (deleted)") != nullptr)
        *why = "it runs a program file replaced since it started (" + std::string(target) + ")";
    else
        *why = "it runs another program file (" + std::string(length > 0 ? target : "?") + ")";
    return false;
}

DoctorResult Doctor_checkService(const DoctorContext &context)
{
    (void)context;
    DoctorResult result = {"service", "ok", "", ""};
    AddressReport reports[ADDRESS_COUNT];
    int count = 0;

    char *folder = TolvarineIdentity_folder();
    std::string caFile = folder != nullptr ? std::string(folder) + "/" IDENTITY_CA_FILE : "";
    free(folder);
    bool hasCa = !caFile.empty() && access(caFile.c_str(), R_OK) == 0;

    for (int port : kPorts) {
        struct sockaddr_in ipv4 = {};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<uint16_t>(port));
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        reports[count++] = checkAddress(reinterpret_cast<struct sockaddr *>(&ipv4), sizeof(ipv4), port,
                                        hasCa ? caFile.c_str() : nullptr);
        struct sockaddr_in6 ipv6 = {};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<uint16_t>(port));
        ipv6.sin6_addr = in6addr_loopback;
        reports[count++] = checkAddress(reinterpret_cast<struct sockaddr *>(&ipv6), sizeof(ipv6), port,
                                        hasCa ? caFile.c_str() : nullptr);
    }

    int answered = 0;
    int listening = 0;
    int possible = 0;
    std::string problems;
    std::string fixes;
    pid_t servicePid = 0;
    for (const AddressReport &report : reports) {
        if (report.state == ADDRESS_NO_FAMILY)
            continue;
        possible++;
        if (report.state != ADDRESS_NOT_LISTENING)
            listening++;
        if (report.state == ADDRESS_ANSWERED) {
            answered++;
            if (servicePid == 0 && report.hasHolder)
                servicePid = report.holder.pid;
            continue;
        }
        if (report.state == ADDRESS_NOT_LISTENING)
            continue;
        std::string problem = report.name + " ";
        if (report.state == ADDRESS_HELD) {
            problem += "is held by " + PortHolder_describe(report.holder);
            std::string stop =
                report.holder.pid != 0
                    ? "stop " + report.holder.command + " (kill " + std::to_string(report.holder.pid) + ")"
                    : "stop the program of uid " + std::to_string(report.holder.uid) + " that listens there";
            if (fixes.find(stop) == std::string::npos)
                fixes += (fixes.empty() ? "" : "; ") + stop;
        } else if (report.state == ADDRESS_UNTRUSTED) {
            problem += "answers, but " + report.why;
        } else {
            problem += "does not answer as the service: " + report.why;
        }
        problems += (problems.empty() ? "" : "; ") + problem;
    }

    if (listening == 0) {
        result.state = "fail";
        result.detail = "not running: nothing listens on 127.0.0.1 or ::1, ports 56306 56316 56336";
        result.fix = "systemctl --user start tolvarine.service (or run tolvarine in a terminal)";
        return result;
    }
    std::string sameProgramWhy;
    bool isSame = servicePid == 0 || isSameProgram(servicePid, &sameProgramWhy);
    std::string counted = std::to_string(answered) + " of " + std::to_string(possible) + " addresses answer";
    if (possible < ADDRESS_COUNT)
        counted += " (no IPv6 on loopback)";
    if (problems.empty() && answered == possible && isSame) {
        result.detail =
            counted + " the echo naming no adapter (61009)" +
            (servicePid != 0 ? ", tolvarine " TOLVARINE_VERSION " (pid " + std::to_string(servicePid) + ")"
                             : std::string(""));
        return result;
    }
    result.state = "fail";
    if (!isSame) {
        problems += (problems.empty() ? "" : "; ") + std::string("the service (pid ") +
                    std::to_string(servicePid) + ") is not this tolvarine " TOLVARINE_VERSION ": " +
                    sameProgramWhy;
    }
    if (answered < possible && problems.empty())
        problems = "some addresses are not served";
    result.detail = problems + "; " + counted;
    std::string restart = "systemctl --user restart tolvarine.service";
    result.fix = fixes.empty() ? restart : fixes + ", then: " + restart;
    if (!hasCa)
        result.fix += " (no CA yet: the service makes it on its first start)";
    return result;
}

// ---------------------------------------------------------------------------
// identity
// ---------------------------------------------------------------------------

// A certificate read from a PEM file; null with *why when it cannot be.
static gnutls_x509_crt_t readCertificate(const std::string &path, std::string *why)
{
    char *text = readFile(path.c_str(), "rb");
    if (text == nullptr) {
        *why = path + " cannot be read";
        return nullptr;
    }
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_datum_t data = {reinterpret_cast<unsigned char *>(text), static_cast<unsigned int>(strlen(text))};
    if (gnutls_x509_crt_init(&certificate) != GNUTLS_E_SUCCESS ||
        gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_PEM) != GNUTLS_E_SUCCESS) {
        if (certificate != nullptr)
            gnutls_x509_crt_deinit(certificate);
        certificate = nullptr;
        *why = path + " is not a PEM certificate";
    }
    free(text);
    return certificate;
}

// Whole days from now until the certificate ends (negative when it has).
static long daysLeft(gnutls_x509_crt_t certificate)
{
    time_t end = gnutls_x509_crt_get_expiration_time(certificate);
    return static_cast<long>((end - time(nullptr)) / 86400);
}

// The subject alternative names, joined by ", ".
static std::string namesOf(gnutls_x509_crt_t certificate)
{
    std::string names;
    for (unsigned int i = 0;; i++) {
        char name[256] = {0};
        size_t size = sizeof(name);
        int type = gnutls_x509_crt_get_subject_alt_name(certificate, i, name, &size, nullptr);
        if (type < 0)
            break;
        std::string text;
        if (type == GNUTLS_SAN_DNSNAME) {
            text.assign(name, size);
        } else if (type == GNUTLS_SAN_IPADDRESS) {
            char address[INET6_ADDRSTRLEN] = {0};
            inet_ntop(size == 4 ? AF_INET : AF_INET6, name, address, sizeof(address));
            text = address;
        } else {
            continue;
        }
        names += (names.empty() ? "" : ", ") + text;
    }
    return names;
}

DoctorResult Doctor_checkIdentity(const DoctorContext &context)
{
    (void)context;
    DoctorResult result = {"identity", "fail", "", ""};
    char *folderText = TolvarineIdentity_folder();
    if (folderText == nullptr) {
        result.detail = "no home folder for this user";
        result.fix = "set HOME to this user's home folder";
        return result;
    }
    const std::string folder = folderText;
    free(folderText);
    const std::string restart =
        "systemctl --user restart tolvarine.service (the service makes or mends it at start)";

    const char *why = nullptr;
    int fd = openTrusted(AT_FDCWD, folder.c_str(), true, false, &why);
    if (fd < 0) {
        result.detail =
            why == nullptr ? "no identity yet: " + folder + " does not exist" : folder + " " + why;
        result.fix = why == nullptr
                         ? "start the service once: systemctl --user start tolvarine.service"
                         : "chmod 0700 " + folder + " (it must be this user's own folder), then " + restart;
        return result;
    }
    close(fd);
    struct stat folderInfo;
    if (stat(folder.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%03o", folderInfo.st_mode & 0777);
        result.detail = folder + " is open to group or others (mode " + mode + ")";
        result.fix = "chmod 0700 " + folder;
        return result;
    }
    static const char *const kFiles[] = {IDENTITY_CA_FILE, IDENTITY_CA_KEY_FILE, IDENTITY_LISTENER_FILE,
                                         IDENTITY_LISTENER_KEY_FILE};
    for (const char *name : kFiles) {
        std::string path = folder + "/" + name;
        why = nullptr;
        fd = openTrusted(AT_FDCWD, path.c_str(), false, false, &why);
        if (fd < 0) {
            result.detail = why == nullptr ? path + " is missing" : path + " " + why;
            result.fix = why == nullptr ? restart : "remove or mend " + path + ", then " + restart;
            return result;
        }
        struct stat info;
        bool isOpen =
            fstat(fd, &info) == 0 && (info.st_mode & 077) != 0 && strstr(name, ".sealed") != nullptr;
        close(fd);
        if (isOpen) {
            result.detail = path + " is readable by group or others";
            result.fix = "chmod 0600 " + path;
            return result;
        }
    }

    std::string caWhy;
    std::string listenerWhy;
    gnutls_x509_crt_t ca = readCertificate(folder + "/" IDENTITY_CA_FILE, &caWhy);
    gnutls_x509_crt_t listener = readCertificate(folder + "/" IDENTITY_LISTENER_FILE, &listenerWhy);
    if (ca == nullptr || listener == nullptr) {
        result.detail = ca == nullptr ? caWhy : listenerWhy;
        result.fix = ca == nullptr ? "tolvarine-trust renew (a new identity, trusted anew)" : restart;
    } else {
        long caDays = daysLeft(ca);
        long listenerDays = daysLeft(listener);
        unsigned int status = 0;
        bool isIssued = gnutls_x509_crt_check_issuer(listener, ca) != 0 &&
                        gnutls_x509_crt_verify(listener, &ca, 1, 0, &status) == GNUTLS_E_SUCCESS &&
                        status == 0;
        std::string names = namesOf(listener);
        std::string facts = "CA " + std::to_string(caDays) + " days left, listener " +
                            std::to_string(listenerDays) + " days left, issued by the CA, names " + names;
        if (!isIssued) {
            result.detail = "the listener certificate was not issued by the CA in " + folder;
            result.fix = restart;
        } else if (caDays < IDENTITY_CA_WARNING_DAYS) {
            result.detail =
                caDays < 0 ? "the CA has run out" : "the CA runs out in " + std::to_string(caDays) + " days";
            result.fix = IDENTITY_RENEW_COMMAND;
        } else if (listenerDays < 0) {
            result.detail = "the listener certificate has run out";
            result.fix = restart;
        } else if (gnutls_x509_crt_get_activation_time(ca) > time(nullptr) ||
                   gnutls_x509_crt_get_activation_time(listener) > time(nullptr)) {
            result.detail = "a certificate is not valid yet (is the clock right?)";
            result.fix = "set the system clock right (timedatectl), then " + restart;
        } else if (names.find("localhost") == std::string::npos ||
                   names.find("127.0.0.1") == std::string::npos) {
            result.detail = "the listener certificate does not name localhost and 127.0.0.1 (" + names + ")";
            result.fix = restart;
        } else {
            result.state = "ok";
            result.detail = folder + ": " + facts;
        }
    }
    if (ca != nullptr)
        gnutls_x509_crt_deinit(ca);
    if (listener != nullptr)
        gnutls_x509_crt_deinit(listener);
    return result;
}
