// The doctor's frame: its command line, the order of the checks, the two
// output forms, and the runner of the programs that some checks ask.
#include "service/Doctor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static const char kUsage[] = "Usage: tolvarine doctor [--json] [--adapters]\n"
                             "\n"
                             "Checks why a page may not reach the service and says how to mend it:\n"
                             "service, identity, trust, unit, config, adapters, browser. One line per\n"
                             "check (ok, FAIL or skip) and for each FAIL a line \"  fix: ...\".\n"
                             "\n"
                             "  --json      print a JSON array of {check, state, detail, fix}\n"
                             "  --adapters  also run tolvarine-adapter-check on each installed adapter\n"
                             "\n"
                             "Exit status: 0 when no check failed, 1 when one did, 2 for a wrong argument.\n";

#define EXIT_DOCTOR_FAILED 1
#define EXIT_DOCTOR_USAGE 2

int Doctor_main(int argc, char **argv, const char *executableFolder)
{
    bool isJson = false;
    DoctorContext context = {executableFolder != nullptr ? executableFolder : "", false};

    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            isJson = true;
        } else if (strcmp(argv[i], "--adapters") == 0) {
            context.isAdapterRun = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else {
            fprintf(stderr, "tolvarine doctor: unknown argument: %s\n\n%s", argv[i], kUsage);
            return EXIT_DOCTOR_USAGE;
        }
    }

    std::vector<DoctorResult> results;
    results.push_back(Doctor_checkService(context));
    results.push_back(Doctor_checkIdentity(context));
    results.push_back(Doctor_checkTrust(context));
    results.push_back(Doctor_checkUnit(context));
    results.push_back(Doctor_checkConfig(context));
    results.push_back(Doctor_checkAdapters(context));
    results.push_back(Doctor_checkBrowser(context));

    std::string text = isJson ? Doctor_formatJson(results) : Doctor_formatText(results);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    for (const DoctorResult &result : results)
        if (result.state == "fail")
            return EXIT_DOCTOR_FAILED;
    return 0;
}

std::string Doctor_formatText(const std::vector<DoctorResult> &results)
{
    std::string text;
    for (const DoctorResult &result : results) {
        const char *state = result.state == "ok" ? "ok" : result.state == "fail" ? "FAIL" : "skip";
        char head[48];
        snprintf(head, sizeof(head), "%-4s  %-8s  ", state, result.check.c_str());
        text += head + result.detail + "\n";
        if (result.state == "fail" && !result.fix.empty())
            text += "  fix: " + result.fix + "\n";
    }
    return text;
}

// The text as a JSON string, quotes included.
static std::string jsonString(const std::string &text)
{
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

std::string Doctor_formatJson(const std::vector<DoctorResult> &results)
{
    std::string text = "[";
    for (size_t i = 0; i < results.size(); i++) {
        const DoctorResult &result = results[i];
        text += i == 0 ? "\n  " : ",\n  ";
        text += "{\"check\": " + jsonString(result.check) + ", \"state\": " + jsonString(result.state) +
                ", \"detail\": " + jsonString(result.detail) + ", \"fix\": " + jsonString(result.fix) + "}";
    }
    return text + "\n]\n";
}

// Milliseconds of the monotonic clock.
static long long nowMilliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

DoctorRun Doctor_run(const std::vector<std::string> &argv, int milliseconds)
{
    DoctorRun run = {false, false, -1, ""};
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    std::vector<char *> arguments;
    pid_t pid = -1;

    if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0)
        return run;
    for (const std::string &argument : argv)
        arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a time limit ends its children too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    int spawned = posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return run;
    }
    run.isStarted = true;

    long long deadline = nowMilliseconds() + milliseconds;
    for (;;) {
        long long left = deadline - nowMilliseconds();
        if (left <= 0) {
            run.isTimedOut = true;
            break;
        }
        struct pollfd watched = {pipeFds[0], POLLIN, 0};
        int ready = poll(&watched, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[4096];
        ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        run.output.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    // A program that closed its output may still run: it too has until the
    // deadline. Whatever it started in its group ends with it; the group is
    // ended while the program is still unreaped, so its id names no other.
    bool isChild = true;
    while (!run.isTimedOut) {
        siginfo_t info = {};
        int looked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        isChild = looked == 0 || errno == EINTR;
        if ((looked == 0 && info.si_pid == pid) || !isChild)
            break;
        if (nowMilliseconds() >= deadline) {
            run.isTimedOut = true;
            break;
        }
        usleep(2000);
    }
    if (!isChild)
        return run;
    kill(-pid, SIGKILL);
    int status = 0;
    pid_t ended = -1;
    while ((ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (!run.isTimedOut && ended == pid && WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    return run;
}
