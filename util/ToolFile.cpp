// ToolFile: files, the trusted open, random bytes, the session identifier
// and adapter libraries.
#include "util/ToolFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/ToolConsole.h"
#include "util/ToolMemory.h"
#include "util/ToolText.h"

// Wraps the system's file, random-device and library-unload calls so that a caller gets one plain
// result, such as a bool, a new heap text or an open descriptor. genUUID draws its bytes from
// getSecureRandom, and Tolvarine_CopyFile hands each block it reads to writeFully. Descriptors
// opened here are closed before the function returns, except the one openTrusted passes to its
// caller on success. The only state kept between calls is randomSourcePath, which getSecureRandom
// loads anew each time.
static const char kUnit[] = "Tool";

static const int READ_PIECE_SIZE = 512;
static const size_t COPY_BUFFER_SIZE = 16384;
static const char UUID_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
static const int UUID_RANDOM_BYTES = 8;

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

bool isFileExist(const char *path)
{
    if (path == nullptr) {
        printNullParameter("inputFileName", kUnit, __LINE__);
        return false;
    }
    // stat follows links, so a link whose target is gone counts as absent, as does a path that
    // cannot be examined.
    struct stat info;
    return stat(path, &info) == 0;
}

char *readFile(const char *path, const char *mode)
{
    FILE *file = nullptr;
    char piece[READ_PIECE_SIZE];
    char *result = nullptr;
    size_t length = 0;
    unsigned long long pieces = 0;

    if (path == nullptr) {
        printfColorWarningLine("inputPath is null", "");
        return nullptr;
    }
    if (checkNoValue(mode)) {
        printfColorWarningLine("inputMode is empty", "");
        return nullptr;
    }
    file = fopen(path, mode);
    if (file == nullptr) {
        printfColorWarningLine("Read file pointer is null", "");
        return nullptr;
    }
    // fgets stops at a newline, so a short line uses up a whole piece: ten lines of 20 bytes ask
    // for 5121 bytes to hold 200. A piece brings at most 511 bytes, so the text fits, and the
    // block's zero fill ends it.
    while (fgets(piece, sizeof piece, file) != nullptr) {
        pieces++;
        // The text grows by one piece buffer at a time: after k pieces the
        // block holds k * 512 + 1 bytes.
        char *grown = (char *)newMemSize(pieces * READ_PIECE_SIZE + 1);
        if (grown == nullptr) {
            // The text gathered so far is dropped, so the caller gets null rather than a shortened
            // file.
            free(result);
            result = nullptr;
            break;
        }
        size_t pieceLength = strlen(piece);
        if (result != nullptr)
            memcpy(grown, result, length);
        memcpy(grown + length, piece, pieceLength);
        length += pieceLength;
        free(result);
        result = grown;
    }
    fclose(file);
    return result;
}

static const char RANDOM_DEVICE[] = "/dev/urandom";
static std::atomic<const char *> randomSourcePath{RANDOM_DEVICE};

void setRandomSourcePath(const char *path)
{
    randomSourcePath.store(path != nullptr ? path : RANDOM_DEVICE);
}

