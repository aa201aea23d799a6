// tolvarine-adapter-host: runs one session's adapter in a process of its own.
//
// The service starts it for every new session, with the socket pair's end
// as descriptor 3 and two arguments, the service's process id and the
// address space it may take in MiB (0: no limit; a limit of the process,
// RLIMIT_AS, set before any adapter is loaded), and
// then sends it frames (session/AdapterFrame.h): load the session's private
// copy, call it (origin check, version query, page calls, release notice),
// quit. The host answers each in turn and exits after the quit, or when the
// service closes its end. It dies with the service (PR_SET_PDEATHSIG). The
// adapter's own output goes where the service's goes: descriptors 1 and 2
// are the service's.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "session/AdapterFrame.h"
#include "session/AdapterLibrary.h"

#define HOST_CHANNEL_FD 3
#define HOST_ERROR_SIZE 1024

#define EXIT_PROTOCOL 3
#define EXIT_USAGE 2

static AdapterLibrary Library = {};
static bool isLoaded = false;

static bool reply(const AdapterPayload &payload)
{
    return writeAdapterFrame(HOST_CHANNEL_FD, payload, -1) == ADAPTER_FRAME_OK;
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
