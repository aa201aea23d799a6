#include "service/TolvarineRequest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <new>
#include <charconv>
#include <string>

#include <gnutls/gnutls.h>

#include "format/Codec.h"
#include "format/Json.h"
#include "service/TolvarineBodyBudget.h"
#include "service/TolvarineHeaderDeadline.h"
#include "service/TolvarineWorkers.h"
#include "session/TolvarineDispatcher.h"
#include "session/TolvarineSession.h"
#include "util/ThreadSafety.h"
#include "util/Tool.h"
#include "value/TolvarineSite.h"

static const char kUnit[] = "Tolvarine";

#define REQUEST_KIND_POST 1
#define REQUEST_KIND_OTHER 2

// Buffer of the post processor, in bytes.
#define POST_BUFFER_SIZE 8192

// The Host header is judged on its first 63 characters.
#define HOST_TEXT_SIZE 64

// Smallest body block; most requests fit in it and need no second one.
#define BODY_INITIAL_CAPACITY 1024

static const char kSeparator[] =
    "===============================================================================";

// The budget as its line shows it.
#define TOLVARINE_BODY_BUDGET_TEXT std::to_string(static_cast<int>(TOLVARINE_BODY_BUDGET)).c_str()

size_t TolvarineRequest_bodyBytesInFlight(void)
{
    return TolvarineBodyBudget_bytes(TolvarineBodyBudget_process());
}

size_t TolvarineRequest_siteBytesInFlight(const char *origin)
{
    char site[TOLVARINE_SITE_SIZE];
    TolvarineSite_ofOrigin(origin, site);
    return TolvarineBodyBudget_siteBytes(TolvarineBodyBudget_process(), site);
}

static bool takeSiteBudget(TolvarineSiteBudget *site, size_t bytes, size_t ownBytes, bool *isSiteFull)
{
    return TolvarineBodyBudget_takeSite(TolvarineBodyBudget_process(), site, bytes, ownBytes, isSiteFull);
}

static void giveSiteBudget(TolvarineSiteBudget *site, size_t bytes)
{
    TolvarineBodyBudget_giveSite(TolvarineBodyBudget_process(), site, bytes);
}

// The working state of one request, from its first callback to
// request_completed. It belongs to that request alone.
struct RequestState {
    const TolvarineService *service; // the listener's, borrowed
    int kind;
    struct MHD_PostProcessor *postProcessor;
    char *bodyText; // the field "Parameter" so far, zero-terminated
    size_t bodyLength;
    size_t bodyCapacity;
    bool isRefused;        // the body broke the limit; the request ends unanswered
    size_t declaredLength; // Content-Length of the request, 0 when it has none
    size_t budgetHeld;     // taken at its first byte for all the request will
                           // hold (block, decoding, parsing), until given back
    bool isBudgetHeld;     // the block is covered by such a hold (even once it
                           // has been given back); else taken piecemeal
    // The final step (answerPost), on the listener's thread or a worker;
    // on a worker the connection is suspended from the hand-over until the
    // worker has set the answer and resumed it.
    bool isPrepared;                // preparePost has run
    TolvarineJsonMap *parameterMap; // the parsed body; owned, freed by finishPost
    char *decodedText;              // the decoded body; owned, wiped by finishPost
    size_t decodedLength;
    const char *origin;       // borrowed from the connection's headers, once prepared
    const char *originHeader; // the same, null without one; looked up at the first callback
    size_t workingBytes;      // budget taken for decoding and parsing
    struct MHD_Connection *connection;
    bool isAnswered;           // the final step is done; answer is the page's
    TolvarineJsonMap *answer;  // owned until queued; null: nothing to send
    int64_t startMilliseconds; // monotonic, at the request's first callback
    TolvarineSessionPark park; // while it waits for its session's turn, on no thread
    // Who has arrived since the request last parked: the worker on its way
    // out and the resume (its turn has come). The turn may come before the
    // worker is out (a release that cuts in ends the call at once), so the
    // second to arrive goes on with the request, the first leaves it alone.
    // Zero bytes are zero (the record is allocated zeroed).
    std::atomic<int> parkArrivals;
    TolvarineSiteBudget *site; // the share of the Origin's site; used until request_completed
    size_t siteBytes;          // what the request holds of it now
    char siteName[TOLVARINE_SITE_SIZE];
};

