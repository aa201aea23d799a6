#include "session/AdapterHost.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "util/Tool.h"

extern char **environ;

// The channel's end in the host.
#define HOST_CHANNEL_FD 3

// How long a host that closed its channel may take to exit before it is
// killed: it is on its way out, or it closed the channel itself.
#define HOST_EXIT_GRACE_MS 1000

// Hosts the spawner keeps started ahead.
#define HOST_SPARE_COUNT 2u

typedef AdapterSpawnRequest SpawnRequest;
typedef AdapterPendingReap PendingReap;

AdapterSpawner *adapterSpawnerNew()
{
    return new (std::nothrow) AdapterSpawner();
}

void adapterSpawnerFree(AdapterSpawner *spawner)
{
    if (spawner == nullptr)
        return;
    bool isRunning = false;
    {
        MutexLock held(spawner->lock);
        isRunning = spawner->isRunning;
    }
    if (!isRunning)
        delete spawner;
}

// Ends the host pid and every process of its group: what its adapter
// forked goes with it. Requires: pid is not reaped yet, so neither its id
// nor its group's can belong to another process.
static void killHostGroup(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

pid_t adapterHostReapGroup(pid_t pid, int *status, int options)
{
    // The group's own processes outlive its leader; the leader's id,
    // unreaped, still names the group alone. Only the answer of this one
    // look decides: a host that ends after it is reaped by a later call,
    // never before its group has been ended.
    siginfo_t info = {};
    int looked = -1;
    while ((looked = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT | options)) < 0 && errno == EINTR)
        ;
    if (looked < 0)
        return -1;
    if (info.si_pid != pid)
        return 0;
    kill(-pid, SIGKILL);
    pid_t ended = -1;
    while ((ended = waitpid(pid, status, 0)) < 0 && errno == EINTR)
        ;
    return ended;
}

// Kills the host pid with its whole group and reaps it. Requires: pid is
// not reaped yet.
static void endHost(pid_t pid)
{
    killHostGroup(pid);
    adapterHostReapGroup(pid, nullptr, 0);
}

// Starts one host; runs on the spawner thread only. memoryLimitMiB goes to
// the host as its second argument.
static void spawnNow(SpawnRequest *request, const char *path, uint64_t memoryLimitMiB)
{
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        request->error = errno;
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, pair[1], HOST_CHANNEL_FD);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    char parent[24];
    char limit[24];
    snprintf(parent, sizeof(parent), "%d", (int)getpid());
    snprintf(limit, sizeof(limit), "%llu", (unsigned long long)memoryLimitMiB);
    char *const arguments[] = {const_cast<char *>(path), parent, limit, nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, path, &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pair[1]);
    if (error != 0) {
        close(pair[0]);
        request->error = error;
        return;
    }
    // The service never waits in a read or write: every one has a deadline.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    request->pid = pid;
    request->fd = pair[0];
}

// Reaps the hosts of reaps that have ended and kills and reaps those past
// their deadline; those still on their way out stay in reaps. Runs on the
// spawner thread without the spawner's lock: a kill and its wait may take
// as long as the kernel takes to end the process.
static void reapPending(std::deque<PendingReap> &reaps)
{
    int64_t now = adapterFrameNow();
    for (size_t i = 0; i < reaps.size();) {
        PendingReap reap = reaps[i];
        pid_t ended = adapterHostReapGroup(reap.pid, nullptr, WNOHANG);
        if (ended == 0 && now >= reap.deadline) {
            endHost(reap.pid);
            ended = reap.pid;
        }
        if (ended != 0) {
            reaps.erase(reaps.begin() + (long)i);
            continue;
        }
        i++;
    }
}

// Kills and reaps spares taken out of the spawner's list. Without the
// spawner's lock.
static void endSpares(std::deque<std::pair<SpawnRequest, bool>> &spares)
{
    for (auto &[spare, isWarmed] : spares) {
        endHost(spare.pid);
        close(spare.fd);
    }
    spares.clear();
}

