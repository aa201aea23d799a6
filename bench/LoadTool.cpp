// tolvarine-load: a load, soak and end-to-end benchmark client of the
// service, on libcurl's multi interface. Every slot is one request at a time
// over keep-alive connections; a worker thread drives its slots through one
// multi handle. Every answer is checked (status, the answer headers and
// their order, the result code and units); the run ends after a bounded time
// and, optionally, a bounded count.
//
// Modes:
//   mix      all six listeners by default: echo on live sessions, new
//            sessions followed by their release, value-store set/get, and
//            bad requests (GET, a foreign Host, broken Base64, a preflight)
//   echo     echo on one live session per slot
//   session  new session (an echo that loads the sample adapter), then its
//            release, over and over; reports the rate and latency of a pair
//   fixed    the echo request against the reference listener, which
//            answers a fixed body
//   call     a page call through the sample adapter (Sha256) on one live
//            session per slot: the cost of entering the adapter, in the
//            service's process or in its host process
//
// The service keeps 32 sessions and evicts the earliest when a 33rd opens,
// so the slots share a budget of open sessions and never pass it: a live
// session must never be evicted under the slot that uses it.
//
// Report: requests per second, unexpected answers, p50/p99 latency, and with
// --pid the service's RSS (VmRSS) before the load, after the warm-up and at
// the end, and its CPU time per request. The last line, "RESULT ...", holds
// the same figures as key=value pairs for scripts.
//
// Exit status: 0 when every answer was as expected (and, with --pid, the
// service is alive and its RSS grew no more than --max-rss-growth percent
// from the warm-up to the end); 1 otherwise; 2 for a usage error.
#include <signal.h>
#include <sys/resource.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#define JSMN_STATIC
#include <jsmn.h>

using Clock = std::chrono::steady_clock;

static const char kSamplePathId[] = "B9A2A7E26A8B8ECD659F271C9E2C88BC";
static const char kServerVersion[] = TOLVARINE_VERSION; // the build's VERSION
// Has to equal the version that the sample adapter reports. Each echo compares its LibVersion unit
// with it, so a new adapter version must be entered here as well.
static const char kSampleVersion[] = "1.2.0.0";
static const char kOrigin[] = "https://localhost";
// The ceiling that takeSession enforces for all slots together, and the largest slot count that
// echo and call mode accept.
static const int kSessionLimit = 32; // the service's session slots
// Every slot stores from one origin, and one origin holds at most 12 of the
// value store's 16 channels.
static const int kValueChannelLimit = 12;
// Each port is used once over IPv4 and once over IPv6, which gives the mix its six default
// targets.
static const int kServicePorts[] = {56306, 56316, 56336};

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

enum class Mode { Mix, Echo, Session, Fixed, Call };

// One listener as the client sees it. For family 6 the URL names localhost, and runWorker pins
// that name to ::1 so that no resolver can choose IPv4 instead.
struct Target {
    int family; // 4 or 6
    int port;
    std::string url; // https://127.0.0.1:<port>/ or https://localhost:<port>/ (to ::1)
    std::string hostHeader;
};

struct Config {
    Mode mode = Mode::Mix;
    std::vector<Target> targets;
    int connections = 0; // slots; 0 = the mode's default
    int threads = 0;     // 0 = the mode's default (mix 4, else 1)
    double seconds = 10;
    double warmupSeconds = 1;
    long long maxRequests = 0; // measured requests; 0 = no count bound
    std::string caFile;
    int pid = 0;
    double maxRssGrowth = -1;  // percent; negative = not judged
    int liveSessions = 12;     // mix: slots that keep a live session (and a channel)
    bool shareSession = false; // echo: every slot on the one session the first opens
    int maxUnexpectedShown = 10;
};

// Written by parseArguments before a worker exists and only read afterwards, so threads share it
// without a lock. Slots point into config.targets, so that vector must not grow once slots are
// made.
static Config config;

// ---------------------------------------------------------------------------
// Small codecs
// ---------------------------------------------------------------------------

