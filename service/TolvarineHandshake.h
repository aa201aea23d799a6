// TolvarineHandshake: why a TLS handshake with a listener failed, said in one
// rate-limited warning instead of libmicrohttpd's "Error: received handshake
// message out of context.", which names no cause.
//
// libmicrohttpd does not pass GnuTLS's result on, so the service wraps
// gnutls_handshake itself (its definition in the executable comes before the
// library's for libmicrohttpd's calls) and reads the result there. Only
// handshakes on the listeners' threads are reported; the service's own
// client handshakes (tolvarine doctor) and a test's are left alone.
#pragma once

#include <gnutls/gnutls.h>

// TolvarineHandshake_markListenerThread: the calling thread is a listener's
// (its accept policy runs there, and so do its connections' handshakes).
// The accept policies call it for every connection.
void TolvarineHandshake_markListenerThread(void);

// TolvarineHandshake_report: the line for a handshake of session on a
// listener thread that ended with result (a fatal GnuTLS error code):
// when the client sent the alert unknown_ca, bad_certificate or
// certificate_unknown, the warning "TLS: " "a client did not trust this
// service's certificate (run tolvarine-trust add; tolvarine doctor)";
// a client that closed without a word (GNUTLS_E_PREMATURE_TERMINATION, as a
// browser does with a connection it opened ahead) only the debug line "TLS
// handshake ended: " "the client closed the connection"; otherwise "TLS
// handshake failed: " with the error's name (gnutls_strerror_name). Each of
// the two warnings at most once a second (printLimitedWarningLine). Afterwards TolvarineHandshake_takeReported
// answers true once on this thread.
void TolvarineHandshake_report(gnutls_session_t session, int result);

// TolvarineHandshake_takeReported: whether a failed handshake was reported
// on this thread since the last call (which clears it), so that the
// listener's logger can leave libmicrohttpd's line about it out.
bool TolvarineHandshake_takeReported(void);

// The name of the warning's label, and its value, for the client that did
// not trust the certificate.
#define TOLVARINE_HANDSHAKE_UNTRUSTED_LABEL "TLS: "
#define TOLVARINE_HANDSHAKE_UNTRUSTED_TEXT                                                                   \
    "a client did not trust this service's certificate (run tolvarine-trust add; tolvarine doctor)"
