// tolvarine-adapter-host: runs one session's adapter in a process of its own.
//
// The service starts it for every new session, with the socket pair's end
// as descriptor 3 and two arguments, the service's process id and the
// address space it may take in MiB (0: no limit; a limit of the process,
// RLIMIT_AS, set before any adapter is loaded), and
// then sends it frames (session/AdapterFrame.h): load the session's private
// copy, call it (origin check, version query, page calls, release notice),
// quit. The host answers each in turn and exits after the quit, or when the
// service closes its end. It dies with the service (PR_SET_PDEATHSIG).
// What the adapter writes to its standard output and error goes into a pipe
// of the host's own, which a thread forwards to the service as output frames
// (at most ADAPTER_FRAME_OUTPUT_MAX bytes a call); the service prints them
// as lines of its own, escaped, so no adapter text stands as a line of the
// service's. The adapter never waits on it: a full pipe drops its writes.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "session/AdapterFrame.h"
#include "session/AdapterLibrary.h"

#define HOST_CHANNEL_FD 3
#define HOST_ERROR_SIZE 1024
// How long a host dying of a fatal signal waits for a frame on its way out.
#define HOST_DYING_WAIT_MS 200

#define EXIT_PROTOCOL 3
#define EXIT_USAGE 2

static AdapterLibrary Library = {};
static bool isLoaded = false;

// --- the adapter's output ------------------------------------------------

// The pipe's read end; its write end is descriptors 1 and 2.
static int OutputFd = -1;
// Held around every frame written to the service and every take from the
// pipe, so output frames and answers never mix and a call's output goes
// before its answer. Taken only through takeChannel.
static pthread_mutex_t ChannelLock = PTHREAD_MUTEX_INITIALIZER;
// Who uses the pipe and the channel: nobody, the holder of ChannelLock, or
// a fatal signal's handler, which cannot take the lock. The handler waits
// for the holder's frame to be out (it may carry output already taken from
// the pipe); once the handler has them, no thread touches them again.
enum ChannelUser { CHANNEL_FREE, CHANNEL_THREAD, CHANNEL_DYING };
static std::atomic<int> ChannelUse{CHANNEL_FREE};
// Bytes of output sent and whether some were dropped since the call began.
// Used by the channel's user only.
static size_t OutputSent = 0;
static bool isOutputCut = false;
static char OutputBuffer[ADAPTER_FRAME_OUTPUT_MAX];
// The pipe's size: a read that takes this much found it full.
static size_t PipeCapacity = ADAPTER_FRAME_OUTPUT_MAX;

// Takes ChannelLock and the channel's use; false (and the lock not held)
// once a dying host's handler has the channel.
static bool takeChannel()
{
    pthread_mutex_lock(&ChannelLock);
    int expected = CHANNEL_FREE;
    if (ChannelUse.compare_exchange_strong(expected, CHANNEL_THREAD))
        return true;
    pthread_mutex_unlock(&ChannelLock);
    return false;
}

static void giveChannel()
{
    ChannelUse.store(CHANNEL_FREE);
    pthread_mutex_unlock(&ChannelLock);
}

// Requires: the channel taken.
static bool writeFrameLocked(const AdapterPayload &payload)
{
    return writeAdapterFrame(HOST_CHANNEL_FD, payload, -1) == ADAPTER_FRAME_OK;
}

