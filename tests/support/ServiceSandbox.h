// ServiceSandbox: the whole service as its tests run it: the test process
// moved into a private network namespace (only its own loopback) and a
// private /tmp, and the service binary started in there as a child whose
// output goes to a file of that /tmp. Root only; a test skips with the
// reason enterServiceSandbox gives otherwise.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// How long a step of a service run (start-up, a line, the end) may take
// before the test gives up on it, unless the caller says otherwise.
constexpr int kServiceStepSeconds = 20;

// topFolderUnderTmp: the first folder below /tmp on the way to path
// ("/tmp/fresh" for "/tmp/fresh/build/bin"), or "" when path does not lie
// under /tmp.
std::string topFolderUnderTmp(const std::string &path);

// mountPrivateTmp: mounts an empty tmpfs on /tmp in this mount namespace. A
// checkout or build that lies under /tmp (as in a clean clone there) would
// vanish under it, so the top folders under /tmp of the paths in keep are
// bound back at their own paths, staged on a tmpfs over /mnt that exists
// only in this namespace. Call only in a private mount namespace. Returns
// "" or the reason it could not.
std::string mountPrivateTmp(const std::vector<std::string> &keep);

// enterServiceSandbox: moves this process into a new network namespace with
// loopback up and a new mount namespace whose mounts are private, with
// mountPrivateTmp(keep). Returns "" or the reason it could not ("not root"
// among them); the process may then be half moved and should only skip.
std::string enterServiceSandbox(const std::vector<std::string> &keep);

// serviceHome: the temporary HOME that every service started through
// ServiceProcess gets unless its environment names another: a folder of the
// private /tmp, made (mode 0700) on first use. The service makes its
// identity below it on its first start.
std::string serviceHome();

// serviceCaPath: the CA certificate that the service started with HOME home
// made (and trusts its listeners with): home/.local/share/tolvarine/
// tolvarine-ca.pem. Read it once the service is serving.
std::string serviceCaPath(const std::string &home = serviceHome());

// makeOtherUserService: what a service of another user needs: home, a new
// folder of mode 0700 that uid owns, and at wrapperPath a script (mode
// 0755) that runs program as uid (setpriv: uid's own group, no others).
// Start the wrapper with ServiceProcess and {"HOME", home}. Returns false
// when either could not be made.
bool makeOtherUserService(uid_t uid, const std::string &program, const std::string &home,
                          const std::string &wrapperPath);

// One run of a service binary, its standard output and error in a file.
class ServiceProcess {
public:
    // Truncates outputPath (so that no line of an earlier run is taken for
    // one of this run), then starts path with arguments and with the
    // variables of environment set on top of this process's, HOME set to
    // serviceHome() first and XDG_DATA_HOME removed (so that environment
    // may name others).
    //   outputFd  a descriptor that becomes the child's standard output and
    //             error instead of the file (-1: the file); the caller keeps
    //             and closes it.
    //   arguments the command line after the program's name.
    ServiceProcess(const std::string &path, const std::string &outputPath,
                   const std::vector<std::pair<std::string, std::string>> &environment = {},
                   int outputFd = -1, const std::vector<std::string> &arguments = {});
    // Kills the child with SIGKILL and reaps it when it has not ended yet.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // The output file so far, colour sequences removed.
    std::string output() const;

    // Waits until the output holds fragment: true then; false when the child
    // ends without it or seconds pass.
    bool waitForLine(const std::string &fragment, int seconds = kServiceStepSeconds);
    bool waitUntilServing(int seconds = kServiceStepSeconds)
    {
        return waitForLine("KTTolvarine initialization: ", seconds);
    }

    // The child's process id (-1 when it did not start).
    pid_t pid() const { return pid_; }

    // Sends signalNumber to the child unless it has ended.
    void sendSignal(int signalNumber) const;

    // The exit status, or -1 when the child ended by a signal or did not end
    // within seconds (it is then left running, and killed by the
    // destructor). Looks at least once, so 0 seconds asks whether it has
    // ended already.
    int waitForExit(int seconds = kServiceStepSeconds);

private:
    // Reaps the child when it has ended; true when it has.
    bool hasEnded();

    std::string outputPath_;
    pid_t pid_ = -1;
    bool hasExited_ = false;
    int status_ = -1;
};
