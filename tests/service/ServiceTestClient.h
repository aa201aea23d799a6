// ServiceTestClient: the client side of the front-end tests: HTTPS requests
// through libcurl, bare TLS handshakes, Base64, and capture of standard output.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// One HTTPS request. A body is sent url-encoded as "Parameter=<text>" unless
// multipart is set (then as one multipart field "Parameter") or rawBody is
// set (then as it stands, with the headers given).
struct HttpRequest {
    std::string url;
    std::string method = "POST";
    std::vector<std::string> headers; // "Name: value"; "Name:" removes one
    bool hasParameter = false;
    std::string parameter; // the field's value, before url-encoding
    bool multipart = false;
    bool hasRawBody = false;
    std::string rawBody;
    std::string caFile;     // empty: the peer is not verified
    std::string resolve;    // CURLOPT_RESOLVE entry, e.g. "localhost:1:[::1]"
    std::string interface;  // local address to bind, e.g. "host!127.0.0.2"
    long maxTlsVersion = 0; // CURL_SSLVERSION_* to force one version
    long timeoutSeconds = 20;
    long maxSendBytesPerSecond = 0; // 0: as fast as it goes
    long maxRecvBytesPerSecond = 0; // 0: as fast as it goes
    // When set, the request is given up (curlCode CURLE_ABORTED_BY_CALLBACK)
    // within a second of *isGivenUp turning true; the flag must outlive the
    // call.
    const std::atomic<bool> *isGivenUp = nullptr;
};

struct HttpReply {
    int curlCode = -1;                                        // CURLcode; 0 when a response came
    long status = 0;                                          // 0 when no response came
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    // The value of the first header named name (case ignored); "" if none.
    std::string header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
    // Names of the headers in arrival order.
    std::vector<std::string> headerNames() const;
};

HttpReply sendRequest(const HttpRequest &request);

// Sends the requests one after the other over one reused connection.
std::vector<HttpReply> sendRequests(const std::vector<HttpRequest> &requests);

// The text with the terminal colour sequences (ESC [ ... m) removed.
std::string stripAnsi(const std::string &text);

// Base64 with "=" padding, independent of the service's own codec.
std::string base64Encode(const std::string &bytes);
std::string base64Decode(const std::string &text);

// The values of a response body {"k": "v", ...}, each Base64-decoded, in
// order. Returns false when the body is not of that form.
bool decodeResultBody(const std::string &body, std::vector<std::pair<std::string, std::string>> *units);

// A TLS handshake with the given GnuTLS priority string against host:port,
// peer not verified. Returns the GnuTLS result (0 on success); *alert gets
// the alert the peer sent, or -1.
int tlsHandshake(const char *host, int port, const char *priority, int *alert);

// A TLS client that the test drives byte by byte: a handshake with the
// listener at 127.0.0.1:port (peer not verified), then what the test
// writes, when it writes it. One thread at a time.
class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // Connects and completes the handshake; false when either fails.
    bool connect(int port);
    // Writes text; false when the connection is gone.
    bool send(const std::string &text);
    // Reads until the answer holds marker, the peer closes, or seconds
    // pass; returns what was read.
    std::string receiveUntil(const std::string &marker, int seconds);
    // Whether the peer ends the connection within seconds (what it sends
    // first is read and dropped).
    bool isClosedWithin(int seconds);

private:
    int fd_ = -1;
    void *session_ = nullptr;     // gnutls_session_t
    void *credentials_ = nullptr; // gnutls_certificate_credentials_t
    bool isClosed_ = false;
};

// A self-signed ECDSA certificate for localhost, 127.0.0.1 and ::1 with its
// key, made fresh for a test run (PEM texts).
struct TestCertificate {
    std::string certPem;
    std::string keyPem;
};
TestCertificate makeTestCertificate();

// Redirects file descriptor 1 into a temporary file until stop(), which
// restores it and returns everything written meanwhile.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string stop();
    // What has been written so far, without stopping.
    std::string peek();

private:
    int savedFd_ = -1;
    int captureFd_ = -1;
};

// This test process as a failed launch line names the holder of an address
// it holds: "<comm> (pid <pid>, uid <euid>)".
std::string selfAsHolder();

// Writes text to a new file under a fresh temporary folder; returns its path
// ("" on failure). removeTempFile deletes the file and its folder.
std::string writeTempFile(const std::string &name, const std::string &text);
void removeTempFile(const std::string &path);