// Takes what waits in the pipe and sends the part within the call's share
// as one output frame; the rest is read and dropped. Returns false only
// when the frame could not be written. Requires: the channel taken.
static bool forwardOutputLocked()
{
    if (OutputFd < 0)
        return true;
    for (;;) {
        ssize_t count = read(OutputFd, OutputBuffer, sizeof(OutputBuffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return true;
        size_t room = ADAPTER_FRAME_OUTPUT_MAX - OutputSent;
        size_t kept = (size_t)count < room ? (size_t)count : room;
        // A pipe without room for one more atomic write (PIPE_BUF) refused
        // the writes that came then, which only the writer saw: the output
        // counts as cut.
        bool isDropped = kept < (size_t)count || (size_t)count + PIPE_BUF > PipeCapacity;
        bool isNewlyCut = isDropped && !isOutputCut;
        isOutputCut = isOutputCut || isDropped;
        if (kept == 0 && !isNewlyCut)
            continue;
        OutputSent += kept;
        AdapterPayload payload;
        if (!encodeOutput(&payload, OutputBuffer, kept, isOutputCut) || !writeFrameLocked(payload))
            return false;
    }
}

// The forwarding thread: sends output as it comes, so what an adapter
// wrote before it hangs or crashes still reaches the service.
static void *forwardOutput(void *)
{
    for (;;) {
        struct pollfd ready = {OutputFd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            return nullptr;
        if (!takeChannel())
            return nullptr;
        bool isForwarded = forwardOutputLocked();
        giveChannel();
        if (!isForwarded)
            return nullptr;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The last of the output of a host about to die of a fatal signal, sent
// with plain system calls (no lock, no heap). Async-signal-safe. Not in a
// sanitizer build, whose own handler reports the crash.
static void forwardOutputOnSignal(int signalNumber)
{
    // A thread that has the channel is let finish its frame, for a moment
    // only: one stuck in its write does not hold the host's end.
    bool isOwned = false;
    for (int waited = 0; !isOwned && waited < HOST_DYING_WAIT_MS; waited++) {
        int expected = CHANNEL_FREE;
        isOwned = ChannelUse.compare_exchange_strong(expected, CHANNEL_DYING);
        if (!isOwned) {
            struct timespec step = {0, 1000000};
            nanosleep(&step, nullptr);
        }
    }
    size_t room = ADAPTER_FRAME_OUTPUT_MAX - OutputSent;
    if (isOwned && OutputFd >= 0 && room > 0) {
        ssize_t count = read(OutputFd, OutputBuffer, room);
        if (count > 0) {
            size_t length = (size_t)count;
            unsigned char head[ADAPTER_FRAME_OUTPUT_HEAD_SIZE];
            encodeOutputHead(head, length, isOutputCut);
            unsigned char zero = 0;
            struct iovec pieces[3] = {{head, sizeof(head)}, {OutputBuffer, length}, {&zero, 1}};
            (void)writev(HOST_CHANNEL_FD, pieces, 3);
        }
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}
#endif

// At exit (an adapter that calls exit): the last output, in order.
static void forwardOutputAtExit()
{
    fflush(stdout);
    fflush(stderr);
    if (!takeChannel())
        return;
    (void)forwardOutputLocked();
    giveChannel();
}

// captureOutput: descriptors 1 and 2 become the write end of a pipe of
// ADAPTER_FRAME_OUTPUT_MAX bytes that never blocks its writer, and the
// forwarding thread starts. Without a pipe the output goes where it went.
static void captureOutput()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    int capacity = fcntl(ends[1], F_SETPIPE_SZ, (int)ADAPTER_FRAME_OUTPUT_MAX);
    if (capacity > 0 && (size_t)capacity < PipeCapacity)
        PipeCapacity = (size_t)capacity;
    (void)fcntl(ends[0], F_SETFL, O_NONBLOCK);
    (void)fcntl(ends[1], F_SETFL, O_NONBLOCK);
    if (dup2(ends[1], STDOUT_FILENO) < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        close(ends[0]);
        close(ends[1]);
        return;
    }
    close(ends[1]);
    OutputFd = ends[0];
    pthread_t thread;
    if (pthread_create(&thread, nullptr, forwardOutput, nullptr) == 0)
        pthread_detach(thread);
    atexit(forwardOutputAtExit);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's own handler reports a crash (and turns it into an exit):
    // a handler of ours would stand in its way.
    struct sigaction action = {};
    action.sa_handler = forwardOutputOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(fatal, &action, nullptr);
#endif
}

// The call's output, then its answer, as one turn on the channel; the next
// call's output is counted afresh.
static bool reply(const AdapterPayload &payload)
{
    fflush(stdout);
    fflush(stderr);
    // A write the full pipe refused leaves the stream's error set.
    clearerr(stdout);
    clearerr(stderr);
    if (!takeChannel())
        return false;
    bool isSent = forwardOutputLocked() && writeFrameLocked(payload);
    OutputSent = 0;
    isOutputCut = false;
    giveChannel();
    return isSent;
}

// The libraries that came in with the last load (the adapter's
// dependencies, by the paths the loader found them at).
static std::vector<std::string> LoadedLibraries;

// The newest object the loader has in place, to tell what a load adds.
static struct link_map *lastLoaded()
{
    void *self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    struct link_map *map = nullptr;
    if (self == nullptr || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0)
        map = nullptr;
    while (map != nullptr && map->l_next != nullptr)
        map = map->l_next;
    return map;
}

// Notes the objects after before that the load of path brought in, but
// for path itself.
static void noteLoadedLibraries(struct link_map *before, const char *path)
{
    LoadedLibraries.clear();
    for (struct link_map *map = before != nullptr ? before->l_next : nullptr; map != nullptr;
         map = map->l_next) {
        if (map->l_name != nullptr && map->l_name[0] == '/' && strcmp(map->l_name, path) != 0 &&
            LoadedLibraries.size() < ADAPTER_FRAME_LIBRARIES_MAX)
            LoadedLibraries.emplace_back(map->l_name);
    }
}

// Loads the libraries of a warm-up ahead of the session's adapter, which
// then finds them in place. They stay loaded: the adapter will need them.
// One that does not load is left to the adapter's own load.
static bool serveWarm(const AdapterFrame &frame)
{
    DecodedLibraries libraries;
    if (!decodeWarm(frame, &libraries))
        return false;
    if (isLoaded)
        return true;
    for (int i = 0; i < libraries.count; i++)
        dlopen(libraries.paths[i], RTLD_LAZY | RTLD_LOCAL);
    return true;
}

static bool serveLoad(const AdapterFrame &frame)
{
    DecodedLoad load;
    if (!decodeLoad(frame, &load))
        return false;
    char error[HOST_ERROR_SIZE] = {0};
    char mapError[HOST_ERROR_SIZE] = {0};
    char textError[HOST_ERROR_SIZE] = {0};
    bool isOpened = false;
    if (isLoaded) {
        snprintf(error, sizeof(error), "an adapter is loaded already");
    } else {
        // Constructors may print: what the service printed goes first.
        struct link_map *before = lastLoaded();
        isOpened = adapterLibraryOpen(&Library, load.path, error, sizeof(error));
        if (isOpened) {
            noteLoadedLibraries(before, load.path);
            adapterLibraryFindEntries(&Library, mapError, textError, sizeof(mapError));
            isLoaded = true;
        }
    }
    const char *libraries[ADAPTER_FRAME_LIBRARIES_MAX];
    int count = 0;
    for (const std::string &library : LoadedLibraries)
        libraries[count++] = library.c_str();
    AdapterPayload payload;
    return encodeLoaded(&payload, isOpened, error, mapError, textError, Library.mapEntry != nullptr,
                        Library.textEntry != nullptr, libraries, count) &&
           reply(payload);
}

static bool serveCall(const AdapterFrame &frame)
{
    DecodedCall call;
    if (!decodeCall(frame, &call))
        return false;
    const char *answer = nullptr;
    if (isLoaded)
        answer = adapterLibraryCall(&Library, ADAPTER_ENTRY_SERVICE, &call.map,
                                    call.functionName != nullptr ? call.functionName : "", call.text);
    fflush(stdout);
    size_t length = answer != nullptr ? strnlen(answer, ADAPTER_FRAME_ANSWER_MAX + 1) : 0;
    bool isCut = length > ADAPTER_FRAME_ANSWER_MAX;
    if (isCut)
        length = ADAPTER_FRAME_ANSWER_MAX;
    AdapterPayload payload;
    // The answer may be a secret; the payload is wiped when it goes.
    return encodeAnswer(&payload, answer, length, answer == nullptr, isCut) && reply(payload);
}

// The quit: answered at once, then the process exits, which runs the
// adapter's destructors as dlclose would (the exit's own unloading), so the
// service's release does not wait for them.
static bool serveQuit()
{
    fflush(stdout);
    AdapterPayload payload;
    return encodeClosed(&payload, true) && reply(payload);
}

// Caps the address space of this process and all it starts at mebibytes
// MiB (0: no cap). A sanitizer's runtime has reserved terabytes of shadow
// already, so a sanitizer build runs without it.
static bool limitMemory(const char *text)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long mebibytes = strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || mebibytes > (1ULL << 40))
        return false;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    mebibytes = 0;
#endif
    if (mebibytes == 0)
        return true;
    struct rlimit limit;
    limit.rlim_cur = (rlim_t)(mebibytes << 20);
    limit.rlim_max = limit.rlim_cur;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "tolvarine-adapter-host: started by the Tolvarine service only\n");
        return EXIT_USAGE;
    }
    // Dies with the service's thread that started it; a service gone
    // before this line is seen through the parent id.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char *end = nullptr;
    long parent = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || getppid() != (pid_t)parent)
        return EXIT_USAGE;
    if (!limitMemory(argv[2]))
        return EXIT_USAGE;
    // Nothing of the service but the channel and the console. A program
    // the adapter starts does not keep the channel, whose end tells the
    // service that this process is gone.
    close_range(HOST_CHANNEL_FD + 1, ~0U, 0);
    fcntl(HOST_CHANNEL_FD, F_SETFD, FD_CLOEXEC);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    captureOutput();

    bool hasServed = false;
    for (;;) {
        AdapterFrame frame;
        // Right after an answer the service's next call often follows at
        // once (the checks of a new session).
        AdapterFrameStatus status = readAdapterFrame(HOST_CHANNEL_FD, ADAPTER_FRAME_TO_HOST_MAX, -1, &frame,
                                                     hasServed ? ADAPTER_FRAME_HOST_SPIN_US : 0);
        hasServed = true;
        if (status == ADAPTER_FRAME_CLOSED)
            return 0;
        if (status != ADAPTER_FRAME_OK)
            return EXIT_PROTOCOL;
        bool isServed = false;
        switch (frame.kind()) {
        case ADAPTER_KIND_LOAD:
            isServed = serveLoad(frame);
            break;
        case ADAPTER_KIND_CALL:
            isServed = serveCall(frame);
            break;
        case ADAPTER_KIND_WARM:
            isServed = serveWarm(frame);
            // No answer: the next message is the session's load.
            hasServed = false;
            break;
        case ADAPTER_KIND_QUIT:
            return serveQuit() ? 0 : EXIT_PROTOCOL;
        default:
            break;
        }
        if (!isServed)
            return EXIT_PROTOCOL;
    }
}
