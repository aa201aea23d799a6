/*
 * Gives tests a client for talking to a service over HTTPS, through libcurl for whole requests and
 * through GnuTLS where a test needs the raw session or only the handshake. A request's fields
 * become curl options, and callbacks gather body and headers into the reply, whose curlCode says
 * whether the rest can be relied on. Result bodies are then split into units and decoded from
 * base64. The remaining helpers make a throwaway certificate, capture standard output and keep
 * temporary files. Failures are reported through return values, such as false, empty text or a
 * library code, so callers must check them.
 */
#include "ServiceTestClient.h"

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <curl/curl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

// Header names match in any letter case, and the first match wins when a header was sent twice. An
// absent header and an empty one both give "", so use hasHeader to tell them apart.
std::string HttpReply::header(const std::string &name) const
{
    for (const auto &entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0)
            return entry.second;
    return "";
}

bool HttpReply::hasHeader(const std::string &name) const
{
    for (const auto &entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

// Names keep the order and letter case in which they arrived, and a repeated header appears once
// for each time it was sent.
std::vector<std::string> HttpReply::headerNames() const
{
    std::vector<std::string> names;
    for (const auto &entry : headers)
        names.push_back(entry.first);
    return names;
}

// libcurl may call this many times for one body, with data that is not zero-terminated, so the
// length comes from size * count. Returning any other number would make curl abort the transfer.
static size_t collectBody(char *data, size_t size, size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

// Called once per header line, including the status line and the blank line at the end; the blank
// one has no colon and is dropped. "Server: x\r\n" is stored as the pair "Server" and "x".
static size_t collectHeader(char *data, size_t size, size_t count, void *target)
{
    HttpReply *reply = static_cast<HttpReply *>(target);
    std::string line(data, size * count);
    size_t colon = line.find(':');

    // Trimming the line end cannot move the colon found above, because characters are only taken
    // from the back.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear(); // a new response (after 100 Continue)
    } else if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        reply->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}

// Ends the transfer once the request's flag has turned true.
static int checkGivenUp(void *flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes curl_easy_perform fail, so a request given up this way ends in
    // perform's error branch.
    return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

// The static makes the global initialisation run once per process, even when several threads send
// their first request together. If it failed, each later call gives nullptr as well.
static CURL *newCurl()
{
    static const bool isCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return isCurlReady ? curl_easy_init() : nullptr;
}

// Turns one request into options on the given handle, runs it and frees what it built; the handle
// stays with the caller. The handle must be fresh or reset, since options left from an earlier
// request would still apply.
static HttpReply perform(CURL *curl, const HttpRequest &request)
{
    HttpReply reply;
    struct curl_slist *headerList = nullptr;
    struct curl_slist *resolveList = nullptr;
    curl_mime *mime = nullptr;
    // curl does not copy CURLOPT_POSTFIELDS, so this text must outlive curl_easy_perform. That is
    // why it is declared here and not in the branch that fills it.
    std::string postBody;

    if (curl == nullptr)
        return reply;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
    if (request.isGivenUp != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkGivenUp);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(request.isGivenUp));
        // curl calls the progress function only while NOPROGRESS is 0. The flag is only read by
        // the callback; the const_cast is there because the option takes a plain pointer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    }
    if (request.maxRecvBytesPerSecond > 0)
        curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE,
                         static_cast<curl_off_t>(request.maxRecvBytesPerSecond));
    if (request.maxSendBytesPerSecond > 0)
        curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE,
                         static_cast<curl_off_t>(request.maxSendBytesPerSecond));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // Without a CA file both the chain and the host name go unchecked. With one, curl's defaults
    // stay on, so the certificate must lead to that CA and match the URL's host.
    if (request.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    }
    // A resolve entry fixes the address for a host and port, so the URL, the Host header and the
    // TLS name can keep the host name while the connection goes to a chosen address.
    if (!request.resolve.empty()) {
        resolveList = curl_slist_append(resolveList, request.resolve.c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolveList);
    }
    if (!request.interface.empty())
        curl_easy_setopt(curl, CURLOPT_INTERFACE, request.interface.c_str());
    if (request.maxTlsVersion != 0)
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, request.maxTlsVersion);
    for (const std::string &header : request.headers)
        headerList = curl_slist_append(headerList, header.c_str());

    // A raw body takes precedence over a parameter, and multipart matters only when there is a
    // parameter. Sizes are passed explicitly, so zero bytes within a body are sent too.
    if (request.hasRawBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.rawBody.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.rawBody.size()));
    } else if (request.hasParameter && request.multipart) {
        mime = curl_mime_init(curl);
        curl_mimepart *part = curl_mime_addpart(mime);
        curl_mime_name(part, "Parameter");
        curl_mime_data(part, request.parameter.c_str(), request.parameter.size());
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else if (request.hasParameter) {
        // Percent-encoding keeps form decoding from changing the value: "a+b" goes out as "a%2Bb",
        // whereas a bare plus would be read as a space.
        char *escaped =
            curl_easy_escape(curl, request.parameter.c_str(), static_cast<int>(request.parameter.size()));
        postBody = "Parameter=";
        postBody += escaped != nullptr ? escaped : "";
        curl_free(escaped);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody.size()));
    }
    // A POST with a body needs nothing here, as the body options already made it one. For methods
    // other than GET, CUSTOMREQUEST replaces just the method word.
    if (request.method != "POST" || (!request.hasParameter && !request.hasRawBody)) {
        if (request.method == "GET")
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        else
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // A POST without a body still needs an empty one set; otherwise curl would handle the
        // transfer as a GET that merely carries the word POST.
        if (request.method == "POST" && !request.hasParameter && !request.hasRawBody) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
    }
    if (headerList != nullptr)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);

    // When the transfer fails, status keeps its initial value and the headers are dropped, but
    // body keeps whatever had arrived. Check curlCode before reading the others.
    reply.curlCode = curl_easy_perform(curl);
    if (reply.curlCode == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    else
        reply.headers.clear();
    // curl uses the mime and both lists by pointer during the transfer, so they may be freed only
    // after it. Each of these calls accepts nullptr.
    curl_mime_free(mime);
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolveList);
    return reply;
}

