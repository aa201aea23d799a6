// Tolvarine: the service process. Reads its command line, fixes its two
// folders, switches the status log on, opens the session table, loads (or
// first makes) the user's TLS identity, starts six listeners on the loopback
// ports, tells systemd it is ready, waits for the final routine, then stops
// them. "tolvarine --new-identity" only replaces the user's identity.
//
// Exit status: 0 after a stop by signal, 1 when start-up failed (after the
// shutdown lines), 2 for a command line it does not take.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <systemd/sd-daemon.h>

#include "keyprotect/Identity.h"
#include "keyprotect/IdentityMaker.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "keyprotect/Key.h"
#include "service/Doctor.h"
#include "service/ProfileNumbers.h"
#include "service/TolvarineListener.h"
#include "service/TolvarineRequest.h"
#include "service/TolvarineWorkers.h"
#include "session/TolvarinePathRegistry.h"
#include "session/AdapterHost.h"
#include "session/TolvarineDispatcher.h"
#include "session/TolvarineSession.h"
#include "util/BuildInfo.h"
#include "util/CopyFolder.h"
#include "util/LineLimit.h"
#include "util/Tool.h"
#include "value/TolvarineSite.h"

[[maybe_unused]] static const char kUnit[] = "Tolvarine"; // the unit name, as every source has one

static const char kBanner[] =
    "*************************************Tolvarine*********************************";
static const char kSeparator[] =
    "===============================================================================";

// Ports, version and folders are built in; nothing overrides them.
static const char kPortText[] = "port=56306 56316 56336";
#define PORT_COUNT 3
#define PATH_SIZE 4096

static const char kPriority[] = TOLVARINE_PRIORITY;

static_assert(TOLVARINE_LISTENER_FLAGS_IPV4 == 9739 && TOLVARINE_LISTENER_FLAGS_IPV6 == 9755,
              "the listeners' option flags: error log, TLS, internal epoll threads, suspendable "
              "connections (and IPv6)");

// Heap arenas for all the service's threads. glibc gives busy threads up to
// eight arenas a processor, each kept at its high-water mark, so the number
// is bounded; but every echo allocates some thirty blocks, and with two
// arenas the listener threads of six busy pages queued on the arenas' locks
// (half a futex call per request, the 6-connection echo held to some 0.75 x
// the bare listener). Eight spread them: the futex calls fall to nearly none,
// for a few MB more when all are busy.
#define HEAP_ARENA_LIMIT 8

// How long the shutdown waits for the requests still on workers; by then
// the final routine has ended every adapter host, so they finish at once.
#define WORKER_DRAIN_MILLISECONDS 1000

#define EXIT_START_FAILED 1
#define EXIT_USAGE 2

static const char kUsage[] =
    "Usage: tolvarine [--log-level LEVEL] [--color=WHEN] [--help | --version | --new-identity]\n"
    "       tolvarine doctor [--json] [--adapters]\n"
    "\n"
    "Runs the Tolvarine service in the foreground: HTTPS for web pages on\n"
    "127.0.0.1 and ::1, ports 56306 56316 56336, with the adapters installed\n"
    "beside the executable, until SIGTERM, SIGINT or SIGHUP.\n"
    "\n"
    "Options:\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n"
    "  --new-identity\n"
    "              replace this user's CA, listener certificate and keys with\n"
    "              new ones (tolvarine-trust renew also re-trusts the new CA)\n"
    "  --log-level LEVEL\n"
    "              the status lines written: error, warning, notice (start-up,\n"
    "              shutdown), info (one line per request) or debug (every line,\n"
    "              the default); wins over the profile's \"Console Level\"\n"
    "  --color=WHEN\n"
    "              auto (colours on a terminal, the default), always or never\n"
    "\n"
    "tolvarine doctor checks why a page may not reach the service and says how\n"
    "to mend it (tolvarine doctor --help).\n"
    "\n"
    "Environment:\n"
    "  NO_COLOR        when not empty, status lines carry no colour sequences\n"
    "  FORCE_COLOR     when not empty or 0, colours in files and pipes too\n"
    "  JOURNAL_STREAM  set by systemd; when it names standard output, lines\n"
    "                  go to the journal as structured entries\n"
    "  NOTIFY_SOCKET   set by systemd; readiness and stopping are sent there\n"
    "\n"
    "Exit status: 0 after a stop by signal, 1 when start-up failed,\n"
    "2 for an argument it does not take.\n";

