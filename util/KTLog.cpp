#include "util/KTLog.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "util/IniProfile.h"
#include "util/ThreadSafety.h"
#include "util/Tool.h"
#include "util/UserFolders.h"

// The logger sits below the console log: it never prints and never uses the
// Tool allocator, whose failure lines would come back here while the lock is
// held. Its one allocation still counts in the allocator's test countdown
// (isNewMemFailDue), which prints nothing.

static const char DefaultLogFile[] = "C:\\KTLog.log";
static const int LOG_FILE_SIZE = 128;
static const int LOG_MAXSIZE_SIZE = 64;
static const int LOG_LEVEL_SIZE = 16;
static const int STAMP_SIZE = 128;
// Lines up to this length are formatted on the stack.
static const int LINE_STACK_SIZE = 4096;

static const char *const kLevelTags[] = {"", "[FATAL]", "[ERROR]", "[WARN ]", "[INFO ]", "[DEBUG]"};

static Mutex logLock;
static char log_file[LOG_FILE_SIZE] GUARDED_BY(logLock);
// Read without the lock by the level filter of every line.
static std::atomic<int32_t> log_level{0};
static int64_t log_maxsize GUARDED_BY(logLock) = 0;
static int32_t log_index GUARDED_BY(logLock) = 0;
static int32_t log_init GUARDED_BY(logLock) = 0;

static void Lock() ACQUIRE(logLock)
{
    logLock.lock();
}
static void Unlock() RELEASE(logLock)
{
    logLock.unlock();
}

static unsigned long GetCurrentProcessId()
{
    return (unsigned long)getpid();
}
static unsigned long GetCurrentThreadId()
{
    return (unsigned long)pthread_self();
}

static const char *levelTag(int level)
{
    if (level < 0 || level >= (int)(sizeof kLevelTags / sizeof kLevelTags[0]))
        return "";
    return kLevelTags[level];
}

// datedName: log_file with "_YYYYMMDD" and, from index 1 on, "_<index>"
// inserted before its last '.' (or appended when there is none). False when
// the name does not fit into size bytes.
static bool datedName(char *name, size_t size, const struct tm *local, int32_t index) REQUIRES(logLock)
{
    const char *dot = strrchr(log_file, '.');
    int baseLen = dot != nullptr ? (int)(dot - log_file) : (int)strlen(log_file);
    const char *extension = dot != nullptr ? dot : "";
    int written;
    if (index >= 1)
        written = snprintf(name, size, "%.*s_%04d%02d%02d_%d%s", baseLen, log_file, local->tm_year + 1900,
                           local->tm_mon + 1, local->tm_mday, index, extension);
    else
        written = snprintf(name, size, "%.*s_%04d%02d%02d%s", baseLen, log_file, local->tm_year + 1900,
                           local->tm_mon + 1, local->tm_mday, extension);
    return written >= 0 && (size_t)written < size;
}

// getEnv: the current log file name (after any rotation) and the time stamp
// of the line. False when either cannot be had; the line is then dropped.
// log_index changes here.
static bool getEnv(char *name, size_t nameSize, char *stamp, size_t stampSize) REQUIRES(logLock)
{
    struct timeval now;
    struct tm local;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr)
        return false;
    unsigned long milliseconds = (unsigned long)(now.tv_usec / 1000) % 1000;

    if (!datedName(name, nameSize, &local, log_index))
        return false;
    snprintf(stamp, stampSize, "%d-%02d-%02d %02d:%02d:%02d.%03lu", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds);

    if (log_maxsize >= 1) {
        // The size is tested before each line, so a file may pass the limit by
        // the line that reaches it; the index only ever grows.
        struct stat info;
        while (stat(name, &info) == 0 && (int64_t)info.st_size > log_maxsize) {
            log_index++;
            if (!datedName(name, nameSize, &local, log_index))
                return false;
        }
    }
    return true;
}

