// TolvarineRequest: the HTTP contract with the calling pages; the callbacks
// that every listener registers: preflight answers, POST bodies, responses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <microhttpd.h>

#include "ResultCodes.h"
#include "format/Json.h"

// The longest "Parameter" field one request may carry (64 MiB); a longer one
// ends the request without a response.
#define TOLVARINE_PARAMETER_LIMIT (64u * 1024u * 1024u)

// The most that the "Parameter" fields of all requests being received at
// once, on all listeners together, may hold (256 MiB): a body that would
// pass it ends its request without a response, like an oversized one.
#define TOLVARINE_BODY_BUDGET (256u * 1024u * 1024u)

// The most one site (TolvarineSite: the Origin's registrable domain) may
// hold of TOLVARINE_BODY_BUDGET at once for its bodies in flight, their
// decoding and parsing, and its answers until sent: a quarter of it. A site
// that holds nothing may still take what one request needs, so that a body
// at TOLVARINE_PARAMETER_LIMIT always gets through; past the share its next
// body is dropped like one past the budget, and its next answer too.
#define TOLVARINE_BODY_SITE_SHARE (TOLVARINE_BODY_BUDGET / 4u)

// Sites whose shares are counted apart at once; further sites share one
// count while every entry is in use.
#define TOLVARINE_BODY_SITES 64

// TolvarineRequest_siteBytesInFlight: the bytes of the budget that the site
// of origin holds now. For tests and diagnostics.
size_t TolvarineRequest_siteBytesInFlight(const char *origin);

// TolvarineRequest_bodyBytesInFlight: the bytes of the budget taken now (the
// blocks that hold bodies being received). For tests and diagnostics.
size_t TolvarineRequest_bodyBytesInFlight(void);

struct TolvarineDispatcher;
struct TolvarineWorkers;

// TolvarineService: what the request handler serves with: the dispatcher
// that answers the requests and the request workers that run their final
// steps. main makes the service's one and hands it to every listener as the
// handler's context (StartDaemon); borrowed by the listeners, it must
// outlive them.
struct TolvarineService {
    TolvarineDispatcher *dispatcher;
    TolvarineWorkers *workers;
};

// The handler answers two result codes itself, before the dispatcher is
// reached (ResultCodes.h): TOLVARINE_RESULT_NO_ANSWER when the connection's
// TLS information is unavailable, TOLVARINE_RESULT_HOST_NOT_LOCAL.

// answer_to_connection: libmicrohttpd's access handler; context is the
// listener's TolvarineService. The first call of a
// request creates its state (for a POST with the post processor; a body that
// is not form-encoded gets no processor and the request ends). Later calls
// feed the upload to the post processor; the call with no upload left runs
// the final step: TLS version check, Host check, Base64 decoding and parsing
// of "Parameter", TolvarineSession_Process with the page's Origin (the empty
// text when the request has none), and the response. An OPTIONS request with
// "Access-Control-Request-Method" "POST" and
// "Access-Control-Request-Private-Network" "true" gets the preflight answer.
// Prints the status lines of each step.
// Returns MHD_YES to go on, MHD_NO to close the connection without a
// response (any other method, a failed request, an oversized body).
enum MHD_Result answer_to_connection(void *context, struct MHD_Connection *connection, const char *url,
                                     const char *method, const char *version, const char *uploadData,
                                     size_t *uploadDataSize, void **requestState);

// iterate_post: the post processor's iterator. Appends the chunks of the
// field "Parameter" (exact key) to the request's body text and ignores every
// other field. Returns MHD_YES; once the field would grow past
// TOLVARINE_PARAMETER_LIMIT it prints the error line
// "Parameter too large, limit in bytes: ", frees the text, marks the request
// as refused and returns MHD_NO. A request that declares its length
// (Content-Length) takes, at its first byte, everything it will hold from
// TOLVARINE_BODY_BUDGET (the block for that length, and the decoding and
// parsing after it), so that bodies arriving at once on their connections'
// threads cannot each take a part and all run out; one without a declared
// length takes each block before it is allocated. When the budget cannot
// give it, or the Origin's site would pass TOLVARINE_BODY_SITE_SHARE, the
// request is dropped the same way after the warning line "Bodies in flight
// over budget, limit in bytes: " (and, for the site's share, "Site over its
// share of the body budget: " with the site). What a request took goes
// back when it is answered, and on every other way a request ends
// (request_completed).
enum MHD_Result iterate_post(void *requestState, enum MHD_ValueKind kind, const char *key,
                             const char *fileName, const char *contentType, const char *transferEncoding,
                             const char *data, uint64_t offset, size_t size);

// request_completed: libmicrohttpd's completion callback, called however the
// request ended (answered, refused, connection closed mid-body). Destroys the
// request's post processor, then frees its body text (returning its block to
// the body budget) and its state, and empties *requestState. A null or empty
// state does nothing.
void request_completed(void *context, struct MHD_Connection *connection, void **requestState,
                       enum MHD_RequestTerminationCode code);

// set_response: queues the answer of one request.
//   resultMap    the dispatcher's result map (a TolvarineJsonMap), taken
//                over and freed here; null means that there is nothing to
//                send. Ignored for a preflight.
//   isPreflight  true: status 204 with the preflight headers, no body;
//                false: status 200 with the map as JSON, every value Base64.
// Headers come in this order: "Access-Control-Allow-Origin" "*", then
// "Keep-Alive" "timeout=15, max=100" when the request's "Connection" is
// "keep-alive" (case ignored), then the three preflight headers or
// "X-XSS-Protection" "1; mode=block".
// Returns the result of queueing; MHD_NO when nothing was queued (no map,
// or serialisation failed after the memory-failure lines).
enum MHD_Result set_response(struct MHD_Connection *connection, TolvarineJsonMap *resultMap,
                             bool isPreflight);