HttpReply sendRequest(const HttpRequest &request)
{
    CURL *curl = newCurl();
    HttpReply reply;

    if (curl == nullptr)
        return reply;
    reply = perform(curl, request);
    curl_easy_cleanup(curl);
    return reply;
}

// Sends the requests one after another on a single handle. The replies match the requests by
// index, failed ones included; the result is empty if no handle could be made.
std::vector<HttpReply> sendRequests(const std::vector<HttpRequest> &requests)
{
    CURL *curl = newCurl();
    std::vector<HttpReply> replies;

    if (curl == nullptr)
        return replies;
    for (const HttpRequest &request : requests) {
        // Reset clears the options, some of which point into the previous call's freed data, but
        // keeps open connections. Consecutive requests can therefore share one connection.
        curl_easy_reset(curl);
        replies.push_back(perform(curl, request));
    }
    curl_easy_cleanup(curl);
    return replies;
}

std::string stripAnsi(const std::string &text)
{
    return stripColours(text);
}

std::string base64Encode(const std::string &bytes)
{
    gnutls_datum_t data = {reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())),
                           static_cast<unsigned int>(bytes.size())};
    gnutls_datum_t result = {nullptr, 0};
    std::string text;

    // Empty input is answered here without calling GnuTLS. A failed encoding also gives empty
    // text.
    if (bytes.empty())
        return text;
    if (gnutls_base64_encode2(&data, &result) == 0) {
        text.assign(reinterpret_cast<char *>(result.data), result.size);
        gnutls_free(result.data);
    }
    return text;
}

std::string base64Decode(const std::string &text)
{
    gnutls_datum_t data = {reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
                           static_cast<unsigned int>(text.size())};
    gnutls_datum_t result = {nullptr, 0};
    std::string bytes;

    if (text.empty())
        return bytes;
    if (gnutls_base64_decode2(&data, &result) == 0) {
        bytes.assign(reinterpret_cast<char *>(result.data), result.size);
        gnutls_free(result.data);
    }
    return bytes;
}

