// TolvarineListener: one HTTPS listener of libmicrohttpd on a loopback socket
// address, its connection policy, its log bridge and the cipher-suite listing.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <sys/socket.h>

#include <microhttpd.h>

struct TolvarineService;

// Seconds an idle connection stays open; the "Keep-Alive" header that the
// request handler sends announces the same figure.
#define TOLVARINE_CONNECTION_TIMEOUT 15

// Connections one listener serves at once: bounds the memory (buffers and
// TLS state) that idle connections can hold.
#define TOLVARINE_CONNECTION_LIMIT 256

// The listeners' option flags: error log, TLS, internal threads that wait
// in epoll (no FD_SETSIZE limit, so six full listeners do not stop each
// other from accepting), and connections that may be suspended; IPv6 on top
// for the IPv6 listeners. Each listener has a small pool of such threads
// (TolvarineListener_setOptions), which do the connections' TLS and HTTP
// work; a request's final step, where an adapter call may take long (a PIN
// dialog, a hung adapter until its time limit), runs on a worker
// (TolvarineWorkers) while its connection is suspended, so one page's long
// call never holds up another page's connection, on the same port or another.
#define TOLVARINE_LISTENER_FLAGS_IPV4                                                                        \
    (MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |                     \
     MHD_ALLOW_SUSPEND_RESUME)
#define TOLVARINE_LISTENER_FLAGS_IPV6 (TOLVARINE_LISTENER_FLAGS_IPV4 | MHD_USE_IPv6)

// TolvarineListener_raiseDescriptorLimit: raises the soft RLIMIT_NOFILE to
// the hard limit, so that the listeners' connections, adapters and files
// never meet the 1024 that a desktop session starts with.
// Prints the normal line "Descriptor limit: " with the soft limit in force
// afterwards (or the warning "Descriptor limit: " "Unknown" when it cannot
// be read); a raise the kernel refuses keeps the old limit.
// Returns the soft limit in force afterwards, or 0 when it cannot be read.
unsigned long long TolvarineListener_raiseDescriptorLimit(void);

// The listeners' TLS priority string in its three pieces: the NORMAL set
// without any TLS version and without SHA-1, then TLS 1.2 and TLS 1.3 added
// back.
#define TOLVARINE_PRIORITY_BASE "NORMAL:!VERS-TLS-ALL:!SHA1"
#define TOLVARINE_PRIORITY_TLS12 ":+VERS-TLS1.2"
#define TOLVARINE_PRIORITY_TLS13 ":+VERS-TLS1.3"
#define TOLVARINE_PRIORITY TOLVARINE_PRIORITY_BASE TOLVARINE_PRIORITY_TLS12 TOLVARINE_PRIORITY_TLS13

// Entries TolvarineListener_setOptions fills, the closing MHD_OPTION_END
// included.
#define TOLVARINE_LISTENER_OPTION_COUNT 11

// Threads of one listener's pool: one per processor, at least 2 and at
// most 4.
#define TOLVARINE_LISTENER_THREADS_MIN 2
#define TOLVARINE_LISTENER_THREADS_MAX 4

// TolvarineListener_setOptions: the libmicrohttpd options every listener of
// the service starts with, as a list for MHD_OPTION_ARRAY: the logger
// MHD_Logger, the socket address, the certificate and key texts, the
// priority string, the completion callback, the connection callback of
// the header deadline (TolvarineHeaderDeadline_notify), an idle timeout of
// TOLVARINE_CONNECTION_TIMEOUT seconds, at most TOLVARINE_CONNECTION_LIMIT
// connections, a pool of TolvarineListener_threadCount threads, then
// MHD_OPTION_END. StartDaemon
// starts the service's listeners with it; bench's tolvarine-reference
// starts its own with it too, so that both always run the same options.
//   options    receives TOLVARINE_LISTENER_OPTION_COUNT entries.
//   address, certText, keyText, priority
//              borrowed, not copied: they must stay valid until
//              MHD_start_daemon has returned (which takes what it keeps).
//   completed  called as each request ends, with a null context.
void TolvarineListener_setOptions(struct MHD_OptionItem *options, const struct sockaddr *address,
                                  const char *certText, const char *keyText, const char *priority,
                                  MHD_RequestCompletedCallback completed);