static const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes. "Man" is
// 0x4D616E, which gives 19, 22, 5 and 46, so "TWFu".
static std::string base64Encode(const std::string &bytes)
{
    std::string out;
    size_t i = 0;

    out.reserve((bytes.size() + 2) / 3 * 4);
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter: a plain char may be signed, and a byte above 127 would then spread
        // ones over the bits of its neighbours.
        uint32_t n = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8 | (uint8_t)bytes[i + 2];
        out += kBase64Alphabet[n >> 18];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += kBase64Alphabet[n & 63];
    }
    // One byte left fills two characters and takes two signs of padding ("M" gives "TQ=="); two
    // bytes left fill three characters and take one. With nothing left neither branch runs.
    if (i + 1 == bytes.size()) {
        uint32_t n = (uint8_t)bytes[i] << 16;
        out += kBase64Alphabet[n >> 18];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t n = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8;
        out += kBase64Alphabet[n >> 18];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// False when text is not whole Base64 groups ("=" padding only at the end).
static bool base64Decode(const std::string &text, std::string *bytes)
{
    // n collects six bits a character, and bits says how many of its low bits are not yet written.
    // Older bits are shifted out at the top, which is well defined for an unsigned value.
    size_t padding = 0;
    uint32_t n = 0;
    int bits = 0;

    bytes->clear();
    if (text.size() % 4 != 0)
        return false;
    // Counts at most two padding signs from the end. A third one stays in the text and fails the
    // alphabet lookup below. An empty text passes and decodes to no bytes.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        padding++;
    for (size_t i = 0; i < text.size() - padding; i++) {
        // strchr also finds the terminating zero of the alphabet, so a zero byte in the text has
        // to be ruled out before the search.
        const char *at = text[i] != '\0' ? strchr(kBase64Alphabet, text[i]) : nullptr;
        if (at == nullptr)
            return false;
        n = n << 6 | (uint32_t)(at - kBase64Alphabet);
        bits += 6;
        // A byte is due once eight bits are waiting. "TQ==" brings 12 bits: the upper eight are
        // 'M' and the four left over are dropped.
        if (bits >= 8) {
            bits -= 8;
            *bytes += (char)((n >> bits) & 0xff);
        }
    }
    return true;
}

// The Base64 text of the JSON, url-encoded as the form field "Parameter".
static std::string formBody(const std::string &json)
{
    std::string encoded = base64Encode(json);
    std::string body = "Parameter=";

    // These are the three Base64 characters with a meaning of their own in a form body; an
    // unescaped '+' would be read back as a space.
    for (char c : encoded) {
        if (c == '+')
            body += "%2B";
        else if (c == '/')
            body += "%2F";
        else if (c == '=')
            body += "%3D";
        else
            body += c;
    }
    return body;
}

using Units = std::vector<std::pair<std::string, std::string>>;

// The units of an answer body {"k": "<Base64>", ...}, values decoded.
static bool parseAnswer(const std::string &body, Units *units)
{
    jsmn_parser parser;
    // Room for the outer object and 128 key and value pairs: 1 + 2 * 128 = 257. A larger answer
    // makes jsmn return an error, which is negative.
    jsmntok_t tokens[257];
    int count = 0;

    units->clear();
    jsmn_init(&parser);
    count = jsmn_parse(&parser, body.data(), body.size(), tokens, 257);
    if (count < 1 || tokens[0].type != JSMN_OBJECT)
        return false;
    // The object's size is its number of keys, so a flat answer with 4 units has exactly 9 tokens.
    // Nested values bring more tokens and are refused here, which lets the loop below step in
    // pairs.
    if (count != 1 + 2 * tokens[0].size)
        return false;
    for (int i = 1; i + 1 < count; i += 2) {
        std::string key(body, (size_t)tokens[i].start, (size_t)(tokens[i].end - tokens[i].start));
        std::string raw(body, (size_t)tokens[i + 1].start, (size_t)(tokens[i + 1].end - tokens[i + 1].start));
        std::string value;
        // Keys are compared as they stand in the text, while values must be strings and valid
        // Base64. One bad value rejects the whole answer.
        if (tokens[i].type != JSMN_STRING || tokens[i + 1].type != JSMN_STRING || !base64Decode(raw, &value))
            return false;
        units->emplace_back(key, value);
    }
    return true;
}

// Returns the first unit whose key matches exactly, upper and lower case included. The pointer
// leads into units and holds only as long as that vector is left unchanged.
static const std::string *findUnit(const Units &units, const char *key)
{
    for (const auto &unit : units) {
        if (unit.first == key)
            return &unit.second;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Request kinds and their expected answers
// ---------------------------------------------------------------------------

enum Kind {
    // The values index kKindNames and the arrays in Stats, so a new kind goes before KIND_COUNT
    // and needs a name at the same place. nextRequest also uses KIND_COUNT to mean that there is
    // nothing to send.
    KIND_OPEN,        // echo opening a slot's live session (not measured)
    KIND_ECHO,        // echo on a live session
    KIND_NEW_SESSION, // echo that opens a session (loads the sample adapter)
    KIND_RELEASE,     // release of the session just opened
    KIND_SET_VALUE,
    KIND_GET_VALUE,
    KIND_GET_METHOD,    // GET: no answer
    KIND_FOREIGN_HOST,  // Host not local: 61904
    KIND_BROKEN_BASE64, // no answer
    KIND_PREFLIGHT,     // 204 with the preflight headers
    KIND_FIXED,         // the reference listener's fixed answer
    KIND_CLOSE,         // release of a live session at the end (not measured)
    KIND_CALL,          // a page call through the sample adapter
    KIND_COUNT
};

static const char *const kKindNames[KIND_COUNT] = {
    "open",         "echo",          "new-session", "release", "set-value", "get-value", "get-method",
    "foreign-host", "broken-base64", "preflight",   "fixed",   "close",     "call"};

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

struct Stats {
    // Each worker fills its own Stats without locks; main merges them once the threads have been
    // joined.
    long long count[KIND_COUNT] = {};
    long long unexpected = 0;
    long long warmupRequests = 0;
    long long connectionsOpened = 0;
    // All samples are kept, four bytes each, because exact quantiles need the whole set. A long
    // run therefore grows the client's own memory.
    std::vector<uint32_t> latencyUs; // every measured request
    std::vector<uint32_t> kindLatencyUs[KIND_COUNT];
    std::vector<uint32_t> pairLatencyUs; // new session + its release
    Clock::time_point lastCompletion{};

    void merge(const Stats &other)
    {
        for (int k = 0; k < KIND_COUNT; k++) {
            count[k] += other.count[k];
            kindLatencyUs[k].insert(kindLatencyUs[k].end(), other.kindLatencyUs[k].begin(),
                                    other.kindLatencyUs[k].end());
        }
        unexpected += other.unexpected;
        warmupRequests += other.warmupRequests;
        connectionsOpened += other.connectionsOpened;
        latencyUs.insert(latencyUs.end(), other.latencyUs.begin(), other.latencyUs.end());
        pairLatencyUs.insert(pairLatencyUs.end(), other.pairLatencyUs.begin(), other.pairLatencyUs.end());
        // The latest completion of any worker closes the measured time from which the request rate
        // is worked out.
        lastCompletion = std::max(lastCompletion, other.lastCompletion);
    }
};

// The q-quantile (0..1) of the samples, in microseconds; 0 for none.
static uint32_t quantile(std::vector<uint32_t> samples, double q)
{
    size_t index = 0;

    if (samples.empty())
        return 0;
    // Adding 0.5 rounds to the nearest rank. With 10 samples, q = 0.5 gives 4.5 + 0.5, so index 5,
    // and q = 0.99 gives 8.91 + 0.5, so index 9.
    index = (size_t)(q * (double)(samples.size() - 1) + 0.5);
    // Puts just the wanted element in its sorted place, which is cheaper than a full sort. It
    // reorders the samples, which is why the function takes its own copy.
    std::nth_element(samples.begin(), samples.begin() + (long)index, samples.end());
    return samples[index];
}

// ---------------------------------------------------------------------------
// Shared run state
// ---------------------------------------------------------------------------

enum Phase { PHASE_SETUP, PHASE_WARMUP, PHASE_MEASURE, PHASE_DRAIN, PHASE_TEARDOWN };

// Only main moves the phase forward, in the order of the enum; workers read it and decide from it
// what a slot may send.
static std::atomic<int> phase{PHASE_SETUP};
static std::atomic<int> workersReady{0};
static std::atomic<int> workersDone{0};
// Counts the measured requests that slots have asked for, and only when a count bound is set.
// Slots refused at the bound still raise it, so it can end above the bound.
static std::atomic<long long> measuredStarted{0};
static std::atomic<int> openSessions{0}; // sessions this run holds in the service
static std::atomic<bool> isInterrupted{false};
// Set and read by main alone, so it needs no lock although other run state is shared.
static Clock::time_point measureStart;
static std::mutex reportLock;
// Guarded by reportLock.
static int unexpectedShown = 0;

static bool takeSession()
{
    int open = openSessions.load();

    // Compare and exchange keeps the check and the increment together. With a plain load and add,
    // two threads that both see 31 could each open a session and reach 33. A failed exchange
    // reloads open, so the limit is tested again.
    while (open < kSessionLimit) {
        if (openSessions.compare_exchange_weak(open, open + 1))
            return true;
    }
    return false;
}

static void giveSession()
{
    // Called once a release has been answered as expected. After a failed one the service may
    // still hold the session, so its place in the budget stays taken.
    openSessions.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

// --share-session: the session the first slot opened, for the others.
static std::mutex sharedSessionLock;
static std::string sharedSession;

struct Slot {
    // A slot belongs to one worker and has at most one request in flight, so its fields need no
    // locks. libcurl holds its address, so it must not move once setUpEasy has run.
    int index = 0;
    CURL *easy = nullptr;
    const Target *target = nullptr;
    std::string liveSession; // empty: none (yet)
    // Set while a slot should have a session of its own; cleared when the budget or the opening
    // request fails, and the slot then goes on without one.
    bool wantsLive = false;
    std::string channel;
    std::string lastValue;
    // Set by the first successful store. Until then the mix does not ask this slot for a read, as
    // there would be nothing to compare with.
    bool hasValue = false;
    long long valueCounter = 0;
    // While this is filled, the slot's next request in the mix and in session mode is the release,
    // so a slot holds at most one such extra session.
    std::string pendingRelease; // a session opened by KIND_NEW_SESSION, released next
    Clock::time_point pairStart{};
    bool isDone = false;

    // The request in flight.
    Kind kind = KIND_ECHO;
    bool isMeasured = false;
    Clock::time_point started{};
    // libcurl reads the POST data straight from this string, so it must stay unchanged until the
    // transfer is over.
    std::string body;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string statusLine;
    // Borrowed from targetHeaders, which main frees at the end; a slot must not free it.
    curl_slist *headerList = nullptr;
};

static size_t onBody(char *data, size_t size, size_t count, void *context)
{
    Slot *slot = static_cast<Slot *>(context);
    // libcurl may deliver a body in several pieces, so they are appended. Returning fewer bytes
    // than were given would make it abort the transfer.
    slot->answer.append(data, size * count);
    return size * count;
}

static size_t onHeader(char *data, size_t size, size_t count, void *context)
{
    Slot *slot = static_cast<Slot *>(context);
    std::string line(data, size * count);
    size_t colon = std::string::npos;

    // The line arrives with its line end and without a terminating zero, which is why it is copied
    // by length and then trimmed.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new status line starts a new header block.
        slot->headers.clear();
        slot->statusLine = line;
        return size * count;
    }
    // The blank line that ends a header block has no colon and is passed over. Headers are stored
    // in order of arrival, because checkHeaders also judges their order.
    colon = line.find(':');
    if (colon != std::string::npos) {
        size_t valueStart = line.find_first_not_of(' ', colon + 1);
        slot->headers.emplace_back(line.substr(0, colon),
                                   valueStart == std::string::npos ? "" : line.substr(valueStart));
    }
    return size * count;
}

// Writes members in the order given and does not escape anything, so names and values must be free
// of quotes, backslashes and control characters. The ids, numbers and fixed words passed here are.
static std::string json(std::initializer_list<std::pair<const char *, std::string>> members)
{
    std::string text = "{";
    bool isFirst = true;

    for (const auto &member : members) {
        if (!isFirst)
            text += ", ";
        isFirst = false;
        text += "\"";
        text += member.first;
        text += "\": \"" + member.second + "\"";
    }
    return text + "}";
}

// Header lists, built once per target: the normal one, the foreign-Host one
// and the preflight one.
struct TargetHeaders {
    curl_slist *normal = nullptr;
    curl_slist *foreign = nullptr;
    curl_slist *preflight = nullptr;
};
// Parallel to config.targets: entry i belongs to target i. Built before the threads start and
// shared by all slots of a target, so a list must not be changed during the run.
static std::vector<TargetHeaders> targetHeaders;

static curl_slist *commonHeaders(const Target &target, bool isForeign)
{
    curl_slist *list = nullptr;
    // The foreign variant changes the Host header alone. The connection still goes to the same
    // listener, so it is the header that gets the request refused.
    std::string host = "Host: " + (isForeign ? std::string("example.org:") + std::to_string(target.port)
                                             : target.hostHeader);

    list = curl_slist_append(list, host.c_str());
    list = curl_slist_append(list, (std::string("Origin: ") + kOrigin).c_str());
    list = curl_slist_append(list, "Connection: keep-alive");
    // A name without a value tells libcurl to leave the header out. Otherwise it could send
    // "Expect: 100-continue" ahead of a larger body and wait for a reply before sending it.
    list = curl_slist_append(list, "Expect:");
    return list;
}

static void buildTargetHeaders()
{
    for (const Target &target : config.targets) {
        TargetHeaders headers;
        headers.normal = commonHeaders(target, false);
        headers.foreign = commonHeaders(target, true);
        headers.preflight = commonHeaders(target, false);
        headers.preflight = curl_slist_append(headers.preflight, "Access-Control-Request-Method: POST");
        headers.preflight =
            curl_slist_append(headers.preflight, "Access-Control-Request-Private-Network: true");
        targetHeaders.push_back(headers);
    }
}

static std::string echoJson(const std::string &sessionId)
{
    // Leaving SessionId out is what makes the service open a session; the answer then carries the
    // new id, which checkAnswer stores in the slot.
    if (sessionId.empty())
        return json(
            {{"FunctionName", "TolvarineEcho"}, {"PathID", kSamplePathId}, {"minServerVersion", "1.0.0.0"}});
    return json({{"FunctionName", "TolvarineEcho"},
                 {"SessionId", sessionId},
                 {"PathID", kSamplePathId},
                 {"minServerVersion", "1.0.0.0"}});
}

static std::string releaseJson(const std::string &sessionId)
{
    return json({{"FunctionName", "TolvarineRelease"}, {"SessionId", sessionId}});
}

// Puts the slot's next request of the given kind on its easy handle.
static void prepare(Slot *slot, Kind kind)
{
    CURL *easy = slot->easy;
    // Turns the target pointer back into its index, which works only because slot->target points
    // into config.targets.
    size_t targetIndex = (size_t)(slot->target - config.targets.data());
    const TargetHeaders &headers = targetHeaders[targetIndex];

    slot->kind = kind;
    // The leftovers of the previous request are cleared here, as the callbacks append to these
    // fields.
    slot->answer.clear();
    slot->headers.clear();
    slot->statusLine.clear();
    slot->headerList = headers.normal;
    switch (kind) {
    case KIND_OPEN:
    case KIND_NEW_SESSION:
        slot->body = formBody(echoJson(""));
        break;
    case KIND_ECHO:
        slot->body = formBody(echoJson(slot->liveSession));
        break;
    case KIND_CALL:
        // The digest of a short fixed text, so that the time goes into reaching the adapter and
        // not into hashing.
        slot->body = formBody(json({{"FunctionName", "Sha256"},
                                    {"SessionId", slot->liveSession},
                                    {"PathID", kSamplePathId},
                                    {"data", "tolvarine"}}));
        break;
    case KIND_FIXED:
        // The same request as an echo on a live session.
        slot->body = formBody(echoJson("LOADTEST_SID"));
        break;
    case KIND_RELEASE:
        slot->body = formBody(releaseJson(slot->pendingRelease));
        break;
    case KIND_CLOSE:
        slot->body = formBody(releaseJson(slot->liveSession));
        break;
    case KIND_SET_VALUE:
        // The counter and the slot number make each value unique: the second store of slot 3
        // begins with "v3x2". A stale value or one from another slot's channel therefore fails the
        // comparison on reading.
        slot->valueCounter++;
        slot->lastValue = "v" + std::to_string(slot->index) + "x" + std::to_string(slot->valueCounter) +
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        slot->body = formBody(json({{"FunctionName", "setTolvarineValue"},
                                    {"SessionId", slot->liveSession},
                                    {"channel", slot->channel},
                                    {"domain_list", "localhost"},
                                    {"timeout", "5"},
                                    {"value", slot->lastValue}}));
        break;
    case KIND_GET_VALUE:
        slot->body = formBody(json({{"FunctionName", "getTolvarineValue"},
                                    {"SessionId", slot->liveSession},
                                    {"channel", slot->channel}}));
        break;
    case KIND_FOREIGN_HOST:
        // The body is a good echo, so only the Host header can be the reason for a refusal. In a
        // slot without a session the id is empty and echoJson leaves it out; the expected answer
        // is the same.
        slot->body = formBody(echoJson(slot->liveSession));
        slot->headerList = headers.foreign;
        break;
    case KIND_BROKEN_BASE64:
        // '*' is not in the Base64 alphabet, so this body cannot be decoded.
        slot->body = "Parameter=***not-base64***";
        break;
    case KIND_GET_METHOD:
    case KIND_PREFLIGHT:
    case KIND_COUNT:
        slot->body.clear();
        break;
    }
    curl_easy_setopt(easy, CURLOPT_URL, slot->target->url.c_str());
    if (kind == KIND_PREFLIGHT)
        slot->headerList = headers.preflight;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, slot->headerList);
    // An easy handle keeps its options from one request to the next, so both branches set the
    // method afresh. Without the reset of CURLOPT_CUSTOMREQUEST, a POST after a preflight would
    // still go out as OPTIONS.
    if (kind == KIND_GET_METHOD || kind == KIND_PREFLIGHT) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, kind == KIND_PREFLIGHT ? "OPTIONS" : nullptr);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        // With the size given, libcurl does not search for the end of the text. CURLOPT_POSTFIELDS
        // also switches the handle back to POST and keeps only the pointer to the body.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, (long)slot->body.size());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, slot->body.c_str());
    }
}