// Accepts just the exact layout {"key": "base64", "key": "base64"}, with one space after each
// colon and comma and no escapes. On false, units may already hold the pairs read before the
// mismatch, so ignore them.
bool decodeResultBody(const std::string &body, std::vector<std::pair<std::string, std::string>> *units)
{
    size_t at = 0;

    units->clear();
    if (body == "{}")
        return true;
    if (body.size() < 2 || body.front() != '{' || body.back() != '}')
        return false;
    at = 1;
    // at stands on the start of a pair or its separator, and size() - 1 is the closing brace. For
    // {"k": "YQ=="} of 13 characters, the key ends at 3 and the value at 11, so at becomes 12 and
    // the loop stops with the unit k = "a".
    while (at < body.size() - 1) {
        size_t keyEnd = 0;
        size_t valueEnd = 0;

        if (units->size() > 0) {
            if (body.compare(at, 2, ", ") != 0)
                return false;
            // After a separator another pair must follow: a trailing ", " leaves at on the brace,
            // and the quote check below rejects it.
            at += 2;
        }
        if (body[at] != '"')
            return false;
        keyEnd = body.find('"', at + 1);
        if (keyEnd == std::string::npos || body.compare(keyEnd, 4, "\": \"") != 0)
            return false;
        valueEnd = body.find('"', keyEnd + 4);
        if (valueEnd == std::string::npos)
            return false;
        units->emplace_back(body.substr(at + 1, keyEnd - at - 1),
                            base64Decode(body.substr(keyEnd + 4, valueEnd - keyEnd - 4)));
        at = valueEnd + 1;
    }
    return true;
}

// The session goes first because it refers to the credentials. No TLS closing message is sent; the
// peer just sees the socket close.
TlsClient::~TlsClient()
{
    if (session_ != nullptr)
        gnutls_deinit(static_cast<gnutls_session_t>(session_));
    if (credentials_ != nullptr)
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
    if (fd_ >= 0)
        close(fd_);
}

// Connects over IPv4 loopback and completes the handshake. Each resource is stored in its field as
// soon as it exists, so the destructor frees it after a failure too. Call it once per object,
// since a second call would overwrite those fields.
bool TlsClient::connect(int port)
{
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
        return false;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    credentials_ = credentials;
    gnutls_init(&session, GNUTLS_CLIENT);
    session_ = session;
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_int(session, fd_);
    gnutls_handshake_set_timeout(session, 10000);
    int ret = 0;
    // Non-fatal results, such as a warning alert or an interrupted call, mean the handshake must
    // be called again; 0 or a fatal error ends the loop.
    do {
        ret = gnutls_handshake(session);
    } while (ret < 0 && gnutls_error_is_fatal(ret) == 0);
    return ret == 0;
}