// TolvarineListener_threadCount: the threads of one listener's pool, from
// the processors online, within TOLVARINE_LISTENER_THREADS_MIN and _MAX.
unsigned int TolvarineListener_threadCount(void);

// StartDaemon: starts one HTTPS listener with its own threads.
//   flags     libmicrohttpd option flags (TOLVARINE_LISTENER_FLAGS_IPV4 or
//             TOLVARINE_LISTENER_FLAGS_IPV6).
//   address   the socket address to bind (family, address and port); an
//             IPv4 address gets the accept policy apc, an IPv6 one apc6.
//   certText  listener certificate PEM text.
//   keyText   private key PEM text. libmicrohttpd takes its own copies of
//             both texts while starting, so the caller may wipe and free
//             them as soon as the call returns.
//   priority  GnuTLS priority string.
//   service   what the listener's requests are served with, the context of
//             answer_to_connection (TolvarineRequest.h); borrowed, it must
//             outlive the listener.
// Idle connections close after TOLVARINE_CONNECTION_TIMEOUT seconds, and
// those that have not sent a request's headers within
// TOLVARINE_HEADER_DEADLINE_SECONDS of their start or last answer at once;
// at most TOLVARINE_CONNECTION_LIMIT connections are served at once.
// Prints the launch line "KTTolvarine at 127.0.0.1:<port> launch state: "
// (or "[::1]:<port>") with "Success" (normal) or "Fail" (warning; "Fail,
// the address is held by <command> (pid <pid>, uid <uid>)" when a process
// listens there, "... held by uid <uid>" when that process cannot be seen,
// PortHolder_find), after
// whatever libmicrohttpd reports through MHD_Logger. A null address or a
// family other than IPv4 and IPv6 prints the error line
// "Unknow address family: " with the family and no launch line.
// Returns the listener handle (the caller stops it with MHD_stop_daemon), or
// null when the listener did not start.
struct MHD_Daemon *StartDaemon(uint32_t flags, const struct sockaddr *address, const char *certText,
                               const char *keyText, const char *priority, TolvarineService *service);

// show_cipher_suites: prints "Cipher suites for " with the priority string,
// then one normal line per cipher suite it allows (name padded to 50
// characters, tab, the two identifier bytes, tab, the minimum protocol).
// A syntax error prints the error line "TLS priorities syntax error at: "
// with the rest of the string from the bad keyword on; any other GnuTLS
// failure prints "TLS priorities error, ret = " with the error number.
//   priority  null prints nothing.
void show_cipher_suites(const char *priority);

// apc: the accept policy of the IPv4 listeners; context is the listener's
// TolvarinePeerListener record. Returns MHD_YES for the peer 127.0.0.1 only;
// any other peer (other loopback addresses too, and any address that is not
// IPv4) prints the warning line "Illegal connection ip: " with the address
// (at most one line a second for other addresses, then
// "<n> more not shown (addresses)") and returns MHD_NO. A peer 127.0.0.1 is then served only when its socket
// belongs to this user or root (TolvarinePeer_checkListener, which prints
// "Illegal connection user: " for any other).
enum MHD_Result apc(void *context, const struct sockaddr *address, socklen_t addressLength);

// apc6: the accept policy of the IPv6 listeners, with the same context: the
// user test of apc alone. An address that is not IPv6 prints
// "Illegal connection ip: " with the empty text and returns MHD_NO.
enum MHD_Result apc6(void *context, const struct sockaddr *address, socklen_t addressLength);

// MHD_Logger: libmicrohttpd's external logger. Writes the filled-in message
// to the file log (ktvlog, level 5) and prints it with printPlain on
// standard output (no colour, no time stamp, no added line break; control
// characters escaped, the journal's warning priority in front of each line
// in that mode). A message that cannot be formatted reaches the file log only.
void MHD_Logger(void *context, const char *format, va_list arguments);
