// tolvarine-adapter-check: loads an adapter library the way the service does,
// makes the service's own calls and the page's calls through each entry point
// the library exports, and reports what meets the adapter contract.
//
// The checks run in a child process, so an adapter that crashes, hangs or
// exits is reported instead of ending the check; the child leaves its tally
// and the step it is in in a shared block that the parent reads afterwards.
// Every load is of a private copy in a private folder, as in the service.
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "AdapterCheckReport.h"
#include "AdapterRegistration.h"
#include "format/Json.h"
#include "session/AdapterLibrary.h"
#include "session/CheckVersion.h"
#include "session/TolvarineAdapter.h"
#include "session/TolvarinePathTable.h"
#include "session/TolvarinePathRegistry.h"
#include "util/Tool.h"

#define CHECK_MAX_CALLS 32
// The page map holds 128 units; FunctionName takes one.
#define CHECK_MAX_PARAMS 120
// The service takes over at most this much of an answer and cuts the rest.
#define CHECK_ANSWER_MAX (16u * 1024u * 1024u)
// Longest component name of the path table.
#define CHECK_COMPONENT_MAX 23
// How much of an answer the report shows.
#define CHECK_SHOWN_MAX 120

#define EXIT_PASSED 0
#define EXIT_FAILED 1
#define EXIT_USAGE 2

enum EntryKind { ENTRY_MAP = 1, ENTRY_TEXT = 2 };

// One page function to call, with its parameters.
struct PageCall {
    const char *functionName;
    const char *expected; // null: any answer but a result code
    const char *keys[CHECK_MAX_PARAMS];
    const char *values[CHECK_MAX_PARAMS];
    int paramCount;
};

struct CheckOptions {
    const char *adapterPath;
    const char *origin;
    const char *minLibVersion;
    int entries; // ENTRY_* bits; 0: each exported one
    bool isRefusalExpected;
    bool isRegistering;        // --register
    const char *pathId;        // --path-id, or null
    const char *installFolder; // --install, or null
    unsigned timeoutSeconds;
    PageCall calls[CHECK_MAX_CALLS];
    int callCount;
};

// Shared between the child that runs the checks and the parent.
struct CheckTally {
    int passed;
    int failed;
    int warned;
    char step[256];
};

// The loaded library of one session, loaded and called through the
// service's own loader (session/AdapterLibrary.h).
struct LoadedAdapter {
    AdapterLibrary library;
    char path[4096];
};

// What one call answered: a copy of the text (null for a null answer).
struct Answer {
    char *text;
    bool isNull;
    bool isCut;
};

static CheckTally *Tally = nullptr;
// Short enough that every copy path below fits its 4096-byte buffer.
static char PrivateFolder[1024];
static char ComponentName[256];
static char LibraryFolder[256];

static const char kUsage[] =
    "Usage: tolvarine-adapter-check [OPTION]... ADAPTER.so\n"
    "Loads a Tolvarine adapter library the way the service does, makes the\n"
    "service's own calls (origin check, version query, release notice) and the\n"
    "page functions given, through each entry point the library exports, and\n"
    "reports what meets the adapter contract.\n"
    "\n"
    "  -o, --origin ORIGIN        origin for the origin check (default https://localhost)\n"
    "  -m, --min-version VERSION  minLibVersion a page demands (default 0.0.0.0)\n"
    "  -f, --function NAME        page function to call after the checks; repeat for\n"
    "                             more calls in the same session\n"
    "  -p, --param KEY=VALUE      parameter of the last --function (repeatable)\n"
    "  -x, --expect TEXT          the last --function must answer exactly TEXT\n"
    "  -e, --entry map|text|both  entry points to drive (default: each one exported)\n"
    "  -r, --expect-refusal       the origin check must refuse ORIGIN\n"
    "  -t, --timeout SECONDS      longest wait for one answer (default 10)\n"
    "      --register             when every check passed, print the drop-in row that\n"
    "                             registers the adapter with the service installed\n"
    "                             beside this tool, checked against its rows\n"
    "      --path-id ID           the row's PathID (32 hex digits 0-9 A-F); default: the\n"
    "                             adapter's registered one, else a new random one\n"
    "      --install DIR          write the row to DIR/<LibDir>-<ComName>.conf (mode\n"
    "                             0644), DIR being the installation's adapters.d\n"
    "  -h, --help                 this text\n"
    "\n"
    "Exit status: 0 when every check passed (and the row was registered), 1 when one\n"
    "failed, 2 on a usage error.\n";

// ---- report --------------------------------------------------------------

