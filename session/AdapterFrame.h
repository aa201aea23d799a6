// AdapterFrame: the messages between the service and an adapter host process
// over their socket pair, and their framing.
//
// A frame is a 4-byte little-endian payload length, then the payload; the
// payload's first byte is its kind. Each reader bounds the length it takes
// (a longer frame is a fault of the other side, never read). Texts travel
// with their terminating zero, so that a decoded text points into the frame
// and is used in place; a decoded map, too, points into its frame and is
// valid only while the frame lives.
//
//   service -> host                      host -> service
//   'L' path                             'l' loaded, error, map error, text error,
//                                            the libraries the load brought in
//   'C' function, text kind [text], map  'a' null?, cut?, answer
//   'W' libraries                        (none: loads them ahead, see below)
//   'Q'                                  'q' closed?   (then the host exits)
//                                        'o' cut?, output  (any number, before
//                                            any answer and while a call runs)
// A host started ahead of its session gets 'W' with the libraries that the
// last session's adapter brought in (GnuTLS, say) and loads them while it
// waits, so that loading the next copy finds them in place.
#ifndef TOLVARINE_SESSION_ADAPTERFRAME_H
#define TOLVARINE_SESSION_ADAPTERFRAME_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "format/Json.h"
#include "util/ToolMemory.h"

// Longest payload the host reads: a page's map from the largest body.
#define ADAPTER_FRAME_TO_HOST_MAX (256u * 1024u * 1024u)
// Longest adapter answer a host sends; a longer one is cut (and said so).
#define ADAPTER_FRAME_ANSWER_MAX (16u * 1024u * 1024u)
// Longest payload the service reads: the longest answer and a little for the
// fields around it.
#define ADAPTER_FRAME_TO_SERVICE_MAX (ADAPTER_FRAME_ANSWER_MAX + 4096u)

#define ADAPTER_KIND_LOAD 'L'
#define ADAPTER_KIND_LOADED 'l'
#define ADAPTER_KIND_CALL 'C'
#define ADAPTER_KIND_ANSWER 'a'
#define ADAPTER_KIND_WARM 'W'
#define ADAPTER_KIND_QUIT 'Q'
#define ADAPTER_KIND_CLOSED 'q'
#define ADAPTER_KIND_OUTPUT 'o'

// Most bytes of what an adapter writes to its standard output and error
// that reach the service for one call; the rest is dropped (and said so).
#define ADAPTER_FRAME_OUTPUT_MAX (64u * 1024u)

// What the text entry of a call receives.
enum AdapterCallText {
    ADAPTER_TEXT_NONE = 0,     // the text entry is not called
    ADAPTER_TEXT_MAP_JSON = 1, // the map's own jsonText
    ADAPTER_TEXT_OWN = 2,      // a text carried in the call
};

// A payload being built or sent. A call carries a page's values and an
// answer the adapter's, so every payload is a SecretString: each block it
// held, those that a growing payload left behind too, is wiped when it is
// given back.
typedef SecretString AdapterPayload;

// One received frame: a heap block of size payload bytes, owned here.
struct AdapterFrame {
    unsigned char *data = nullptr;
    uint32_t size = 0;

    AdapterFrame() = default;
    AdapterFrame(const AdapterFrame &) = delete;
    AdapterFrame &operator=(const AdapterFrame &) = delete;
    // Wipes (a payload may hold a page's secrets) and frees the block.
    ~AdapterFrame() { clear(); }
    void clear();
    uint8_t kind() const { return size > 0 ? data[0] : 0; }
};

enum AdapterFrameStatus {
    ADAPTER_FRAME_OK,
    ADAPTER_FRAME_CLOSED,  // the other end closed before a whole frame came
    ADAPTER_FRAME_TIMEOUT, // the deadline passed
    ADAPTER_FRAME_BAD,     // empty or too long, a read error, or no memory
};

// adapterFrameNow: the monotonic clock in milliseconds, for deadlines.
int64_t adapterFrameNow();

// readAdapterFrame: reads one frame of at most limit payload bytes from fd
// into frame (its old block is freed first).
//   deadline          adapterFrameNow() value after which the read gives
//                     up; -1 waits for ever.
//   spinMicroseconds  how long to look for data without sleeping first
//                     (a sleeping process wakes slowly); 0 sleeps at once.
// fd may be blocking or not.
AdapterFrameStatus readAdapterFrame(int fd, uint32_t limit, int64_t deadline, AdapterFrame *frame,
                                    int64_t spinMicroseconds = 0);

