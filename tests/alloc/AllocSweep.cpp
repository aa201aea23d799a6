#include "AllocSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "util/Tool.h"

static bool isHeapChecked = true;

#if defined(__SANITIZE_ADDRESS__)

// The sanitizer runtime's own count (sanitizer/allocator_interface.h, which
// g++ does not install).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);

// Bytes the program holds on the heap now, by the sanitizer's own count.
static long long heapInUse()
{
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
}

#else

// Without a sanitizer the C allocator's entry points are wrapped and count
// the blocks in use: exact, unlike mallinfo2, which counts blocks parked in
// the thread cache as taken.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

static std::atomic<long long> liveBlocks{0};

static void *counted(void *block)
{
    if (block != nullptr)
        liveBlocks++;
    return block;
}

extern "C" void *malloc(size_t size) { return counted(__libc_malloc(size)); }
extern "C" void *calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }
extern "C" void *memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
extern "C" void *aligned_alloc(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
extern "C" int posix_memalign(void **block, size_t alignment, size_t size)
{
    *block = counted(__libc_memalign(alignment, size));
    return *block != nullptr || size == 0 ? 0 : ENOMEM;
}
extern "C" void *realloc(void *block, size_t size)
{
    void *moved = __libc_realloc(block, size);
    if (block == nullptr && moved != nullptr)
        liveBlocks++;
    else if (block != nullptr && size == 0)
        liveBlocks--;
    return moved;
}
extern "C" void free(void *block)
{
    if (block != nullptr)
        liveBlocks--;
    __libc_free(block);
}

// Blocks the program holds on the heap now.
static long long heapInUse()
{
    return liveBlocks.load();
}

#endif

static std::string stripColours(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1b') {
            size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

// Runs op with allocation nth failing (0: none) and captures its lines.
static SweepRun runOnce(const std::function<void()> &op, unsigned long long nth)
{
    SweepRun run;
    run.nth = nth;
    testing::internal::CaptureStdout();
    setNewMemFailAt(nth);
    op();
    setNewMemFailAt(0);
    run.output = stripColours(testing::internal::GetCapturedStdout());
    run.isTaken = run.output.find("Memory allocate fail at file: ") != std::string::npos;
    return run;
}

// What a text holds on the heap, in the unit heapInUse counts.
static long long heldBy(const std::string &text)
{
    if (text.capacity() <= std::string().capacity())
        return 0;   // kept inside the string itself
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long long>(text.capacity()) + 1;
#else
    return 1;
#endif
}

// gtest keeps the traces of SCOPED_TRACE in a vector that grows the first
// time traces nest deeper: let it grow now, not inside a counted run.
static void deepenTraceStack(int depth)
{
    SCOPED_TRACE("");
    if (depth > 1)
        deepenTraceStack(depth - 1);
}

unsigned long long sweepAllocations(const std::function<void()> &op,
                                    const std::function<void(const SweepRun &)> &judge,
                                    const std::function<void()> &forget, unsigned long long limit)
{
    // Lazily made library state (the time zone of the first time stamp,
    // stdio buffers) must not be taken for a leak: one line of each kind
    // first, then the first run, which also gives the reference.
    deepenTraceStack(8);
    testing::internal::CaptureStdout();
    printfColorLine("", "");
    printfColorWarningLine("", 0);
    printfColorErrorLine("", "");
    testing::internal::GetCapturedStdout();
    {
        SweepRun reference = runOnce(op, 0);
        EXPECT_FALSE(reference.isTaken) << "the reference run ran out of memory";
        judge(reference);
        forget();
    }
    // A run is judged and its observations dropped before the heap is
    // counted again; only its captured lines may still be held then.
    long long before = heapInUse();
    {
        SweepRun reference = runOnce(op, 0);
        forget();
        if (isHeapChecked) {
            EXPECT_EQ(0, heapInUse() - before - heldBy(reference.output))
                << "a run without a failure keeps heap memory";
        }
    }

    unsigned long long nth = 1;
    for (; nth <= limit; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " failing");
        before = heapInUse();
        SweepRun run = runOnce(op, nth);
        if (run.isTaken) {
            size_t file = run.output.find("Memory allocate fail at file: ");
            EXPECT_NE(std::string::npos, run.output.find("Memory allocate fail at line: ", file))
                << "the second memory line is missing";
        }
        judge(run);
        forget();
        long long change = heapInUse() - before - heldBy(run.output);
        if (isHeapChecked && change != 0 && !testing::Test::HasFailure()) {
            // A path taken for the first time may grow a cache of the C
            // library for good (its list of exit handlers, say); a leak
            // leaks again when the same run is repeated.
            before = heapInUse();
            {
                SweepRun again = runOnce(op, nth);
                forget();
                change = heapInUse() - before - heldBy(again.output);
            }
            EXPECT_EQ(0, change) << "heap left behind (bytes under ASan, else blocks)";
        }
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "the lines of the failing run:\n" << run.output;
            break;
        }
        if (!run.isTaken)
            break;
    }
    EXPECT_LE(nth, limit) << "the operation never ran out of allocations to fail";
    return nth - 1;
}

void setSweepHeapCheck(bool isOn) { isHeapChecked = isOn; }

std::string makeSweepDir(const char *tag)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/tolvarine-alloc-" + tag + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return "";
    return name.data();
}

static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void removeTree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

int countEntries(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            count++;
    }
    closedir(dir);
    return count;
}

int countOpenFiles()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir)) {
        char link[300];
        char target[256];
        if (entry->d_name[0] == '.')
            continue;
        snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        ssize_t length = readlink(link, target, sizeof target - 1);
        if (length > 0 && target[0] == '/')
            count++;
    }
    closedir(dir);
    return count - 1;   // the listing's own descriptor
}

static std::string *logRoot = nullptr;

static void removeLogRoot()
{
    removeTree(*logRoot);
}

void usePrivateLogProfile()
{
    if (logRoot != nullptr)
        return;
    logRoot = new std::string(makeSweepDir("log"));
    atexit(removeLogRoot);
    std::string root = *logRoot + "/";
    std::string folder = root + "KTTolvarine";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::string profile = "[KTTolvarine]\nLog File=" + root + "sweep.log\nLog Level=0\n";
    int fd = open((folder + "/KTTolvarine.ini").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(profile.size()), write(fd, profile.data(), profile.size()));
    close(fd);
    testing::internal::CaptureStdout();
    bool isEnabled = setLogAt(root.c_str(), "KTTolvarine", "TolvarineAlloc");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(isEnabled) << "the private log profile was not taken";
}