// What the command line asks for.
enum CommandLineAction { RUN_SERVICE, SHOW_HELP, SHOW_VERSION, MAKE_NEW_IDENTITY, BAD_USAGE };

// The command line read: its action and the console's options.
struct CommandLine {
    CommandLineAction action;
    bool hasLevel;      // --log-level was given
    ConsoleLevel level; // its level
    ConsoleColorChoice color;
    const char *badArgument; // the first argument not taken (BAD_USAGE)
};

// readCommandLine: the action and options of argv. No argument runs the
// service; "--log-level LEVEL" (or "--log-level=LEVEL") and
// "--color=auto|always|never" may come with a run or a new identity; one
// "--help"/"-h" or "--version" asks for a text, "--new-identity" for a new
// identity; anything else, or a second action, is bad usage.
// Prints nothing and touches nothing.
static CommandLine readCommandLine(int argc, char **argv)
{
    CommandLine line = {RUN_SERVICE, false, CONSOLE_LEVEL_DEBUG, CONSOLE_COLOR_AUTO, nullptr};
    bool hasAction = false;

    for (int i = 1; i < argc; i++) {
        const char *argument = argv[i];
        CommandLineAction action = BAD_USAGE;
        if (strcmp(argument, "--log-level") == 0 || strncmp(argument, "--log-level=", 12) == 0) {
            const char *name = argument[11] == '=' ? argument + 12 : (i + 1 < argc ? argv[++i] : nullptr);
            if (consoleLevelFromName(name, &line.level)) {
                line.hasLevel = true;
                continue;
            }
        } else if (strncmp(argument, "--color=", 8) == 0) {
            const char *when = argument + 8;
            if (strcmp(when, "auto") == 0 || strcmp(when, "always") == 0 || strcmp(when, "never") == 0) {
                line.color = when[0] == 'a' && when[1] == 'l'
                                 ? CONSOLE_COLOR_ALWAYS
                                 : (when[0] == 'n' ? CONSOLE_COLOR_NEVER : CONSOLE_COLOR_AUTO);
                continue;
            }
        } else if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
            action = SHOW_HELP;
        } else if (strcmp(argument, "--version") == 0) {
            action = SHOW_VERSION;
        } else if (strcmp(argument, "--new-identity") == 0) {
            action = MAKE_NEW_IDENTITY;
        }
        if (action == BAD_USAGE || hasAction) {
            line.action = BAD_USAGE;
            line.badArgument = argument;
            return line;
        }
        line.action = action;
        hasAction = true;
    }
    return line;
}

// chooseConsoleLevel: the console's level: the command line's, else the
// log profile's "Console Level", else debug. A profile value that names no
// level is warned about and ignored.
static void chooseConsoleLevel(const CommandLine &commandLine)
{
    char text[32] = {0};
    ConsoleLevel level = CONSOLE_LEVEL_DEBUG;

    if (commandLine.hasLevel) {
        level = commandLine.level;
    } else if (getLogProfileString("Console Level", text, sizeof(text)) &&
               !consoleLevelFromName(text, &level)) {
        printfColorWarningLine("Console Level ignored: ", text);
        level = CONSOLE_LEVEL_DEBUG;
    }
    setConsoleLevel(level);
}

// How long the wait loop sleeps between two looks at its flags.
#define WAIT_STEP_MICROSECONDS 100000

// Set by TolvarineFinal; ends the wait loop.
static std::atomic<bool> TolvarineClose{false};

// Set by the termination signals; the main thread then runs the final routine.
// The first signal's number and sender are kept for the stop line.
static std::atomic<bool> isTerminationRequested{false};
static std::atomic<int> terminationSignal{0};
static std::atomic<pid_t> terminationSender{0};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<pid_t>::is_always_lock_free, "set from a signal handler");

static void (*FinalFunction)(void) = nullptr;

