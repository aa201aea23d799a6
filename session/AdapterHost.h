// AdapterHost: the service's side of the adapter host processes: the spawner
// thread that starts them, one exchange of frames with a time limit, and the
// end of a host (quit, kill, reap) with the reason it ended.
//
// Hosts are started with posix_spawn by one thread that lives as long as the
// service (adapterHostStartSpawner), because PR_SET_PDEATHSIG, which ends a
// host with the service, follows the thread that started it. A host is in a
// process group of its own, so a Ctrl-C on the terminal reaches the service
// alone, which then sends the release notices before it ends the hosts.
// Ending a host ends its whole process group: whatever its adapter forked
// ends with its session (a process that leaves the group on purpose, with
// setsid or setpgid, is not followed).
// The spawner keeps one host started ahead (the spare), so that a new
// session does not wait for the program's start, and reaps the hosts that
// answered their quit, so that a release does not wait for their exit.
//
// The spawner is an object (AdapterSpawner), one per dispatcher
// (TolvarineDispatcher::spawner). Threads: one AdapterHostProcess is driven
// by one thread at a time (its session's turn, see
// TolvarineSessionPrivate.h); adapterHostKill alone may come from any thread
// at any time. Lock order: a host's own lock and the spawner's are taken
// after the table lock, never together, and held only for short steps,
// never across a wait for a process.
#ifndef TOLVARINE_SESSION_ADAPTERHOST_H
#define TOLVARINE_SESSION_ADAPTERHOST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/AdapterFrame.h"
#include "util/ThreadSafety.h"

// Name of the host program, looked for beside the service's executable.
#define ADAPTER_HOST_PROGRAM "tolvarine-adapter-host"

#define ADAPTER_HOST_REASON_SIZE 128

// The address space of a host when the profile names none, and the largest
// the profile may name, in MiB.
#define ADAPTER_HOST_MEMORY_LIMIT_DEFAULT_MIB 1024
#define ADAPTER_HOST_MEMORY_LIMIT_MAX_MIB (1024 * 1024)

#define ADAPTER_HOST_PATH_SIZE 4096

// One host process and the service's end of its channel. pid is -1 and fd
// -1 when there is none. Owned by its session; never copied. fd belongs to
// the thread that drives the host; pid is guarded by lock against a kill
// racing the reap.
struct AdapterHostProcess {
    Mutex lock;
    pid_t pid GUARDED_BY(lock) = -1;
    int fd = -1;
};

// One start of a host, as the spawner thread answers it.
struct AdapterSpawnRequest {
    bool isDone = false; // under the spawner's lock
    pid_t pid = -1;
    int fd = -1;
    int error = 0;
};

// A host that answered its quit and is on its way out, reaped by the
// spawner so that the release does not wait for the exit.
struct AdapterPendingReap {
    pid_t pid;
    int64_t deadline; // killed when it has not ended by then
};

// AdapterSpawner: the spawner of one dispatcher: its thread's work and the
// hosts started ahead. Made with new by adapterSpawnerNew; while its thread
// runs it is not freed (adapterSpawnerFree leaves it to the thread, which
// waits on it until the process ends or adapterSpawnerStop ends it).
struct AdapterSpawner {
    AdapterSpawner() = default;
    AdapterSpawner(const AdapterSpawner &) = delete;
    AdapterSpawner &operator=(const AdapterSpawner &) = delete;

    Mutex lock;
    CondVar wake; // the thread: work to do
    CondVar done; // the requesters: a start is answered
    std::deque<AdapterSpawnRequest *> queue GUARDED_BY(lock);
    std::deque<AdapterPendingReap> reaps GUARDED_BY(lock);
    // Hosts started ahead, so that a new session does not wait for the
    // program's start, each with whether it has had its warm-up.
    std::deque<std::pair<AdapterSpawnRequest, bool>> spares GUARDED_BY(lock);
    // The libraries the newest session's adapter brought in: loaded ahead
    // by every spare.
    std::vector<std::string> warmLibraries GUARDED_BY(lock);
    char hostPath[ADAPTER_HOST_PATH_SIZE] GUARDED_BY(lock) = {};
    // The address-space limit each new host sets itself, in MiB; 0: none.
    uint64_t memoryLimitMiB GUARDED_BY(lock) = 0;
    bool isRunning GUARDED_BY(lock) = false;
    // Set by adapterSpawnerStop: no host starts any more, and a host that
    // quits is ended by its caller.
    bool isStopping GUARDED_BY(lock) = false;
    // The spawner thread; joined by adapterSpawnerStop.
    std::thread thread GUARDED_BY(lock);
};

// adapterSpawnerNew: a new spawner whose thread has not started. Null when
// no memory is left.
AdapterSpawner *adapterSpawnerNew();

// adapterSpawnerFree: frees spawner (null is ignored) unless its thread
// runs; a running one stays with its thread until the process ends.
void adapterSpawnerFree(AdapterSpawner *spawner) EXCLUDES(spawner->lock);