// Takes bytes for state's request; the warning lines when they do not fit.
static bool takeRequestBudget(RequestState *state, size_t bytes)
{
    bool isSiteFull = false;
    if (takeSiteBudget(state->site, bytes, state->siteBytes, &isSiteFull)) {
        state->siteBytes += bytes;
        return true;
    }
    printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING,
                   "Bodies in flight over budget, limit in bytes: ", TOLVARINE_BODY_BUDGET_TEXT);
    if (isSiteFull)
        printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING,
                       "Site over its share of the body budget: ", state->siteName);
    return false;
}

static void giveRequestBudget(RequestState *state, size_t bytes)
{
    giveSiteBudget(state->site, bytes);
    state->siteBytes -= bytes;
}

static int64_t monotonicMilliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The lines of a request: debug unless they name a level of their own, page
// text in them cut. Set for the length of each handler call on its thread.
struct RequestLines {
    ConsoleLevel level;
    bool isCut;
};

static RequestLines beginRequestLines(void)
{
    return {setThreadLineLevel(CONSOLE_LEVEL_DEBUG), setPageTextCut(true)};
}

static void endRequestLines(RequestLines before)
{
    setThreadLineLevel(before.level);
    setPageTextCut(before.isCut);
}

// The raw text of key in map (no flag processing: nothing is decrypted for
// a line), borrowed from the map; null when it has none.
static const char *rawValue(const TolvarineJsonMap *map, const char *key)
{
    if (map == nullptr)
        return nullptr;
    for (int i = 0; i < map->unitCount && i < TOLVARINE_JSON_MAP_UNITS; i++) {
        const TolvarineJsonUnit &unit = map->units[i];
        if (unit.key != nullptr && unit.value != nullptr && strcasecmp(unit.key, key) == 0)
            return unit.value;
    }
    return nullptr;
}

// The summary line, assembled in place: at most six texts of
// PAGE_TEXT_SHOWN bytes and their "... (<n> bytes)", and the words between.
struct SummaryText {
    char text[6 * (PAGE_TEXT_SHOWN + 32) + 96];
    size_t length = 0;

    void put(const char *piece, size_t count)
    {
        if (count > sizeof(text) - 1 - length)
            count = sizeof(text) - 1 - length;
        memcpy(text + length, piece, count);
        length += count;
        text[length] = '\0';
    }
    void put(const char *piece) { put(piece, strlen(piece)); }
    void putNumber(unsigned long long value)
    {
        char digits[24];
        std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value);
        put(digits, static_cast<size_t>(end.ptr - digits));
    }
    // A page's text as lines show it (cutPageText), or fallback when null.
    void putCut(const char *piece, const char *fallback = "-")
    {
        if (piece == nullptr || piece[0] == '\0') {
            put(fallback);
            return;
        }
        size_t count = strlen(piece);
        put(piece, count < PAGE_TEXT_SHOWN ? count : PAGE_TEXT_SHOWN);
        if (count > PAGE_TEXT_SHOWN) {
            put("... (");
            putNumber(count);
            put(" bytes)");
        }
    }
};

// printRequestSummary: the request's one info line and journal entry:
// origin, function, adapter (LibDir/ComName, else PathID), result, the time
// since its first byte in milliseconds and the session id. Page texts are
// cut as in every line.
static void printRequestSummary(const RequestState *state)
{
    if (!isLineWanted(CONSOLE_LEVEL_INFO))
        return;
    const TolvarineJsonMap *parameters = state->parameterMap;
    const char *libDir = rawValue(parameters, "LibDir");
    const char *comName = rawValue(parameters, "ComName");
    const char *function = rawValue(parameters, "FunctionName");
    const char *result = rawValue(state->answer, "result");
    const char *session = rawValue(state->answer, "SessionID");
    if (session == nullptr)
        session = rawValue(parameters, "SessionId");
    int64_t milliseconds = monotonicMilliseconds() - state->startMilliseconds;

    SummaryText line;
    line.putCut(state->origin);
    line.put(" ");
    line.putCut(function);
    line.put(" ");
    if (libDir != nullptr || comName != nullptr) {
        line.putCut(libDir, "");
        line.put("/");
        line.putCut(comName, "");
    } else {
        line.putCut(rawValue(parameters, "PathID"));
    }
    line.put(" result ");
    size_t resultStart = line.length;
    // An adapter's answer is the result of its calls: any text, any length.
    line.putCut(result, "none");
    std::string resultText(line.text + resultStart, line.length - resultStart);
    line.put(" in ");
    line.putNumber(milliseconds > 0 ? static_cast<unsigned long long>(milliseconds) : 0);
    line.put(" ms session ");
    line.putCut(session);
    const ConsoleFields fields = {session, state->origin, function, resultText.c_str()};
    printEventLine(CONSOLE_EVENT_REQUEST, CONSOLE_LEVEL_INFO, LINE_NORMAL, "Request: ", line.text, &fields);
}

