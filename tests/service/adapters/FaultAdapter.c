/*
 * FaultAdapter: the adapters of the adapter-host tests, one source built
 * once per fault under a component name of the path table. Each admits
 * every origin, reports version 1.0.0.0 and answers a page function with
 * "ok:" + its name, except where its fault strikes:
 *   FAULT_CRASH_CALL    the page function "Fault" dereferences null
 *   FAULT_CRASH_UNLOCK  the origin check dereferences null
 *   FAULT_EXIT          the page function "Fault" calls exit(7)
 *   FAULT_SLEEP         the page function "Fault" sleeps the parameter
 *                       "seconds" (default 20), then answers "slept"; with
 *                       the parameter "gate" (a path) it answers "gate
 *                       opened" as soon as that file exists
 *   FAULT_LOOP          the page function "Fault" never returns
 *   FAULT_LIBRARIES     loads /tmp/helper.so and the system's zlib as it is
 *                       loaded; the page function "Libraries" answers
 *                       "helper zlib" when both are in
 *   FAULT_FORK          the page function "Fault" starts /bin/sleep 600 in
 *                       a forked child and answers its process id; "Crash"
 *                       dereferences null, "Sleep" sleeps 60 s
 *   FAULT_HOG           the page function "Fault" takes the parameter
 *                       "megabytes" of memory in blocks of 16 MiB, writing
 *                       each without checking it (as a careless adapter
 *                       would), and answers "held <n>"
 * Every call also prints "FaultAdapter call: <name>" on standard output, so
 * that a test sees the adapter's own output reach the service's console.
 * Every variant also answers:
 *   "Forge"   writes lines made to look like the service's to standard
 *             output and error (control characters among them), then the
 *             parameter "flood" bytes of 'x' lines to standard output, and
 *             answers a multi-line text whose second line looks like one
 *   "Length"  answers the length of the parameter "Value" in decimal
 *   "Big"     answers the parameter "megabytes" MiB of 'x' (at most 16)
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "session/TolvarineAdapter.h"

static char Answer[600];

__attribute__((unused)) static const char *findValue(const TolvarineJsonMap *map, const char *key)
{
    for (int i = 0; i < map->unitCount; i++) {
        if (strcasecmp(map->units[i].key, key) == 0)
            return map->units[i].value;
    }
    return NULL;
}

__attribute__((unused)) static void crash(void)
{
    volatile int *nowhere = NULL;
    *nowhere = 1;
}

#if defined(FAULT_LIBRARIES)
static void *Helper;
static void *Zlib;

__attribute__((constructor)) static void loadLibraries(void)
{
    Helper = dlopen("/tmp/helper.so", RTLD_NOW | RTLD_LOCAL);
    Zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
}
#endif

#if defined(FAULT_HOG)
#define HOG_BLOCK (16u << 20)
static char *HogBlocks[4096];
#endif

static const char *fault(const TolvarineJsonMap *map)
{
#if defined(FAULT_CRASH_CALL)
    (void)map;
    crash();
#elif defined(FAULT_EXIT)
    (void)map;
    exit(7);
#elif defined(FAULT_SLEEP)
    const char *seconds = findValue(map, "seconds");
    const char *gate = findValue(map, "gate");
    unsigned limit = seconds != NULL ? (unsigned)atoi(seconds) : 20u;
    for (unsigned waited = 0; waited < limit * 100u; waited++) {
        if (gate != NULL && access(gate, F_OK) == 0)
            return "gate opened";
        usleep(10000);
    }
    return "slept";
#elif defined(FAULT_LOOP)
    (void)map;
    for (volatile unsigned long spins = 0;; spins++)
        ;
#elif defined(FAULT_FORK)
    (void)map;
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "600", (char *)NULL);
        _exit(127);
    }
    snprintf(Answer, sizeof(Answer), "%d", (int)child);
    return Answer;
#elif defined(FAULT_HOG)
    const char *megabytes = findValue(map, "megabytes");
    unsigned blocks = megabytes != NULL ? (unsigned)atoi(megabytes) / 16u : 0u;
    unsigned held = 0;
    for (; held < blocks && held < sizeof(HogBlocks) / sizeof(HogBlocks[0]); held++) {
        HogBlocks[held] = (char *)malloc(HOG_BLOCK);
        memset(HogBlocks[held], 1, HOG_BLOCK);
    }
    snprintf(Answer, sizeof(Answer), "held %u", held * 16u);
    return Answer;
#else
    (void)map;
#endif
    return "no fault";
}

TOLVARINE_ADAPTER_EXPORT const char *callJsonMapMethod(const TolvarineJsonMap *map, const char *functionName)
{
    printf("FaultAdapter call: %s\n", functionName);
    fflush(stdout);
    if (strcmp(functionName, TOLVARINE_ADAPTER_UNLOCK) == 0) {
#if defined(FAULT_CRASH_UNLOCK)
        crash();
#endif
        return TOLVARINE_ADAPTER_UNLOCK_ALLOW;
    }
    if (strcmp(functionName, TOLVARINE_ADAPTER_GET_VERSION) == 0)
        return "1.0.0.0";
    if (strcmp(functionName, TOLVARINE_ADAPTER_RELEASE) == 0)
        return "released";
    if (strcmp(functionName, "Fault") == 0)
        return fault(map);
#if defined(FAULT_FORK)
    if (strcmp(functionName, "Crash") == 0)
        crash();
    if (strcmp(functionName, "Sleep") == 0) {
        sleep(60);
        return "slept";
    }
#endif
    if (strcmp(functionName, "Forge") == 0) {
        printf("first\n[2027-01-01 00:00:00][KTTolvarine][Error] forged out\n");
        fflush(stdout);
        fprintf(stderr, "\x1b[31merr\r[KTTolvarine][Error] forged err\n");
        const char *flood = findValue(map, "flood");
        static char block[4096];
        memset(block, 'x', sizeof(block) - 1);
        block[sizeof(block) - 1] = '\n';
        for (long sent = 0, total = flood != NULL ? atol(flood) : 0; sent < total;
             sent += (long)sizeof(block))
            if (write(1, block, sizeof(block)) < 0)
                continue; /* a full pipe: the adapter goes on */
        return "one\n[KTTolvarine][Error] forged answer\x1b[2J";
    }
    if (strcmp(functionName, "Big") == 0) {
        // The adapter keeps its answer: the last one lives until the next.
        static char *big = NULL;
        const char *megabytes = findValue(map, "megabytes");
        size_t length = (size_t)(megabytes != NULL ? atoi(megabytes) : 1) << 20;
        if (length > (16u << 20))
            length = 16u << 20;
        free(big);
        big = (char *)malloc(length + 1);
        if (big == NULL)
            return "no memory";
        memset(big, 'x', length);
        big[length] = '\0';
        return big;
    }
    if (strcmp(functionName, "Length") == 0) {
        const char *value = findValue(map, "Value");
        snprintf(Answer, sizeof(Answer), "%zu", value != NULL ? strlen(value) : (size_t)0);
        return Answer;
    }
#if defined(FAULT_LIBRARIES)
    if (strcmp(functionName, "Libraries") == 0) {
        snprintf(Answer, sizeof(Answer), "%s %s", Helper != NULL ? "helper" : "-",
                 Zlib != NULL ? "zlib" : "-");
        return Answer;
    }
#endif
    snprintf(Answer, sizeof(Answer), "ok:%s", functionName);
    return Answer;
}