// One call may send only part of the text, as a TLS record has a maximum size, so the loop goes on
// from sent. Returns false without a session or on an error.
bool TlsClient::send(const std::string &text)
{
    gnutls_session_t session = static_cast<gnutls_session_t>(session_);
    size_t sent = 0;
    while (session != nullptr && sent < text.size()) {
        ssize_t n = gnutls_record_send(session, text.data() + sent, text.size() - sent);
        // GnuTLS expects an interrupted send to be repeated with the same data; sent is unchanged
        // here, so the next call passes the same pointer and length.
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return session != nullptr;
}

// Returns everything read, which can run past the marker; the surplus is not kept for the next
// call. On timeout or close it returns what came so far, so the caller must look for the marker
// itself.
std::string TlsClient::receiveUntil(const std::string &marker, int seconds)
{
    gnutls_session_t session = static_cast<gnutls_session_t>(session_);
    std::string received;
    // The clock counts whole seconds and the deadline second is included, so seconds = 2 waits
    // between two and three seconds.
    time_t deadline = time(nullptr) + seconds;
    while (session != nullptr && !isClosed_ && received.find(marker) == std::string::npos &&
           time(nullptr) <= deadline) {
        // Data GnuTLS has already decrypted no longer shows on the socket, so poll would miss it.
        // Polling in steps of 100 ms lets the loop recheck the deadline.
        if (gnutls_record_check_pending(session) == 0) {
            struct pollfd watched = {fd_, POLLIN, 0};
            if (poll(&watched, 1, 100) <= 0)
                continue;
        }
        char buffer[4096];
        ssize_t n = gnutls_record_recv(session, buffer, sizeof(buffer));
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            continue;
        // Both an orderly end (0) and an error count as closed, and isClosed_ then stays set, so
        // later calls return at once.
        if (n <= 0) {
            isClosed_ = true;
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// Reads and discards whatever arrives while waiting, so take any answer you need with receiveUntil
// first.
bool TlsClient::isClosedWithin(int seconds)
{
    // No answer holds a zero byte: only the end stops the reading early.
    receiveUntil(std::string(1, '\0'), seconds);
    return isClosed_;
}

// Tries one handshake with the given priority string and returns the GnuTLS code, 0 for success.
// alert receives the peer's alert number, or stays -1 if the handshake did not end with one.
int tlsHandshake(const char *host, int port, const char *priority, int *alert)
{
    // All variables are declared before the first goto, because C++ forbids jumping forward over
    // an initialisation. The null and -1 values tell the cleanup what was never created.
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    struct addrinfo hints = {};
    struct addrinfo *address = nullptr;
    char portText[16] = {0};
    int fd = -1;
    // This is the result when the address or the TCP connection fails, before GnuTLS has given a
    // code of its own.
    int ret = GNUTLS_E_INTERNAL_ERROR;

    *alert = -1;
    snprintf(portText, sizeof(portText), "%d", port);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(host, portText, &hints, &address) != 0)
        return ret;
    fd = socket(address->ai_family, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, address->ai_addr, address->ai_addrlen) != 0)
        goto done;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_init(&session, GNUTLS_CLIENT);
    ret = gnutls_priority_set_direct(session, priority, nullptr);
    if (ret != 0)
        goto done;
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 10000);
    do {
        ret = gnutls_handshake(session);
    } while (ret < 0 && gnutls_error_is_fatal(ret) == 0);
    if (ret == GNUTLS_E_FATAL_ALERT_RECEIVED || ret == GNUTLS_E_WARNING_ALERT_RECEIVED)
        *alert = gnutls_alert_get(session);
    // Announces the end of sending without waiting for the peer's own closing message.
    if (ret == 0)
        gnutls_bye(session, GNUTLS_SHUT_WR);
done:
    if (session != nullptr)
        gnutls_deinit(session);
    if (credentials != nullptr)
        gnutls_certificate_free_credentials(credentials);
    if (fd >= 0)
        close(fd);
    freeaddrinfo(address);
    return ret;
}

TestCertificate makeTestCertificate()
{
    TestCertificate made;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t cert = nullptr;
    gnutls_datum_t out = {nullptr, 0};
    unsigned char serial[8] = {0};
    unsigned char ipv4[4] = {127, 0, 0, 1};
    unsigned char ipv6[16] = {0};
    time_t now = time(nullptr);

    ipv6[15] = 1;
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
    // A serial number must be positive, and the top bit of the first byte is its sign: 0xC3
    // becomes 0x43.
    serial[0] &= 0x7f;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&cert);
    gnutls_x509_crt_set_version(cert, 3);
    gnutls_x509_crt_set_serial(cert, serial, sizeof(serial));
    gnutls_x509_crt_set_activation_time(cert, now - 3600);
    gnutls_x509_crt_set_expiration_time(cert, now + 86400);
    gnutls_x509_crt_set_dn_by_oid(cert, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    // Clients match these alternative names. APPEND matters, because each call would otherwise
    // replace the name set before it.
    gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND);
    gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_IPADDRESS, ipv4, sizeof(ipv4), GNUTLS_FSAN_APPEND);
    gnutls_x509_crt_set_subject_alt_name(cert, GNUTLS_SAN_IPADDRESS, ipv6, sizeof(ipv6), GNUTLS_FSAN_APPEND);
    // Marked as a CA with no path length limit, so the same certificate can be served and also be
    // given to a client as its trusted CA file.
    gnutls_x509_crt_set_basic_constraints(cert, 1, -1);
    gnutls_x509_crt_set_key_usage(cert, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    gnutls_x509_crt_set_key(cert, key);
    // Signing comes last, since the signature covers all the fields set above. Passing cert as its
    // own issuer makes it self-signed.
    gnutls_x509_crt_sign2(cert, cert, key, GNUTLS_DIG_SHA256, 0);
    if (gnutls_x509_crt_export2(cert, GNUTLS_X509_FMT_PEM, &out) == 0) {
        made.certPem.assign(reinterpret_cast<char *>(out.data), out.size);
        gnutls_free(out.data);
    }
    if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out) == 0) {
        made.keyPem.assign(reinterpret_cast<char *>(out.data), out.size);
        gnutls_free(out.data);
    }
    gnutls_x509_crt_deinit(cert);
    gnutls_x509_privkey_deinit(key);
    return made;
}

