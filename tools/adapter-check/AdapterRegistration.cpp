#include "AdapterRegistration.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AdapterCheckReport.h"
#include "session/TolvarinePathRegistry.h"
#include "session/TolvarinePathTable.h"
#include "util/Tool.h"

// The folder of this executable, where the service of the installation
// lies; empty when it cannot be found.
static char InstallationFolder[PATH_MAX];

// A row's text "PathID LibDir ComName", terminator included.
#define ROW_TEXT_SIZE (TOLVARINE_PATH_ID_SIZE + TOLVARINE_LIB_DIR_SIZE + TOLVARINE_COM_NAME_SIZE + 2)

static bool findInstallation()
{
    if (InstallationFolder[0] != '\0')
        return true;
    char executable[PATH_MAX];
    if (realpath("/proc/self/exe", executable) == nullptr)
        return false;
    char *slash = strrchr(executable, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    ArrayCopy(InstallationFolder, sizeof(InstallationFolder), slash == executable ? "/" : executable);
    return true;
}

// Runs body with standard output sent to /dev/null (the registration
// folder's status lines, when nobody asked for them).
static void withoutOutput(void (*body)(const char *), const char *argument)
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool isMuted = saved >= 0 && null >= 0 && dup2(null, STDOUT_FILENO) >= 0;
    body(argument);
    if (isMuted)
        dup2(saved, STDOUT_FILENO);
    if (null >= 0)
        close(null);
    if (saved >= 0)
        close(saved);
}

static void loadFrom(const char *installation)
{
    TolvarinePathRegistry_load(installation);
}

static void readFolder(const char *folder)
{
    TolvarinePathRegistry_readFolder(folder);
}

void loadInstallationRows(bool isShown)
{
    if (!findInstallation()) {
        if (isShown)
            report(VERDICT_WARN, "the folder of this tool is unknown: only the built-in rows are "
                                 "looked at");
        return;
    }
    if (!isShown) {
        withoutOutput(loadFrom, InstallationFolder);
        return;
    }
    heading("Rows of the installation %s, as its service reads them at start", InstallationFolder);
    loadFrom(InstallationFolder);
}

// ---- the row -------------------------------------------------------------

// A new random path id: 16 bytes of the secure random source in upper-case hex.
static bool makePathId(char *pathId)
{
    unsigned char bytes[(TOLVARINE_PATH_ID_SIZE - 1) / 2];
    if (!getSecureRandom(bytes, (int)sizeof(bytes)))
        return false;
    for (size_t i = 0; i < sizeof(bytes); i++)
        snprintf(pathId + 2 * i, 3, "%02X", bytes[i]);
    return true;
}

static void rowText(const TolvarinePathEntry &entry, char *text)
{
    snprintf(text, ROW_TEXT_SIZE, "%s %s %s", entry.pathId, entry.libDir, entry.comName);
}

static bool isSamePair(const TolvarinePathRow *row, const TolvarinePathEntry &entry)
{
    return strcasecmp(row->libDir, entry.libDir) == 0 && strcasecmp(row->comName, entry.comName) == 0;
}

// The first row of the table with the entry's folder and component, and the
// first with its path id; *pairIndex is the former's index (-1: none).
static void findRows(const TolvarinePathEntry &entry, const TolvarinePathRow **pairRow, int *pairIndex,
                     const TolvarinePathRow **idRow)
{
    *pairRow = nullptr;
    *idRow = nullptr;
    *pairIndex = -1;
    int count = TolvarineQueue_getPathRowCount();
    for (int i = 0; i < count; i++) {
        const TolvarinePathRow *row = TolvarineQueue_getPathRow(i);
        if (*pairRow == nullptr && isSamePair(row, entry)) {
            *pairRow = row;
            *pairIndex = i;
        }
        if (*idRow == nullptr && strcasecmp(row->pathId, entry.pathId) == 0)
            *idRow = row;
    }
}

// Whether the library is the file the service loads for the row.
static void checkPlace(const char *adapterPath, const TolvarinePathEntry &entry)
{
    char expected[PATH_MAX + 2 * TOLVARINE_LIB_DIR_SIZE];
    struct stat installed;
    struct stat checked;
    snprintf(expected, sizeof(expected), "%s/%s/%s.so", InstallationFolder, entry.libDir, entry.comName);
    if (stat(expected, &installed) != 0)
        report(VERDICT_WARN,
               "the service loads %s, which does not exist yet: install the library "
               "there",
               expected);
    else if (stat(adapterPath, &checked) != 0 || checked.st_dev != installed.st_dev ||
             checked.st_ino != installed.st_ino)
        report(VERDICT_WARN,
               "the service loads %s, another file than the one checked: install "
               "this library there",
               expected);
    else
        report(VERDICT_PASS, "the library lies where the service loads it: %s", expected);
}

// ---- the drop-in file ------------------------------------------------------

// What an existing drop-in file of the adapter's name holds.
struct ExistingFile {
    const TolvarinePathEntry *entry; // the adapter's row
    bool hasOwnRow;                  // a row of this adapter, same path id
    int foreignLine;                 // first line that is not this adapter's row (0: none)
    char foreign[ROW_TEXT_SIZE + 128];
};

