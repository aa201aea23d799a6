#include "session/TolvarinePathRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Tool.h"

static const char kUnit[] = "TolvarinePathRegistry";

static const char kFolderLabel[] = "Adapter registrations: ";
static const char kFileLabel[] = "Adapter registration file: ";
static const char kRowLabel[] = "Adapter registration row: ";

static const char kSuffix[] = ".conf";
static const char kComponentEnd[] = "Adapter";

// A drop-in file's path: the folder, '/', a name, the terminator.
#define REGISTRY_PATH_SIZE (PATH_MAX + NAME_MAX + 2)
// Room for "<path>:<line>: <reason>" and the like in one status line.
#define REGISTRY_TEXT_SIZE (REGISTRY_PATH_SIZE + 512)

// What one reading of the folder has seen so far.
struct ReadState {
    int added;
    int pastMaximum;                                // rows refused because the table was full
    // The 16 extra bytes take the ':' and a line number of up to ten digits after the longest
    // path.
    char firstPastMaximum[REGISTRY_PATH_SIZE + 16]; // "<file>:<line>" of the first of them
};

// Counting '\r' as white keeps it out of the last field of a line ending in "\r\n", where it would
// make the component fail its name check.
static bool isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The ranges are spelled out, so the answer does not depend on the locale. Neither '/' nor '.'
// passes, so a folder or component field cannot lead to another directory.
static bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Works on a slice of the line, which has no terminator of its own; maxLength therefore leaves the
// terminator out.
static bool isName(const char *text, size_t length, size_t maxLength)
{
    if (length == 0 || length > maxLength)
        return false;
    for (size_t i = 0; i < length; i++) {
        if (!isNameCharacter(text[i]))
            return false;
    }
    return true;
}

// Lower-case digits are refused although the table ignores letter case, so a registered id has one
// spelling.
static bool isPathId(const char *text, size_t length)
{
    if (length != TOLVARINE_PATH_ID_SIZE - 1)
        return false;
    for (size_t i = 0; i < length; i++) {
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F')))
            return false;
    }
    return true;
}

static bool isComponent(const char *text, size_t length)
{
    size_t endLength = sizeof(kComponentEnd) - 1;
    // The length test must come before memcmp, which would start ahead of the text for a name
    // shorter than "Adapter". The bare name "Adapter" passes.
    return isName(text, length, TOLVARINE_COM_NAME_SIZE - 1) && length >= endLength &&
           memcmp(text + length - endLength, kComponentEnd, endLength) == 0;
}

int TolvarinePathRegistry_parseRow(const char *line, size_t length, TolvarinePathEntry *entry,
                                   const char **why)
{
    // The fields are slices pointing into line; nothing is copied to entry until every check has
    // passed. The fourth slot exists to notice one field too many: "A B C D" stops the scan with
    // fields at 4 and is refused.
    const char *fieldStart[4] = {nullptr, nullptr, nullptr, nullptr};
    size_t fieldLength[4] = {0, 0, 0, 0};
    int fields = 0;
    const char *reason = nullptr;
    size_t at = 0;

    if (why != nullptr)
        *why = nullptr;
    if (line == nullptr || entry == nullptr) {
        if (why != nullptr)
            *why = "no line to read";
        return TOLVARINE_REGISTRY_MALFORMED;
    }
    // Names never hold '#', so a comment may follow the fields.
    const char *comment = static_cast<const char *>(memchr(line, '#', length));
    // The cut applies inside a word too: "FooAdapter#old" leaves the field "FooAdapter".
    if (comment != nullptr)
        length = (size_t)(comment - line);
    while (at < length && fields < 4) {
        while (at < length && isWhite(line[at]))
            at++;
        // White space at the end of the line brings the scan here. Without this exit the final
        // line feed would count as an empty fourth field and refuse a good row.
        if (at == length)
            break;
        fieldStart[fields] = line + at;
        while (at < length && !isWhite(line[at]))
            at++;
        fieldLength[fields] = (size_t)(line + at - fieldStart[fields]);
        fields++;
    }
    if (fields == 0)
        return TOLVARINE_REGISTRY_NO_ROW;
    // The count is checked first because a missing field has a null start. After that the leftmost
    // bad field gives the reason.
    if (fields != 3)
        reason = "needs three fields: PathID LibDir ComName";
    else if (!isPathId(fieldStart[0], fieldLength[0]))
        reason = "PathID is not 32 hex digits 0-9 A-F";
    else if (!isName(fieldStart[1], fieldLength[1], TOLVARINE_LIB_DIR_SIZE - 1))
        reason = "LibDir is not 1 to 63 letters, digits or '_'";
    else if (!isComponent(fieldStart[2], fieldLength[2]))
        reason = "ComName is not up to 23 letters, digits or '_' ending in \"Adapter\"";
    if (reason != nullptr) {
        if (why != nullptr)
            *why = reason;
        return TOLVARINE_REGISTRY_MALFORMED;
    }
    // The lengths are checked against the fields' sizes above.
    memcpy(entry->pathId, fieldStart[0], fieldLength[0]);
    // An id of 32 characters puts its terminator at index 32, the last byte of the array.
    entry->pathId[fieldLength[0]] = '\0';
    memcpy(entry->libDir, fieldStart[1], fieldLength[1]);
    entry->libDir[fieldLength[1]] = '\0';
    memcpy(entry->comName, fieldStart[2], fieldLength[2]);
    entry->comName[fieldLength[2]] = '\0';
    return TOLVARINE_REGISTRY_ROW;
}

