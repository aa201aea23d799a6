// CopyFolder: chooses the private-copy folder at start-up and removes the
// service's own one at shutdown.
#include "util/CopyFolder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The name of the folder made under the runtime folder.
static const char kRuntimeName[] = "KTTolvarine";

static char chosenFolder[COPY_FOLDER_SIZE];
static bool isChosen = false;
static bool isPrivateFolder = false;

// Why folder may not hold the libraries the service loads, or null when it
// may: it must be a real directory of this user that nobody else can write
// into (with isOwnerOnly, one that nobody else can even enter).
static const char *refusal(const char *folder, bool isOwnerOnly)
{
    struct stat info;
    if (lstat(folder, &info) != 0)
        return "cannot be checked";
    if (S_ISLNK(info.st_mode))
        return "is a symbolic link";
    if (!S_ISDIR(info.st_mode))
        return "is not a directory";
    if (info.st_uid != geteuid())
        return "belongs to another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by group or others";
    if (isOwnerOnly && (info.st_mode & 077) != 0)
        return "is open to group or others";
    return nullptr;
}

static bool keep(const char *folder, bool isPrivate)
{
    snprintf(chosenFolder, sizeof chosenFolder, "%s", folder);
    isChosen = true;
    isPrivateFolder = isPrivate;
    return true;
}

// $runtimeFolder/KTTolvarine, made or found private to this user.
static bool chooseRuntimeFolder(const char *runtimeFolder)
{
    char folder[COPY_FOLDER_SIZE];
    if (runtimeFolder == nullptr || runtimeFolder[0] != '/')
        return false;
    int length = snprintf(folder, sizeof folder, "%s/%s", runtimeFolder, kRuntimeName);
    if (length < 0 || length >= (int)sizeof folder)
        return false;
    if (mkdir(folder, 0700) != 0 && errno != EEXIST)
        return false;
    if (refusal(folder, true) != nullptr)
        return false;
    return keep(folder, true);
}

// A fresh folder <fixedFolder>-<uid>-XXXXXX, made with mode 0700.
static bool chooseTemporaryFolder(const char *fixedFolder)
{
    char folder[COPY_FOLDER_SIZE];
    int length = snprintf(folder, sizeof folder, "%s-%lu-XXXXXX", fixedFolder, (unsigned long)geteuid());
    if (length < 0 || length >= (int)sizeof folder || mkdtemp(folder) == nullptr)
        return false;
    return keep(folder, true);
}

const char *CopyFolder_chooseFrom(const char *fixedFolder, const char *runtimeFolder, char *reason,
                                  size_t reasonSize)
{
    const char *why = nullptr;

    if (reason != nullptr && reasonSize > 0)
        reason[0] = '\0';
    isChosen = false;
    isPrivateFolder = false;
    chosenFolder[0] = '\0';
    if (fixedFolder == nullptr)
        return nullptr;
    // Created by this user, the folder is safe unless someone made it first.
    if (mkdir(fixedFolder, 0700) != 0 && errno != EEXIST)
        why = "cannot be created";
    else
        why = refusal(fixedFolder, false);
    if (why == nullptr) {
        keep(fixedFolder, false);
        return chosenFolder;
    }
    if (reason != nullptr && reasonSize > 0)
        snprintf(reason, reasonSize, "%s %s", fixedFolder, why);
    if (chooseRuntimeFolder(runtimeFolder) || chooseTemporaryFolder(fixedFolder))
        return chosenFolder;
    return nullptr;
}

const char *CopyFolder_choose(char *reason, size_t reasonSize)
{
    return CopyFolder_chooseFrom(COPY_FOLDER_FIXED, getenv("XDG_RUNTIME_DIR"), reason, reasonSize);
}

const char *CopyFolder_path(void)
{
    return isChosen ? chosenFolder : nullptr;
}

bool CopyFolder_isPrivate(void)
{
    return isChosen && isPrivateFolder;
}

static bool isAdapterCopyName(const char *name)
{
    size_t length = strlen(name);
    return length > 3 && strcmp(name + length - 3, ".so") == 0;
}

void CopyFolder_remove(void)
{
    if (!CopyFolder_isPrivate())
        return;
    int folder = open(chosenFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    DIR *entries = fdopendir(folder);
    if (entries == nullptr) {
        close(folder);
        return;
    }
    for (struct dirent *entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
        struct stat info;
        if (isAdapterCopyName(entry->d_name) &&
            fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            unlinkat(folder, entry->d_name, 0);
    }
    closedir(entries);
    rmdir(chosenFolder);
}