// Bodies up to this size are decoded and parsed on the listener's thread
// (a few microseconds); a larger one could hold up the listener's other
// connections, so it goes to a worker whole.
#define TOLVARINE_QUICK_BODY_LIMIT (64u * 1024u)

// The block a body of length bytes ends in: the doubling of reserveBody
// from its first capacity, cut at the parameter limit.
static size_t finalCapacity(size_t length)
{
    size_t capacity = BODY_INITIAL_CAPACITY;
    while (capacity < length + 1 && capacity < TOLVARINE_PARAMETER_LIMIT + 1)
        capacity *= 2;
    return capacity < TOLVARINE_PARAMETER_LIMIT + 1 ? capacity : TOLVARINE_PARAMETER_LIMIT + 1;
}

// What decoding and parsing hold beyond the body: about two and a quarter
// times its length (the decoded text, the map's copy of it and its values).
static size_t workingBytesFor(size_t length)
{
    return length * 2 + length / 4;
}

// Takes, at a body's first byte, the budget for everything the request will
// hold when its length is declared, so that bodies received at once (each
// connection has a thread of its own) cannot each take a part and all run
// out before any finishes. False when it does not fit.
static bool holdDeclaredBudget(RequestState *state)
{
    if (state->isBudgetHeld || state->declaredLength == 0)
        return true;
    size_t length =
        state->declaredLength < TOLVARINE_PARAMETER_LIMIT ? state->declaredLength : TOLVARINE_PARAMETER_LIMIT;
    size_t bytes = finalCapacity(length) + workingBytesFor(length);
    if (!takeRequestBudget(state, bytes))
        return false;
    state->budgetHeld = bytes;
    state->isBudgetHeld = true;
    return true;
}

// Gives back a budget held for the whole request; once.
static void releaseHeldBudget(RequestState *state)
{
    giveRequestBudget(state, state->budgetHeld);
    state->budgetHeld = 0;
}

// The body may carry secrets (a share secret, a PIN), so its bytes are
// wiped, not just cut, whenever it is emptied or freed.
static void emptyBody(RequestState *state)
{
    if (state->bodyText != nullptr)
        explicit_bzero(state->bodyText, state->bodyLength);
    state->bodyLength = 0;
}

static void dropBody(RequestState *state)
{
    freeWiped(state->bodyText, state->bodyLength);
    if (state->bodyText != nullptr && !state->isBudgetHeld)
        giveRequestBudget(state, state->bodyCapacity);
    state->bodyText = nullptr;
    state->bodyLength = 0;
    state->bodyCapacity = 0;
}

// Grows the body block to hold at least `needed` bytes, doubling so that a
// long field arriving in many chunks is copied only a few times. The new
// block is taken from the budget first (the old one is held until the copy
// is made); *isOverBudget tells a refusal of the budget from a failed
// allocation.
static bool reserveBody(RequestState *state, size_t needed, bool *isOverBudget)
{
    size_t capacity =
        state->bodyCapacity < BODY_INITIAL_CAPACITY ? BODY_INITIAL_CAPACITY : state->bodyCapacity;
    char *grown = nullptr;

    if (needed <= state->bodyCapacity)
        return true;
    while (capacity < needed)
        capacity *= 2;
    if (capacity > TOLVARINE_PARAMETER_LIMIT + 1)
        capacity = TOLVARINE_PARAMETER_LIMIT + 1;
    // A budget held for the whole request covers the block already.
    bool isCovered = state->isBudgetHeld;
    if (!isCovered && !takeRequestBudget(state, capacity)) {
        *isOverBudget = true;
        return false;
    }
    grown = static_cast<char *>(newMemSize(capacity));
    if (grown == nullptr) {
        if (!isCovered)
            giveRequestBudget(state, capacity);
        return false;
    }
    if (state->bodyText != nullptr) {
        memcpy(grown, state->bodyText, state->bodyLength + 1);
        freeWiped(state->bodyText, state->bodyLength);
        if (!isCovered)
            giveRequestBudget(state, state->bodyCapacity);
    }
    state->bodyText = grown;
    state->bodyCapacity = capacity;
    return true;
}