// warnRow: the warning for a row that is not registered.
static void warnRow(const char *path, int lineNumber, const char *reason)
{
    char text[REGISTRY_TEXT_SIZE];
    snprintf(text, sizeof(text), "Skipped, %s:%d: %s", path, lineNumber, reason);
    printfColorWarningLine(kRowLabel, text);
}

// registerRow: adds one parsed row and says what became of it.
static void registerRow(ReadState *state, const char *path, int lineNumber, const TolvarinePathEntry &entry)
{
    char text[REGISTRY_TEXT_SIZE];
    char reason[256]; // the names of two rows at most
    const TolvarinePathRow *earlier = nullptr;

    // The add sets earlier on the two clashes, so only those cases may read it. They fall out of
    // the switch to the common warning, while the added and table-full cases return before it.
    switch (TolvarineQueue_addPathRow(&entry, &earlier)) {
    case TOLVARINE_PATH_ROW_ADDED:
        state->added++;
        snprintf(text, sizeof(text), "%s %s/%s from %s:%d", entry.pathId, entry.libDir, entry.comName, path,
                 lineNumber);
        printfColorLine("Registered adapter: ", text);
        return;
    case TOLVARINE_PATH_ROW_SAME_PATH_ID:
        snprintf(reason, sizeof(reason), "PathID %s is already the row of %s/%s", entry.pathId,
                 earlier->libDir, earlier->comName);
        break;
    case TOLVARINE_PATH_ROW_SAME_PAIR:
        snprintf(reason, sizeof(reason), "%s/%s is already the row of PathID %s", entry.libDir, entry.comName,
                 earlier->pathId);
        break;
    // The test is true for the first refused row alone, so its place is kept while later ones just
    // raise the count.
    case TOLVARINE_PATH_ROW_TABLE_FULL:
        // One warning in all, at the end of the reading.
        if (state->pastMaximum++ == 0)
            snprintf(state->firstPastMaximum, sizeof(state->firstPastMaximum), "%s:%d", path, lineNumber);
        return;
    default:
        snprintf(reason, sizeof(reason), "the row could not be added");
        break;
    }
    warnRow(path, lineNumber, reason);
}

// Owns fd from the start. Until fdopen succeeds, each exit closes a valid descriptor itself;
// afterwards fclose closes it with the stream, and a second close could hit a number already in
// use again.
int TolvarinePathRegistry_readRows(int fd, TolvarineRegistryVisitor visit, void *context, int *lines)
{
    struct stat info;
    FILE *file = nullptr;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    int lineNumber = 0;

    if (lines != nullptr)
        *lines = 0;
    if (fd < 0)
        return TOLVARINE_REGISTRY_READ_FAILED;
    if (visit == nullptr || fstat(fd, &info) != 0) {
        close(fd);
        return TOLVARINE_REGISTRY_READ_FAILED;
    }
    // A file of exactly 1,048,576 bytes is still read. One byte more is refused before any line is
    // parsed, so none of its rows are registered.
    if (info.st_size > TOLVARINE_REGISTRY_FILE_MAX) {
        close(fd);
        return TOLVARINE_REGISTRY_READ_TOO_LARGE;
    }
    if ((file = fdopen(fd, "r")) == nullptr) {
        close(fd);
        return TOLVARINE_REGISTRY_READ_FAILED;
    }
    // getline reuses one growing buffer for all lines, so slices into it last for one turn only;
    // entry holds copies. A last line without a line feed is returned like the others.
    while ((length = getline(&line, &capacity, file)) >= 0) {
        TolvarinePathEntry entry;
        const char *why = nullptr;
        // Blank and comment lines reach no visitor but are counted, so a reported number matches
        // the line in the file.
        lineNumber++;
        int parsed = TolvarinePathRegistry_parseRow(line, (size_t)length, &entry, &why);
        if (parsed == TOLVARINE_REGISTRY_ROW)
            visit(context, lineNumber, parsed, &entry, nullptr);
        else if (parsed == TOLVARINE_REGISTRY_MALFORMED)
            visit(context, lineNumber, parsed, nullptr, why);
    }
    // getline ends on a read error or a failed allocation as at the end.
    bool isCut = ferror(file) || !feof(file);
    // The buffer is freed even when the first getline failed, since it may have been allocated by
    // then. The stream's flags had to be read before fclose.
    free(line);
    fclose(file);
    if (lines != nullptr)
        *lines = lineNumber;
    return isCut ? TOLVARINE_REGISTRY_READ_CUT : TOLVARINE_REGISTRY_READ_ALL;
}