bool getSecureRandom(void *buffer, int count)
{
    if (count > 0 && buffer == nullptr) {
        printNullParameter("buffer", kUnit, __LINE__);
        return false;
    }
    // The source is opened first: without one even an empty read fails.
    int fd = open(randomSourcePath.load(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (count <= 0) {
        close(fd);
        return true;
    }
    unsigned char *bytes = (unsigned char *)buffer;
    size_t wanted = (size_t)count;
    size_t got = 0;
    // read may deliver less than asked, so got marks where the next call goes on. End of input and
    // errors other than EINTR leave the loop, and the shortfall is judged after the close.
    while (got < wanted) {
        ssize_t n = read(fd, bytes + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got < wanted) {
        // Bytes that could not be read are zero, and the caller must know
        // that they are no randomness.
        memset(bytes + got, 0, wanted - got);
        return false;
    }
    return true;
}

char *genUUID()
{
    unsigned char randomBytes[UUID_RANDOM_BYTES] = {0};
    char characters[UUID_RANDOM_BYTES + 1] = {0};
    char text[UUID_RANDOM_BYTES + 8] = {0};

    getSecureRandom(randomBytes, sizeof randomBytes);
    for (int i = 0; i < UUID_RANDOM_BYTES; i++) {
        // Each byte counts as a signed char widened to 64 bits, reduced as an
        // unsigned 64-bit number: bytes 128-255 pick (b + 12) mod 36.
        uint64_t widened = (uint64_t)(int64_t)(signed char)randomBytes[i];
        // Byte 65 gives 65 mod 36 = 29, 'T'; byte 200 gives 212 mod 36 = 32, 'W'.
        characters[i] = UUID_ALPHABET[widened % 36];
    }
    explicit_bzero(randomBytes, sizeof randomBytes);
    snprintf(text, sizeof text, "%s_SID", characters);
    return newMem(text);
}

bool writeFully(int fd, const char *data, size_t length)
{
    // After a short write the next call starts at the first unwritten byte. A length of 0 succeeds
    // without touching fd.
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= (size_t)written;
    }
    return true;
}

bool Tolvarine_CopyFile(const char *source, const char *destination)
{
    int in = -1;
    int out = -1;
    struct stat info;
    bool isCopied = false;
    char buffer[COPY_BUFFER_SIZE];

    printfColorLine("Copyfile source: ", source);
    printfColorLine("Copyfile end: ", destination);
    if (source == nullptr || destination == nullptr)
        return false;

    in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // The mode is taken from the open descriptor, so it belongs to the file whose bytes are read.
    // The 0777 mask below drops the set-user-ID, set-group-ID and sticky bits, and open applies
    // the mode only when it creates the file.
    if (fstat(in, &info) != 0)
        goto done;
    // The copy is loaded as code: it is never written through a link that
    // someone else left at the destination.
    out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777);
    if (out < 0)
        goto done;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            goto done;
        if (n == 0)
            break;
        if (!writeFully(out, buffer, (size_t)n))
            goto done;
    }
    isCopied = true;
done:
    // close can report a write error that was delayed until then, so its failure turns a finished
    // copy into a failed one.
    if (out >= 0 && close(out) != 0)
        isCopied = false;
    if (in >= 0)
        close(in);
    return isCopied;
}

int openTrusted(int atFolder, const char *path, bool isFolder, bool mayRootOwn, const char **why)
{
    struct stat info;
    const char *refusal = nullptr;
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0);
    int fd = -1;

    if (why == nullptr)
        return -1;
    *why = "cannot be opened";
    if (path == nullptr)
        return -1;
    // O_NONBLOCK: a fifo left at the path must not hang the caller in open.
    fd = openat(atFolder, path, flags);
    if (fd < 0) {
        if (errno == ENOENT)
            *why = nullptr;
        else if (errno == ELOOP)
            *why = "is a symbolic link";
        else if (errno == ENOTDIR && isFolder)
            // O_DIRECTORY answers a link with ENOTDIR before O_NOFOLLOW does.
            *why = fstatat(atFolder, path, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)
                       ? "is a symbolic link"
                       : "is not a directory";
        return -1;
    }
    // The checks run on the descriptor, not the path, so what is judged is the very object the
    // caller will read. The first refusal wins: with isFolder false, another user's folder is
    // reported as "is not a regular file". Mode 0644 passes the last test; 0664 fails it through
    // its group write bit.
    if (fstat(fd, &info) != 0)
        refusal = "cannot be checked";
    else if (isFolder && !S_ISDIR(info.st_mode))
        refusal = "is not a directory";
    else if (!isFolder && !S_ISREG(info.st_mode))
        refusal = "is not a regular file";
    else if (info.st_uid != geteuid() && !(mayRootOwn && info.st_uid == 0))
        refusal = "belongs to another user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = "is writable by group or others";
    if (refusal != nullptr) {
        close(fd);
        *why = refusal;
        return -1;
    }
    *why = nullptr;
    return fd;
}

// Copies text into where (size bytes) when there is room for it.
static void noteWhere(char *where, size_t size, const char *text)
{
    if (where != nullptr && size > 0)
        snprintf(where, size, "%s", text);
}