// A new result map holding only "result" = code; null after the memory lines.
static TolvarineJsonMap *newResultMap(int code)
{
    TolvarineJsonMap *resultMap = static_cast<TolvarineJsonMap *>(newMemSize(sizeof(TolvarineJsonMap)));

    if (resultMap == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    addTolvarineJsonMapUnit(resultMap, "result", code);
    if (resultMap->unitCount == 0) {
        freeTolvarineJsonMap(resultMap);
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    return resultMap;
}

// Judges the connection's TLS version. Returns true when the request may go
// on; *resultMap is set when the page gets an answer anyway (61001).
static bool checkProtocol(struct MHD_Connection *connection, TolvarineJsonMap **resultMap)
{
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);

    if (info == nullptr) {
        printfColorWarningLine("", "Get connection information error");
        *resultMap = newResultMap(TOLVARINE_RESULT_NO_ANSWER);
        return false;
    }
    switch (info->protocol) {
    case GNUTLS_TLS1_2:
        printfColorLine("TLS version: ", "TLS 1.2");
        return true;
    case GNUTLS_TLS1_3:
        printfColorLine("TLS version: ", "TLS 1.3");
        return true;
    case GNUTLS_DTLS0_9:
        printfColorLine("TLS version: ", "DTLS 0.9");
        return true;
    case GNUTLS_DTLS1_0:
        printfColorLine("TLS version: ", "DTLS 1.0");
        return true;
    case GNUTLS_DTLS1_2:
        printfColorLine("TLS version: ", "DTLS 1.2");
        return true;
    case GNUTLS_TLS1_0:
        printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING, "Insecure connection: ", "TLS 1.0");
        return false;
    case GNUTLS_TLS1_1:
        printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING, "Insecure connection: ", "TLS 1.1");
        return false;
    default:
        printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING,
                       "Insecure connection: ", "Unknow connection protocol");
        printfColorWarningLine("", info->protocol);
        return false;
    }
}

// Only a Host naming the local machine by its name or IPv4 address, with a
// port, is served.
static bool isLocalHost(struct MHD_Connection *connection)
{
    char hostText[HOST_TEXT_SIZE] = {0};

    ArrayCopy(hostText, sizeof(hostText), MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host"));
    printfColorLine("Host: ", hostText);
    return strncmp(hostText, "localhost:", 10) == 0 || strncmp(hostText, "127.0.0.1:", 10) == 0;
}

// The final step of a POST runs in three stages: preparePost (checks,
// decoding, parsing), dispatch (the dispatcher, which may call an adapter and
// take long), finishPost (wiping and budgets). The header texts are borrowed
// from libmicrohttpd and live as long as the request. A request whose answer
// may take long runs on a worker while its connection is suspended, so the
// listener's thread goes on with its other connections.

// preparePost: the checks of the connection, then the body decoded and
// parsed into state->parameterMap with its Origin. Returns true when the
// request goes on to the dispatcher; false with state->answer set (null:
// nothing to send).
static bool preparePost(struct MHD_Connection *connection, RequestState *state)
{
    const char *referer = nullptr;

    state->isPrepared = true;
    printfColorLine("", "Test Mode");
    if (!checkProtocol(connection, &state->answer))
        return false;
    if (!isLocalHost(connection)) {
        printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING, "", "This connection is NOT from localhost");
        state->answer = newResultMap(TOLVARINE_RESULT_HOST_NOT_LOCAL);
        return false;
    }
    // Decoding and parsing hold about two and a quarter times the body
    // (the decoded text, the map's copy of it and its values): that comes
    // out of the budget too, so a few large bodies finishing at once stay
    // within it.
    size_t workingBytes = state->isBudgetHeld ? 0 : workingBytesFor(state->bodyLength);
    if (!takeRequestBudget(state, workingBytes))
        return false;
    state->workingBytes = workingBytes;
    state->decodedText =
        Base64DecodeSized(state->bodyText != nullptr ? state->bodyText : "", &state->decodedLength);
    if (state->decodedText == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return false;
    }
    // The body's block goes back to the budget before the map is made.
    dropBody(state);
    state->parameterMap = getTolvarineJsonMap(state->decodedText);
    if (state->parameterMap == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return false;
    }
    referer = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Referer");
    printfColorLine("Referer: ", referer != nullptr ? referer : "");
    state->origin = state->originHeader != nullptr ? state->originHeader : "";
    printfColorLine("Origin: ", state->origin);
    return true;
}