// Finds the first header of that name, ignoring case. The position tells a missing header (-1)
// from one that is present but empty, as both return an empty text.
static std::string headerValue(const Slot &slot, const char *name, int *position)
{
    for (size_t i = 0; i < slot.headers.size(); i++) {
        if (strcasecmp(slot.headers[i].first.c_str(), name) == 0) {
            if (position != nullptr)
                *position = (int)i;
            return slot.headers[i].second;
        }
    }
    if (position != nullptr)
        *position = -1;
    return "";
}

// The answer headers of the service, present with their values and in order.
static bool checkHeaders(const Slot &slot, bool isPreflight, std::string *why)
{
    // The order of these entries is the order required of the answer; expectedCount below has to
    // follow when an entry is added or removed.
    static const std::pair<const char *, const char *> kAnswer[] = {{"Access-Control-Allow-Origin", "*"},
                                                                    {"Keep-Alive", "timeout=15, max=100"},
                                                                    {"X-XSS-Protection", "1; mode=block"}};
    static const std::pair<const char *, const char *> kPreflight[] = {
        {"Access-Control-Allow-Origin", "*"},
        {"Keep-Alive", "timeout=15, max=100"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Access-Control-Allow-Private-Network", "true"},
        {"Access-Control-Max-Age", "30"}};
    const std::pair<const char *, const char *> *expected = isPreflight ? kPreflight : kAnswer;
    size_t expectedCount = isPreflight ? 5 : 3;
    int previous = -1;

    for (size_t i = 0; i < expectedCount; i++) {
        int position = -1;
        std::string value = headerValue(slot, expected[i].first, &position);
        if (position < 0 || value != expected[i].second) {
            *why = std::string("header ") + expected[i].first + " is \"" + value + "\"";
            return false;
        }
        // Only the relative order counts, and other headers may stand between. Positions 0, 2 and
        // 5 pass, while 0, 5 and 2 fail at the third header.
        if (position < previous) {
            *why = std::string("header ") + expected[i].first + " out of order";
            return false;
        }
        previous = position;
    }
    if (headerValue(slot, "Content-Type", nullptr) != "") {
        *why = "a Content-Type header";
        return false;
    }
    return true;
}

// Whether the answer is the one the kind expects; *why says what differs.
static bool checkAnswer(Slot *slot, CURLcode code, long status, std::string *why)
{
    Units units;
    const std::string *result = nullptr;
    const std::string *sessionId = nullptr;

    if (slot->kind == KIND_GET_METHOD || slot->kind == KIND_BROKEN_BASE64) {
        // The service closes the connection without an answer; the client
        // sees it while reading or, when the close overtakes the request,
        // while sending.
        if (status == 0 &&
            (code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR))
            return true;
        *why = "an answer (status " + std::to_string(status) + ", curl " + std::to_string((int)code) +
               ") where none was due";
        return false;
    }
    if (code != CURLE_OK) {
        *why = std::string("transfer failed: ") + curl_easy_strerror(code);
        return false;
    }
    if (slot->kind == KIND_PREFLIGHT) {
        if (status != 204 || !slot->answer.empty()) {
            *why = "preflight status " + std::to_string(status);
            return false;
        }
        return checkHeaders(*slot, true, why);
    }
    if (status != 200) {
        *why = "status " + std::to_string(status);
        return false;
    }
    if (!checkHeaders(*slot, false, why))
        return false;
    if (!parseAnswer(slot->answer, &units)) {
        *why = "body is not a map of Base64 values: " + slot->answer.substr(0, 120);
        return false;
    }
    result = findUnit(units, "result");
    sessionId = findUnit(units, "SessionID");
    switch (slot->kind) {
    case KIND_OPEN:
    case KIND_NEW_SESSION:
        if (result == nullptr || *result != "0" || sessionId == nullptr || sessionId->size() != 12 ||
            findUnit(units, "ServerVersion") == nullptr ||
            *findUnit(units, "ServerVersion") != kServerVersion || findUnit(units, "LibVersion") == nullptr ||
            *findUnit(units, "LibVersion") != kSampleVersion) {
            *why = "not a new session's echo: " + slot->answer.substr(0, 160);
            return false;
        }
        if (slot->kind == KIND_OPEN) {
            slot->liveSession = *sessionId;
            if (config.shareSession) {
                std::lock_guard<std::mutex> hold(sharedSessionLock);
                sharedSession = *sessionId;
            }
        } else
            slot->pendingRelease = *sessionId;
        return true;
    case KIND_ECHO:
        if (result == nullptr || *result != "0" || sessionId != nullptr ||
            findUnit(units, "ServerVersion") == nullptr ||
            *findUnit(units, "ServerVersion") != kServerVersion || findUnit(units, "LibVersion") == nullptr ||
            *findUnit(units, "LibVersion") != kSampleVersion) {
            *why = "not a live session's echo: " + slot->answer.substr(0, 160);
            return false;
        }
        return true;
    case KIND_CALL:
        if (result == nullptr || result->size() != 64 ||
            result->find_first_not_of("0123456789abcdef") != std::string::npos) {
            *why = "not the sample adapter's digest: " + slot->answer.substr(0, 160);
            return false;
        }
        return true;
    case KIND_FIXED:
        if (result == nullptr || *result != "0") {
            *why = "not the fixed answer: " + slot->answer.substr(0, 160);
            return false;
        }
        return true;
    case KIND_RELEASE:
    case KIND_CLOSE:
        if (!units.empty()) {
            *why = "release answered with units: " + slot->answer.substr(0, 160);
            return false;
        }
        return true;
    case KIND_SET_VALUE:
        if (result == nullptr || *result != "0" || units.size() != 1) {
            *why = "value not stored: " + slot->answer.substr(0, 160);
            return false;
        }
        slot->hasValue = true;
        return true;
    case KIND_GET_VALUE:
        if (result == nullptr || *result != slot->lastValue || units.size() != 1) {
            *why = "value read back as \"" + (result != nullptr ? *result : std::string("(none)")) +
                   "\", stored \"" + slot->lastValue + "\"";
            return false;
        }
        return true;
    case KIND_FOREIGN_HOST:
        if (result == nullptr || *result != "61904" || units.size() != 1) {
            *why = "a foreign Host was not refused with 61904: " + slot->answer.substr(0, 160);
            return false;
        }
        return true;
    default:
        *why = "unknown kind";
        return false;
    }
}

// The next kind for a slot of the mix; chosen by weight, with the pair and
// value rules that keep the expected answers exact.
static Kind nextMixKind(Slot *slot, std::mt19937 &random)
{
    // The weights with a live session are 62 echo, 8 new session, 8 store, 8 read, 2 GET, 2 broken
    // Base64, 5 foreign Host and 5 preflight, 100 together. The tests are cumulative, so a change
    // to one limit also changes the share of the next kind.
    int roll = (int)(random() % 100);

    // The release goes before all else, so the two requests of a pair follow each other directly
    // and the borrowed session returns to the budget quickly.
    if (!slot->pendingRelease.empty())
        return KIND_RELEASE;
    if (!slot->liveSession.empty()) {
        if (roll < 62)
            return KIND_ECHO;
        if (roll < 70)
            return KIND_NEW_SESSION;
        if (roll < 78)
            return KIND_SET_VALUE;
        if (roll < 86)
            return slot->hasValue ? KIND_GET_VALUE : KIND_SET_VALUE;
        // The two kinds that cost the connection are kept rare, so that
        // most requests travel over kept-alive connections.
        if (roll < 88)
            return KIND_GET_METHOD;
        if (roll < 90)
            return KIND_BROKEN_BASE64;
        if (roll < 95)
            return KIND_FOREIGN_HOST;
        return KIND_PREFLIGHT;
    }
    // Slots without a live session keep their connections: new sessions,
    // preflights and foreign Hosts only.
    if (roll < 50)
        return KIND_NEW_SESSION;
    // Without a live session the shares are 50 new session, 30 preflight and 20 foreign Host.
    // Value requests are left out because they need a session id.
    if (roll < 80)
        return KIND_PREFLIGHT;
    return KIND_FOREIGN_HOST;
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

struct Worker {
    int id = 0;
    // Filled by main before the thread starts and fixed from then on, since libcurl and the worker
    // hold pointers to its elements.
    std::vector<Slot> slots;
    Stats stats;
    std::thread thread;
};

static void reportUnexpected(const Slot &slot, const std::string &why)
{
    std::lock_guard<std::mutex> guard(reportLock);

    // The limit applies to the printed lines only; each unexpected answer is still counted in the
    // worker's stats. The lock keeps the counter exact across threads.
    if (unexpectedShown >= config.maxUnexpectedShown)
        return;
    unexpectedShown++;
    fprintf(stderr, "unexpected: %s to %s (slot %d): %s\n", kKindNames[slot.kind], slot.target->url.c_str(),
            slot.index, why.c_str());
}

// Chooses and prepares the slot's next request; false when it has none.
static bool nextRequest(Slot *slot, std::mt19937 &random)
{
    int current = phase.load();
    Kind kind = KIND_ECHO;

    if (current == PHASE_SETUP) {
        if (slot->wantsLive && slot->liveSession.empty() && !slot->isDone) {
            if (!takeSession()) {
                slot->wantsLive = false;
                return false;
            }
            prepare(slot, KIND_OPEN);
            return true;
        }
        return false;
    }
    if (current == PHASE_DRAIN)
        return false;
    if (current == PHASE_TEARDOWN) {
        if (!slot->pendingRelease.empty()) {
            prepare(slot, KIND_RELEASE);
            return true;
        }
        if (!slot->liveSession.empty() && config.mode != Mode::Fixed) {
            prepare(slot, KIND_CLOSE);
            return true;
        }
        return false;
    }
    if (current == PHASE_MEASURE && config.maxRequests > 0 &&
        measuredStarted.fetch_add(1) >= config.maxRequests)
        return false;

    switch (config.mode) {
    case Mode::Mix:
        kind = nextMixKind(slot, random);
        break;
    case Mode::Echo:
        if (slot->liveSession.empty() && config.shareSession) {
            std::lock_guard<std::mutex> hold(sharedSessionLock);
            slot->liveSession = sharedSession;
        }
        // A slot whose session did not open has nothing to send.
        kind = slot->liveSession.empty() ? KIND_COUNT : KIND_ECHO;
        break;
    case Mode::Call:
        kind = slot->liveSession.empty() ? KIND_COUNT : KIND_CALL;
        break;
    case Mode::Fixed:
        kind = KIND_FIXED;
        break;
    case Mode::Session:
        kind = slot->pendingRelease.empty() ? KIND_NEW_SESSION : KIND_RELEASE;
        break;
    }
    if (kind == KIND_NEW_SESSION && !takeSession())
        kind = config.mode == Mode::Mix ? KIND_PREFLIGHT : KIND_COUNT;
    if (kind == KIND_COUNT)
        return false; // no session to be had: this slot waits
    prepare(slot, kind);
    return true;
}

static void finishRequest(Worker *worker, Slot *slot, CURLcode code)
{
    long status = 0;
    long connects = 0;
    std::string why;
    // The clock is read before the answer is checked, so parsing and comparing do not count as
    // latency.
    Clock::time_point now = Clock::now();
    uint32_t micros =
        (uint32_t)std::chrono::duration_cast<std::chrono::microseconds>(now - slot->started).count();
    bool isExpected = false;

    curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
    // The number of new connections this transfer needed: 0 when a kept-alive one was reused. The
    // sum shows how well connections are kept.
    curl_easy_getinfo(slot->easy, CURLINFO_NUM_CONNECTS, &connects);
    worker->stats.connectionsOpened += connects;
    isExpected = checkAnswer(slot, code, status, &why);
    if (!isExpected) {
        worker->stats.unexpected++;
        reportUnexpected(*slot, why);
    }

    // Session bookkeeping, so that the budget stays exact.
    if (slot->kind == KIND_NEW_SESSION) {
        // The pair's time runs from the start of the opening request to the end of its release, so
        // it includes the client's own gap between the two.
        if (isExpected)
            slot->pairStart = slot->started;
        else
            slot->pendingRelease.clear(); // unknown state: its budget stays taken
    }
    if (slot->kind == KIND_RELEASE) {
        if (isExpected) {
            giveSession();
            // A pair is counted when its release is measured and its start is known; the zero time
            // point stands for no start.
            if (slot->isMeasured && slot->pairStart != Clock::time_point{})
                worker->stats.pairLatencyUs.push_back(
                    (uint32_t)std::chrono::duration_cast<std::chrono::microseconds>(now - slot->pairStart)
                        .count());
        }
        slot->pendingRelease.clear();
        slot->pairStart = Clock::time_point{};
    }
    // The id is cleared even when the release failed. Otherwise the teardown would send the same
    // release again without end.
    if (slot->kind == KIND_CLOSE) {
        if (isExpected)
            giveSession();
        slot->liveSession.clear();
        slot->isDone = true;
    }
    // An answer of unknown meaning may still have opened a session in the service, so the budget
    // place taken for it is not given back.
    if (slot->kind == KIND_OPEN && !isExpected) {
        slot->wantsLive = false; // this slot carries on without a live session
        slot->isDone = true;
    }

    if (slot->isMeasured) {
        worker->stats.count[slot->kind]++;
        worker->stats.latencyUs.push_back(micros);
        worker->stats.kindLatencyUs[slot->kind].push_back(micros);
        worker->stats.lastCompletion = std::max(worker->stats.lastCompletion, now);
    } else if (slot->kind != KIND_OPEN && slot->kind != KIND_CLOSE) {
        worker->stats.warmupRequests++;
    }
}

static void setUpEasy(Slot *slot, curl_slist *resolve)
{
    CURL *easy = curl_easy_init();

    slot->easy = easy;
    // Lets runWorker find the slot again from the handle that libcurl reports as finished.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, slot);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, slot);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, slot);
    // Without this libcurl may use signals for timeouts while resolving names, which does not work
    // in a program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Bounds each request to 20 seconds. A service that hangs therefore shows up as failed
    // transfers, and the worker can still finish its teardown.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    // libcurl keeps the pointer and does not copy the list, so runWorker frees it only after the
    // handles are gone.
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
    if (!config.caFile.empty()) {
        // Only this CA: the system's certificate folder would be read again
        // for every new connection, tens of milliseconds each.
        curl_easy_setopt(easy, CURLOPT_CAINFO, config.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
}

static void runWorker(Worker *worker)
{
    CURLM *multi = curl_multi_init();
    curl_slist *resolve = nullptr;
    // A fixed seed for each worker (17 for worker 0, 7936 for worker 1) gives each one the same
    // sequence of rolls on each run, so runs can be compared.
    std::mt19937 random((unsigned)(worker->id * 7919 + 17));
    int inFlight = 0;
    bool isReadyReported = false;

    for (const Target &target : config.targets) {
        if (target.family == 6)
            resolve =
                curl_slist_append(resolve, ("localhost:" + std::to_string(target.port) + ":[::1]").c_str());
    }
    // Room for idle connections beyond the slot count, so they are kept for reuse instead of
    // closed: a worker with 6 slots may keep 20.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, (long)(worker->slots.size() * 2 + 8));
    // One request at a time on each connection, so a slot's latency does not include waiting
    // behind another slot's request.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, (long)CURLPIPE_NOTHING);
    for (Slot &slot : worker->slots)
        setUpEasy(&slot, resolve);

    std::vector<bool> isBusy(worker->slots.size(), false);
    for (;;) {
        int current = phase.load();
        int running = 0;
        CURLMsg *message = nullptr;
        int left = 0;

        for (size_t i = 0; i < worker->slots.size(); i++) {
            Slot &slot = worker->slots[i];
            // The busy test has to come first: nextRequest rewrites the slot's body and options,
            // which must not happen while its transfer is running.
            if (isBusy[i] || !nextRequest(&slot, random))
                continue;
            slot.isMeasured = current == PHASE_MEASURE && slot.kind != KIND_OPEN && slot.kind != KIND_CLOSE;
            slot.started = Clock::now();
            curl_multi_add_handle(multi, slot.easy);
            isBusy[i] = true;
            inFlight++;
        }
        // Nothing in flight means that each slot has just been refused a request. In the set-up
        // this says that the live sessions are open or given up; in the teardown, that no session
        // is left to release.
        if (inFlight == 0) {
            if (current == PHASE_SETUP && !isReadyReported) {
                isReadyReported = true;
                workersReady.fetch_add(1);
            }
            // The only way out of the loop. Stopping in an earlier phase would leave sessions open
            // in the service.
            if (current == PHASE_TEARDOWN)
                break;
            // Nothing to do until the phase changes.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        curl_multi_perform(multi, &running);
        while ((message = curl_multi_info_read(multi, &left)) != nullptr) {
            Slot *slot = nullptr;
            if (message->msg != CURLMSG_DONE)
                continue;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&slot));
            // The result is read before the handle is removed, because the message is no longer
            // valid after curl_multi_remove_handle.
            CURLcode code = message->data.result;
            // A handle has to leave the multi handle before its options are changed and it is
            // added again for the next request.
            curl_multi_remove_handle(multi, slot->easy);
            isBusy[(size_t)(slot - worker->slots.data())] = false;
            inFlight--;
            finishRequest(worker, slot, code);
        }
        // Waits up to 50 ms for network activity. When no transfer is running any more the wait is
        // skipped, so the freed slots are filled again at once.
        if (inFlight > 0 && running > 0)
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }

    // The order matters: the easy handles go first, then the multi handle they shared, and last
    // the address list they pointed to.
    for (Slot &slot : worker->slots)
        curl_easy_cleanup(slot.easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(resolve);
    workersDone.fetch_add(1);
}

// ---------------------------------------------------------------------------
// The service's process
// ---------------------------------------------------------------------------

// VmRSS of pid in KiB; -1 when it cannot be read.
static long readRssKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;

    while (std::getline(status, line)) {
        // The line reads like "VmRSS:    12345 kB"; strtol skips the blanks after the six
        // characters of the name and stops at the unit.
        if (line.compare(0, 6, "VmRSS:") == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// User plus system CPU time of pid in microseconds; -1 when unreadable.
static long long readCpuUs(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain blanks or parentheses, so the
    // fields are counted from the last ')' on.
    size_t close = text.rfind(')');
    std::istringstream fields;
    std::string field;
    long long utime = 0;
    long long stime = 0;
    long ticks = sysconf(_SC_CLK_TCK);

    if (close == std::string::npos || ticks <= 0)
        return -1;
    // Two characters on, behind the parenthesis and the blank, stands the state, which is field 3.
    // The loop therefore starts counting at 3.
    fields.str(text.substr(close + 2));
    // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            utime = atoll(field.c_str());
        if (i == 15)
            stime = atoll(field.c_str());
    }
    // Multiplying before dividing keeps fractions of a second: at 100 ticks a second, 250 ticks
    // are 2500000 microseconds.
    return (utime + stime) * 1000000LL / ticks;
}

static bool isAlive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');

    // Signal 0 sends nothing and only tests whether the process can be signalled. A process that
    // has ended but was not yet waited for passes that test, so its state letter is checked as
    // well.
    if (kill(pid, 0) != 0 || close == std::string::npos || close + 2 >= text.size())
        return false;
    return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

static void usage()
{
    fprintf(stderr, "usage: tolvarine-load [options]\n"
                    "  --mode mix|echo|session|fixed|call  what to send (default mix)\n"
                    "  --target F:PORT                 a listener, F = 4 (127.0.0.1) or 6 (::1);\n"
                    "                                  repeatable; default all six for mix,\n"
                    "                                  4:56306 otherwise\n"
                    "  --connections N                 slots, each one request at a time over\n"
                    "                                  keep-alive connections (mix 24, else 1)\n"
                    "  --threads N                     worker threads sharing the slots (mix 4,\n"
                    "                                  else 1)\n"
                    "  --seconds S                     measured time (10)\n"
                    "  --warmup S                      time before measuring (1)\n"
                    "  --requests N                    stop after N measured requests (no bound)\n"
                    "  --live-sessions N               mix: slots with a live session (12, at most)\n"
                    "  --share-session                 echo: every slot on the one session the\n"
                    "                                  first slot opens (its turns serialise them)\n"
                    "  --ca FILE                       trust this CA certificate\n"
                    "  --pid PID                       the service's process: RSS, CPU, alive\n"
                    "  --max-rss-growth PCT            fail when RSS grows more than PCT percent\n"
                    "                                  from the warm-up to the end\n");
}

static bool parseTarget(const char *text, Target *target)
{
    int family = 0;
    int port = 0;

    // sscanf must fill both numbers, so a port without a family is refused, as is a port outside 1
    // to 65535.
    if (sscanf(text, "%d:%d", &family, &port) != 2 || (family != 4 && family != 6) || port <= 0 ||
        port > 65535)
        return false;
    target->family = family;
    target->port = port;
    if (family == 4) {
        target->url = "https://127.0.0.1:" + std::to_string(port) + "/";
        target->hostHeader = "127.0.0.1:" + std::to_string(port);
    } else {
        target->url = "https://localhost:" + std::to_string(port) + "/";
        target->hostHeader = "localhost:" + std::to_string(port);
    }
    return true;
}

static bool parseArguments(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--help" || option == "-h")
            return false;
        if (option == "--share-session") {
            config.shareSession = true;
            continue;
        }
        if (value == nullptr) {
            fprintf(stderr, "%s needs a value\n", option.c_str());
            return false;
        }
        i++;
        if (option == "--mode") {
            std::string mode = value;
            if (mode == "mix")
                config.mode = Mode::Mix;
            else if (mode == "echo")
                config.mode = Mode::Echo;
            else if (mode == "session")
                config.mode = Mode::Session;
            else if (mode == "fixed")
                config.mode = Mode::Fixed;
            else if (mode == "call")
                config.mode = Mode::Call;
            else
                return false;
        } else if (option == "--target") {
            Target target;
            if (!parseTarget(value, &target))
                return false;
            config.targets.push_back(target);
        } else if (option == "--connections") {
            config.connections = atoi(value);
        } else if (option == "--threads") {
            config.threads = atoi(value);
        } else if (option == "--seconds") {
            config.seconds = atof(value);
        } else if (option == "--warmup") {
            config.warmupSeconds = atof(value);
        } else if (option == "--requests") {
            config.maxRequests = atoll(value);
        } else if (option == "--live-sessions") {
            config.liveSessions = atoi(value);
        } else if (option == "--ca") {
            config.caFile = value;
        } else if (option == "--pid") {
            config.pid = atoi(value);
        } else if (option == "--max-rss-growth") {
            config.maxRssGrowth = atof(value);
        } else {
            fprintf(stderr, "unknown option %s\n", option.c_str());
            return false;
        }
    }
    if (config.targets.empty()) {
        Target target;
        if (config.mode == Mode::Mix) {
            for (int port : kServicePorts) {
                for (int family : {4, 6}) {
                    parseTarget((std::to_string(family) + ":" + std::to_string(port)).c_str(), &target);
                    config.targets.push_back(target);
                }
            }
        } else {
            parseTarget("4:56306", &target);
            config.targets.push_back(target);
        }
    }
    if (config.connections <= 0)
        config.connections = config.mode == Mode::Mix ? 24 : 1;
    if (config.threads <= 0)
        config.threads = config.mode == Mode::Mix ? 4 : 1;
    config.threads = std::min(config.threads, config.connections);
    if (config.seconds <= 0 || config.seconds > 3600 || config.warmupSeconds < 0 ||
        config.warmupSeconds > 600) {
        fprintf(stderr, "--seconds must lie in (0, 3600], --warmup in [0, 600]\n");
        return false;
    }
    if ((config.mode == Mode::Echo || config.mode == Mode::Call) && config.connections > kSessionLimit) {
        fprintf(stderr, "echo and call keep a session per slot: at most %d connections\n", kSessionLimit);
        return false;
    }
    return true;
}

static void onInterrupt(int signalNumber)
{
    (void)signalNumber;
    // A signal handler may do very little; storing a flag is enough, as waitFor looks at it every
    // 5 ms. An interrupted run still drains, releases its sessions and prints its report.
    isInterrupted.store(true);
}

// Sleeps until the time passes, the count bound is reached or the run is
// interrupted.
static void waitFor(double seconds, bool isCounted)
{
    Clock::time_point end = Clock::now() + std::chrono::microseconds((long long)(seconds * 1e6));

    while (Clock::now() < end && !isInterrupted.load()) {
        // Ends the measured phase early once the last counted request has been handed out; that
        // request may still be in flight, and the drain that follows gives it time.
        if (isCounted && config.maxRequests > 0 && measuredStarted.load() >= config.maxRequests)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

static void waitUntil(std::atomic<int> &counter, int target)
{
    while (counter.load() < target)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int main(int argc, char **argv)
{
    static const char *const kModeNames[] = {"mix", "echo", "session", "fixed"};
    std::vector<Worker> workers;
    Stats total;
    long rssBefore = -1;
    long rssWarm = -1;
    long rssEnd = -1;
    long long cpuStart = -1;
    long long cpuEnd = -1;
    long long measured = 0;
    double measuredSeconds = 0;
    double rssGrowth = 0;
    bool alive = true;
    bool isFailed = false;
    struct sigaction action = {};
    struct rusage usageStart = {};
    struct rusage usageEnd = {};
    double clientCpuUs = 0;

    if (!parseArguments(argc, argv)) {
        usage();
        return 2;
    }
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        fprintf(stderr, "libcurl did not start\n");
        return 1;
    }
    buildTargetHeaders();

    // Slots, spread over the targets and then over the workers.
    workers.resize((size_t)config.threads);
    for (int i = 0; i < config.connections; i++) {
        Worker &worker = workers[(size_t)(i % config.threads)];
        Slot slot;
        slot.index = i;
        slot.target = &config.targets[(size_t)i % config.targets.size()];
        slot.wantsLive = (config.mode == Mode::Echo && (!config.shareSession || i == 0)) ||
                         config.mode == Mode::Call ||
                         (config.mode == Mode::Mix && i < std::min(config.liveSessions, kValueChannelLimit));
        slot.channel = "load-channel-" + std::to_string(i);
        worker.slots.push_back(slot);
    }
    if (config.pid > 0)
        rssBefore = readRssKb(config.pid);

    for (size_t i = 0; i < workers.size(); i++) {
        workers[i].id = (int)i;
        workers[i].thread = std::thread(runWorker, &workers[i]);
    }
    // Setup: every slot that keeps a live session has opened it.
    waitUntil(workersReady, config.threads);

    phase.store(PHASE_WARMUP);
    waitFor(config.warmupSeconds, false);
    if (config.pid > 0) {
        rssWarm = readRssKb(config.pid);
        cpuStart = readCpuUs(config.pid);
    }
    getrusage(RUSAGE_SELF, &usageStart);
    measureStart = Clock::now();
    phase.store(PHASE_MEASURE);
    waitFor(config.seconds, true);
    phase.store(PHASE_DRAIN);
    // Let the requests in flight finish before the end figures are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    phase.store(PHASE_TEARDOWN);
    for (Worker &worker : workers)
        worker.thread.join();
    getrusage(RUSAGE_SELF, &usageEnd);
    if (config.pid > 0) {
        cpuEnd = readCpuUs(config.pid);
        rssEnd = readRssKb(config.pid);
        alive = isAlive(config.pid);
    }
    for (Worker &worker : workers)
        total.merge(worker.stats);

    for (int k = 0; k < KIND_COUNT; k++)
        measured += total.count[k];
    if (total.lastCompletion > measureStart)
        measuredSeconds = std::chrono::duration<double>(total.lastCompletion - measureStart).count();
    clientCpuUs = (double)(usageEnd.ru_utime.tv_sec - usageStart.ru_utime.tv_sec + usageEnd.ru_stime.tv_sec -
                           usageStart.ru_stime.tv_sec) *
                      1e6 +
                  (double)(usageEnd.ru_utime.tv_usec - usageStart.ru_utime.tv_usec +
                           usageEnd.ru_stime.tv_usec - usageStart.ru_stime.tv_usec);
    if (rssWarm > 0 && rssEnd > 0)
        rssGrowth = 100.0 * (double)(rssEnd - rssWarm) / (double)rssWarm;

    printf("mode %s, %d connection slot(s) on %zu listener(s), %d thread(s)\n", kModeNames[(int)config.mode],
           config.connections, config.targets.size(), config.threads);
    printf("%-14s %10s %10s %10s\n", "kind", "requests", "p50 us", "p99 us");
    for (int k = 0; k < KIND_COUNT; k++) {
        if (total.count[k] == 0)
            continue;
        printf("%-14s %10lld %10u %10u\n", kKindNames[k], total.count[k],
               quantile(total.kindLatencyUs[k], 0.5), quantile(total.kindLatencyUs[k], 0.99));
    }
    printf("measured: %lld requests in %.2f s = %.1f req/s, p50 %u us, p99 %u us\n", measured,
           measuredSeconds, measuredSeconds > 0 ? (double)measured / measuredSeconds : 0.0,
           quantile(total.latencyUs, 0.5), quantile(total.latencyUs, 0.99));
    if (!total.pairLatencyUs.empty())
        printf("new session + release: %zu pairs, p50 %u us, p99 %u us\n", total.pairLatencyUs.size(),
               quantile(total.pairLatencyUs, 0.5), quantile(total.pairLatencyUs, 0.99));
    printf("warm-up requests: %lld, connections opened: %lld, unexpected answers: %lld\n",
           total.warmupRequests, total.connectionsOpened, total.unexpected);
    if (measured > 0)
        printf("client CPU: %.1f us per request\n", clientCpuUs / (double)measured);
    if (config.pid > 0) {
        printf(
            "service pid %d: RSS %ld KiB before, %ld KiB after warm-up, %ld KiB at the end (%+.1f %%); %s\n",
            config.pid, rssBefore, rssWarm, rssEnd, rssGrowth, alive ? "alive" : "NOT ALIVE");
        if (measured > 0 && cpuStart >= 0 && cpuEnd >= cpuStart)
            printf("service CPU: %.1f us per request\n", (double)(cpuEnd - cpuStart) / (double)measured);
    }
    printf(
        "RESULT mode=%s connections=%d requests=%lld seconds=%.3f rps=%.1f p50_us=%u p99_us=%u "
        "pair_p50_us=%u pair_p99_us=%u new_p50_us=%u unexpected=%lld rss_before_kb=%ld rss_warm_kb=%ld "
        "rss_end_kb=%ld rss_growth_pct=%.2f cpu_us_per_req=%.1f client_cpu_us_per_req=%.1f connections_opened=%lld "
        "alive=%d\n",
        kModeNames[(int)config.mode], config.connections, measured, measuredSeconds,
        measuredSeconds > 0 ? (double)measured / measuredSeconds : 0.0, quantile(total.latencyUs, 0.5),
        quantile(total.latencyUs, 0.99), quantile(total.pairLatencyUs, 0.5),
        quantile(total.pairLatencyUs, 0.99), quantile(total.kindLatencyUs[KIND_NEW_SESSION], 0.5),
        total.unexpected, rssBefore, rssWarm, rssEnd, rssGrowth,
        measured > 0 && cpuStart >= 0 && cpuEnd >= cpuStart ? (double)(cpuEnd - cpuStart) / (double)measured
                                                            : 0.0,
        measured > 0 ? clientCpuUs / (double)measured : 0.0, total.connectionsOpened, alive ? 1 : 0);

    if (total.unexpected > 0 || measured == 0) {
        fprintf(stderr, "FAIL: %lld unexpected answer(s), %lld measured request(s)\n", total.unexpected,
                measured);
        isFailed = true;
    }
    if (config.pid > 0 && !alive) {
        fprintf(stderr, "FAIL: the service is not alive\n");
        isFailed = true;
    }
    if (config.pid > 0 && config.maxRssGrowth >= 0 && (rssWarm <= 0 || rssGrowth > config.maxRssGrowth)) {
        fprintf(stderr, "FAIL: RSS grew %.1f %% (limit %.1f %%)\n", rssGrowth, config.maxRssGrowth);
        isFailed = true;
    }
    for (const TargetHeaders &headers : targetHeaders) {
        curl_slist_free_all(headers.normal);
        curl_slist_free_all(headers.foreign);
        curl_slist_free_all(headers.preflight);
    }
    curl_global_cleanup();
    return isFailed ? 1 : 0;
}