void report(Verdict verdict, const char *format, ...)
{
    static const char *const kTags[] = {"PASS", "FAIL", "WARN", "    "};
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    printf("  %s  %s\n", kTags[verdict], text);
    fflush(stdout);
    if (verdict == VERDICT_PASS)
        Tally->passed++;
    else if (verdict == VERDICT_FAIL)
        Tally->failed++;
    else if (verdict == VERDICT_WARN)
        Tally->warned++;
}

void heading(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    putchar('\n');
    fflush(stdout);
}

// Names the step the child is in, for the parent's report of a crash.
static void setStep(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void setStep(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(Tally->step, sizeof(Tally->step), format, arguments);
    va_end(arguments);
}

// text quoted for the report: control bytes as \xNN, cut after
// CHECK_SHOWN_MAX bytes with the full length added.
static void quote(const char *text, char *out, size_t size)
{
    size_t used = 0;
    size_t length = strlen(text);
    out[used++] = '"';
    for (size_t i = 0; i < length && i < CHECK_SHOWN_MAX && used + 8 < size; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            used += (size_t)snprintf(out + used, size - used, c == '"' || c == '\\' ? "\\%c" : "\\x%02X", c);
        else
            out[used++] = (char)c;
    }
    out[used++] = '"';
    out[used] = '\0';
    if (length > CHECK_SHOWN_MAX)
        snprintf(out + used, size - used, "... (%zu bytes)", length);
}

// Whether text begins with a number in 61001..61999, read as the service
// reads the answer of a version query; the number goes to *code.
static bool isErrorCode(const char *text, long long *code)
{
    int64_t leading = charToLong(text);
    if (isCharToLongError() || leading < TOLVARINE_ADAPTER_ERROR_MIN || leading > TOLVARINE_ADAPTER_ERROR_MAX)
        return false;
    *code = leading;
    return true;
}

// The first field of version that is not a plain number (digits, with
// blanks ignored and "," separating like "."), copied into field; false when
// every field is one.
static bool findWordField(const char *version, char *field, size_t size)
{
    char text[512] = {0};
    size_t kept = 0;
    for (size_t i = 0; version[i] != '\0' && kept + 1 < sizeof(text); i++) {
        if (version[i] != ' ')
            text[kept++] = version[i] == '.' ? ',' : version[i];
    }
    char **fields = getSubStringList(text, ",");
    bool isFound = false;
    for (size_t i = 0; fields != nullptr && fields[i] != nullptr && !isFound; i++) {
        charToLong(fields[i], true);
        if (isCharToLongError()) {
            ArrayCopy(field, (uint32_t)size, fields[i]);
            isFound = true;
        }
    }
    freeSubStringList(fields);
    return isFound;
}

// ---- options -------------------------------------------------------------

// Options with a long name only.
enum { OPTION_REGISTER = 256, OPTION_PATH_ID, OPTION_INSTALL };

static bool parseOptions(int argc, char **argv, CheckOptions *options)
{
    static const struct option kLong[] = {
        {"origin", required_argument, nullptr, 'o'},
        {"min-version", required_argument, nullptr, 'm'},
        {"function", required_argument, nullptr, 'f'},
        {"param", required_argument, nullptr, 'p'},
        {"expect", required_argument, nullptr, 'x'},
        {"entry", required_argument, nullptr, 'e'},
        {"expect-refusal", no_argument, nullptr, 'r'},
        {"timeout", required_argument, nullptr, 't'},
        {"register", no_argument, nullptr, OPTION_REGISTER},
        {"path-id", required_argument, nullptr, OPTION_PATH_ID},
        {"install", required_argument, nullptr, OPTION_INSTALL},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    options->origin = "https://localhost";
    options->minLibVersion = "0.0.0.0";
    options->timeoutSeconds = 10;

    int option = 0;
    while ((option = getopt_long(argc, argv, "o:m:f:p:x:e:rt:h", kLong, nullptr)) != -1) {
        PageCall *last = options->callCount > 0 ? &options->calls[options->callCount - 1] : nullptr;
        switch (option) {
        case 'o':
            options->origin = optarg;
            break;
        case 'm':
            options->minLibVersion = optarg;
            break;
        case 'f':
            if (options->callCount == CHECK_MAX_CALLS) {
                fprintf(stderr, "tolvarine-adapter-check: at most %d --function calls\n", CHECK_MAX_CALLS);
                return false;
            }
            options->calls[options->callCount++].functionName = optarg;
            break;
        case 'p': {
            char *equals = strchr(optarg, '=');
            if (last == nullptr || equals == nullptr || equals == optarg) {
                fprintf(stderr, "tolvarine-adapter-check: --param KEY=VALUE follows a --function\n");
                return false;
            }
            if (last->paramCount == CHECK_MAX_PARAMS) {
                fprintf(stderr, "tolvarine-adapter-check: at most %d parameters a call\n", CHECK_MAX_PARAMS);
                return false;
            }
            *equals = '\0';
            last->keys[last->paramCount] = optarg;
            last->values[last->paramCount++] = equals + 1;
            break;
        }
        case 'x':
            if (last == nullptr) {
                fprintf(stderr, "tolvarine-adapter-check: --expect follows a --function\n");
                return false;
            }
            last->expected = optarg;
            break;
        case 'e':
            if (strcmp(optarg, "map") == 0)
                options->entries = ENTRY_MAP;
            else if (strcmp(optarg, "text") == 0)
                options->entries = ENTRY_TEXT;
            else if (strcmp(optarg, "both") == 0)
                options->entries = ENTRY_MAP | ENTRY_TEXT;
            else {
                fprintf(stderr, "tolvarine-adapter-check: --entry takes map, text or both\n");
                return false;
            }
            break;
        case 'r':
            options->isRefusalExpected = true;
            break;
        case 't': {
            int64_t seconds = charToLong(optarg, true);
            if (isCharToLongError() || seconds < 1 || seconds > 3600) {
                fprintf(stderr, "tolvarine-adapter-check: --timeout takes 1 to 3600 seconds\n");
                return false;
            }
            options->timeoutSeconds = (unsigned)seconds;
            break;
        }
        case OPTION_REGISTER:
            options->isRegistering = true;
            break;
        case OPTION_PATH_ID:
            options->pathId = optarg;
            break;
        case OPTION_INSTALL:
            options->installFolder = optarg;
            break;
        case 'h':
            fputs(kUsage, stdout);
            exit(EXIT_PASSED);
        default:
            return false;
        }
    }
    if (!options->isRegistering && (options->pathId != nullptr || options->installFolder != nullptr)) {
        fprintf(stderr, "tolvarine-adapter-check: --path-id and --install go with --register\n");
        return false;
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "tolvarine-adapter-check: name one adapter library\n");
        return false;
    }
    options->adapterPath = argv[optind];
    return true;
}

// ---- the library file ------------------------------------------------------

// Splits the path into folder name and component name.
static void splitFileName(const char *path)
{
    std::filesystem::path file(path);
    std::string stem = file.stem().string();
    std::string folder = std::filesystem::absolute(file).parent_path().filename().string();
    ArrayCopy(ComponentName, sizeof(ComponentName), stem.c_str());
    ArrayCopy(LibraryFolder, sizeof(LibraryFolder), folder.c_str());
}

// Checks the folder and component names against the form and the rows of
// the path table: built in, and registered in the installation.
static void checkFileName(const char *path)
{
    std::filesystem::path file(path);
    bool isNameFit = file.extension() == ".so" && endsWith("Adapter", ComponentName) &&
                     strlen(ComponentName) <= CHECK_COMPONENT_MAX;
    for (const char *c = ComponentName; isNameFit && *c != '\0'; c++)
        isNameFit =
            (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_';
    if (isNameFit)
        report(VERDICT_PASS, "file name: component %s in folder %s", ComponentName, LibraryFolder);
    else
        report(VERDICT_FAIL,
               "file name %s: the service loads <folder>/<component>.so, the component "
               "a name of letters, digits and '_' ending in \"Adapter\", at most %d characters",
               file.filename().c_str(), CHECK_COMPONENT_MAX);

    int rowCount = TolvarineQueue_getPathRowCount();
    for (int i = 0; i < rowCount; i++) {
        const TolvarinePathRow *row = TolvarineQueue_getPathRow(i);
        if (strcasecmp(row->libDir, LibraryFolder) == 0 && strcasecmp(row->comName, ComponentName) == 0) {
            report(VERDICT_PASS, "path table: %s/%s, PathID %s (%s)", row->libDir, row->comName, row->pathId,
                   i < TOLVARINE_PATH_TABLE_ROWS ? "built in" : "registered");
            return;
        }
    }
    report(VERDICT_WARN, "path table: no row for %s/%s; pages get 61009 until it is registered (--register)",
           LibraryFolder, ComponentName);
}

// ---- loading -------------------------------------------------------------

// Copies source to the new file copyPath as the service makes its copies.
static bool copyLibrary(const char *source, const char *copyPath)
{
    if (!adapterLibraryCopy(source, copyPath)) {
        report(VERDICT_FAIL, "private copy %s: %s", copyPath, strerror(errno));
        return false;
    }
    return true;
}

// Whether every symbol the library needs resolves: the service binds
// lazily, so a missing function shows only when a call reaches it, and
// then the loader ends the whole service.
static void checkSymbols(const CheckOptions *options)
{
    char copyPath[4096];
    snprintf(copyPath, sizeof(copyPath), "%s/%s-symbols.so", PrivateFolder, ComponentName);
    setStep("loading a copy with every symbol bound (RTLD_NOW)");
    if (!copyLibrary(options->adapterPath, copyPath))
        return;
    void *handle = dlopen(copyPath, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        report(VERDICT_PASS, "every symbol the library needs resolves");
        dlclose(handle);
    } else {
        char reason[1024];
        ArrayCopy(reason, sizeof(reason), dlerror());
        // A library that does not load at all is reported by the session.
        void *lazy = dlopen(copyPath, RTLD_LAZY | RTLD_LOCAL);
        if (lazy != nullptr) {
            report(VERDICT_FAIL,
                   "unresolved symbol: %s; the service loads lazily, and the first call "
                   "that needs it ends the adapter's process and its session (pages get "
                   "61907; the service itself when it loads adapters in its own process)",
                   reason);
            dlclose(lazy);
        }
    }
    unlink(copyPath);
}

// Loads the session's private copy as the service does: dlopen with
// RTLD_LAZY | RTLD_LOCAL, then dlsym of both entry points. When isReported,
// says which entry points the library exports.
static bool loadAdapter(const CheckOptions *options, int session, bool isReported, LoadedAdapter *adapter)
{
    snprintf(adapter->path, sizeof(adapter->path), "%s/%s-session%d.so", PrivateFolder, ComponentName,
             session);
    setStep("loading the private copy %s", adapter->path);
    if (!copyLibrary(options->adapterPath, adapter->path))
        return false;
    char error[1024];
    char mapError[1024];
    char textError[1024];
    if (!adapterLibraryOpen(&adapter->library, adapter->path, error, sizeof(error))) {
        report(VERDICT_FAIL, "the library does not load (pages get 61902): %s", error);
        unlink(adapter->path);
        return false;
    }
    if (isReported)
        report(VERDICT_PASS, "private copy loads with dlopen(RTLD_LAZY | RTLD_LOCAL)");
    adapterLibraryFindEntries(&adapter->library, mapError, textError, sizeof(mapError));
    const TolvarineCallJsonMapMethod mapEntry = adapter->library.mapEntry;
    const TolvarineCallMethod textEntry = adapter->library.textEntry;
    if (isReported) {
        if (mapEntry != nullptr)
            report(VERDICT_PASS, "map entry %s exported; the service calls it", TOLVARINE_ADAPTER_MAP_ENTRY);
        else
            report(VERDICT_INFO, "map entry %s not exported", TOLVARINE_ADAPTER_MAP_ENTRY);
        if (textEntry != nullptr)
            report(VERDICT_PASS, "text entry %s exported%s", TOLVARINE_ADAPTER_TEXT_ENTRY,
                   mapEntry != nullptr ? "; the service leaves it unused" : "; the service calls it");
        else
            report(VERDICT_INFO, "text entry %s not exported", TOLVARINE_ADAPTER_TEXT_ENTRY);
        if (mapEntry == nullptr && textEntry == nullptr)
            report(VERDICT_FAIL,
                   "neither %s nor %s is exported (pages get 61906); build with "
                   "extern \"C\" and TOLVARINE_ADAPTER_EXPORT",
                   TOLVARINE_ADAPTER_MAP_ENTRY, TOLVARINE_ADAPTER_TEXT_ENTRY);
    }
    return true;
}

// dlclose as the service does, then whether the copy really left memory:
// one that stays would hand its old state to the next session of that name.
static void unloadAdapter(LoadedAdapter *adapter)
{
    setStep("closing the library (dlclose)");
    if (!adapterLibraryClose(&adapter->library))
        report(VERDICT_FAIL, "dlclose failed: %s", dlerror());
    if (isAdapterLibraryResident(adapter->path)) {
        report(VERDICT_WARN, "the library stays loaded after dlclose (unique symbols?); build C++ adapters "
                             "with -fno-gnu-unique so that every session gets a fresh instance");
    } else {
        report(VERDICT_PASS, "dlclose unloads the copy");
    }
    unlink(adapter->path);
}

// ---- calls ---------------------------------------------------------------

// Takes the adapter's text over at once, as the service does.
static Answer takeAnswer(const char *text)
{
    Answer answer = {nullptr, text == nullptr, false};
    if (text == nullptr)
        return answer;
    size_t length = strnlen(text, CHECK_ANSWER_MAX + 1);
    if (length > CHECK_ANSWER_MAX) {
        answer.isCut = true;
        length = CHECK_ANSWER_MAX;
    }
    answer.text = (char *)newMemSize(length + 1);
    if (answer.text != nullptr)
        memcpy(answer.text, text, length);
    return answer;
}

// Calls the entry with the map (map entry) or its JSON text (text entry),
// with a time limit; reports when the adapter changed what it was given.
static Answer callEntry(const LoadedAdapter *adapter, EntryKind entry, const TolvarineJsonMap *map,
                        const char *functionName, const char *jsonText, unsigned timeoutSeconds)
{
    const char *text = nullptr;
    char *before = nullptr;
    char *after = nullptr;

    if (entry == ENTRY_MAP) {
        before = getTolvarineMapString(map, false);
        alarm(timeoutSeconds);
        text = adapterLibraryCall(&adapter->library, ADAPTER_ENTRY_MAP, map, functionName, nullptr);
        alarm(0);
        after = getTolvarineMapString(map, false);
    } else {
        before = newMem(jsonText);
        alarm(timeoutSeconds);
        text = adapterLibraryCall(&adapter->library, ADAPTER_ENTRY_TEXT, map, functionName, jsonText);
        alarm(0);
        after = newMem(jsonText);
    }
    Answer answer = takeAnswer(text);
    if (before != nullptr && after != nullptr && strcmp(before, after) != 0)
        report(VERDICT_FAIL, "the adapter changed the %s it was given; it must only read it",
               entry == ENTRY_MAP ? "map" : "JSON text");
    free(before);
    free(after);
    return answer;
}

// One of the service's own calls: a new map of exactly functionname,
// AdapterJsonKeyCheck, TolvarineFunctionIndex and, when url is not null,
// url; the text entry gets the map's plain JSON text.
static Answer callService(const LoadedAdapter *adapter, EntryKind entry, const char *name,
                          const char *indexText, const char *url, unsigned timeoutSeconds)
{
    Answer answer = {nullptr, false, false};
    TolvarineJsonMap *map = newServiceCallMap(name, indexText, url);
    char *jsonText = nullptr;
    if (map == nullptr)
        return answer;
    if (entry == ENTRY_TEXT)
        jsonText = getTolvarineMapString(map, false);
    if (entry == ENTRY_MAP || jsonText != nullptr)
        answer = callEntry(adapter, entry, map, name, jsonText, timeoutSeconds);
    freeWipedText(jsonText);
    freeTolvarineJsonMap(map);
    return answer;
}

static void freeAnswer(Answer *answer)
{
    free(answer->text);
    answer->text = nullptr;
}

// The origin check; true when the session goes on.
static bool checkOrigin(const CheckOptions *options, const LoadedAdapter *adapter, EntryKind entry)
{
    char shown[512];
    char origin[512];
    quote(options->origin, origin, sizeof(origin));
    setStep("origin check %s (index %s)", TOLVARINE_ADAPTER_UNLOCK, TOLVARINE_ADAPTER_UNLOCK_INDEX);
    Answer answer = callService(adapter, entry, TOLVARINE_ADAPTER_UNLOCK, TOLVARINE_ADAPTER_UNLOCK_INDEX,
                                options->origin, options->timeoutSeconds);
    bool isAllowed = answer.text != nullptr && strcmp(answer.text, TOLVARINE_ADAPTER_UNLOCK_ALLOW) == 0;
    if (answer.isNull) {
        report(VERDICT_FAIL,
               "origin check for %s answered null; the contract asks for \"0\" "
               "or a refusal text",
               origin);
    } else if (answer.text == nullptr) {
        report(VERDICT_FAIL, "origin check: no memory for the call");
    } else if (isAllowed && !options->isRefusalExpected) {
        report(VERDICT_PASS, "origin check for %s: \"0\", the origin may use the adapter", origin);
    } else if (isAllowed) {
        report(VERDICT_FAIL, "origin check for %s: \"0\" allows the origin; a refusal was expected", origin);
    } else if (options->isRefusalExpected) {
        quote(answer.text, shown, sizeof(shown));
        report(answer.text[0] == '\0' ? VERDICT_WARN : VERDICT_PASS,
               "origin check for %s refused with %s, as expected; the page receives it as its "
               "result and the session ends%s",
               origin, shown, answer.text[0] == '\0' ? " (empty: the page learns nothing)" : "");
    } else {
        quote(answer.text, shown, sizeof(shown));
        report(VERDICT_FAIL,
               "origin check for %s: %s refuses an origin that was to be allowed; "
               "pages from it get that text as their result and no session (give -r when the "
               "refusal is meant)",
               origin, shown);
    }
    freeAnswer(&answer);
    return isAllowed;
}

// The version query and the checks the service makes of its answer. True
// when the service keeps the session after them, so that page calls follow.
static bool checkVersionAnswer(const CheckOptions *options, const LoadedAdapter *adapter, EntryKind entry)
{
    char shown[512];
    setStep("version query %s (index %s)", TOLVARINE_ADAPTER_GET_VERSION,
            TOLVARINE_ADAPTER_GET_VERSION_INDEX);
    Answer answer = callService(adapter, entry, TOLVARINE_ADAPTER_GET_VERSION,
                                TOLVARINE_ADAPTER_GET_VERSION_INDEX, nullptr, options->timeoutSeconds);
    long long code = 0;
    bool isKept = false;
    if (answer.text != nullptr)
        quote(answer.text, shown, sizeof(shown));
    if (answer.isNull) {
        report(VERDICT_FAIL, "version query answered null; the service reads it as empty and "
                             "ends the session without a result");
    } else if (answer.text == nullptr) {
        report(VERDICT_FAIL, "version query: no memory for the call");
    } else if (answer.text[0] == '\0') {
        report(VERDICT_FAIL, "version query answered the empty text: the service ends the "
                             "session without a result");
    } else if (isErrorCode(answer.text, &code)) {
        report(VERDICT_FAIL,
               "version query answered the error code %lld; the page receives "
               "%lld and the session ends",
               code, code);
    } else if (strlen(answer.text) > TOLVARINE_ADAPTER_VERSION_MAX) {
        report(VERDICT_FAIL,
               "version %s is longer than %d characters; the service keeps the "
               "first %d",
               shown, TOLVARINE_ADAPTER_VERSION_MAX, TOLVARINE_ADAPTER_VERSION_MAX);
        char kept[TOLVARINE_ADAPTER_VERSION_MAX + 1];
        ArrayCopy(kept, sizeof(kept), answer.text);
        int order = checkVersion(options->minLibVersion, kept);
        isKept = order == 0 || order == -1;
    } else {
        report(VERDICT_PASS, "version query: %s", shown);
        int order = checkVersion(options->minLibVersion, answer.text);
        isKept = order == 0 || order == -1;
        char field[512];
        if ((order == 0 || order == -1) && findWordField(answer.text, field, sizeof(field)))
            report(VERDICT_FAIL,
                   "version %s has the field \"%s\", not a plain number; it "
                   "passes minLibVersion %s, but pages that demand a version equal in the "
                   "fields before it get 61204",
                   answer.text, field, options->minLibVersion);
        else if (order == 0 || order == -1)
            report(VERDICT_PASS, "version %s meets minLibVersion %s", answer.text, options->minLibVersion);
        else if (order == 1)
            report(VERDICT_FAIL, "version %s is below minLibVersion %s (pages get 61204)", answer.text,
                   options->minLibVersion);
        else if (order == 3)
            report(VERDICT_FAIL,
                   "version %s has another number of fields than minLibVersion %s "
                   "(pages get 61204); write four dotted numbers, such as 1.0.0.0",
                   answer.text, options->minLibVersion);
        else if (order == 2)
            report(VERDICT_FAIL,
                   "version %s has a field that is not a plain number where it "
                   "differs from minLibVersion %s (pages get 61204)",
                   answer.text, options->minLibVersion);
        else
            report(VERDICT_FAIL,
                   "version %s or minLibVersion %s has an empty field "
                   "(pages get 61204)",
                   answer.text, options->minLibVersion);
    }
    freeAnswer(&answer);
    return isKept;
}

// One page function, with the page's map (map entry) or the page's JSON
// text (text entry), as the service passes them on.
static void checkPageCall(const CheckOptions *options, const LoadedAdapter *adapter, EntryKind entry,
                          const PageCall *call)
{
    char shown[512];
    char *jsonText = nullptr;
    TolvarineJsonMap *request = (TolvarineJsonMap *)newMemSize(sizeof(TolvarineJsonMap));
    TolvarineJsonMap *map = nullptr;
    Answer answer = {nullptr, false, false};
    long long code = 0;

    setStep("page function %s", call->functionName);
    if (request == nullptr)
        goto done;
    addTolvarineJsonMapUnit(request, "FunctionName", call->functionName);
    for (int i = 0; i < call->paramCount; i++)
        addTolvarineJsonMapUnit(request, call->keys[i], call->values[i]);
    // The text a page would send, parsed as the request handler parses it.
    jsonText = getTolvarineMapString(request, false);
    if (jsonText == nullptr)
        goto done;
    map = getTolvarineJsonMap(jsonText);
    if (map == nullptr) {
        report(VERDICT_FAIL, "page function %s: its parameters do not form a request", call->functionName);
        goto done;
    }
    answer = callEntry(adapter, entry, map, call->functionName, map->jsonText, options->timeoutSeconds);
    if (answer.text != nullptr)
        quote(answer.text, shown, sizeof(shown));
    if (answer.isNull)
        report(VERDICT_FAIL,
               "page function %s answered null; the contract asks for a text "
               "(the page receives an empty result)",
               call->functionName);
    else if (answer.text == nullptr)
        report(VERDICT_FAIL, "page function %s: no memory for the answer", call->functionName);
    else if (answer.isCut)
        report(VERDICT_FAIL,
               "page function %s answered more than %u bytes; the service cuts "
               "the answer",
               call->functionName, CHECK_ANSWER_MAX);
    else if (call->expected != nullptr && strcmp(answer.text, call->expected) == 0)
        report(VERDICT_PASS, "page function %s: %s, as expected", call->functionName, shown);
    else if (call->expected != nullptr) {
        char expected[512];
        quote(call->expected, expected, sizeof(expected));
        report(VERDICT_FAIL, "page function %s: %s, expected %s", call->functionName, shown, expected);
    } else if (answer.text[0] == '\0')
        report(VERDICT_WARN, "page function %s answered the empty text", call->functionName);
    else if (isErrorCode(answer.text, &code) && strspn(answer.text, "0123456789") == strlen(answer.text))
        report(VERDICT_FAIL, "page function %s answered the result code %lld", call->functionName, code);
    else
        report(VERDICT_PASS, "page function %s: %s", call->functionName, shown);
done:
    // The page's values and the answer may be secrets, as in the service.
    freeWipedText(answer.text);
    answer.text = nullptr;
    freeWipedText(jsonText);
    freeTolvarineJsonMap(map);
    freeTolvarineJsonMap(request);
}

static void sendRelease(const CheckOptions *options, const LoadedAdapter *adapter, EntryKind entry)
{
    setStep("release notice %s (index %s)", TOLVARINE_ADAPTER_RELEASE, TOLVARINE_ADAPTER_RELEASE_INDEX);
    Answer answer = callService(adapter, entry, TOLVARINE_ADAPTER_RELEASE, TOLVARINE_ADAPTER_RELEASE_INDEX,
                                nullptr, options->timeoutSeconds);
    report(VERDICT_PASS, "release notice answered (the answer is ignored)");
    freeAnswer(&answer);
}

// One session as the service runs it, through one entry point: load, origin
// check, version query, page functions, release notice, dlclose.
static void runSession(const CheckOptions *options, const LoadedAdapter *loaded, EntryKind entry, int session)
{
    LoadedAdapter adapter = *loaded;
    bool isExported =
        entry == ENTRY_MAP ? adapter.library.mapEntry != nullptr : adapter.library.textEntry != nullptr;
    const char *name = entry == ENTRY_MAP ? TOLVARINE_ADAPTER_MAP_ENTRY : TOLVARINE_ADAPTER_TEXT_ENTRY;

    heading("Session %d through %s", session, name);
    if (session > 1 && !loadAdapter(options, session, false, &adapter))
        return;
    if (!isExported) {
        report(VERDICT_FAIL, "%s is not exported", name);
    } else {
        // As in the service: a refused origin or a version answer that ends
        // the session leaves no session for page calls.
        if (checkOrigin(options, &adapter, entry)) {
            if (checkVersionAnswer(options, &adapter, entry)) {
                for (int i = 0; i < options->callCount; i++)
                    checkPageCall(options, &adapter, entry, &options->calls[i]);
            } else if (options->callCount > 0) {
                report(VERDICT_INFO, "page functions not called: after this version answer the "
                                     "service ends the session");
            }
        }
        sendRelease(options, &adapter, entry);
    }
    unloadAdapter(&adapter);
}

// The child's work: every check, in the order the service would meet them.
static void runChecks(const CheckOptions *options)
{
    heading("Library %s", options->adapterPath);
    checkFileName(options->adapterPath);
    checkSymbols(options);

    LoadedAdapter adapter = {};
    heading("Loading as the service does");
    if (!loadAdapter(options, 1, true, &adapter))
        return;
    if (adapter.library.mapEntry == nullptr && adapter.library.textEntry == nullptr) {
        unloadAdapter(&adapter);
        return;
    }
    int entries = options->entries;
    if (entries == 0)
        entries = (adapter.library.mapEntry != nullptr ? ENTRY_MAP : 0) |
                  (adapter.library.textEntry != nullptr ? ENTRY_TEXT : 0);
    int session = 1;
    // The entry the service uses comes first, in the library loaded above.
    static const EntryKind kOrder[] = {ENTRY_MAP, ENTRY_TEXT};
    for (EntryKind entry : kOrder) {
        if ((entries & entry) == 0)
            continue;
        runSession(options, &adapter, entry, session);
        session++;
    }
    if (session == 1)
        unloadAdapter(&adapter);
}

// ---- main ----------------------------------------------------------------

int main(int argc, char **argv)
{
    CheckOptions *options = (CheckOptions *)calloc(1, sizeof(CheckOptions));
    if (options == nullptr || !parseOptions(argc, argv, options)) {
        if (options != nullptr)
            fputs("Try 'tolvarine-adapter-check --help'.\n", stderr);
        free(options);
        return EXIT_USAGE;
    }
    struct stat info;
    const char *problem = nullptr;
    if (stat(options->adapterPath, &info) != 0)
        problem = strerror(errno);
    else if (!S_ISREG(info.st_mode))
        problem = "not a regular file";
    if (problem != nullptr) {
        fprintf(stderr, "tolvarine-adapter-check: %s: %s\n", options->adapterPath, problem);
        free(options);
        return EXIT_USAGE;
    }
    Tally = (CheckTally *)mmap(nullptr, sizeof(CheckTally), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    const char *tempRoot = getenv("TMPDIR");
    if (tempRoot == nullptr || tempRoot[0] == '\0')
        tempRoot = "/tmp";
    int length =
        snprintf(PrivateFolder, sizeof(PrivateFolder), "%s/tolvarine-adapter-check.XXXXXX", tempRoot);
    if (length < 0 || (size_t)length >= sizeof(PrivateFolder))
        errno = ENAMETOOLONG;
    if (Tally == MAP_FAILED || length < 0 || (size_t)length >= sizeof(PrivateFolder) ||
        mkdtemp(PrivateFolder) == nullptr) {
        fprintf(stderr, "tolvarine-adapter-check: no private folder under %s: %s\n", tempRoot,
                strerror(errno));
        free(options);
        return EXIT_USAGE;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fflush(stdout);
    // The rows the service of this installation would have, for the checks
    // and the registration alike.
    splitFileName(options->adapterPath);
    loadInstallationRows(options->isRegistering);

    pid_t child = fork();
    if (child == 0) {
        // A crash in the adapter ends the child as it would end its host,
        // also in a sanitizer build whose handlers would turn it into an exit.
        static const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
        for (int signalNumber : kCrashSignals)
            signal(signalNumber, SIG_DFL);
        runChecks(options);
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (child < 0) {
        report(VERDICT_FAIL, "cannot start the check: %s", strerror(errno));
    } else {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
            ;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            report(VERDICT_FAIL,
                   "no answer within %u s in: %s; past its Adapter Timeout "
                   "the service ends the adapter's process and the page gets 61908",
                   options->timeoutSeconds, Tally->step);
        else if (WIFSIGNALED(status))
            report(VERDICT_FAIL,
                   "the adapter crashed (%s) in: %s; it ends its session and "
                   "the page gets 61907 (the whole service when it loads adapters in its own "
                   "process)",
                   strsignal(WTERMSIG(status)), Tally->step);
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            report(VERDICT_FAIL,
                   "the process ended with status %d in: %s; an adapter that "
                   "exits ends its session and the page gets 61907 (the whole service when it "
                   "loads adapters in its own process)",
                   WEXITSTATUS(status), Tally->step);
    }
    std::error_code error;
    std::filesystem::remove_all(PrivateFolder, error);

    if (options->isRegistering && Tally->failed == 0) {
        RegistrationRequest request = {options->adapterPath, LibraryFolder, ComponentName, options->pathId,
                                       options->installFolder};
        registerAdapter(&request);
    } else if (options->isRegistering) {
        heading("Registration");
        report(VERDICT_INFO, "not registered: a check failed");
    }
    bool isPassed = Tally->failed == 0;
    printf("Result: %s (%d passed, %d failed, %d warnings)\n", isPassed ? "PASS" : "FAIL", Tally->passed,
           Tally->failed, Tally->warned);
    free(options);
    return isPassed ? EXIT_PASSED : EXIT_FAILED;
}