// finishPost: what the request holds besides its answer, wiped and given
// back; the separator, and the request's lines written out.
static void finishPost(RequestState *state)
{
    // The page's bytes may hold a zero: the map was parsed up to it, and
    // every decoded byte, those after it too, is wiped.
    freeWiped(state->decodedText, state->decodedLength);
    state->decodedText = nullptr;
    state->decodedLength = 0;
    freeTolvarineJsonMap(state->parameterMap);
    state->parameterMap = nullptr;
    emptyBody(state);
    giveRequestBudget(state, state->workingBytes);
    state->workingBytes = 0;
    releaseHeldBudget(state);
    printfColorNewLine(TOOL_COLOR_BOLD, kSeparator);
    endLineBatch();
}

// The end of a request's final step: its summary, then what it holds
// given back (finishPost).
static void endPost(RequestState *state)
{
    printRequestSummary(state);
    finishPost(state);
}

// The answer set by the final step, handed to the caller (null: none).
static TolvarineJsonMap *takeAnswer(RequestState *state)
{
    TolvarineJsonMap *answer = state->answer;
    state->answer = nullptr;
    return answer;
}

static enum MHD_Result queueAnswer(struct MHD_Connection *connection, RequestState *state);

// completePost: the stages not done yet, the dispatcher, then finishPost;
// the answer is left in state->answer. With isParkable (on a worker, the
// connection suspended) a request whose session's turn is taken parks on
// the session instead of waiting: false then, and nothing is finished yet.
// Requires: a preparePost that has run succeeded (a failed one is answered
// at once).
static bool completePost(struct MHD_Connection *connection, RequestState *state, bool isParkable)
{
    if (state->isPrepared || preparePost(connection, state)) {
        if (isParkable) {
            state->answer = TolvarineSession_ProcessOrPark(*state->service->dispatcher, state->parameterMap,
                                                           state->origin, &state->park);
            if (state->park.isParked)
                return false;
        } else {
            state->answer =
                TolvarineSession_Process(*state->service->dispatcher, state->parameterMap, state->origin);
        }
    }
    endPost(state);
    return true;
}

static void resumeParked(void *context);

// The worker's part; then the connection goes back to its listener, whose
// thread calls the handler again to queue the answer. A request that parks
// gives the worker back at once; resumeParked brings it to a worker again
// when its turn has come.
static void answerOnWorker(void *context)
{
    RequestState *state = static_cast<RequestState *>(context);
    RequestLines before = beginRequestLines();

    for (;;) {
        beginLineBatch();
        state->park.resume = resumeParked;
        state->park.context = state;
        // Not parked now, so no resume is on its way.
        state->parkArrivals.store(0);
        if (completePost(state->connection, state, true))
            break;
        endLineBatch();
        // Parked: its turn may have come already, while this thread was on
        // its way out; then the resume left the request to this thread.
        if (state->parkArrivals.fetch_add(1) == 0) {
            endRequestLines(before);
            return;
        }
    }
    endRequestLines(before);
    state->isAnswered = true;
    MHD_resume_connection(state->connection);
}

// Requests resumed on this thread without a worker, while one of them is
// being served here: each ends a turn that may resume the next, so they are
// served one after the other, not one inside the other.
static thread_local std::deque<RequestState *> *resumedHere = nullptr;

