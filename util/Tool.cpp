// The helper half of Tool: memory, bounded copies, texts, numbers, files,
// random bytes, identifiers and libraries.
#include "util/Tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives the rest of the program checked wrappers for memory, strings, number parsing, file access,
// random bytes and library unloading. Every block handed out here comes from newMemSize, whose
// zero filling newMem, getRangeValue, readFile and getSubStringList rely on for terminators.
// Returned texts belong to the caller and are released with free, lists with freeSubStringList.
// Failures are reported by null, false or -1; charToLong, where 0 is also a valid result, leaves
// its verdict in a per-thread code instead. Two process-wide atomics, the failure countdown and
// the random source path, can be changed while other threads run.
static const char kUnit[] = "Tool";

static const int READ_PIECE_SIZE = 512;
static const size_t COPY_BUFFER_SIZE = 16384;
// genUUID reduces its values modulo 36, so this text must keep exactly 36 characters.
static const char UUID_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
static const int UUID_RANDOM_BYTES = 8;

static const int32_t CODE_NOT_A_NUMBER = 61003;
static const int32_t CODE_NULL_TEXT = 61004;

// One code per thread: a conversion in one thread cannot disturb what isCharToLongError reports in
// another.
thread_local std::atomic<int32_t> LastErrorCode{0};

// Counts down to the call of newMemSize that is to fail; 0 when none is.
static std::atomic<unsigned long long> memFailCountdown{0};

#ifdef TOLVARINE_ALLOC_FAULTS
// The fault build arms the countdown before main, from the environment.
static const bool isCountdownArmed = [] {
    const char *nth = getenv("TOLVARINE_ALLOC_FAIL_AT");
    // Text that does not begin with a number parses as 0, which leaves the countdown off.
    if (nth != nullptr && nth[0] != '\0')
        memFailCountdown.store(strtoull(nth, nullptr, 10), std::memory_order_relaxed);
    return true;
}();
#endif

