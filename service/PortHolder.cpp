#include "service/PortHolder.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "service/TolvarinePeer.h"

// Room for "/proc/<pid>/fd/<fd>" and for a link's text "socket:[<inode>]".
#define HOLDER_PATH_SIZE 64

// Whether the text is a decimal number and nothing else.
static bool isNumber(const char *text)
{
    if (text[0] == '\0')
        return false;
    for (const char *c = text; *c != '\0'; c++)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// Whether process pid has a descriptor on the socket whose link text is
// wanted ("socket:[<inode>]"). A process whose fd folder cannot be read
// (another user's, or gone) has none that can be seen.
static bool holdsSocket(long pid, const char *wanted)
{
    char folderPath[HOLDER_PATH_SIZE];
    snprintf(folderPath, sizeof(folderPath), "/proc/%ld/fd", pid);
    DIR *folder = opendir(folderPath);
    if (folder == nullptr)
        return false;
    bool isHeld = false;
    while (!isHeld) {
        struct dirent *entry = readdir(folder);
        if (entry == nullptr)
            break;
        if (!isNumber(entry->d_name))
            continue;
        char linkPath[2 * HOLDER_PATH_SIZE + sizeof(entry->d_name)];
        char target[HOLDER_PATH_SIZE] = {0};
        snprintf(linkPath, sizeof(linkPath), "%s/%s", folderPath, entry->d_name);
        ssize_t length = readlink(linkPath, target, sizeof(target) - 1);
        isHeld = length > 0 && strcmp(target, wanted) == 0;
    }
    closedir(folder);
    return isHeld;
}

// The command name of pid (its comm, without the line feed); "" when it
// cannot be read.
static std::string commandOf(pid_t pid)
{
    char path[HOLDER_PATH_SIZE];
    char name[64] = {0};
    snprintf(path, sizeof(path), "/proc/%ld/comm", static_cast<long>(pid));
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return "";
    if (fgets(name, sizeof(name), file) == nullptr)
        name[0] = '\0';
    fclose(file);
    name[strcspn(name, "\n")] = '\0';
    return name;
}

// The lowest pid that has the socket of inode open (the first a parent
// that later forked, most often the one that bound it); 0 when none is
// visible.
static pid_t findSocketProcess(unsigned long inode)
{
    char wanted[HOLDER_PATH_SIZE];
    snprintf(wanted, sizeof(wanted), "socket:[%lu]", inode);
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    long found = 0;
    for (struct dirent *entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        if (!isNumber(entry->d_name))
            continue;
        long pid = strtol(entry->d_name, nullptr, 10);
        if ((found == 0 || pid < found) && holdsSocket(pid, wanted))
            found = pid;
    }
    closedir(proc);
    return static_cast<pid_t>(found);
}

bool PortHolder_find(const struct sockaddr *address, socklen_t addressLength, PortHolder *holder)
{
    uid_t uid = 0;
    unsigned long inode = 0;

    if (holder == nullptr || !TolvarinePeer_findListenerSocket(address, addressLength, &uid, &inode))
        return false;
    holder->uid = uid;
    holder->pid = inode != 0 ? findSocketProcess(inode) : 0;
    holder->command = holder->pid != 0 ? commandOf(holder->pid) : "";
    if (holder->command.empty())
        holder->pid = 0;
    return true;
}

std::string PortHolder_describe(const PortHolder &holder)
{
    std::string uidText = "uid " + std::to_string(static_cast<unsigned long>(holder.uid));
    if (holder.pid == 0)
        return uidText;
    return holder.command + " (pid " + std::to_string(static_cast<long>(holder.pid)) + ", " + uidText + ")";
}