// A parked request's turn has come (on the thread that ended the turn
// before it): a worker takes it on; without one (the service is stopping)
// it is served here. Unless the worker that parked it has not left it yet,
// which then serves it.
static void resumeParked(void *context)
{
    RequestState *state = static_cast<RequestState *>(context);
    // The worker that parked it is not out yet: it goes on with it itself.
    if (state->parkArrivals.fetch_add(1) == 0)
        return;
    if (TolvarineWorkers_reserve(*state->service->workers)) {
        TolvarineWorkers_run(*state->service->workers, answerOnWorker, state);
        return;
    }
    if (resumedHere != nullptr) {
        try {
            resumedHere->push_back(state);
            return;
        } catch (const std::bad_alloc &) {
            // Served inside the one before it, then.
        }
    }
    std::deque<RequestState *> pending;
    std::deque<RequestState *> *outer = resumedHere;
    resumedHere = &pending;
    answerOnWorker(state);
    while (!pending.empty()) {
        RequestState *next = pending.front();
        pending.pop_front();
        answerOnWorker(next);
    }
    resumedHere = outer;
}

// The complete body's final step. A small body is prepared on the
// listener's thread, and a quick request (an echo or the value store on a
// free session) answered there; everything else goes to a worker. Without a
// worker (the service is stopping) it all runs here.
static enum MHD_Result answerPost(struct MHD_Connection *connection, RequestState *state)
{
    if (state->isAnswered)
        return queueAnswer(connection, state);
    // The request's lines go out in one write at its end (and before any
    // call into an adapter or hand-over to a worker) rather than one each.
    beginLineBatch();
    if (state->bodyLength <= TOLVARINE_QUICK_BODY_LIMIT) {
        if (!preparePost(connection, state) ||
            TolvarineSession_tryProcess(*state->service->dispatcher, state->parameterMap, state->origin,
                                        &state->answer)) {
            endPost(state);
            return queueAnswer(connection, state);
        }
    }
    if (!TolvarineWorkers_reserve(*state->service->workers)) {
        completePost(connection, state, false);
        return queueAnswer(connection, state);
    }
    endLineBatch();
    state->connection = connection;
    MHD_suspend_connection(connection);
    TolvarineWorkers_run(*state->service->workers, answerOnWorker, state);
    return MHD_YES;
}

static enum MHD_Result answerConnection(const TolvarineService *service, struct MHD_Connection *connection,
                                        const char *method, const char *uploadData, size_t *uploadDataSize,
                                        void **requestState);

enum MHD_Result answer_to_connection(void *context, struct MHD_Connection *connection, const char *url,
                                     const char *method, const char *version, const char *uploadData,
                                     size_t *uploadDataSize, void **requestState)
{
    (void)url;
    (void)version;
    // The first call of a request comes once its headers are in.
    if (*requestState == nullptr)
        TolvarineHeaderDeadline_headersComplete(connection);
    RequestLines before = beginRequestLines();
    enum MHD_Result result = answerConnection(static_cast<const TolvarineService *>(context), connection,
                                              method, uploadData, uploadDataSize, requestState);
    endRequestLines(before);
    return result;
}

// answer_to_connection's work, with the request's lines set up.
static enum MHD_Result answerConnection(const TolvarineService *service, struct MHD_Connection *connection,
                                        const char *method, const char *uploadData, size_t *uploadDataSize,
                                        void **requestState)
{
    RequestState *state = static_cast<RequestState *>(*requestState);
    bool isPost = strcmp(method, "POST") == 0;

    if (state == nullptr) {
        state = static_cast<RequestState *>(newMemSize(sizeof(RequestState)));
        if (state == nullptr)
            return MHD_NO;
        state->service = service;
        state->startMilliseconds = monotonicMilliseconds();
        if (isPost) {
            state->postProcessor =
                MHD_create_post_processor(connection, POST_BUFFER_SIZE, iterate_post, state);
            if (state->postProcessor == nullptr) {
                free(state);
                return MHD_NO;
            }
            state->kind = REQUEST_KIND_POST;
            state->originHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
            TolvarineSite_ofOrigin(state->originHeader, state->siteName);
            state->site = TolvarineBodyBudget_useSite(TolvarineBodyBudget_process(), state->siteName);
            const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
            if (length != nullptr) {
                int64_t declared = charToLong(length, true);
                if (!isCharToLongError() && declared > 0)
                    state->declaredLength = (size_t)declared;
            }
        } else {
            state->kind = REQUEST_KIND_OTHER;
        }
        *requestState = state;
        return MHD_YES;
    }

    if (isPost && state->kind == REQUEST_KIND_POST) {
        if (state->isRefused)
            return MHD_NO;
        if (*uploadDataSize != 0) {
            MHD_post_process(state->postProcessor, uploadData, *uploadDataSize);
            *uploadDataSize = 0;
            return state->isRefused ? MHD_NO : MHD_YES;
        }
        return answerPost(connection, state);
    }
    if (strcmp(method, "OPTIONS") == 0) {
        const char *requestMethod =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Access-Control-Request-Method");
        const char *privateNetwork = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                 "Access-Control-Request-Private-Network");

        if (requestMethod != nullptr && strcmp(requestMethod, "POST") == 0 && privateNetwork != nullptr &&
            strcmp(privateNetwork, "true") == 0)
            return set_response(connection, nullptr, true);
    }
    printfColorErrorLine("Request method error: ", method);
    return MHD_NO;
}