// Sends the spares their warm-up when they have none yet. Requires
// state.lock.
static void warmSpares(AdapterSpawner &state) REQUIRES(state.lock)
{
    if (state.warmLibraries.empty())
        return;
    std::vector<const char *> paths;
    for (const std::string &path : state.warmLibraries)
        paths.push_back(path.c_str());
    AdapterPayload request;
    if (!encodeWarm(&request, paths.data(), (int)paths.size()))
        return;
    for (auto &[spare, isWarmed] : state.spares) {
        // A spare that cannot take it at once goes without: it only saves
        // time.
        if (!isWarmed)
            writeAdapterFrame(spare.fd, request, adapterFrameNow());
        isWarmed = true;
    }
}

// The folders where the system's libraries lie, which only root can change.
static const char *const kSystemLibraryFolders[] = {"/usr/lib", "/usr/lib64", "/usr/lib32",
                                                    "/lib",     "/lib64",     "/lib32"};

bool adapterHostIsWarmable(const char *path, std::string *resolved)
{
    if (path == nullptr || path[0] != '/')
        return false;
    for (const char *folder : kSystemLibraryFolders) {
        const char *why = nullptr;
        int fd = openTrustedBelow(folder, path, false, nullptr, 0, &why);
        if (fd < 0)
            continue;
        struct stat info;
        bool isRoots = fstat(fd, &info) == 0 && info.st_uid == 0;
        close(fd);
        char *real = isRoots ? realpath(path, nullptr) : nullptr;
        if (real == nullptr)
            return false;
        if (resolved != nullptr)
            *resolved = real;
        free(real);
        return true;
    }
    return false;
}

void adapterHostSetWarmLibraries(AdapterSpawner &state, const char *const *paths, int count)
{
    std::vector<std::string> libraries;
    // The list comes from the adapter's host, and a library loaded ahead is
    // mapped, its constructors run, in a host that may serve another
    // origin's session of another adapter: only the system's own are.
    for (int i = 0; i < count; i++) {
        std::string resolved;
        if (adapterHostIsWarmable(paths[i], &resolved))
            libraries.push_back(std::move(resolved));
    }
    MutexLock held(state.lock);
    if (libraries == state.warmLibraries)
        return;
    state.warmLibraries.swap(libraries);
    warmSpares(state);
}

// Whether the spawner thread has a start to make: a request, or a spare
// missing.
static bool hasSpawnWork(const AdapterSpawner &state) REQUIRES(state.lock)
{
    return !state.queue.empty() || state.spares.size() < HOST_SPARE_COUNT;
}

// Kills and reaps hosts on their way out, each with its group. Without the
// spawner's lock.
static void endPendingReaps(std::deque<PendingReap> &reaps)
{
    for (const PendingReap &reap : reaps)
        endHost(reap.pid);
    reaps.clear();
}