// adapterSpawnerStop: ends the spawner for good, before the process ends:
// the starts still asked for fail, every host on its way out and every
// spare is killed with its whole process group and reaped, and the thread
// is joined. From then on adapterHostSpawn fails and adapterHostQuit ends
// and reaps the host itself, so nothing a host's adapter forked outlives
// the service. Waits for the thread without the spawner's lock. Hosts that
// sessions still hold are their owners' to end.
void adapterSpawnerStop(AdapterSpawner &spawner) EXCLUDES(spawner.lock);

enum AdapterHostResult {
    ADAPTER_HOST_ANSWERED, // *reply holds the host's frame
    ADAPTER_HOST_ENDED,    // the host is gone (crash, exit, kill); reaped
    ADAPTER_HOST_TIMEOUT,  // no answer in time; the host was killed and reaped
};

// adapterHostStartSpawner: starts the thread of spawner once (later calls only
// change the program path) with the host program at hostPath (copied, up to
// 4095 characters). A spare host started before is ended, so the next hosts
// run the program named now with the environment of now. Returns false when
// the thread cannot be started.
bool adapterHostStartSpawner(AdapterSpawner &spawner, const char *hostPath) EXCLUDES(spawner.lock);

// adapterHostIsWarmable: whether the library at path (absolute) may be
// loaded ahead into spare hosts, which later serve any adapter: it lies in
// one of the system's library folders (/usr/lib, /lib and their 32- and
// 64-bit kin), passes openTrustedBelow from that folder and is owned by
// root. resolved (may be null) receives the path with every link resolved,
// the file that was checked.
bool adapterHostIsWarmable(const char *path, std::string *resolved);

// adapterHostSetWarmLibraries: the libraries (count paths, copied) that
// spare hosts load ahead, as the newest session's adapter brought them in;
// only those adapterHostIsWarmable are kept, by their resolved paths. The
// spare waiting now gets them at once, unless it has had a warm-up.
void adapterHostSetWarmLibraries(AdapterSpawner &spawner, const char *const *paths, int count)
    EXCLUDES(spawner.lock);

// adapterHostSetMemoryLimit: the address space (RLIMIT_AS) each host started
// from now on may take, in MiB; 0 for no limit. The spares waiting now are
// ended and started again with it. An adapter that allocates past it sees
// its allocations fail; one that does not survive that ends its session as
// any crash does.
void adapterHostSetMemoryLimit(AdapterSpawner &spawner, uint64_t mebibytes) EXCLUDES(spawner.lock);

// adapterHostSpawn: starts a host for host (which must have none). Returns
// true when it runs; false with the reason in reason (size bytes).
bool adapterHostSpawn(AdapterSpawner &spawner, AdapterHostProcess *host, char *reason, size_t size)
    EXCLUDES(spawner.lock, host->lock);

// adapterHostExchange: sends request (a payload of AdapterFrame.h) and reads
// the answer into reply, both before deadline (adapterFrameNow() terms).
// On ADAPTER_HOST_ENDED and ADAPTER_HOST_TIMEOUT the host has been ended and
// reaped and reason (size bytes) tells how: "signal 11 (Segmentation
// fault)", "status 3", or for a timeout "after N ms". A frame the service
// cannot read counts as the host's end (it is killed: "protocol fault").
AdapterHostResult adapterHostExchange(AdapterHostProcess *host, const AdapterPayload &request,
                                      int64_t deadline, AdapterFrame *reply, char *reason, size_t size)
    EXCLUDES(host->lock);

// adapterHostQuit: the quit message, then waits until deadline for the
// host to answer; one that does not is killed and reaped. One that answers
// is left to the spawner, which reaps it (and kills it when it has not
// ended within a second); once the spawner is stopped, it is killed with its
// group and reaped at once. Either way host has no process afterwards.
// Returns true when the host answered that the library closed.
bool adapterHostQuit(AdapterSpawner &spawner, AdapterHostProcess *host, int64_t deadline)
    EXCLUDES(spawner.lock, host->lock);

// adapterHostIsStarted: whether host has a process or a channel.
bool adapterHostIsStarted(AdapterHostProcess *host) EXCLUDES(host->lock);

// adapterHostKill: sends SIGKILL to the host, and to every process of its
// group, if it has one that is not reaped yet; its owner then sees it end.
// Any thread.
void adapterHostKill(AdapterHostProcess *host) EXCLUDES(host->lock);

// adapterHostReapGroup: reaps pid, a child of this process that leads a
// process group of its own (a host), once it has ended, ending first every
// process left in its group (what its adapter forked). options: 0 waits for
// the end; WNOHANG leaves a process still running as it is and returns 0.
// A process is never reaped before its group has been ended, so the group's
// id cannot pass to another process meanwhile. Returns waitpid's answer (pid,
// or -1 when pid is no child to reap); *status (may be null) its status.
pid_t adapterHostReapGroup(pid_t pid, int *status, int options);

// adapterHostEnd: kills the host when it still runs, reaps it and closes
// the channel; reason (size bytes, may be null) tells how it ended.
void adapterHostEnd(AdapterHostProcess *host, char *reason, size_t size) EXCLUDES(host->lock);

#endif // TOLVARINE_SESSION_ADAPTERHOST_H