// getExecutePath: the folder that holds the running executable.
// Returns a new text that the caller frees, or null. A link that cannot be
// read, or that fills the whole buffer (so that it may have been cut),
// prints the error line "Extract execute path: " "Fail" and gives null.
static char *getExecutePath(void)
{
    char linkPath[64] = {0};
    char executePath[PATH_SIZE] = {0};
    ssize_t length = 0;

    snprintf(linkPath, sizeof(linkPath), "/proc/%d/exe", static_cast<int>(getpid()));
    // One byte is kept for the terminating zero.
    length = readlink(linkPath, executePath, sizeof(executePath) - 1);
    if (length < 0 || length >= static_cast<ssize_t>(sizeof(executePath) - 1)) {
        printfColorErrorLine("Extract execute path: ", "Fail");
        return nullptr;
    }
    executePath[length] = '\0';
    for (ssize_t i = length - 1; i >= 1; i--) {
        if (executePath[i] == '/') {
            executePath[i] = '\0';
            break;
        }
    }
    return newMem(executePath);
}

// The address space of each host, from the log profile's key "Adapter
// Memory Limit" (MiB, 0 for none or 16 to 1048576; default 1024).
static uint64_t readAdapterMemoryLimit(void)
{
    char text[32] = {0};
    uint64_t limit = ADAPTER_HOST_MEMORY_LIMIT_DEFAULT_MIB;
    if (getLogProfileString("Adapter Memory Limit", text, sizeof(text))) {
        int64_t mebibytes = 0;
        if (ProfileNumber_take(kProfileAdapterMemoryLimit, text, &mebibytes))
            limit = static_cast<uint64_t>(mebibytes);
        else
            printfColorWarningLine("Adapter Memory Limit ignored: ", text);
    }
    return limit;
}

// How long a session may go without a request, from the log profile's key
// "Session Idle Timeout" (minutes, 0 for never or up to a year; default
// TOLVARINE_SESSION_IDLE_DEFAULT_MINUTES).
static void chooseIdleTimeout(TolvarineDispatcher &dispatcher)
{
    char text[32] = {0};
    int64_t minutes = TOLVARINE_SESSION_IDLE_DEFAULT_MINUTES;
    if (getLogProfileString("Session Idle Timeout", text, sizeof(text))) {
        if (!ProfileNumber_take(kProfileSessionIdleTimeout, text, &minutes))
            printfColorWarningLine("Session Idle Timeout ignored: ", text);
    }
    TolvarineSession_setIdleTimeoutMs(dispatcher, minutes * 60 * 1000);
    if (minutes == 0)
        printfColorLine("Session idle timeout minutes: ", "Never");
    else
        printfColorLine("Session idle timeout minutes: ", static_cast<int>(minutes));
}

// Where adapters run, from the log profile's keys "Adapter Isolation" (0:
// in this process; anything else, or no key: a host process per session),
// "Adapter Timeout" (seconds, 1 to 86400; default 120) and "Adapter Memory
// Limit" (readAdapterMemoryLimit).
static void chooseAdapterHost(TolvarineDispatcher &dispatcher, const char *executableFolderPath)
{
    char text[32] = {0};
    int timeout = TOLVARINE_ADAPTER_TIMEOUT_DEFAULT;
    if (getLogProfileString("Adapter Timeout", text, sizeof(text))) {
        int64_t seconds = 0;
        if (ProfileNumber_take(kProfileAdapterTimeout, text, &seconds))
            timeout = static_cast<int>(seconds);
        else
            printfColorWarningLine("Adapter Timeout ignored: ", text);
    }
    bool isIsolated = true;
    memset(text, 0, sizeof(text));
    if (getLogProfileString("Adapter Isolation", text, sizeof(text)))
        isIsolated = strcmp(text, "0") != 0;

    char hostPath[PATH_SIZE] = {0};
    int length = snprintf(hostPath, sizeof(hostPath), "%s/%s", executableFolderPath, ADAPTER_HOST_PROGRAM);
    if (isIsolated && (length >= static_cast<int>(sizeof(hostPath)) || access(hostPath, X_OK) != 0)) {
        printfColorErrorLine("Adapter host missing: ", hostPath);
        isIsolated = false;
    }
    uint64_t memoryLimit = readAdapterMemoryLimit();
    // Set before the spawner starts, so that no host runs without it.
    if (dispatcher.spawner != nullptr)
        adapterHostSetMemoryLimit(*dispatcher.spawner, isIsolated ? memoryLimit : 0);
    if (isIsolated && !TolvarineSession_setAdapterHost(dispatcher, hostPath, timeout)) {
        printfColorErrorLine("Adapter host start: ", "Fail");
        isIsolated = false;
    }
    if (!isIsolated)
        TolvarineSession_setAdapterHost(dispatcher, nullptr, timeout);
    printfColorLine("Adapter isolation: ", isIsolated ? "Host process" : "In process");
    printfColorLine("Adapter timeout seconds: ", timeout);
    if (isIsolated) {
        char limitText[32];
        snprintf(limitText, sizeof(limitText), "%llu", static_cast<unsigned long long>(memoryLimit));
        printfColorLine("Adapter memory limit MiB: ", memoryLimit == 0 ? "None" : limitText);
    }
}