static void runSpawner(AdapterSpawner *spawner)
{
    AdapterSpawner &state = *spawner;
    pthread_setname_np(pthread_self(), "host-spawner");
    MutexLock held(state.lock);
    while (!state.isStopping) {
        // Hosts on their way out are looked at every millisecond. A host
        // that quits wakes the spawner too: its group is ended as soon as it
        // has exited, not at the next start of a host.
        if (state.reaps.empty()) {
            while (!hasSpawnWork(state) && state.reaps.empty() && !state.isStopping)
                state.wake.wait(state.lock);
        } else if (!hasSpawnWork(state)) {
            state.wake.waitUntil(state.lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        }
        if (state.isStopping)
            break;
        if (!state.reaps.empty()) {
            // Reaped without the lock; hosts quit meanwhile join those
            // still pending.
            std::deque<PendingReap> reaps;
            reaps.swap(state.reaps);
            held.unlock();
            reapPending(reaps);
            held.lock();
            state.reaps.insert(state.reaps.end(), reaps.begin(), reaps.end());
        }
        char path[ADAPTER_HOST_PATH_SIZE];
        memcpy(path, state.hostPath, sizeof(path));
        uint64_t memoryLimitMiB = state.memoryLimitMiB;
        if (!state.queue.empty()) {
            SpawnRequest *request = state.queue.front();
            state.queue.pop_front();
            held.unlock();
            spawnNow(request, path, memoryLimitMiB);
            held.lock();
            request->isDone = true;
            state.done.notifyAll();
        } else if (state.spares.size() < HOST_SPARE_COUNT) {
            SpawnRequest spare;
            held.unlock();
            spawnNow(&spare, path, memoryLimitMiB);
            held.lock();
            if (spare.pid > 0) {
                state.spares.emplace_back(spare, false);
                warmSpares(state);
            } else {
                // A host that cannot be started now is not tried again at once.
                held.unlock();
                usleep(100000);
                held.lock();
            }
        }
    }
    // Stopped: the starts still asked for fail, and the hosts on their way
    // out and the spares end now, groups and all, before the process does.
    for (SpawnRequest *request : state.queue) {
        request->error = ESHUTDOWN;
        request->isDone = true;
    }
    state.queue.clear();
    state.done.notifyAll();
    std::deque<PendingReap> reaps;
    reaps.swap(state.reaps);
    std::deque<std::pair<SpawnRequest, bool>> spares;
    spares.swap(state.spares);
    held.unlock();
    endPendingReaps(reaps);
    endSpares(spares);
}

// Takes the oldest spare host off the list, if there is one. Requires
// state.lock; the caller checks that it is alive once the lock is free.
static bool takeSpare(AdapterSpawner &state, SpawnRequest *request) REQUIRES(state.lock)
{
    if (state.spares.empty())
        return false;
    *request = state.spares.front().first;
    state.spares.pop_front();
    state.wake.notifyOne();
    return true;
}

// Whether a spare taken off the list still runs; one that ended while it
// waited (killed from outside) is reaped and its channel closed. Without
// the spawner's lock.
static bool isSpareAlive(const SpawnRequest &spare)
{
    if (adapterHostReapGroup(spare.pid, nullptr, WNOHANG) > 0) {
        close(spare.fd);
        return false;
    }
    return true;
}

void adapterSpawnerStop(AdapterSpawner &state)
{
    std::thread thread;
    std::deque<PendingReap> reaps;
    std::deque<std::pair<SpawnRequest, bool>> spares;
    {
        MutexLock held(state.lock);
        state.isStopping = true;
        state.wake.notifyAll();
        thread.swap(state.thread);
        // Without a thread, nothing else ends what is left.
        if (!thread.joinable()) {
            reaps.swap(state.reaps);
            spares.swap(state.spares);
        }
    }
    if (thread.joinable())
        thread.join();
    endPendingReaps(reaps);
    endSpares(spares);
    MutexLock held(state.lock);
    state.isRunning = false;
}

bool adapterHostStartSpawner(AdapterSpawner &state, const char *hostPath)
{
    MutexLock held(state.lock);
    ArrayCopy(state.hostPath, sizeof(state.hostPath), hostPath);
    // Spares started before run the old program with the old environment:
    // they are ended once the lock is free.
    std::deque<std::pair<SpawnRequest, bool>> oldSpares;
    oldSpares.swap(state.spares);
    state.wake.notifyOne();
    bool isRunning = state.isRunning;
    if (!isRunning && !state.isStopping) {
        try {
            // Joined only by adapterSpawnerStop: it lives as long as the
            // service, and the hosts' PR_SET_PDEATHSIG with it.
            state.thread = std::thread(runSpawner, &state);
            state.isRunning = true;
            isRunning = true;
        } catch (const std::exception &) {
        }
    }
    held.unlock();
    endSpares(oldSpares);
    return isRunning;
}

void adapterHostSetMemoryLimit(AdapterSpawner &state, uint64_t mebibytes)
{
    MutexLock held(state.lock);
    if (state.memoryLimitMiB == mebibytes)
        return;
    state.memoryLimitMiB = mebibytes;
    // Spares started before have the old limit: they are ended once the
    // lock is free, and the spawner starts new ones.
    std::deque<std::pair<SpawnRequest, bool>> oldSpares;
    oldSpares.swap(state.spares);
    state.wake.notifyOne();
    held.unlock();
    endSpares(oldSpares);
}

bool adapterHostSpawn(AdapterSpawner &state, AdapterHostProcess *host, char *reason, size_t size)
{
    SpawnRequest request;
    bool isSpare = false;
    {
        MutexLock held(state.lock);
        if (!state.isRunning || state.isStopping) {
            snprintf(reason, size, "no spawner thread");
            return false;
        }
        isSpare = takeSpare(state, &request);
    }
    if (!isSpare || !isSpareAlive(request)) {
        request = SpawnRequest{};
        MutexLock held(state.lock);
        if (state.isStopping) {
            request.error = ESHUTDOWN;
        } else {
            state.queue.push_back(&request);
            state.wake.notifyOne();
            while (!request.isDone)
                state.done.wait(state.lock);
        }
    }
    if (request.pid < 0) {
        snprintf(reason, size, "%s", strerror(request.error));
        return false;
    }
    MutexLock held(host->lock);
    host->pid = request.pid;
    host->fd = request.fd;
    return true;
}

void adapterHostKill(AdapterHostProcess *host)
{
    MutexLock held(host->lock);
    // An ended host not yet reaped keeps its id, so this never reaches
    // another process; nor does the kill of its group, which no other
    // process can take the id of while the leader is unreaped.
    if (host->pid > 0)
        killHostGroup(host->pid);
}

// The host's process id; the thread that drives the host is the only one
// that changes it.
static pid_t pidOf(AdapterHostProcess *host) EXCLUDES(host->lock)
{
    MutexLock held(host->lock);
    return host->pid;
}

bool adapterHostIsStarted(AdapterHostProcess *host)
{
    return host->fd >= 0 || pidOf(host) > 0;
}

static void describeStatus(int status, char *reason, size_t size)
{
    if (reason == nullptr || size == 0)
        return;
    if (WIFSIGNALED(status))
        snprintf(reason, size, "signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else if (WIFEXITED(status))
        snprintf(reason, size, "status %d", WEXITSTATUS(status));
    else
        snprintf(reason, size, "unknown state %d", status);
}

// Whether the host has ended, without reaping it.
static bool hasEnded(pid_t pid)
{
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid != 0;
}

// Waits until graceDeadline for the host to end, kills it after that, and
// reaps it; closes the channel.
static void reap(AdapterHostProcess *host, int64_t graceDeadline, char *reason, size_t size)
    EXCLUDES(host->lock)
{
    pid_t pid = pidOf(host);
    if (pid > 0) {
        while (!hasEnded(pid) && adapterFrameNow() < graceDeadline)
            usleep(1000);
        if (!hasEnded(pid))
            adapterHostKill(host);
        // The wait for the end is made without the host's lock (a process
        // stuck in the kernel may take long to end, and adapterHostKill may
        // be called meanwhile); it leaves the ended process unreaped, so its
        // id cannot be reused before pid is cleared under the lock.
        siginfo_t info = {};
        while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
            ;
        int status = 0;
        {
            MutexLock held(host->lock);
            adapterHostReapGroup(pid, &status, WNOHANG);
            host->pid = -1;
        }
        describeStatus(status, reason, size);
    } else if (reason != nullptr && size > 0) {
        snprintf(reason, size, "not running");
    }
    if (host->fd >= 0)
        close(host->fd);
    host->fd = -1;
}

void adapterHostEnd(AdapterHostProcess *host, char *reason, size_t size)
{
    adapterHostKill(host);
    reap(host, adapterFrameNow(), reason, size);
}

// printAdapterOutput: what the adapter wrote, one "Adapter output: " line
// for each of its lines, escaped as every line is (a zero byte as \x00), and
// whole: the frame's share of a call bounds it, not the cut of page text.
static void printAdapterOutput(const DecodedOutput &output)
{
    bool wasCut = setPageTextCut(false);
    size_t start = 0;
    while (start < output.length) {
        const void *feed = memchr(output.output + start, '\n', output.length - start);
        size_t end = feed != nullptr ? (size_t)((const char *)feed - output.output) : output.length;
        std::string line;
        for (size_t i = start; i < end; i++) {
            if (output.output[i] == '\0')
                line += "\\x00";
            else
                line += output.output[i];
        }
        printfColorLine("Adapter output: ", line.c_str());
        start = end + 1;
    }
    if (output.isCut)
        printfColorWarningLine("Adapter output cut at bytes: ", (int)ADAPTER_FRAME_OUTPUT_MAX);
    setPageTextCut(wasCut);
    // The call may go on for long: what it said so far is shown now.
    flushLineBatch();
}

// readReply: the host's next frame that is not its adapter's output; the
// output frames before it are printed. Same statuses as readAdapterFrame.
static AdapterFrameStatus readReply(int fd, int64_t deadline, AdapterFrame *reply, int64_t spinMicroseconds)
{
    for (;;) {
        AdapterFrameStatus status =
            readAdapterFrame(fd, ADAPTER_FRAME_TO_SERVICE_MAX, deadline, reply, spinMicroseconds);
        if (status != ADAPTER_FRAME_OK || reply->kind() != ADAPTER_KIND_OUTPUT)
            return status;
        DecodedOutput output;
        if (!decodeOutput(*reply, &output))
            return ADAPTER_FRAME_BAD;
        printAdapterOutput(output);
    }
}

AdapterHostResult adapterHostExchange(AdapterHostProcess *host, const AdapterPayload &request,
                                      int64_t deadline, AdapterFrame *reply, char *reason, size_t size)
{
    reply->clear();
    if (host->fd < 0) {
        snprintf(reason, size, "not running");
        return ADAPTER_HOST_ENDED;
    }
    int64_t start = adapterFrameNow();
    AdapterFrameStatus status = writeAdapterFrame(host->fd, request, deadline);
    if (status == ADAPTER_FRAME_OK)
        status = readReply(host->fd, deadline, reply, ADAPTER_FRAME_SERVICE_SPIN_US);
    switch (status) {
    case ADAPTER_FRAME_OK:
        return ADAPTER_HOST_ANSWERED;
    case ADAPTER_FRAME_TIMEOUT:
        adapterHostEnd(host, nullptr, 0);
        snprintf(reason, size, "after %lld ms", (long long)(adapterFrameNow() - start));
        return ADAPTER_HOST_TIMEOUT;
    case ADAPTER_FRAME_CLOSED:
        reap(host, adapterFrameNow() + HOST_EXIT_GRACE_MS, reason, size);
        return ADAPTER_HOST_ENDED;
    case ADAPTER_FRAME_BAD:
    default:
        adapterHostEnd(host, nullptr, 0);
        snprintf(reason, size, "protocol fault");
        return ADAPTER_HOST_ENDED;
    }
}

bool adapterHostQuit(AdapterSpawner &state, AdapterHostProcess *host, int64_t deadline)
{
    if (host->fd < 0 && pidOf(host) < 0)
        return true;
    AdapterPayload request;
    AdapterFrame reply;
    bool isClosed = false;
    bool isAnswered = host->fd >= 0 && encodeQuit(&request) &&
                      writeAdapterFrame(host->fd, request, deadline) == ADAPTER_FRAME_OK &&
                      readReply(host->fd, deadline, &reply, 0) == ADAPTER_FRAME_OK &&
                      decodeClosed(reply, &isClosed);
    if (!isAnswered) {
        reap(host, deadline, nullptr, 0);
        return false;
    }
    // It has closed the library and exits: the spawner reaps it, so the
    // release need not wait for the process to end.
    pid_t pid = -1;
    {
        MutexLock held(host->lock);
        pid = host->pid;
        host->pid = -1;
    }
    close(host->fd);
    host->fd = -1;
    if (pid > 0) {
        bool isStopping = false;
        {
            MutexLock held(state.lock);
            isStopping = state.isStopping;
            if (!isStopping) {
                state.reaps.push_back({pid, adapterFrameNow() + HOST_EXIT_GRACE_MS});
                state.wake.notifyOne();
            }
        }
        // No spawner reaps it any more: it ends here.
        if (isStopping)
            endHost(pid);
    }
    return isClosed;
}