// Takes one step off the countdown and tells whether this call is the one to fail. Armed with 3,
// successive calls move it 3 to 2, 2 to 1 and 1 to 0, and only the third gets true; at 0 it stays
// put. The compare-and-swap lets just one thread take the step from 1, and a lost race reloads
// left before the next try.
bool isNewMemFailDue()
{
    unsigned long long left = memFailCountdown.load(std::memory_order_relaxed);
    while (left != 0) {
        if (memFailCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

void *newMemSize(unsigned long long size)
{
    // Zero and oversize requests return null without a failure line and without using up a
    // countdown step. The largest accepted size is 2147483647, for which the division below still
    // gives 2; one byte more gives 1.
    if (size == 0)
        return nullptr;
    // Blocks of 2^31 bytes or more are refused outright.
    if (4294967295ULL / size <= 1)
        return nullptr;
    // Zero-filled as calloc's blocks are; malloc serves small blocks from
    // the thread's cache, which glibc's calloc bypasses.
    void *block = isNewMemFailDue() ? nullptr : malloc((size_t)size);
    if (block == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    // Callers depend on this fill: they copy only the characters and never write the terminating
    // zero or the closing null entry themselves.
    memset(block, 0, (size_t)size);
    return block;
}

// Duplicates text into a block the caller frees. A null text gives null silently, so a null result
// means a memory failure only when text was not null.
char *newMem(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text);
    char *copy = (char *)newMemSize((unsigned long long)length + 1);
    if (copy == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    memcpy(copy, text, length);
    return copy;
}

// 1 makes the very next counted allocation fail, 0 disarms. The line buffer of vlog draws on the
// same countdown, so a long log line can use up a step.
void setNewMemFailAt(unsigned long long nth) { memFailCountdown.store(nth, std::memory_order_relaxed); }

// Appends "<unit>:<line>" to the file named by the environment, in the fault build only. It works
// with a stack buffer and plain write, so recording a failed allocation never asks newMemSize for
// another one.
void recordMemoryFailSite(const char *unit, int line)
{
#ifdef TOLVARINE_ALLOC_FAULTS
    const char *path = getenv("TOLVARINE_ALLOC_SITES_FILE");
    if (path == nullptr || path[0] == '\0')
        return;
    char text[128];
    // snprintf returns the length the full text would need, so a line that was cut is recognised
    // here and left out.
    int length = snprintf(text, sizeof text, "%s:%d\n", unit != nullptr ? unit : "", line);
    if (length <= 0 || (size_t)length >= sizeof text)
        return;
    // One write to a file opened for appending: lines of several threads and
    // processes never mix.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t written = write(fd, text, (size_t)length);
    (void)written;
    close(fd);
#else
    (void)unit;
    (void)line;
#endif
}

// ---------------------------------------------------------------------------
// Bounded copies
// ---------------------------------------------------------------------------

void ArrayCopy(char *dest, uint32_t size, const char *source)
{
    if (dest == nullptr || source == nullptr || size == 0)
        return;
    // Reads at most size - 1 characters of source, so a longer text is cut: with size 8,
    // "abcdefghij" becomes "abcdefg". memmove permits source and dest to overlap.
    size_t length = strnlen(source, (size_t)size - 1);
    memmove(dest, source, length);
    dest[length] = '\0';
    // Written even after a short text, so dest must really have size bytes.
    dest[size - 1] = '\0';
}

// Takes ownership of source, which must be a terminated text from malloc. It is wiped and freed
// even when dest is null or size is 0 and nothing was copied.
void ArrayCopyFree(char *dest, uint32_t size, char *source)
{
    if (source == nullptr)
        return;
    ArrayCopy(dest, size, source);
    // explicit_bzero is not optimised away before free, as a plain memset could be.
    explicit_bzero(source, strlen(source));
    free(source);
}

void StringAppend(char *buffer, uint32_t size, const char *text)
{
    if (buffer == nullptr || text == nullptr || size == 0)
        return;
    size_t used = strnlen(buffer, size);
    // No terminator within size bytes means there is nowhere to append; the buffer is only closed
    // at its last byte.
    if (used >= size) {
        buffer[size - 1] = '\0';
        return;
    }
    // One byte stays reserved for the terminator. With size 8 and "abcde" in the buffer, room is
    // 2, so appending "xyz" yields "abcdexy".
    size_t room = (size_t)size - 1 - used;
    size_t length = strnlen(text, room);
    memmove(buffer + used, text, length);
    buffer[used + length] = '\0';
}

// ---------------------------------------------------------------------------
// Texts and numbers
// ---------------------------------------------------------------------------

bool checkNoValue(const char *text) { return text == nullptr || text[0] == '\0'; }

int64_t charToLong(const char *text) { return charToLong(text, false); }

int64_t charToLong(const char *text, bool strict)
{
    LastErrorCode = 0;
    if (text == nullptr) {
        LastErrorCode = CODE_NULL_TEXT;
        return 0;
    }
    // strtoll alone would accept leading blanks, a '+' and trailing text: "12ab" gives 12 when not
    // strict, but an error when strict. A lone "-" passes this loop and is caught below, where
    // strtoll converts nothing.
    if (strict) {
        for (size_t i = 0; text[i] != '\0'; i++) {
            bool isDigit = text[i] >= '0' && text[i] <= '9';
            if (!isDigit && !(i == 0 && text[i] == '-')) {
                LastErrorCode = CODE_NOT_A_NUMBER;
                return 0;
            }
        }
    }
    char *end = nullptr;
    // strtoll sets errno only on failure, so a leftover ERANGE would make a good number look out
    // of range.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) {
        LastErrorCode = CODE_NOT_A_NUMBER;
        return 0;
    }
    return (int64_t)value;
}

// Ask right after charToLong and on the same thread, since the next conversion there resets the
// code.
bool isCharToLongError()
{
    int32_t code = LastErrorCode;
    return code == CODE_NOT_A_NUMBER || code == CODE_NULL_TEXT;
}

bool startsWith(const char *prefix, const char *text)
{
    // Tested before text, so a null prefix matches even a null text and prints nothing.
    if (prefix == nullptr)
        return true;
    if (text == nullptr) {
        printNullParameter("inputMainString", kUnit, __LINE__);
        return false;
    }
    size_t prefixLength = strlen(prefix);
    if (strlen(text) < prefixLength)
        return false;
    return memcmp(text, prefix, prefixLength) == 0;
}

// Unlike startsWith, a null text gives false without a warning. An empty suffix matches any text
// that is not null.
bool endsWith(const char *suffix, const char *text)
{
    if (suffix == nullptr)
        return true;
    if (text == nullptr)
        return false;
    size_t suffixLength = strlen(suffix);
    size_t textLength = strlen(text);
    if (suffixLength > textLength)
        return false;
    return memcmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

// Copies the half-open range from start up to, but not including, end: "abcdef" with 1 and 4 gives
// "bcd". Equal bounds give an allocated empty text, not null. end is not compared with the length
// of text, so the caller must keep the range inside it.
char *getRangeValue(const char *text, int start, int end)
{
    if (text == nullptr) {
        printNullParameter("input", kUnit, __LINE__);
        return nullptr;
    }
    if (end < start || start < 0)
        return nullptr;
    size_t length = (size_t)(end - start);
    char *result = (char *)newMemSize((unsigned long long)length + 1);
    if (result == nullptr)
        return nullptr;
    memcpy(result, text + start, length);
    return result;
}

char *UpToLow(const char *text)
{
    if (text == nullptr) {
        printNullParameter("input", kUnit, __LINE__);
        return nullptr;
    }
    char *result = newMem(text);
    if (result == nullptr)
        return nullptr;
    // Changes ASCII letters only, whatever the locale; bytes of multibyte characters stay as they
    // are.
    for (char *p = result; *p != '\0'; p++) {
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p - 'A' + 'a');
    }
    return result;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

bool isFileExist(const char *path)
{
    if (path == nullptr) {
        printNullParameter("inputFileName", kUnit, __LINE__);
        return false;
    }
    struct stat info;
    // stat follows links and accepts any file type, so a folder counts as existing. Any stat
    // error, such as an unsearchable parent folder, gives false.
    return stat(path, &info) == 0;
}

// Joins the fgets pieces into one text that the caller frees. An empty file gives null, just as a
// failed open does.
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
    while (fgets(piece, sizeof piece, file) != nullptr) {
        pieces++;
        // The text grows by one piece buffer at a time: after k pieces the
        // block holds k * 512 + 1 bytes.
        char *grown = (char *)newMemSize(pieces * READ_PIECE_SIZE + 1);
        // When memory runs out, the text read so far is given up rather than returned cut short.
        if (grown == nullptr) {
            free(result);
            result = nullptr;
            break;
        }
        size_t pieceLength = strlen(piece);
        if (result != nullptr)
            memcpy(grown, result, length);
        // Always fits: a piece holds at most 511 characters while the block grows by 512. Three
        // lines of 10 characters fill 30 bytes of a 1537-byte block.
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

// Only the pointer is kept, so path must stay valid for as long as it is set. Null goes back to
// the default device.
void setRandomSourcePath(const char *path) { randomSourcePath.store(path != nullptr ? path : RANDOM_DEVICE); }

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
    // A read may deliver fewer bytes than asked for; an interrupted one is repeated, while end of
    // file or an error ends the loop with got short.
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
    // Needs 13 bytes: eight characters, "_SID" and the terminator.
    char text[UUID_RANDOM_BYTES + 8] = {0};

    getSecureRandom(randomBytes, sizeof randomBytes);
    for (int i = 0; i < UUID_RANDOM_BYTES; i++) {
        // Each byte counts as a signed char widened to 64 bits, reduced as an
        // unsigned 64-bit number: bytes 128-255 pick (b + 12) mod 36.
        uint64_t widened = (uint64_t)(int64_t)(signed char)randomBytes[i];
        // Byte 65 picks index 29, 'T'; byte 200 picks 212 mod 36 = 32, 'W'.
        characters[i] = UUID_ALPHABET[widened % 36];
    }
    explicit_bzero(randomBytes, sizeof randomBytes);
    snprintf(text, sizeof text, "%s_SID", characters);
    return newMem(text);
}

// Splits text at each delimiter into separately allocated fields, ended by a null entry. "a,b,"
// gives "a", "b" and "". A null or empty text or delimiter gives a list with no fields, so a null
// return means that memory ran out.
char **getSubStringList(const char *text, const char *delimiter)
{
    if (checkNoValue(text) || checkNoValue(delimiter))
        return (char **)newMemSize(sizeof(char *));

    size_t delimiterLength = strlen(delimiter);
    size_t textLength = strlen(text);
    // Count the fields first so the array is taken in one piece.
    size_t fields = 0;
    const char *start = text;
    const char *found;
    while ((found = strstr(start, delimiter)) != nullptr) {
        fields++;
        start = found + delimiterLength;
    }
    if (*start != '\0')
        fields++;
    // After a closing delimiter start points at the terminator, so the empty last field has to be
    // counted separately.
    bool hasTrailingField = endsWith(delimiter, text);
    if (hasTrailingField)
        fields++;

    char **list = (char **)newMemSize((unsigned long long)(fields + 1) * sizeof(char *));
    if (list == nullptr)
        return nullptr;
    size_t index = 0;
    start = text;
    // Must walk exactly as the counting loop did, because the array has room for just those fields
    // and the null entry.
    while ((found = strstr(start, delimiter)) != nullptr) {
        list[index] = getRangeValue(start, 0, (int)(found - start));
        if (list[index] == nullptr)
            goto fail;
        index++;
        start = found + delimiterLength;
    }
    if (*start != '\0') {
        list[index] = getRangeValue(start, 0, (int)(text + textLength - start));
        if (list[index] == nullptr)
            goto fail;
        index++;
    }
    if (hasTrailingField) {
        list[index] = newMem("");
        if (list[index] == nullptr)
            goto fail;
        index++;
    }
    return list;

fail:
    // Entries not yet filled are still null, so the partly built list is already properly ended.
    freeSubStringList(list);
    return nullptr;
}

void freeSubStringList(char **list)
{
    if (list == nullptr)
        return;
    for (char **entry = list; *entry != nullptr; entry++)
        free(*entry);
    free(list);
}

// Repeats write until all bytes are out, since one call may take only part of them. After false,
// some of the data may already have been written.
bool writeFully(int fd, const char *data, size_t length)
{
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
    // Declared before the first goto because C++ forbids jumping over initialisations; -1 tells
    // the cleanup which descriptors were never opened.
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
    if (fstat(in, &info) != 0)
        goto done;
    // The copy is loaded as code: it is never written through a link that
    // someone else left at the destination.
    out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777);
    // The mode passed to open counts only for a newly created file and is reduced by the umask; an
    // existing destination keeps its own. From here on it is truncated, even if the copy then
    // fails.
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
    // Some file systems report a failed write only at close, so its result decides too.
    if (out >= 0 && close(out) != 0)
        isCopied = false;
    if (in >= 0)
        close(in);
    return isCopied;
}

// Opens path relative to atFolder and then checks the object's type, owner and write permissions.
// Success gives a descriptor the caller closes, with *why null. On -1, a null *why means that
// nothing exists there, otherwise it is a constant text not to be freed. With a null why nothing
// is opened.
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
    // Checks the open descriptor, not the path, so the verdict holds for the very object returned
    // even if the path is replaced meanwhile. Mode 0644 passes the last test, 0664 does not.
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

bool deleteFile(const char *path)
{
    if (path == nullptr) {
        printNullParameter("inputFilePath", kUnit, __LINE__);
        return false;
    }
    // remove also deletes an empty folder.
    return remove(path) == 0;
}

// A null handle counts as freed, though with a warning.
bool CP_FreeLibrary(void *handle)
{
    if (handle == nullptr) {
        printfColorWarningLine("FreeLibrary: ", "NULL");
        return true;
    }
    if (dlclose(handle) == 0)
        return true;
    // dlerror clears its message when read, so it is called once and kept. A failed dlclose
    // without a message is reported as success.
    const char *error = dlerror();
    if (error == nullptr)
        return true;
    printfColorWarningLine("Free library error code: ", error);
    return false;
}