// Whether a step of path (each folder on the way, and the end) is a
// symbolic link.
static bool hasLinkStep(const char *path)
{
    char step[PATH_MAX];
    size_t length = strlen(path);
    if (length >= sizeof(step))
        return false;
    for (size_t end = 1; end <= length; end++) {
        if (end < length && path[end] != '/')
            continue;
        memcpy(step, path, end);
        step[end] = '\0';
        struct stat info;
        if (lstat(step, &info) == 0 && S_ISLNK(info.st_mode))
            return true;
    }
    return false;
}

int openTrustedBelow(const char *top, const char *path, bool isFolder, char *where, size_t size,
                     const char **why)
{
    char *realTop = nullptr;
    char *realPath = nullptr;
    char joined[PATH_MAX];
    int fd = -1;
    int next = -1;
    size_t topLength = 0;
    char *component = nullptr;
    char *rest = nullptr;

    noteWhere(where, size, "");
    if (why == nullptr)
        return -1;
    *why = "cannot be opened";
    if (top == nullptr || path == nullptr)
        return -1;
    int length = path[0] == '/' ? snprintf(joined, sizeof(joined), "%s", path)
                                : snprintf(joined, sizeof(joined), "%s/%s", top, path);
    if (length < 0 || (size_t)length >= sizeof(joined)) {
        noteWhere(where, size, path);
        *why = "cannot be resolved";
        return -1;
    }
    realTop = realpath(top, nullptr);
    if (realTop == nullptr) {
        noteWhere(where, size, top);
        *why = errno == ENOENT ? "does not exist" : "cannot be resolved";
        goto done;
    }
    // The links are resolved first, to see where the path leads; the walk
    // below then takes each step through a checked folder and follows no
    // link, so a step swapped for a link meanwhile is refused, not followed.
    realPath = realpath(joined, nullptr);
    if (realPath == nullptr) {
        noteWhere(where, size, joined);
        *why = errno == ENOENT ? "does not exist" : "cannot be resolved";
        goto done;
    }
    topLength = strlen(realTop);
    if (strcmp(realTop, "/") == 0)
        topLength = 0;
    if (strncmp(realPath, realTop, topLength) != 0 || realPath[topLength] != '/' ||
        realPath[topLength + 1] == '\0') {
        noteWhere(where, size, joined);
        *why = hasLinkStep(joined) ? "leads outside through a symbolic link" : "lies outside";
        goto done;
    }
    fd = openTrusted(AT_FDCWD, realTop, true, true, why);
    if (fd < 0) {
        noteWhere(where, size, realTop);
        if (*why == nullptr)
            *why = "does not exist";
        goto done;
    }
    rest = realPath + topLength + 1;
    while (rest != nullptr) {
        component = rest;
        rest = strchr(rest, '/');
        // realPath ends after this step for now, so it names the step.
        if (rest != nullptr)
            *rest = '\0';
        next = openTrusted(fd, component, rest != nullptr || isFolder, true, why);
        close(fd);
        fd = next;
        if (fd < 0) {
            noteWhere(where, size, realPath);
            if (*why == nullptr)
                *why = "does not exist";
            goto done;
        }
        if (rest != nullptr)
            *rest++ = '/';
    }
    *why = nullptr;
done:
    free(realTop);
    free(realPath);
    return fd;
}

bool deleteFile(const char *path)
{
    if (path == nullptr) {
        printNullParameter("inputFilePath", kUnit, __LINE__);
        return false;
    }
    // remove also takes an empty folder, and for a link it removes the link itself, not its
    // target.
    return remove(path) == 0;
}

bool CP_FreeLibrary(void *handle)
{
    if (handle == nullptr) {
        printfColorWarningLine("FreeLibrary: ", "NULL");
        return true;
    }
    if (dlclose(handle) == 0)
        return true;
    // dlerror gives the latest error and clears it, so it is read once, before another dl call
    // could replace the text.
    const char *error = dlerror();
    if (error == nullptr)
        return true;
    printfColorWarningLine("Free library error code: ", error);
    return false;
}