enum MHD_Result iterate_post(void *requestState, enum MHD_ValueKind kind, const char *key,
                             const char *fileName, const char *contentType, const char *transferEncoding,
                             const char *data, uint64_t offset, size_t size)
{
    RequestState *state = static_cast<RequestState *>(requestState);

    (void)kind;
    (void)fileName;
    (void)contentType;
    (void)transferEncoding;
    (void)offset;
    if (state == nullptr || state->isRefused)
        return MHD_NO;
    if (key == nullptr || strcmp(key, "Parameter") != 0 || size == 0)
        return MHD_YES;
    // Checked before the sum so that it cannot overflow.
    if (size > TOLVARINE_PARAMETER_LIMIT || TOLVARINE_PARAMETER_LIMIT - size < state->bodyLength) {
        printLevelLine(CONSOLE_LEVEL_WARNING, LINE_ERROR, "Parameter too large, limit in bytes: ",
                       std::to_string(TOLVARINE_PARAMETER_LIMIT).c_str());
        dropBody(state);
        state->isRefused = true;
        return MHD_NO;
    }
    bool isOverBudget = !holdDeclaredBudget(state);
    if (isOverBudget || !reserveBody(state, state->bodyLength + size + 1, &isOverBudget)) {
        // An over-budget refusal printed its lines where it was taken.
        if (!isOverBudget)
            printMemoryFail(kUnit, __LINE__);
        dropBody(state);
        state->isRefused = true;
        return MHD_NO;
    }
    memcpy(state->bodyText + state->bodyLength, data, size);
    state->bodyLength += size;
    state->bodyText[state->bodyLength] = '\0';
    return MHD_YES;
}

void request_completed(void *context, struct MHD_Connection *connection, void **requestState,
                       enum MHD_RequestTerminationCode code)
{
    RequestState *state = nullptr;

    (void)context;
    (void)code;
    // A kept-alive connection has as long for its next request's headers.
    TolvarineHeaderDeadline_requestEnded(connection);
    if (requestState == nullptr || *requestState == nullptr)
        return;
    state = static_cast<RequestState *>(*requestState);
    // Destroying the processor may hand the iterator a last chunk, so the
    // body text must outlive it.
    if (state->kind == REQUEST_KIND_POST && state->postProcessor != nullptr)
        MHD_destroy_post_processor(state->postProcessor);
    dropBody(state);
    freeWiped(state->decodedText, state->decodedLength);
    freeTolvarineJsonMap(state->parameterMap);
    giveRequestBudget(state, state->workingBytes);
    releaseHeldBudget(state);
    freeTolvarineJsonMap(state->answer);
    TolvarineBodyBudget_leaveSite(state->site);
    free(state);
    *requestState = nullptr;
}

// An answer's text, and the share of the budget it holds until it is sent.
struct SentAnswer {
    char *responseText;
    size_t bytes;
    TolvarineSiteBudget *site; // null: counted nowhere
};