// Redirects descriptor 1 itself, so direct writes and the output of child processes are caught
// along with stdio. If no file can be made, output is left alone and the captured text is empty.
StdoutCapture::StdoutCapture()
{
    char path[] = "/tmp/tolvarine-stdout-XXXXXX";

    // Text buffered before the capture must go to the old output now, or it would be flushed into
    // the capture file later.
    fflush(stdout);
    captureFd_ = mkstemp(path);
    if (captureFd_ < 0)
        return;
    // The file lives on through its descriptors and disappears when the last one closes, even if
    // the test crashes.
    unlink(path);
    savedFd_ = dup(1);
    dup2(captureFd_, 1);
}

StdoutCapture::~StdoutCapture()
{
    stop();
}

std::string StdoutCapture::peek()
{
    std::string text;
    char buffer[65536];
    off_t at = 0;
    ssize_t count = 0;

    if (captureFd_ < 0)
        return text;
    fflush(stdout);
    // pread leaves the file offset alone. Descriptor 1 shares that offset, so moving it would make
    // later output land in the wrong place.
    while ((count = pread(captureFd_, buffer, sizeof(buffer), at)) > 0) {
        text.append(buffer, static_cast<size_t>(count));
        at += count;
    }
    return text;
}

// Takes the text before the capture file closes, then restores the old output. Setting both
// descriptors to -1 makes further calls harmless, including the destructor's; they return empty
// text.
std::string StdoutCapture::stop()
{
    std::string text = peek();

    if (savedFd_ >= 0) {
        fflush(stdout);
        dup2(savedFd_, 1);
        close(savedFd_);
        savedFd_ = -1;
    }
    if (captureFd_ >= 0) {
        close(captureFd_);
        captureFd_ = -1;
    }
    return text;
}

// Builds text such as "tests (pid 12, uid 0)" from the kernel's name for this process, which ends
// in a newline, and the effective user id.
std::string selfAsHolder()
{
    std::string command = readText("/proc/self/comm");
    // For "tests\n" the last other character is at 4, so erasing starts at 5. If there is none,
    // npos + 1 wraps to 0 and the whole text is cleared.
    command.erase(command.find_last_not_of('\n') + 1);
    return command + " (pid " + std::to_string(getpid()) + ", uid " + std::to_string(geteuid()) + ")";
}

// Each call makes a new private folder, so tests can use the same file name at once. Returns the
// full path, or "" if the folder or file cannot be made.
std::string writeTempFile(const std::string &name, const std::string &text)
{
    char folder[] = "/tmp/tolvarine-test-XXXXXX";
    std::string path;
    FILE *file = nullptr;

    if (mkdtemp(folder) == nullptr)
        return path;
    path = std::string(folder) + "/" + name;
    file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return "";
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    return path;
}

// Meant for paths from writeTempFile, as it removes the parent folder too. rmdir succeeds only on
// an empty folder, so one that holds other files stays.
void removeTempFile(const std::string &path)
{
    size_t slash = path.rfind('/');

    if (path.empty() || slash == std::string::npos)
        return;
    unlink(path.c_str());
    rmdir(path.substr(0, slash).c_str());
}