// What readDropIn's visitor needs: the reading so far and the file's name.
struct DropInVisit {
    ReadState *state;
    const char *path;
};

// entry points to a local of the reading loop and is good only during this call; the table keeps
// its own copy.
static void visitDropInRow(void *context, int lineNumber, int parsed, const TolvarinePathEntry *entry,
                           const char *why)
{
    DropInVisit *visit = static_cast<DropInVisit *>(context);
    if (parsed == TOLVARINE_REGISTRY_ROW)
        registerRow(visit->state, visit->path, lineNumber, *entry);
    else
        warnRow(visit->path, lineNumber, why);
}

// readDropIn: the rows of one drop-in file, already open as fd (which it
// closes). path names the file in status lines.
static void readDropIn(ReadState *state, int fd, const char *path)
{
    char text[REGISTRY_TEXT_SIZE];
    DropInVisit visit = {state, path};
    int lines = 0;

    switch (TolvarinePathRegistry_readRows(fd, visitDropInRow, &visit, &lines)) {
    case TOLVARINE_REGISTRY_READ_ALL:
        return;
    case TOLVARINE_REGISTRY_READ_TOO_LARGE:
        snprintf(text, sizeof(text), "Ignored, %s is larger than %d bytes", path,
                 TOLVARINE_REGISTRY_FILE_MAX);
        break;
    // Rows before the break were registered as they were read, and they stay.
    case TOLVARINE_REGISTRY_READ_CUT:
        snprintf(text, sizeof(text), "Read ended early, %s after line %d", path, lines);
        break;
    default:
        snprintf(text, sizeof(text), "Ignored, %s cannot be read", path);
        break;
    }
    printfColorWarningLine(kFileLabel, text);
}

// qsort passes pointers to array elements, here pointers to char *, hence the extra dereference.
static int compareNames(const void *left, const void *right)
{
    return strcmp(*static_cast<char *const *>(left), *static_cast<char *const *>(right));
}

// The suffix is compared with letter case: "a.conf" is taken, "a.CONF" is not.
static bool isDropInName(const char *name)
{
    size_t length = strlen(name);
    size_t suffixLength = sizeof(kSuffix) - 1;
    return name[0] != '.' && length > suffixLength && strcmp(name + length - suffixLength, kSuffix) == 0;
}

// listDropIns: the drop-in names of the open folder, sorted by their bytes.
// Returns a new array of *count new texts (the caller frees each and the
// array), or null with *count 0 when there are none or memory runs out (the
// two allocation lines are then printed).
static char **listDropIns(DIR *folder, size_t *count)
{
    char **names = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    struct dirent *item = nullptr;

    *count = 0;
    while ((item = readdir(folder)) != nullptr) {
        if (!isDropInName(item->d_name))
            continue;
        if (used == capacity) {
            // The room goes 16, 32, 64 and so on. The old array is freed only after the copy, so a
            // failed allocation leaves it whole for the cleanup.
            size_t grown = capacity == 0 ? 16 : capacity * 2;
            char **larger = static_cast<char **>(newMemSize(grown * sizeof(char *)));
            if (larger == nullptr)
                goto outOfMemory;
            if (used > 0)
                memcpy(larger, names, used * sizeof(char *));
            free(names);
            names = larger;
            capacity = grown;
        }
        // The name is copied because a later readdir may overwrite item. used rises only after
        // success, so the cleanup frees filled slots alone.
        names[used] = newMem(item->d_name);
        if (names[used] == nullptr)
            goto outOfMemory;
        used++;
    }
    // The order decides clashes, since the earlier row wins: "10-a.conf" is read before
    // "9-b.conf", as '1' sorts before '9'.
    if (used > 1)
        qsort(names, used, sizeof(char *), compareNames);
    *count = used;
    return names;

outOfMemory:
    printMemoryFail(kUnit, __LINE__);
    for (size_t i = 0; i < used; i++)
        free(names[i]);
    free(names);
    return nullptr;
}

