#include "service/TolvarineHandshake.h"

#include <dlfcn.h>

#include "util/LineLimit.h"

// A browser that does not trust the CA fails every connection it tries, and
// a port scanner as many as it likes: each reason prints once a second.
static LineLimit untrustedLines = LINE_LIMIT_INIT(TOLVARINE_HANDSHAKE_UNTRUSTED_LABEL, "untrusting clients");
static LineLimit failedLines = LINE_LIMIT_INIT("TLS handshake failed: ", "handshakes");

static thread_local bool isListenerThread = false;
static thread_local bool isReported = false;

void TolvarineHandshake_markListenerThread(void)
{
    isListenerThread = true;
}

bool TolvarineHandshake_takeReported(void)
{
    bool wasReported = isReported;
    isReported = false;
    return wasReported;
}

void TolvarineHandshake_report(gnutls_session_t session, int result)
{
    if (result == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        gnutls_alert_description_t alert = gnutls_alert_get(session);
        if (alert == GNUTLS_A_UNKNOWN_CA || alert == GNUTLS_A_BAD_CERTIFICATE ||
            alert == GNUTLS_A_CERTIFICATE_UNKNOWN) {
            printLimitedWarningLine(&untrustedLines, TOLVARINE_HANDSHAKE_UNTRUSTED_TEXT);
            isReported = true;
            return;
        }
    }
    if (result == GNUTLS_E_PREMATURE_TERMINATION) {
        // A client that closed during the handshake without a word: most
        // often a browser dropping a connection it opened ahead and did not
        // need. Nothing for a user to mend, so below the journal's notice.
        printLevelLine(CONSOLE_LEVEL_DEBUG, LINE_NORMAL,
                       "TLS handshake ended: ", "the client closed the connection");
        isReported = true;
        return;
    }
    const char *name = gnutls_strerror_name(result);
    printLimitedWarningLine(&failedLines, name != nullptr ? name : "an unknown GnuTLS error");
    isReported = true;
}

typedef int (*HandshakeFunction)(gnutls_session_t);

// GnuTLS's own gnutls_handshake, found once.
static HandshakeFunction realHandshake(void)
{
    static HandshakeFunction real = reinterpret_cast<HandshakeFunction>(dlsym(RTLD_NEXT, "gnutls_handshake"));
    return real;
}

// The wrapper that libmicrohttpd's calls reach. It changes nothing of the
// handshake: the result goes back as GnuTLS gave it.
extern "C" int gnutls_handshake(gnutls_session_t session)
{
    HandshakeFunction real = realHandshake();
    if (real == nullptr)
        return GNUTLS_E_INTERNAL_ERROR;
    // A flag left from a failure the library said nothing about.
    if (isListenerThread)
        isReported = false;
    int result = real(session);
    if (result < 0 && isListenerThread && gnutls_error_is_fatal(result) != 0)
        TolvarineHandshake_report(session, result);
    return result;
}
