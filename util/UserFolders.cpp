/*
 * Composes per-user configuration and state paths from the XDG variables or, failing those, the
 * home folder. The path builders create nothing; makeUserFolder alone makes folders, parents
 * first.
 */
#include "util/UserFolders.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool userXdgFolder(const char *variable, const char *fallback, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return false;
    out[0] = '\0';
    const char *base = variable != nullptr ? getenv(variable) : nullptr;
    int length = 0;
    // An unset, empty or relative variable counts as absent, so the result never depends on the
    // working directory.
    if (base != nullptr && base[0] == '/') {
        length = snprintf(out, size, "%s/%s", base, USER_PROFILE_FOLDER);
    } else {
        const char *home = getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            struct passwd *entry = getpwuid(geteuid());
            home = entry != nullptr ? entry->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/' || fallback == nullptr)
            return false;
        length = snprintf(out, size, "%s/%s/%s", home, fallback, USER_PROFILE_FOLDER);
    }
    // snprintf returns the length it needed, so a length equal to size already means a lost
    // character; out is emptied rather than left cut short.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool userProfilePath(char *out, size_t size)
{
    char folder[4096];
    if (!userXdgFolder("XDG_CONFIG_HOME", ".config", folder, sizeof folder))
        return false;
    int length = snprintf(out, size, "%s/%s", folder, USER_PROFILE_FILE);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool userStateFolder(char *out, size_t size)
{
    return userXdgFolder("XDG_STATE_HOME", ".local/state", out, size);
}

bool makeUserFolder(const char *path)
{
    char partial[4096];
    if (path == nullptr || path[0] != '/' || strlen(path) >= sizeof partial)
        return false;
    snprintf(partial, sizeof partial, "%s", path);
    // Searching from partial + 1 skips the root slash, which would give mkdir an empty path:
    // "/a/b" makes "/a", then "/a/b".
    for (char *slash = strchr(partial + 1, '/');; slash = strchr(slash + 1, '/')) {
        if (slash != nullptr)
            *slash = '\0';
        // EEXIST also arises for a plain file, so the closing stat decides.
        if (mkdir(partial, 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == nullptr)
            break;
        *slash = '/';
    }
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}