// readCheckedFolder: the rows of the drop-in files of folder, open and
// checked as folderFd (which it closes). Returns the number of rows added.
static int readCheckedFolder(int folderFd, const char *folder)
{
    ReadState state = {};
    char text[REGISTRY_TEXT_SIZE];
    const char *why = nullptr;
    DIR *listing = nullptr;
    char **names = nullptr;
    size_t count = 0;

    listing = fdopendir(folderFd);
    if (listing == nullptr) {
        close(folderFd);
        snprintf(text, sizeof(text), "Ignored, %s cannot be listed", folder);
        printfColorWarningLine(kFolderLabel, text);
        goto done;
    }
    names = listDropIns(listing, &count);
    for (size_t i = 0; i < count; i++) {
        char path[REGISTRY_PATH_SIZE];
        snprintf(path, sizeof(path), "%s/%s", folder, names[i]);
        // Opened relative to the checked folder, so the file is the one in
        // it, whatever the path names meanwhile.
        int fd = openTrusted(dirfd(listing), names[i], false, true, &why);
        if (fd >= 0) {
            readDropIn(&state, fd, path);
        } else if (why != nullptr) {
            snprintf(text, sizeof(text), "Ignored, %s %s", path, why);
            printfColorWarningLine(kFileLabel, text);
        }
        free(names[i]);
    }
    free(names);
    closedir(listing);
    if (state.pastMaximum > 0) {
        snprintf(text, sizeof(text),
                 "Skipped, %d rows past the maximum of %d registered rows, the first at %s",
                 state.pastMaximum, TOLVARINE_PATH_REGISTERED_MAX, state.firstPastMaximum);
        printfColorWarningLine(kRowLabel, text);
    }
done:
    printfColorLine("Registered adapters: ", state.added);
    return state.added;
}

int TolvarinePathRegistry_readFolder(const char *folder)
{
    char text[REGISTRY_TEXT_SIZE];
    const char *why = nullptr;

    if (folder == nullptr) {
        printNullParameter("folder", kUnit, __LINE__);
        return 0;
    }
    printfColorLine(kFolderLabel, folder);
    int folderFd = openTrusted(AT_FDCWD, folder, true, true, &why);
    if (folderFd < 0) {
        if (why != nullptr) {
            snprintf(text, sizeof(text), "Ignored, %s %s", folder, why);
            printfColorWarningLine(kFolderLabel, text);
        }
        printfColorLine("Registered adapters: ", 0);
        return 0;
    }
    return readCheckedFolder(folderFd, folder);
}

int TolvarinePathRegistry_load(const char *executePath)
{
    char folder[PATH_MAX];
    char text[REGISTRY_TEXT_SIZE];
    char where[PATH_MAX];
    const char *why = nullptr;

    if (executePath == nullptr) {
        printNullParameter("executePath", kUnit, __LINE__);
        return 0;
    }
    int length = snprintf(folder, sizeof(folder), "%s/%s", executePath, TOLVARINE_REGISTRY_FOLDER);
    if (length < 0 || (size_t)length >= sizeof(folder)) {
        printfColorWarningLine(kFolderLabel, "Ignored, the path of the folder is too long");
        return 0;
    }
    printfColorLine(kFolderLabel, folder);
    // The rule of the adapter libraries: the executable's folder and the
    // way down from it are checked as well as the folder itself.
    int folderFd = openTrustedBelow(executePath, TOLVARINE_REGISTRY_FOLDER, true, where, sizeof(where), &why);
    if (folderFd < 0) {
        // A folder that does not exist registers nothing, and is no fault.
        bool isMissing = why != nullptr && strcmp(why, "does not exist") == 0 && strcmp(where, folder) == 0;
        if (why != nullptr && !isMissing) {
            snprintf(text, sizeof(text), "Ignored, %s %s", where, why);
            printfColorWarningLine(kFolderLabel, text);
        }
        printfColorLine("Registered adapters: ", 0);
        return 0;
    }
    return readCheckedFolder(folderFd, folder);
}