static void setFinal(void (*finalFunction)(void))
{
    FinalFunction = finalFunction;
}

// The final routine: releases every session (release notices, deleted
// copies); from then on the dispatcher opens no new one. Ends the wait loop.
static void TolvarineFinal(void)
{
    // Without a notify socket (not run by systemd) this does nothing.
    sd_notify(0, "STOPPING=1");
    TolvarineSession_Final();
    printfColorLine("[TolvarineFinal] ", "Release adapters success");
    printfColorLine("[TolvarineFinal] ", "Ready to suicide");
    TolvarineClose.store(true);
}

// Only notes the request: the final routine takes locks and prints, so it
// runs on the main thread.
static void onTerminationSignal(int signalNumber, siginfo_t *info, void *context)
{
    (void)context;
    int none = 0;
    if (terminationSignal.compare_exchange_strong(none, signalNumber))
        terminationSender.store(info != nullptr ? info->si_pid : 0);
    isTerminationRequested.store(true);
}

// printStopRequest: the line that tells which signal ended the service and
// who sent it (pid 0: the kernel, e.g. a closed terminal).
static void printStopRequest(void)
{
    char text[96];
    int signalNumber = terminationSignal.load();
    const char *name = sigabbrev_np(signalNumber);
    snprintf(text, sizeof(text), "SIG%s from pid %ld", name != nullptr ? name : "?",
             static_cast<long>(terminationSender.load()));
    printfColorLine("Stop requested: ", text);
}

