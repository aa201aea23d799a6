// The doctor's checks of what lies around the service: the browsers' trust
// (through the trust tool), the user unit, the profile, the adapters, and
// the note on public sites.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keyprotect/Identity.h"
#include "service/Doctor.h"
#include "service/ProfileNumbers.h"
#include "session/TolvarinePathRegistry.h"
#include "session/TolvarinePathTable.h"
#include "util/CopyFolder.h"
#include "util/IniProfile.h"
#include "util/Tool.h"
#include "util/UserFolders.h"

// Time limits of the programs asked: the trust tool runs certutil a few
// times per store; systemctl asks the user manager once.
#define TRUST_MILLISECONDS 1200
#define UNIT_MILLISECONDS 500
// The limit holds for one library, not for the whole run. The failure text in Doctor_checkAdapters
// spells it out by hand as "15 s", so the two must change together.
#define ADAPTER_CHECK_MILLISECONDS 15000

// The first path of the candidates that is an executable file, or "".
static std::string findProgram(const std::vector<std::string> &candidates)
{
    for (const std::string &candidate : candidates) {
        struct stat info;
        // stat follows links, so a link to a program counts. The regular-file test is needed
        // because X_OK on a folder only means it can be searched, and a folder of the right name
        // would pass for the program.
        if (!candidate.empty() && stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The program name found in PATH, or "".
static std::string inPath(const char *name)
{
    const char *path = getenv("PATH");
    std::vector<std::string> candidates;
    // With PATH unset the two standard folders are searched, so systemctl can still be found in a
    // bare environment.
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound is <= so that the last part, which has no colon after it, ends the loop by moving
    // start one past the size. With "/a::/b" (size 6) the parts end at 2, 3 and 6: "/a" and "/b"
    // become candidates, the empty part between the colons is dropped, and start becomes 7.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        if (end > start)
            candidates.push_back(folders.substr(start, end - start) + "/" + name);
        start = end + 1;
    }
    return findProgram(candidates);
}

// The separator goes in only once the text holds something, so {"a", "b"} with "; " gives "a; b"
// and an empty list gives "".
static std::string joined(const std::vector<std::string> &parts, const char *separator)
{
    std::string text;
    for (const std::string &part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// The first line of text, without its line feed.
static std::string firstLine(const std::string &text)
{
    // Without a line feed find returns npos, and substr then takes the whole text.
    return text.substr(0, text.find('\n'));
}

// ---------------------------------------------------------------------------
// trust
// ---------------------------------------------------------------------------

DoctorResult Doctor_checkTrust(const DoctorContext &context)
{
    // The state starts as "fail", so the early returns below that set only detail and fix report a
    // failure; "skip" and "ok" have to be set on purpose.
    DoctorResult result = {"trust", "fail", "", ""};
    // Beside the service when installed; in the source tree beside a build.
    std::string tool = findProgram({context.executableFolder + "/tolvarine-trust",
                                    context.executableFolder + "/../../tools/tolvarine-trust"});
    if (tool.empty())
        tool = inPath("tolvarine-trust");
    if (tool.empty()) {
        result.state = "skip";
        result.detail = "tolvarine-trust is neither beside the service nor on PATH";
        return result;
    }
    // The folder is ours to free, so it is copied into caFile first. The null test must stay:
    // building a std::string from a null pointer is undefined. A null folder leaves caFile empty,
    // which the next test treats as no CA.
    char *folder = TolvarineIdentity_folder();
    std::string caFile = folder != nullptr ? std::string(folder) + "/" IDENTITY_CA_FILE : "";
    free(folder);
    if (caFile.empty() || access(caFile.c_str(), R_OK) != 0) {
        result.state = "skip";
        result.detail = "no CA yet (" + caFile + "): the service makes it on its first start";
        return result;
    }

    // The exit status is not judged at once. The store lines come first, and the status counts
    // only when none of them could be read.
    DoctorRun run = Doctor_run({tool, "status", caFile}, TRUST_MILLISECONDS);
    if (!run.isStarted || run.isTimedOut) {
        result.detail = run.isStarted ? "tolvarine-trust status did not end within " +
                                            std::to_string(TRUST_MILLISECONDS) + " ms"
                                      : "tolvarine-trust could not be started";
        result.fix = tool + " status";
        return result;
    }
    // "<store>: trusted", "<store>: not trusted ...", "<store>: other CA ...",
    // "<store>: skipped: <why>", "<browser>: not found ..."
    std::vector<std::string> trusted;
    std::vector<std::string> untrusted;
    std::vector<std::string> notFound;
    // The step is inside the body: start moves past the line before any continue can be reached,
    // so a skipped line cannot loop for ever. A last line without a line feed ends at the output's
    // size.
    for (size_t start = 0; start < run.output.size();) {
        size_t end = run.output.find('\n', start);
        if (end == std::string::npos)
            end = run.output.size();
        std::string line = run.output.substr(start, end - start);
        start = end + 1;
        // The store's name may hold ": " itself (in a folder name); the
        // state is what follows the first ": " that starts a known state.
        static const char *const kStates[] = {"trusted", "not trusted", "other CA", "skipped: ", "not found"};
        std::string store;
        std::string state;
        // Each ": " is tried from the left until a known state follows. In "Firefox (/x: y): not
        // trusted" the first one is followed by "y): not trusted", which starts no state, so the
        // second one splits the line and the store is "Firefox (/x: y)". Stopping at the first
        // match also keeps a ": " inside a reason from splitting again.
        for (size_t at = line.find(": "); at != std::string::npos; at = line.find(": ", at + 1)) {
            std::string rest = line.substr(at + 2);
            for (const char *known : kStates) {
                // "trusted" must be the whole rest, while the other states may carry a reason
                // after them. No known state is the beginning of another, so at most one matches
                // and the inner loop needs no break.
                if (rest.rfind(known, 0) == 0 && (rest == "trusted" || strcmp(known, "trusted") != 0)) {
                    store = line.substr(0, at);
                    state = rest;
                }
            }
            if (!state.empty())
                break;
        }
        // A line without a known state, such as an error message, adds to no list. If all lines
        // are like that and the exit status is not zero, the first one becomes the failure text
        // below.
        if (state.empty())
            continue;
        // The order matters: "not trusted (no database yet)" is compared whole and must come
        // before the last branch, which would count that browser as a store lacking the CA. A
        // change of that wording in the trust tool has to be made here too. Skipped stores count
        // as not trusted.
        if (state == "trusted")
            trusted.push_back(store);
        else if (state.rfind("not found", 0) == 0)
            notFound.push_back(store + " " + state);
        else if (state == "not trusted (no database yet)")
            // A browser that has never run here: nothing to trust yet.
            notFound.push_back(store + " not found (no database yet)");
        else
            untrusted.push_back(store + ": " +
                                (state.rfind("skipped: ", 0) == 0 ? "not trusted (" + state + ")" : state));
    }
    // A nonzero exit alone is no failure here: once a single store line was understood, the lists
    // decide the result.
    if (run.exitStatus != 0 && untrusted.empty() && trusted.empty() && notFound.empty()) {
        result.detail = "tolvarine-trust status failed: " + firstLine(run.output);
        // certutil comes with the package libnss3-tools on Debian and its relatives, so a first
        // line that names it gets the install command. Otherwise the user is told to run the tool
        // and read its answer.
        result.fix = firstLine(run.output).find("certutil") != std::string::npos
                         ? "sudo apt install libnss3-tools"
                         : tool + " status";
        return result;
    }
    // The count first, then the stores that are not trusted and those not
    // found, then the trusted ones: what needs doing comes first.
    std::string detail = std::to_string(trusted.size()) + " of " +
                         std::to_string(trusted.size() + untrusted.size()) + " stores trust the CA";
    // Browsers that were not found are in neither number. With two trusted stores, one untrusted
    // and one not found, the text starts "2 of 3 stores trust the CA".
    if (!untrusted.empty())
        detail += "; " + joined(untrusted, "; ");
    if (!notFound.empty())
        detail += "; " + joined(notFound, "; ");
    for (const std::string &store : trusted)
        detail += "; " + store + ": trusted";
    result.detail = detail;
    // With no store to count, the text would begin "0 of 0 stores", so it is replaced. The state
    // stays "fail", since nothing trusts the CA yet.
    if (trusted.empty() && untrusted.empty()) {
        result.detail = "no browser store found; " + joined(notFound, "; ");
        result.fix = "start the browser once, then: tolvarine-trust add";
        return result;
    }
    // Browsers that were not found do not stand in the way of "ok"; one trusted store and no
    // untrusted one is enough.
    if (untrusted.empty()) {
        result.state = "ok";
        return result;
    }
    result.fix = "tolvarine-trust add, then restart the browser";
    return result;
}

// ---------------------------------------------------------------------------
// unit
// ---------------------------------------------------------------------------

// The value of "Key=value" in systemctl show's output.
static std::string shown(const std::string &output, const std::string &key)
{
    // The "=" belongs to the head, so a key that merely begins with the wanted name does not
    // match. In "LoadState=loaded\nActiveState=active" the second line starts at 17 and ends at
    // 35; the head has 12 characters, so the value is the 6 characters from 29, "active".
    std::string head = key + "=";
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        if (output.compare(at, head.size(), head) == 0)
            return output.substr(at + head.size(), end - at - head.size());
        at = end + 1;
    }
    // A missing key and a key with an empty value both give "", and callers cannot tell them
    // apart.
    return "";
}

DoctorResult Doctor_checkUnit(const DoctorContext &context)
{
    // "fail" is the start value here too. The branches further down go from loaded to enabled to
    // active, and the first one that does not hold picks the fix, so the user gets the next step
    // rather than a list.
    DoctorResult result = {"unit", "fail", "", ""};
    std::string systemctl = inPath("systemctl");
    if (systemctl.empty()) {
        result.state = "skip";
        result.detail = "systemctl is not installed";
        return result;
    }
    DoctorRun run = Doctor_run({systemctl, "--user", "show", "tolvarine.service",
                                "--property=LoadState,UnitFileState,ActiveState,SubState"},
                               UNIT_MILLISECONDS);
    // Being unable to ask is a "skip", not a failure. A unit that does not exist is another
    // matter: systemctl show still answers for it, with LoadState=not-found, so it passes this
    // test and is reported as not installed.
    if (!run.isStarted || run.isTimedOut || run.exitStatus != 0 || shown(run.output, "LoadState").empty()) {
        result.state = "skip";
        std::string why = run.isTimedOut ? "no answer within " + std::to_string(UNIT_MILLISECONDS) + " ms"
                                         : firstLine(run.output);
        result.detail = "no user manager answers (" + why + ")";
        return result;
    }
    std::string load = shown(run.output, "LoadState");
    std::string file = shown(run.output, "UnitFileState");
    std::string active = shown(run.output, "ActiveState");
    std::string sub = shown(run.output, "SubState");
    if (load != "loaded") {
        // This is where an install puts the unit relative to the program: from /usr/local/bin it
        // leads to /usr/local/lib/systemd/user. The user manager may not search that folder, but
        // systemctl enable also takes a path and links the unit from there, so a readable file
        // here gives the shorter fix.
        std::string unit = context.executableFolder + "/../lib/systemd/user/tolvarine.service";
        result.detail = "the user unit tolvarine.service is not installed (" + load + ")";
        result.fix =
            access(unit.c_str(), R_OK) == 0
                ? "systemctl --user enable --now " + unit
                : "install the package tolvarine (or cmake --install), then: systemctl --user enable "
                  "--now tolvarine.service";
    } else if (file != "enabled" && file != "linked" && file != "static") {
        // Any other state lands here, such as "disabled" or "enabled-runtime", which lasts only
        // until the next boot. The unit may be running all the same, which is why the active state
        // is added to the text.
        result.detail = "tolvarine.service is installed, not enabled (" + file + "); " + active;
        result.fix = "systemctl --user enable --now tolvarine.service";
    } else if (active != "active") {
        // A unit that is still starting or waiting for a restart also comes here, for example as
        // "activating/auto-restart"; the sub state tells it from one that has failed.
        result.detail = "tolvarine.service is enabled, not active (" + active + "/" + sub + ")";
        result.fix =
            "systemctl --user start tolvarine.service; journalctl --user -u tolvarine says why it stopped";
    } else {
        result.state = "ok";
        result.detail = "tolvarine.service installed, " + file + ", active (" + sub + ")";
    }
    return result;
}

// ---------------------------------------------------------------------------
// config
// ---------------------------------------------------------------------------

// The section every profile uses.
static const char kSection[] = "KTTolvarine";

// The profile the service reads, as setLog chooses it: the copy folder's
// (the fixed one when it is this user's, else the private one under
// XDG_RUNTIME_DIR) when a file is there, else the user's configuration
// folder's. Empty when there is none.
static std::string profileInUse(std::vector<std::string> *warnings)
{
    std::vector<std::string> folders;
    struct stat info;
    // A fixed folder that is not there yet becomes the service's own (with
    // no profile in it); one that is another user's sends the service to
    // its private folder.
    bool isFixedThere = lstat(COPY_FOLDER_FIXED, &info) == 0;
    // info is filled only when lstat succeeded, so isFixedThere has to be tested first.
    bool isFixedOthers = isFixedThere && info.st_uid != geteuid();
    // lstat does not follow links, so a link in place of the fixed folder is not taken as a folder
    // even when this user owns it, and the private folder is looked at instead. At most one folder
    // enters the list, and XDG_RUNTIME_DIR counts only as an absolute path.
    if (isFixedThere && S_ISDIR(info.st_mode) && !isFixedOthers)
        folders.push_back(COPY_FOLDER_FIXED);
    else if (isFixedThere && getenv("XDG_RUNTIME_DIR") != nullptr && getenv("XDG_RUNTIME_DIR")[0] == '/')
        folders.push_back(std::string(getenv("XDG_RUNTIME_DIR")) + "/KTTolvarine");
    // The warning is given whether or not a profile is found later, so the caller must look at the
    // list even when the returned path is empty.
    if (isFixedOthers)
        warnings->push_back(std::string(COPY_FOLDER_FIXED) + " belongs to another user (the service uses a "
                                                             "private copy folder)");
    for (const std::string &folder : folders) {
        std::string path = folder + "/" + kSection + ".ini";
        // Only ENOENT means there is no profile here. Any other error, such as a folder that may
        // not be searched, still makes this the path in use, so that Doctor_checkConfig reports it
        // instead of quietly going on to the user's own profile. A link that leads nowhere counts
        // as present.
        if (lstat(path.c_str(), &info) == 0 || errno != ENOENT)
            return path;
    }
    char user[4096];
    if (userProfilePath(user, sizeof(user)) && (lstat(user, &info) == 0 || errno != ENOENT))
        return user;
    return "";
}

// The whole-number keys, in the order their warnings are given.
static const ProfileNumber *const kNumbers[] = {&kProfileAdapterTimeout, &kProfileAdapterMemoryLimit,
                                                &kProfileSessionIdleTimeout};

// One key of the profile, or "" (found false) when it is not there.
static std::string profileValue(const std::string &path, const char *key, bool *found)
{
    // Zeroed first, so the function returns a proper empty string when the call leaves the buffer
    // untouched.
    char value[256] = {0};
    *found = GetIniProfileString(kSection, key, value, sizeof(value), path.c_str()) == 0;
    return value;
}

DoctorResult Doctor_checkConfig(const DoctorContext &context)
{
    (void)context;
    // Unlike most checks in this group this one starts as "ok"; a profile that is refused or any
    // collected warning turns it to "fail".
    DoctorResult result = {"config", "ok", "", ""};
    std::vector<std::string> warnings;
    std::string path = profileInUse(&warnings);
    char user[4096] = {0};
    // Asked for even when no profile exists, since the text then tells the user where one would
    // go.
    userProfilePath(user, sizeof(user));
    if (path.empty()) {
        result.detail = std::string("no profile: built-in settings (a profile goes to ") + user + ")";
        // Having no profile is fine in itself. The only warning that can be here is the one about
        // the fixed folder's owner, because no key has been read yet.
        if (!warnings.empty()) {
            result.state = "fail";
            result.detail += "; " + joined(warnings, "; ");
            result.fix = "nothing to do unless you need the log: see tolvarine.ini(5)";
        }
        return result;
    }
    std::string folder = path.substr(0, path.rfind('/'));
    const char *why = nullptr;
    int fd = openTrusted(AT_FDCWD, folder.c_str(), true, false, &why);
    // refused names whichever of the two is being tried, so that the text and the chmod advice
    // point at the right one. The folder comes first: whoever may write to it could replace the
    // profile, whatever the file's own mode is.
    std::string refused = folder;
    if (fd >= 0) {
        close(fd);
        refused = path;
        fd = openTrusted(AT_FDCWD, path.c_str(), false, true, &why);
    }
    // No key is looked at in this case, as the values of an ignored profile have no effect.
    if (fd < 0) {
        result.state = "fail";
        result.detail = path + " is ignored: " + refused + " " + (why != nullptr ? why : "cannot be opened");
        result.fix = "chmod go-w " + refused + " (it must be this user's own), or remove it";
        return result;
    }
    close(fd);

    // Each profileValue call given this flag overwrites it, so it must be used or copied before
    // the next one; hasLevel below is such a copy.
    bool found = false;
    for (const ProfileNumber *rule : kNumbers) {
        std::string text = profileValue(path, rule->key, &found);
        int64_t value = 0;
        // The number itself is not used, only whether the rule takes the text. A key that is not
        // there is no problem and gives no warning.
        if (found && !ProfileNumber_take(*rule, text.c_str(), &value))
            warnings.push_back(std::string(rule->key) + " ignored: " + text + " (" + rule->taken + ")");
    }
    std::string consoleLevel = profileValue(path, "Console Level", &found);
    ConsoleLevel named = CONSOLE_LEVEL_NONE;
    if (found && !consoleLevelFromName(consoleLevel.c_str(), &named))
        warnings.push_back("Console Level ignored: " + consoleLevel +
                           " (error, warning, notice, info or debug)");
    std::string level = profileValue(path, "Log Level", &found);
    bool hasLevel = found;
    bool hasFile = false;
    std::string logFile = profileValue(path, "Log File", &hasFile);
    // atoi gives 0 for text that does not start with a number, so "debug" is warned about just as
    // "4" is.
    if (hasLevel && atoi(level.c_str()) < 5)
        warnings.push_back("Log Level " + level + " writes no service line (5 writes them)");
    std::string logWhere;
    // The log's place is told only when a Log Level is set; a Log File alone leaves logWhere
    // empty.
    if (hasLevel && !hasFile) {
        char state[4096] = {0};
        userStateFolder(state, sizeof(state));
        logWhere = std::string("; log in ") + state + "/";
    } else if (hasLevel && hasFile) {
        std::string logFolder =
            logFile.find('/') == std::string::npos ? "." : logFile.substr(0, logFile.rfind('/'));
        // Only an absolute path is tested, because a relative one would be resolved against this
        // process's working directory, which need not be the service's. For /var/log/t.log the
        // folder tested is /var/log. An empty value reads as '\0' here and is not tested.
        if (logFile[0] == '/' && access(logFolder.c_str(), W_OK) != 0)
            warnings.push_back("Log File " + logFile + ": its folder " + logFolder + " cannot be written");
        logWhere = "; log " + logFile;
    }
    result.detail = "profile " + path + logWhere;
    // Any warning fails the check although the profile itself is in use, and the detail still
    // begins with its path.
    if (!warnings.empty()) {
        result.state = "fail";
        result.detail += "; " + joined(warnings, "; ");
        result.fix = "edit " + path + " (tolvarine.ini(5)), then: systemctl --user restart tolvarine.service";
    }
    return result;
}

// ---------------------------------------------------------------------------
// adapters
// ---------------------------------------------------------------------------

// What the drop-in reading found.
struct RegistryVisit {
    // The path put before the line number in each problem, as in "x.conf:3: ...".
    std::string file;
    // Borrowed from readRegistrations' caller, so problems of all files gather in one list; it
    // must outlive the reading.
    std::vector<std::string> *problems;
};

// The callback of TolvarinePathRegistry_readRows, with a RegistryVisit as its context. Besides
// reporting, it adds the good rows to the path table, which Doctor_checkAdapters walks afterwards.
static void visitRegistryRow(void *context, int lineNumber, int parsed, const TolvarinePathEntry *entry,
                             const char *why)
{
    RegistryVisit *visit = static_cast<RegistryVisit *>(context);
    std::string where = visit->file + ":" + std::to_string(lineNumber);
    // This return comes before entry is used, so a line that did not parse never reaches the
    // table.
    if (parsed != TOLVARINE_REGISTRY_ROW) {
        visit->problems->push_back(where + ": " + (why != nullptr ? why : "out of form"));
        return;
    }
    const TolvarinePathRow *earlier = nullptr;
    // The table finds the duplicates: a row is refused when its PathID or its libDir and comName
    // pair is already taken, and the row added first stays. earlier is read only in those two
    // cases, where it names the row in the way.
    switch (TolvarineQueue_addPathRow(entry, &earlier)) {
    case TOLVARINE_PATH_ROW_ADDED:
        return;
    case TOLVARINE_PATH_ROW_SAME_PATH_ID:
        visit->problems->push_back(where + ": PathID " + entry->pathId + " is already the row of " +
                                   earlier->libDir + "/" + earlier->comName);
        return;
    case TOLVARINE_PATH_ROW_SAME_PAIR:
        visit->problems->push_back(where + ": " + entry->libDir + "/" + entry->comName +
                                   " is already the row of PathID " + earlier->pathId);
        return;
    default:
        visit->problems->push_back(where + ": the row could not be added");
        return;
    }
}

// Reads <executableFolder>/adapters.d as the service does at start, into
// this process's path table; every file or row the service would skip is a
// problem.
static void readRegistrations(const std::string &executableFolder, std::vector<std::string> *problems)
{
    std::string folder = executableFolder + "/" TOLVARINE_REGISTRY_FOLDER;
    char where[4096] = {0};
    const char *why = nullptr;
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0)
        return; // no drop-ins
    int fd = openTrustedBelow(executableFolder.c_str(), TOLVARINE_REGISTRY_FOLDER, true, where, sizeof(where),
                              &why);
    if (fd < 0) {
        // where names the exact part of the path that was refused when it was filled in; otherwise
        // the whole folder is named.
        problems->push_back(std::string(where[0] != '\0' ? where : folder.c_str()) + " " +
                            (why != nullptr ? why : "cannot be opened"));
        return;
    }
    close(fd);
    std::vector<std::string> names;
    DIR *listing = opendir(folder.c_str());
    for (struct dirent *entry = listing != nullptr ? readdir(listing) : nullptr; entry != nullptr;
         entry = readdir(listing)) {
        size_t length = strlen(entry->d_name);
        // The length test keeps the pointer from going before the name's start and asks for at
        // least one character before ".conf". "a.conf" is taken; ".conf" and "a.conf.bak" are not.
        if (entry->d_name[0] != '.' && length > 5 && strcmp(entry->d_name + length - 5, ".conf") == 0)
            names.push_back(entry->d_name);
    }
    if (listing != nullptr)
        closedir(listing);
    // readdir gives names in no fixed order, and of two clashing rows the first one read wins. The
    // comparison is by bytes, so "10-a.conf" is read before "9-b.conf".
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string relative = std::string(TOLVARINE_REGISTRY_FOLDER) + "/" + name;
        std::string path = executableFolder + "/" + relative;
        // Cleared so that a refusal without a reason does not show the reason of an earlier file.
        why = nullptr;
        fd = openTrustedBelow(executableFolder.c_str(), relative.c_str(), false, where, sizeof(where), &why);
        if (fd < 0) {
            problems->push_back(std::string(where[0] != '\0' ? where : path.c_str()) + " " +
                                (why != nullptr ? why : "cannot be opened"));
            continue;
        }
        RegistryVisit visit = {path, problems};
        int read = TolvarinePathRegistry_readRows(fd, visitRegistryRow, &visit, nullptr);
        // This result speaks for the file as a whole; problems of single rows have already been
        // noted by visitRegistryRow.
        if (read == TOLVARINE_REGISTRY_READ_TOO_LARGE)
            problems->push_back(path + " is larger than " + std::to_string(TOLVARINE_REGISTRY_FILE_MAX) +
                                " bytes");
        else if (read != TOLVARINE_REGISTRY_READ_ALL)
            problems->push_back(path + " cannot be read whole");
    }
}

DoctorResult Doctor_checkAdapters(const DoctorContext &context)
{
    DoctorResult result = {"adapters", "fail", "", ""};
    // With an empty folder every path below would start at "/", and the check would look in the
    // root of the file system.
    if (context.executableFolder.empty()) {
        result.detail = "the service's folder cannot be read (/proc/self/exe)";
        result.fix = "run the installed tolvarine";
        return result;
    }
    std::vector<std::string> problems;
    // Must come before the row count is taken, since it adds the registered rows to the table.
    readRegistrations(context.executableFolder, &problems);

    int rows = TolvarineQueue_getPathRowCount();
    int builtInPresent = 0;
    // The built-in rows come first in the table and the accepted registrations follow, so the
    // difference is the number of registrations. Rows refused as duplicates or out of form are not
    // in it. The index test in the loop relies on the same order.
    int registered = rows - TOLVARINE_PATH_TABLE_ROWS;
    std::vector<std::string> present;
    std::vector<std::string> checkFailures;
    std::string checkTool = findProgram({context.executableFolder + "/tolvarine-adapter-check"});
    for (int i = 0; i < rows; i++) {
        const TolvarinePathRow *row = TolvarineQueue_getPathRow(i);
        std::string relative = std::string(row->libDir) + "/" + row->comName + ".so";
        std::string path = context.executableFolder + "/" + relative;
        bool isBuiltIn = i < TOLVARINE_PATH_TABLE_ROWS;
        struct stat info;
        // lstat also succeeds for a link that leads nowhere, so such a library is not called
        // missing but goes on to openTrustedBelow.
        if (lstat(path.c_str(), &info) != 0) {
            // A built-in row names an adapter that may simply not be
            // installed; a registration promises one.
            if (!isBuiltIn)
                problems.push_back("Adapter not installed: " + path + " (registered as PathID " +
                                   row->pathId + ")");
            continue;
        }
        char where[4096] = {0};
        const char *why = nullptr;
        int fd = openTrustedBelow(context.executableFolder.c_str(), relative.c_str(), false, where,
                                  sizeof(where), &why);
        // The continue keeps a refused library out of the counts and from being handed to the
        // check tool.
        if (fd < 0) {
            problems.push_back(
                "Adapter library refused: " + std::string(where[0] != '\0' ? where : path.c_str()) + " " +
                (why != nullptr ? why : "cannot be opened"));
            continue;
        }
        close(fd);
        if (isBuiltIn)
            builtInPresent++;
        present.push_back(relative);
        // The libraries are checked one after another, each with its own limit, so three that hang
        // can hold the doctor for about 45 seconds. That is why this runs only when isAdapterRun
        // asks for it.
        if (context.isAdapterRun && !checkTool.empty()) {
            DoctorRun run = Doctor_run({checkTool, path}, ADAPTER_CHECK_MILLISECONDS);
            if (run.exitStatus != 0)
                checkFailures.push_back(relative + " fails tolvarine-adapter-check" +
                                        (run.isTimedOut ? " (no end within 15 s)" : ""));
        }
    }
    if (context.isAdapterRun && checkTool.empty())
        problems.push_back("tolvarine-adapter-check is not beside the service");
    // The check failures were kept apart until now because the detail below needs to know whether
    // any library failed the tool, whatever other problems there are.
    problems.insert(problems.end(), checkFailures.begin(), checkFailures.end());

    std::string detail = std::to_string(builtInPresent) + " of " + std::to_string(TOLVARINE_PATH_TABLE_ROWS) +
                         " built-in adapters installed, " + std::to_string(registered) + " registered";
    if (!present.empty())
        detail += " (" + joined(present, ", ") + ")";
    if (context.isAdapterRun && checkFailures.empty() && !checkTool.empty())
        detail += "; each passes tolvarine-adapter-check";
    if (problems.empty()) {
        result.state = "ok";
        result.detail = detail;
        return result;
    }
    // The problems go before the counts, so what needs doing is read first.
    result.detail = joined(problems, "; ") + "; " + detail;
    result.fix = "install the missing adapters or remove their rows from " + context.executableFolder +
                 "/" TOLVARINE_REGISTRY_FOLDER "; a refused library must belong to root or this user and be "
                 "writable by no one else (tolvarine-adapter-check ADAPTER.so says more)";
    return result;
}

// ---------------------------------------------------------------------------
// browser
// ---------------------------------------------------------------------------

// The Chromium policy folders that may allow sites Local Network Access.
static const char *const kPolicyFolders[] = {"/etc/chromium/policies/managed",
                                             "/etc/opt/chrome/policies/managed"};

DoctorResult Doctor_checkBrowser(const DoctorContext &context)
{
    (void)context;
    // The state stays "ok" on every path: this is a note for the user, not a test that can fail.
    DoctorResult result = {"browser", "ok", "", ""};
    std::vector<std::string> policies;
    for (const char *folder : kPolicyFolders) {
        DIR *listing = opendir(folder);
        // A policy folder that is missing or cannot be listed simply adds nothing.
        if (listing == nullptr)
            continue;
        for (struct dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
            if (entry->d_name[0] == '.')
                continue;
            std::string path = std::string(folder) + "/" + entry->d_name;
            char *text = readFile(path.c_str(), "rb");
            // The policy's name anywhere in the file is enough. Its value is not read, so the note
            // can say where the policy is set but not which sites it allows.
            if (text != nullptr && strstr(text, "LocalNetworkAccessAllowedForUrls") != nullptr)
                policies.push_back(path);
            free(text);
        }
        closedir(listing);
    }
    result.detail =
        "pages on public sites need Local Network Access: the browser asks the user once per site "
        "(allow it in the site's permission prompt or site settings); an administrator can allow "
        "sites with the Chromium policy LocalNetworkAccessAllowedForUrls";
    result.detail += policies.empty() ? " (none set here)" : " (set in " + joined(policies, ", ") + ")";
    return result;
}