static void visitExisting(void *context, int lineNumber, int parsed, const TolvarinePathEntry *row,
                          const char *why)
{
    ExistingFile *file = static_cast<ExistingFile *>(context);
    bool isOwn = parsed == TOLVARINE_REGISTRY_ROW && strcasecmp(row->libDir, file->entry->libDir) == 0 &&
                 strcasecmp(row->comName, file->entry->comName) == 0;
    if (isOwn && strcasecmp(row->pathId, file->entry->pathId) == 0) {
        file->hasOwnRow = true;
        return;
    }
    if (file->foreignLine != 0)
        return;
    file->foreignLine = lineNumber;
    if (parsed == TOLVARINE_REGISTRY_MALFORMED)
        snprintf(file->foreign, sizeof(file->foreign), "a line out of form (%s)", why);
    else
        snprintf(file->foreign, sizeof(file->foreign), "the row of %s/%s, PathID %s", row->libDir,
                 row->comName, row->pathId);
}

// Writes text as name in the folder folderFd (path names it in the report):
// a new file of mode 0644 under a temporary name, synced and renamed over
// name (isReplacing) or to a name that must not exist yet.
static bool writeDropIn(int folderFd, const char *path, const char *name, const char *text, bool isReplacing)
{
    char temporary[NAME_MAX + 16]; // "." name "." 8 hex digits
    unsigned char nonce[4] = {0, 0, 0, 0};
    getSecureRandom(nonce, (int)sizeof(nonce));
    snprintf(temporary, sizeof(temporary), ".%s.%02x%02x%02x%02x", name, nonce[0], nonce[1], nonce[2],
             nonce[3]);
    int fd = openat(folderFd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        report(VERDICT_FAIL, "%s: cannot create a file in the folder: %s", path, strerror(errno));
        return false;
    }
    // The service reads only files that group and others cannot write; the
    // mode is set whatever the umask.
    bool isWritten = fchmod(fd, 0644) == 0 && writeFully(fd, text, strlen(text)) && fsync(fd) == 0;
    int error = errno;
    isWritten = close(fd) == 0 && isWritten;
    if (isWritten &&
        renameat2(folderFd, temporary, folderFd, name, isReplacing ? 0 : RENAME_NOREPLACE) == 0) {
        fsync(folderFd);
        return true;
    }
    if (isWritten)
        error = errno;
    unlinkat(folderFd, temporary, 0);
    if (error == EEXIST)
        report(VERDICT_FAIL, "%s appeared while it was written: not replaced", path);
    else
        report(VERDICT_FAIL, "%s: not written: %s", path, strerror(error));
    return false;
}