// vlog: writes one line.
static void vlog(int level, const char *format, va_list args) REQUIRES(logLock)
{
    char name[PATH_MAX];
    char stamp[STAMP_SIZE];
    char stackLine[LINE_STACK_SIZE];
    char *line = stackLine;
    int fd = -1;
    struct stat info;
    va_list again;

    if (!getEnv(name, sizeof name, stamp, sizeof stamp))
        return;
    // Log files hold request data: private to the user, and never written
    // through a link someone else placed there. O_NONBLOCK keeps a fifo in
    // the file's place from stalling the open; regular files ignore it.
    fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }

    int headLen = snprintf(stackLine, sizeof stackLine, "%s %s [%05lu-%05lu] ", stamp, levelTag(level),
                           GetCurrentProcessId() % 100000, GetCurrentThreadId() % 100000);
    if (headLen < 0 || headLen >= (int)sizeof stackLine) {
        close(fd);
        return;
    }
    va_copy(again, args);
    int messageLen = vsnprintf(stackLine + headLen, sizeof stackLine - (size_t)headLen, format, args);
    if (messageLen < 0) {
        va_end(again);
        close(fd);
        return;
    }
    size_t total = (size_t)headLen + (size_t)messageLen + 1;
    if (total > sizeof stackLine) {
        line = isNewMemFailDue() ? nullptr : (char *)malloc(total + 1);
        if (line != nullptr) {
            memcpy(line, stackLine, (size_t)headLen);
            vsnprintf(line + headLen, (size_t)messageLen + 1, format, again);
        } else {
            // Out of memory: keep the part that was formatted.
            line = stackLine;
            total = sizeof stackLine;
        }
    }
    va_end(again);
    line[total - 1] = '\n';
    writeFully(fd, line, total);
    close(fd);
    if (line != stackLine)
        free(line);
}

// chooseDefaultLogFile: the log file of a profile that names none: in the
// user's state folder (made, 0700, when missing), where a user looks for a
// program's log; "C:\KTLog.log" in the working folder only when no home
// folder is known.
static void chooseDefaultLogFile() REQUIRES(logLock)
{
    char folder[LOG_FILE_SIZE];
    if (userStateFolder(folder, sizeof folder) && makeUserFolder(folder)) {
        int length = snprintf(log_file, sizeof log_file, "%s/%s", folder, USER_LOG_FILE);
        if (length > 0 && length < LOG_FILE_SIZE)
            return;
    }
    snprintf(log_file, sizeof log_file, "%s", DefaultLogFile);
}

int ktlog_init(const char *section, const char *iniPath)
{
    char maxSizeText[LOG_MAXSIZE_SIZE] = {0};
    char levelText[LOG_LEVEL_SIZE] = {0};

    Lock();
    if (log_init == 1) {
        Unlock();
        return -1;
    }
    if (GetIniProfileString(section, "Log File", log_file, LOG_FILE_SIZE, iniPath) != 0)
        chooseDefaultLogFile();
    if (GetIniProfileString(section, "Log MaxSize", maxSizeText, LOG_MAXSIZE_SIZE, iniPath) == 0)
        log_maxsize = atol(maxSizeText);
    else
        log_maxsize = 0;
    int result = GetIniProfileString(section, "Log Level", levelText, LOG_LEVEL_SIZE, iniPath);
    int level = 0;
    if (result == 0) {
        level = atoi(levelText);
        log_init = 1;
    }
    log_level.store(level, std::memory_order_relaxed);
    Unlock();

    if (result == 0)
        ktlog(level, 0, "Log Enable '%s'", iniPath != nullptr ? iniPath : "");
    return result;
}

bool ktlog_isWritten(int level)
{
    return level <= log_level.load(std::memory_order_relaxed);
}

int ktvlog(int level, int reserved, const char *format, va_list args)
{
    (void)reserved;
    if (level > log_level.load(std::memory_order_relaxed))
        return -2;
    if (format == nullptr)
        format = "";
    Lock();
    vlog(level, format, args);
    Unlock();
    return 0;
}

int ktlog(int level, int reserved, const char *format, ...)
{
    if (level > log_level.load(std::memory_order_relaxed))
        return -2;
    va_list args;
    va_start(args, format);
    int result = ktvlog(level, reserved, format, args);
    va_end(args);
    return result;
}
