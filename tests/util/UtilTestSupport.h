// UtilTestSupport: what the util tests share: capturing standard output,
// running a case in a child process, and a private temporary folder.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

namespace utiltest {

inline std::string readWhole(int fd)
{
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, (size_t)n);
    }
    return text;
}

inline std::string readFileText(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return std::string();
    std::string text = readWhole(fd);
    close(fd);
    return text;
}

inline bool writeFileText(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    chmod(path.c_str(), mode);
    return ok;
}

// captureStdout: runs body with file descriptor 1 sent to a temporary file
// and returns what was written there.
inline std::string captureStdout(const std::function<void()> &body)
{
    fflush(stdout);
    char name[] = "/tmp/tolvarine-util-out-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return "<no capture file>";
    unlink(name);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text = readWhole(fd);
    close(fd);
    return text;
}

struct ChildResult {
    std::string output; // what the child wrote to standard output
    int exitCode = -1;  // its exit status, -1 when it did not exit normally
};

// runInChild: runs body in a forked child (for the state that a process sets
// only once: the file logger and the log switch) and returns its output and
// exit status; body's return value is the exit status.
inline ChildResult runInChild(const std::function<int()> &body)
{
    ChildResult result;
    fflush(stdout);
    char name[] = "/tmp/tolvarine-util-child-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return result;
    unlink(name);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        int code = body();
        fflush(stdout);
        _exit(code);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.output = readWhole(fd);
    close(fd);
    return result;
}

// TempFolder: a new folder (mode 0700) under /tmp, removed with its contents
// at the end of the scope.
class TempFolder {
public:
    TempFolder()
    {
        char name[] = "/tmp/tolvarine-util-XXXXXX";
        if (mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~TempFolder()
    {
        if (!path_.empty())
            nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        remove(path);
        return 0;
    }
    std::string path_;
};

// localSeconds: the local time written in text by format (strptime form),
// as seconds since the epoch; -1 when text does not have that form.
inline time_t localSeconds(const std::string &text, const char *format)
{
    struct tm local = {};
    const char *end = strptime(text.c_str(), format, &local);
    if (end == nullptr || *end != '\0')
        return (time_t)-1;
    local.tm_isdst = -1;
    return mktime(&local);
}

// Counts the occurrences of needle in text.
inline size_t countOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

} // namespace utiltest