// --install: the row as <folder>/<LibDir>-<ComName>.conf. isRegistered: the
// table has the row already (from some file).
static bool installRow(const char *folder, int folderFd, const TolvarinePathEntry &entry, bool isRegistered)
{
    char name[NAME_MAX + 1];
    char path[PATH_MAX + NAME_MAX + 2];
    char row[ROW_TEXT_SIZE];
    char text[2 * ROW_TEXT_SIZE + 128];
    const char *why = nullptr;

    snprintf(name, sizeof(name), "%s-%s.conf", entry.libDir, entry.comName);
    snprintf(path, sizeof(path), "%s/%s", folder, name);
    ExistingFile existing = {&entry, false, 0, ""};
    bool isPresent = faccessat(folderFd, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    if (isPresent) {
        int fd = openTrusted(folderFd, name, false, true, &why);
        if (fd < 0) {
            report(VERDICT_FAIL, "%s %s: not replaced", path, why != nullptr ? why : "cannot be opened");
            return false;
        }
        int lines = 0;
        if (TolvarinePathRegistry_readRows(fd, visitExisting, &existing, &lines) !=
            TOLVARINE_REGISTRY_READ_ALL) {
            report(VERDICT_FAIL, "%s cannot be read whole: not replaced", path);
            return false;
        }
        if (existing.foreignLine != 0) {
            report(VERDICT_FAIL, "%s holds %s at line %d: another adapter's file, not replaced", path,
                   existing.foreign, existing.foreignLine);
            return false;
        }
    }
    if (isRegistered && !existing.hasOwnRow) {
        report(VERDICT_PASS,
               "the row comes from another file; %s is not written, since the "
               "service would skip a second row of the adapter",
               path);
        return true;
    }
    rowText(entry, row);
    snprintf(text, sizeof(text), "# %s/%s.so, registered by tolvarine-adapter-check\n%s\n", entry.libDir,
             entry.comName, row);
    if (!writeDropIn(folderFd, path, name, text, isPresent))
        return false;
    report(VERDICT_PASS, "%s %s with mode 0644, owned by uid %u; restart the service to read it",
           isPresent ? "rewrote" : "wrote", path, (unsigned)geteuid());
    return true;
}

// The --install folder, open and checked as the service checks it; also
// reads its rows when it is not the folder the installation's service reads.
// Returns the descriptor or -1 after a FAIL line.
static int openInstallFolder(const char *folder)
{
    const char *why = nullptr;
    int fd = openTrusted(AT_FDCWD, folder, true, true, &why);
    if (fd < 0) {
        report(VERDICT_FAIL, "%s %s: the service ignores such a folder", folder,
               why != nullptr ? why : "does not exist");
        return -1;
    }
    char own[PATH_MAX + sizeof(TOLVARINE_REGISTRY_FOLDER) + 1];
    char ownReal[PATH_MAX];
    char givenReal[PATH_MAX];
    snprintf(own, sizeof(own), "%s/%s", InstallationFolder, TOLVARINE_REGISTRY_FOLDER);
    bool isOwn = realpath(own, ownReal) != nullptr && realpath(folder, givenReal) != nullptr &&
                 strcmp(ownReal, givenReal) == 0;
    if (!isOwn) {
        report(VERDICT_WARN, "%s is not the folder the service of this installation reads (%s)", folder, own);
        withoutOutput(readFolder, folder);
    }
    return fd;
}

// The row of request, read back by the service's own parser, so that it
// holds only what the service takes. False after a FAIL line.
static bool makeEntry(const RegistrationRequest *request, TolvarinePathEntry *entry)
{
    char pathId[TOLVARINE_PATH_ID_SIZE] = "";
    char proposed[ROW_TEXT_SIZE + PATH_MAX];
    const char *why = nullptr;

    if (request->pathId == nullptr && !makePathId(pathId)) {
        report(VERDICT_FAIL, "no random PathID: the secure random source cannot be read");
        return false;
    }
    snprintf(proposed, sizeof(proposed), "%s %s %s", request->pathId != nullptr ? request->pathId : pathId,
             request->libDir, request->comName);
    if (TolvarinePathRegistry_parseRow(proposed, strlen(proposed), entry, &why) != TOLVARINE_REGISTRY_ROW) {
        report(VERDICT_FAIL, "the row \"%s\" is out of form: %s", proposed, why);
        return false;
    }
    return true;
}

// The entry against the table: the path id it keeps or gets, where the
// library lies; then the row written (folderFd not -1) and printed. False
// after a FAIL line.
static bool placeRow(const RegistrationRequest *request, TolvarinePathEntry *entry, int folderFd)
{
    const TolvarinePathRow *pairRow = nullptr;
    const TolvarinePathRow *idRow = nullptr;
    int pairIndex = -1;
    char row[ROW_TEXT_SIZE];

    findRows(*entry, &pairRow, &pairIndex, &idRow);
    bool isBuiltIn = pairRow != nullptr && pairIndex < TOLVARINE_PATH_TABLE_ROWS;
    if (pairRow != nullptr && request->pathId != nullptr && strcasecmp(pairRow->pathId, entry->pathId) != 0) {
        report(VERDICT_FAIL,
               "%s/%s is already the %s row of PathID %s; the service would skip a "
               "second row for it",
               entry->libDir, entry->comName, isBuiltIn ? "built-in" : "registered", pairRow->pathId);
        return false;
    }
    if (isBuiltIn) {
        report(VERDICT_PASS,
               "%s/%s is a built-in row, PathID %s: pages reach it without a "
               "registration; nothing to write",
               entry->libDir, entry->comName, pairRow->pathId);
        return true;
    }
    if (pairRow != nullptr) {
        ArrayCopy(entry->pathId, sizeof(entry->pathId), pairRow->pathId);
        report(VERDICT_PASS, "%s/%s is registered already, PathID %s: the row stays as it is", entry->libDir,
               entry->comName, entry->pathId);
    } else if (idRow != nullptr) {
        report(VERDICT_FAIL,
               "PathID %s is already the row of %s/%s; choose another one (or leave "
               "--path-id out for a new random one)",
               entry->pathId, idRow->libDir, idRow->comName);
        return false;
    } else {
        report(VERDICT_PASS,
               "PathID %s%s is new: neither it nor %s/%s is in a built-in or "
               "registered row",
               entry->pathId, request->pathId != nullptr ? "" : " (random)", entry->libDir, entry->comName);
    }
    checkPlace(request->adapterPath, *entry);
    if (folderFd >= 0 && !installRow(request->installFolder, folderFd, *entry, pairRow != nullptr))
        return false;
    rowText(*entry, row);
    heading("Drop-in row (a line of a *.conf file in %s/%s):", InstallationFolder, TOLVARINE_REGISTRY_FOLDER);
    printf("%s\n", row);
    return true;
}

bool registerAdapter(const RegistrationRequest *request)
{
    TolvarinePathEntry entry = {};
    int folderFd = -1;

    heading("Registration");
    if (InstallationFolder[0] == '\0') {
        report(VERDICT_FAIL, "the folder of this tool is unknown, so is the installation to register in");
        return false;
    }
    if (request->installFolder != nullptr && (folderFd = openInstallFolder(request->installFolder)) < 0)
        return false;
    bool isDone = makeEntry(request, &entry) && placeRow(request, &entry, folderFd);
    if (folderFd >= 0)
        close(folderFd);
    return isDone;
}