static void catchTerminationSignals(void)
{
    struct sigaction action = {};

    action.sa_sigaction = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    // An output whose reader has gone (a pipeline that the same Ctrl-C
    // ended) must not kill the service in the middle of the final routine:
    // its lines are lost, but every session is still released.
    action.sa_handler = SIG_IGN;
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

static const TolvarineIdentityTerms kIdentityTerms = {IDENTITY_CA_DAYS, IDENTITY_LISTENER_DAYS};

// loadIdentity: the listener certificate and key of this user's identity
// (made on first start), with the lines that tell the user where its CA is.
// Returns true with identity filled; false after the identity's error line.
static bool loadIdentity(TolvarineIdentity *identity)
{
    char *folder = TolvarineIdentity_folder();
    bool isLoaded = folder != nullptr && TolvarineIdentity_load(folder, &kIdentityTerms, identity);

    if (isLoaded) {
        char caPath[PATH_SIZE];
        snprintf(caPath, sizeof(caPath), "%s/%s", folder, IDENTITY_CA_FILE);
        if (identity->isNew)
            printEventLine(CONSOLE_EVENT_IDENTITY_RENEWED, CONSOLE_LEVEL_NOTICE, LINE_NORMAL,
                           "Identity: ", "Made a new identity for this user", nullptr);
        printfColorLine("CA certificate: ", caPath);
        if (identity->isNew)
            printfColorLine("Trust it in your browsers: ", "tolvarine-trust add");
    }
    free(folder);
    return isLoaded;
}

// newIdentity: "--new-identity": replaces this user's identity and says
// where its CA is. Returns the exit status.
static int newIdentity(void)
{
    char *folder = TolvarineIdentity_folder();
    bool isMade = folder != nullptr && TolvarineIdentity_makeNew(folder, &kIdentityTerms);

    if (isMade) {
        char caPath[PATH_SIZE];
        snprintf(caPath, sizeof(caPath), "%s/%s", folder, IDENTITY_CA_FILE);
        printEventLine(CONSOLE_EVENT_IDENTITY_RENEWED, CONSOLE_LEVEL_NOTICE, LINE_NORMAL,
                       "Identity: ", "Made a new identity for this user", nullptr);
        printfColorLine("CA certificate: ", caPath);
        printfColorLine("Trust it in your browsers: ", "tolvarine-trust add");
    }
    free(folder);
    return isMade ? 0 : EXIT_START_FAILED;
}

int main(int argc, char **argv)
{
    int exitStatus = EXIT_SUCCESS;
    int ports[PORT_COUNT] = {0, 0, 0};
    bool isStoppable = true;
    struct MHD_Daemon *ipv4Daemons[PORT_COUNT] = {nullptr, nullptr, nullptr};
    struct MHD_Daemon *ipv6Daemons[PORT_COUNT] = {nullptr, nullptr, nullptr};
    int startedCount = 0;
    unsigned waitSteps = 0; // of the wait loop, WAIT_STEP_MICROSECONDS each
    TolvarineIdentity identity = {};
    char portsText[64] = {0};
    char copyFolderRefusal[PATH_SIZE] = {0};
    struct sockaddr_in ipv4Address = {};
    struct sockaddr_in6 ipv6Address = {};
    char copyFolderPath[PATH_SIZE] = {0};
    char executableFolderPath[PATH_SIZE] = {0};
    // What the listeners serve with: the dispatcher and the request workers
    // (step 9). The dispatcher is never freed: a thread in an adapter call
    // that never comes back may use it until the process ends; the workers
    // go once their threads have all ended.
    TolvarineService service = {nullptr, nullptr};

    // 0. The command line: the two texts leave everything else alone; a new
    // identity is made once the console is set up, and nothing else runs.
    // "tolvarine doctor": the checks a user runs when a page cannot reach
    // the service; nothing of the service starts.
    if (argc >= 2 && strcmp(argv[1], "doctor") == 0) {
        char *folder = getExecutePath();
        int doctorStatus = Doctor_main(argc - 1, argv + 1, folder);
        free(folder);
        return doctorStatus;
    }
    const CommandLine commandLine = readCommandLine(argc, argv);
    const CommandLineAction action = commandLine.action;
    switch (action) {
    case RUN_SERVICE:
        break;
    case SHOW_HELP:
        fputs(kUsage, stdout);
        return EXIT_SUCCESS;
    case SHOW_VERSION:
        printf("tolvarine %s\n", TOLVARINE_VERSION);
        return EXIT_SUCCESS;
    case MAKE_NEW_IDENTITY:
        break;
    case BAD_USAGE:
        fprintf(stderr, "tolvarine: unknown argument: %s\n\n%s", commandLine.badArgument, kUsage);
        return EXIT_USAGE;
    }
    setConsoleMode(consoleModeForChoice(getenv("JOURNAL_STREAM"), getenv("NO_COLOR"), getenv("FORCE_COLOR"),
                                        commandLine.color, STDOUT_FILENO));
    // The command line's level holds from the first line; the profile's,
    // once setLog has found the profile.
    if (commandLine.hasLevel)
        setConsoleLevel(commandLine.level);

    // Status lines go straight to fd 1; the few messages printed through
    // stdio (library and engine diagnostics) are flushed line by line so
    // they keep their place among them, on a terminal and in a pipe alike.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (action == MAKE_NEW_IDENTITY)
        return newIdentity();

    // A signal that comes during start-up is answered once the wait loop
    // runs; a broken output pipe is ignored.
    catchTerminationSignals();

    // Before any thread starts, so that none gets an arena of its own.
    mallopt(M_ARENA_MAX, HEAP_ARENA_LIMIT);

    // 1. The copy folder that receives the private adapter copies (and
    // holds the log profile): the fixed one unless another user made it
    // first, then one of the service's own.
    ArrayCopy(copyFolderPath, sizeof(copyFolderPath),
              CopyFolder_choose(copyFolderRefusal, sizeof(copyFolderRefusal)));
    if (copyFolderPath[0] == '\0') {
        printfColorErrorLine("Extract copy path: ", "Fail");
        exitStatus = EXIT_START_FAILED;
        goto shutdown;
    }

    // 2.-4. The status log, the banner and the build lines.
    setLog("KTTolvarine", "KTTolvarine");
    chooseConsoleLevel(commandLine);
    printfColorNewLine(TOOL_COLOR_BOLD, kBanner);
    printfColorLine("Execute setting: ", "KT");
    printfColorLine("Compile time: ", buildCompileTime());
    printfColorLine("Git time: ", buildGitTime());

    // 5. The final routine, run on a termination signal.
    setFinal(TolvarineFinal);

    // 6.-7. The executable's folder, under which the adapters lie.
    ArrayCopyFree(executableFolderPath, sizeof(executableFolderPath), getExecutePath());
    if (executableFolderPath[0] == '\0') {
        printfColorErrorLine("Extract execute path: ", "Fail");
        exitStatus = EXIT_START_FAILED;
        goto shutdown;
    }
    printfColorLine("CopyPath: ", copyFolderPath);
    if (copyFolderRefusal[0] != '\0') {
        char text[2 * PATH_SIZE + 32];
        snprintf(text, sizeof(text), "%s; private copies in %s", copyFolderRefusal, copyFolderPath);
        printfColorWarningLine("Copy folder refused: ", text);
    }
    printfColorLine("Execute path: ", executableFolderPath);

    // 8. The ports.
    sscanf(kPortText, "port=%d %d %d", &ports[0], &ports[1], &ports[2]);
    snprintf(portsText, sizeof(portsText), "%d %d %d", ports[0], ports[1], ports[2]);
    printfColorLine("Support port: ", portsText);

    // 9.-10. The service's dispatcher (the session table, its queue and the
    // value store) and its request workers.
    service.dispatcher = new (std::nothrow) TolvarineDispatcher();
    service.workers = new (std::nothrow) TolvarineWorkers();
    if (service.dispatcher == nullptr || service.workers == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        exitStatus = EXIT_START_FAILED;
        goto shutdown;
    }
    TolvarineSession_setProcessDispatcher(service.dispatcher);
    TolvarineSession_Init(*service.dispatcher, copyFolderPath, executableFolderPath);
    // The Public Suffix List, by which every share is counted per site.
    TolvarineSite_init(nullptr);
    chooseAdapterHost(*service.dispatcher, executableFolderPath);
    chooseIdleTimeout(*service.dispatcher);
    printfColorLine("Tolvarine Version: ", TOLVARINE_VERSION);

    // 10b. The adapters registered in adapters.d; the path table is fixed
    // from here on, before any listener reads it.
    TolvarinePathRegistry_load(executableFolderPath);

    // 11.-12. The listener certificate and its unsealed private key, from
    // the user's identity; an identity that may not be used ends start-up.
    protectProcessMemory();
    if (!loadIdentity(&identity)) {
        exitStatus = EXIT_START_FAILED;
        goto shutdown;
    }

    // 13. The TLS priorities and the cipher suites they allow.
    show_cipher_suites(kPriority);

    // 14. One IPv4 and one IPv6 listener per port; a port that cannot be
    // bound leaves its slot empty. Their connections may pass the 1024
    // descriptors a session starts with.
    TolvarineListener_raiseDescriptorLimit();
    ipv4Address.sin_family = AF_INET;
    ipv4Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipv6Address.sin6_family = AF_INET6;
    ipv6Address.sin6_addr = in6addr_loopback;
    for (int i = 0; i < PORT_COUNT; i++) {
        ipv4Address.sin_port = htons(static_cast<uint16_t>(ports[i]));
        ipv4Daemons[i] =
            StartDaemon(TOLVARINE_LISTENER_FLAGS_IPV4, reinterpret_cast<struct sockaddr *>(&ipv4Address),
                        identity.certText, identity.keyText, kPriority, &service);
        if (ipv4Daemons[i] != nullptr)
            startedCount++;
        ipv6Address.sin6_port = htons(static_cast<uint16_t>(ports[i]));
        ipv6Daemons[i] =
            StartDaemon(TOLVARINE_LISTENER_FLAGS_IPV6, reinterpret_cast<struct sockaddr *>(&ipv6Address),
                        identity.certText, identity.keyText, kPriority, &service);
        if (ipv6Daemons[i] != nullptr)
            startedCount++;
    }

    // 15. The listeners hold their own copies; main keeps none.
    printfColorLine("", "Destroy key");
    _B(&identity.keyText);
    printfColorLine("", "Destroy cert");
    TolvarineIdentity_clear(&identity);

    // 16.-17.
    printfColorLine("", "HTTPS Mode");
    if (startedCount == 0) {
        printfColorWarningLine("KTTolvarine initialization: ", "Fail");
        exitStatus = EXIT_START_FAILED;
        goto shutdown;
    }
    printEventLine(CONSOLE_EVENT_START, CONSOLE_LEVEL_NOTICE, LINE_NORMAL,
                   "KTTolvarine initialization: ", "Success", nullptr);
    if (startedCount < 2 * PORT_COUNT) {
        // The launch lines above say which address failed and who holds it.
        char serving[64];
        snprintf(serving, sizeof(serving), "Serving on %d of %d addresses", startedCount, 2 * PORT_COUNT);
        printfColorWarningLine("", serving);
    }
    printfColorNewLine(TOOL_COLOR_BOLD, kSeparator);
    // systemctl status shows a partial start too.
    if (startedCount < 2 * PORT_COUNT)
        sd_notifyf(0, "READY=1\nSTATUS=Serving on %d of %d addresses, ports %s", startedCount, 2 * PORT_COUNT,
                   portsText);
    else
        sd_notifyf(0, "READY=1\nSTATUS=Serving on ports %s", portsText);

    // 18. Serve until the final routine has run.
    while (!TolvarineClose.load()) {
        if (isTerminationRequested.load() && FinalFunction != nullptr) {
            void (*finalFunction)(void) = FinalFunction;
            FinalFunction = nullptr;
            printStopRequest();
            finalFunction();
            continue;
        }
        // A refusal flood that has stopped still gets its count line.
        flushLimitedLines();
        // Once a second, the sessions no request has used for the idle
        // timeout are released (their adapters' ends run on a thread of
        // their own).
        if (++waitSteps % (1000000 / WAIT_STEP_MICROSECONDS) == 0)
            TolvarineSession_endIdleSessions(*service.dispatcher);
        // Hosts of sessions that left the table live on only briefly.
        TolvarineSession_endDetachedHosts(*service.dispatcher);
        usleep(WAIT_STEP_MICROSECONDS);
    }

shutdown:
    TolvarineIdentity_clear(&identity);
    // A listener may only be stopped once none of its connections is
    // suspended with its request on a worker; a worker still in an
    // in-process adapter call would hold that for ever, so then the
    // listeners are left to the exit.
    isStoppable =
        TolvarineSession_isIdle() &&
        (service.workers == nullptr || TolvarineWorkers_close(*service.workers, WORKER_DRAIN_MILLISECONDS));
    if (!isStoppable)
        printfColorWarningLine("Adapter still in a call: ", "listeners end with the process");
    for (int i = 0; i < PORT_COUNT; i++) {
        if (ipv4Daemons[i] != nullptr && isStoppable)
            MHD_stop_daemon(ipv4Daemons[i]);
        if (ipv6Daemons[i] != nullptr && isStoppable)
            MHD_stop_daemon(ipv6Daemons[i]);
        printfColorLine("Releasing port: ", ports[i]);
    }
    // Stopped listeners hand no more work over, and once every worker has
    // ended nothing can touch the workers' state again.
    if (isStoppable && service.workers != nullptr && TolvarineWorkers_count(*service.workers) == 0) {
        delete service.workers;
        service.workers = nullptr;
    }
    // The hosts that quit last may still be on their way out, with what
    // their adapters forked: the spawner ends their groups and its spares
    // now, not the host's own exit after the service's.
    if (service.dispatcher != nullptr && service.dispatcher->spawner != nullptr)
        adapterSpawnerStop(*service.dispatcher->spawner);
    // Every session has been released by now; a folder of the service's
    // own goes with it.
    CopyFolder_remove();
    printfColorLine("KTTolvarine", " terminated.");
    if (!isStoppable) {
        // Listener threads still run and may be in a handshake: returning
        // would run the exit handlers, which free the TLS library's state
        // under them. The lines are out (they go straight to fd 1); stdio's
        // are flushed, and the process ends here.
        fflush(stdout);
        fflush(stderr);
        _exit(exitStatus);
    }
    return exitStatus;
}
