// TolvarineHeaderDeadline: the time a connection has to send a request's
// complete headers, TLS handshake included: from its start, and again from
// the end of each answer (the next request on a kept-alive connection).
// libmicrohttpd's own timeout counts idle time only, so a client that sends
// one byte every few seconds would hold its connection, and with enough of
// them every connection a listener serves, for good.
//
// A record per connection (the connection's socket context) holds its
// deadline; one thread, started with the first listener, closes the
// connections past theirs: it shuts their sockets down, and libmicrohttpd
// then ends them as it ends any connection the client dropped.
//
// Only the client's delay counts against it. A connection past its deadline
// whose socket holds bytes the service has not read yet waits on the
// service (its listener threads busy with other handshakes, a loaded
// machine), not on its client: it is left until the service has read them,
// and closed at the first look past the deadline that finds nothing unread,
// up to TOLVARINE_HEADER_DEADLINE_LIMIT_SECONDS. A slow client's bytes are
// read as they come, so its time counts in full.
#pragma once

#include <stdint.h>

#include <microhttpd.h>

// Seconds from a connection's start, or from its last answer, to the end
// of the next request's headers.
#define TOLVARINE_HEADER_DEADLINE_SECONDS 10

// Seconds from the same start after which a connection past its deadline is
// closed even with bytes unread (a bound whatever keeps them there).
#define TOLVARINE_HEADER_DEADLINE_LIMIT_SECONDS 60

// TolvarineHeaderDeadline_notify: the listeners' MHD_OPTION_NOTIFY_CONNECTION
// callback. A started connection gets a record (in *socketContext) with the
// deadline TOLVARINE_HEADER_DEADLINE_SECONDS from now; a closed one loses it.
// Starts the closing thread on first use. A record that cannot be made
// leaves the connection to libmicrohttpd's own timeout (after the two
// allocation lines).
void TolvarineHeaderDeadline_notify(void *context, struct MHD_Connection *connection, void **socketContext,
                                    enum MHD_ConnectionNotificationCode code);

// TolvarineHeaderDeadline_headersComplete: the request handler's first call
// for a request of connection: its headers are in, and the deadline is off
// until the request's answer ends. A connection without a record (not
// started through a listener of the service) is left alone.
void TolvarineHeaderDeadline_headersComplete(struct MHD_Connection *connection);

// TolvarineHeaderDeadline_requestEnded: the request of connection has ended
// (its completion callback): the next request's headers are due within
// TOLVARINE_HEADER_DEADLINE_SECONDS.
void TolvarineHeaderDeadline_requestEnded(struct MHD_Connection *connection);

// TolvarineHeaderDeadline_sweep: shuts down the socket of every connection
// whose deadline has passed at nowMilliseconds (monotonic), once each,
// unless its socket holds bytes not read yet and its limit has not passed.
// Prints, at most once a second, the warning "Connection closed: " "request
// headers not complete within 10 s" (then the count of those not shown).
// Returns the number of connections closed. The closing thread calls it;
// safe from any thread.
int TolvarineHeaderDeadline_sweep(int64_t nowMilliseconds);

// TolvarineHeaderDeadline_pending: the connections whose deadline runs now.
int TolvarineHeaderDeadline_pending(void);