// How long the service looks for a host's answer, and a host for the
// service's next message, before sleeping: the service's own calls of a new
// session follow each other at once, and a short call answers that fast. A
// page's next call reaches the host through the listener's thread and a
// worker, a few thread wake-ups away: the host's look spans them.
#define ADAPTER_FRAME_SERVICE_SPIN_US 200
#define ADAPTER_FRAME_HOST_SPIN_US 1000

// writeAdapterFrame: writes payload (size bytes, at least 1) as one frame.
// Same deadline rule. ADAPTER_FRAME_CLOSED when the other end has gone.
AdapterFrameStatus writeAdapterFrame(int fd, const AdapterPayload &payload, int64_t deadline);

// --- payloads ---------------------------------------------------------

// The encoders append to out (cleared first) and return false only when
// memory runs out or a field is longer than a frame may be.
bool encodeLoad(AdapterPayload *out, const char *path);
// libraries: count paths (at most ADAPTER_FRAME_LIBRARIES_MAX are sent).
bool encodeLoaded(AdapterPayload *out, bool isLoaded, const char *error, const char *mapError,
                  const char *textError, bool hasMap, bool hasText, const char *const *libraries, int count);
bool encodeWarm(AdapterPayload *out, const char *const *libraries, int count);
// map may be null (a call without a map: the map entry then gets an empty
// one). text is used for ADAPTER_TEXT_OWN only.
bool encodeCall(AdapterPayload *out, const char *functionName, AdapterCallText textKind, const char *text,
                const TolvarineJsonMap *map);
bool encodeAnswer(AdapterPayload *out, const char *answer, size_t length, bool isNull, bool isCut);
bool encodeQuit(AdapterPayload *out);
bool encodeClosed(AdapterPayload *out, bool isClosed);
// output: length bytes the adapter wrote (any bytes, a zero among them).
bool encodeOutput(AdapterPayload *out, const char *output, size_t length, bool isCut);

// The head of an output frame on the channel: the frame's size, then the
// payload up to its output's bytes.
#define ADAPTER_FRAME_OUTPUT_HEAD_SIZE 10u

// encodeOutputHead: the head of the output frame that encodeOutput and
// writeAdapterFrame would send for length bytes (at most
// ADAPTER_FRAME_OUTPUT_MAX); the frame is head, the bytes, then a zero.
// Takes no lock and no memory, so a fatal signal's handler may send the last
// output with one writev.
void encodeOutputHead(unsigned char head[ADAPTER_FRAME_OUTPUT_HEAD_SIZE], size_t length, bool isCut);

// Decoded payloads. Every text points into the frame (never null unless
// said); decoding fails on a wrong kind, a field that runs past the end, a
// text without its terminating zero, a flag other than 0 or 1, more than
// 128 units, a unit without a key, or bytes left over.
struct DecodedLoad {
    const char *path;
};
// Most libraries one load reports or one warm-up names.
#define ADAPTER_FRAME_LIBRARIES_MAX 32

struct DecodedLibraries {
    const char *paths[ADAPTER_FRAME_LIBRARIES_MAX];
    int count;
};
struct DecodedLoaded {
    bool isLoaded;
    const char *error;
    const char *mapError;
    const char *textError;
    bool hasMap;
    bool hasText;
    DecodedLibraries libraries;
};
struct DecodedCall {
    const char *functionName; // may be null
    AdapterCallText textKind;
    const char *text;     // the text entry's text; null for ADAPTER_TEXT_NONE
    TolvarineJsonMap map; // units point into the frame; never free them
};
struct DecodedAnswer {
    const char *answer; // null when the adapter answered null
    size_t length;
    bool isCut;
};

struct DecodedOutput {
    const char *output; // length bytes, then a zero
    size_t length;
    bool isCut; // bytes of the call were dropped past ADAPTER_FRAME_OUTPUT_MAX
};

bool decodeLoad(const AdapterFrame &frame, DecodedLoad *load);
bool decodeLoaded(const AdapterFrame &frame, DecodedLoaded *loaded);
bool decodeWarm(const AdapterFrame &frame, DecodedLibraries *libraries);
// Decodes from a payload in place (the fuzz target's way in) or a frame.
bool decodeCall(const unsigned char *payload, size_t size, DecodedCall *call);
bool decodeCall(const AdapterFrame &frame, DecodedCall *call);
bool decodeAnswer(const AdapterFrame &frame, DecodedAnswer *answer);
bool decodeClosed(const AdapterFrame &frame, bool *isClosed);
bool decodeOutput(const AdapterFrame &frame, DecodedOutput *output);

#endif // TOLVARINE_SESSION_ADAPTERFRAME_H