// The response owns its text; this wipes it when libmicrohttpd is done, and
// gives back what it held of its site's share.
static void wipeResponseText(void *context)
{
    SentAnswer *sent = static_cast<SentAnswer *>(context);
    freeWipedText(sent->responseText);
    if (sent->site != nullptr) {
        giveSiteBudget(sent->site, sent->bytes);
        TolvarineBodyBudget_leaveSite(sent->site);
    }
    free(sent);
}

static enum MHD_Result respond(struct MHD_Connection *connection, TolvarineJsonMap *resultMap,
                               bool isPreflight, TolvarineSiteBudget *site, const char *siteName);

// Queues the answer that the final step left in state, counted against its
// site's share until it has been sent.
static enum MHD_Result queueAnswer(struct MHD_Connection *connection, RequestState *state)
{
    return respond(connection, takeAnswer(state), false, state->site, state->siteName);
}

enum MHD_Result set_response(struct MHD_Connection *connection, TolvarineJsonMap *resultMap, bool isPreflight)
{
    return respond(connection, resultMap, isPreflight, nullptr, nullptr);
}

// set_response's work; a non-null site (of siteName) has the answer's text counted
// against its share (an answer that does not fit is dropped with a warning).
static enum MHD_Result respond(struct MHD_Connection *connection, TolvarineJsonMap *resultMap,
                               bool isPreflight, TolvarineSiteBudget *site, const char *siteName)
{
    struct MHD_Response *response = nullptr;
    char *responseText = nullptr;
    const char *connectionHeader = nullptr;
    bool isHeaderSet = true;
    enum MHD_Result ret = MHD_NO;

    if (isPreflight) {
        freeTolvarineJsonMap(resultMap);
        response = MHD_create_response_from_buffer(0, const_cast<char *>(""), MHD_RESPMEM_PERSISTENT);
    } else {
        if (resultMap == nullptr)
            return MHD_NO;
        responseText = getTolvarineMapString(resultMap, true);
        freeTolvarineJsonMap(resultMap);
        SentAnswer *sent = static_cast<SentAnswer *>(newMemSize(sizeof(SentAnswer)));
        if (responseText == nullptr || sent == nullptr) {
            freeWipedText(responseText);
            free(sent);
            printMemoryFail(kUnit, __LINE__);
            return MHD_NO;
        }
        size_t length = strlen(responseText);
        sent->responseText = responseText;
        if (site != nullptr) {
            // An adapter's answer is held until sent: it counts against its
            // site's share like a body, so one site's large answers cannot
            // take the memory every other page needs.
            bool isSiteFull = false;
            if (!takeSiteBudget(site, length + 1, 0, &isSiteFull)) {
                printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING,
                               "Answer over the body budget, dropped for site: ", siteName);
                freeWipedText(responseText);
                free(sent);
                return MHD_NO;
            }
            sent->bytes = length + 1;
            sent->site = site;
            TolvarineBodyBudget_addSiteUser(site);
        }
        // Handed over without a copy: the only copy of the text is wiped
        // once it has been sent.
        response = MHD_create_response_from_buffer_with_free_callback_cls(length, responseText,
                                                                          wipeResponseText, sent);
        if (response == nullptr)
            wipeResponseText(sent);
    }
    if (response == nullptr)
        return MHD_NO;

    connectionHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Connection");
    isHeaderSet = MHD_add_response_header(response, "Access-Control-Allow-Origin", "*") == MHD_YES;
    if (isHeaderSet && connectionHeader != nullptr && strcasecmp(connectionHeader, "keep-alive") == 0)
        isHeaderSet = MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100") == MHD_YES;
    if (isHeaderSet && isPreflight) {
        isHeaderSet =
            MHD_add_response_header(response, "Access-Control-Allow-Methods", "POST") == MHD_YES &&
            MHD_add_response_header(response, "Access-Control-Allow-Private-Network", "true") == MHD_YES &&
            MHD_add_response_header(response, "Access-Control-Max-Age", "30") == MHD_YES;
    } else if (isHeaderSet) {
        isHeaderSet = MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block") == MHD_YES;
    }
    if (isHeaderSet) {
        ret = MHD_queue_response(connection, isPreflight ? MHD_HTTP_NO_CONTENT : MHD_HTTP_OK, response);
    } else {
        printMemoryFail(kUnit, __LINE__);
    }
    MHD_destroy_response(response);
    return ret;
}
