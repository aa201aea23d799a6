/*
 * CheckFixtureAdapter: the adapters that tolvarine-adapter-check is tested
 * with, one library per fault, each built from this file with its own
 * definitions (see ../CMakeLists.txt):
 *   FIXTURE_MAP_ENTRY, FIXTURE_TEXT_ENTRY  which entry points are exported
 *   FIXTURE_UNLOCK, FIXTURE_VERSION        answers of the service's calls (C
 *   FIXTURE_PAGE                           expressions: a text or NULL) and of
 *                                          every page function
 *   FIXTURE_CRASH, FIXTURE_HANG            a page function crashes or hangs
 *   FIXTURE_UNRESOLVED                     a page function needs a missing symbol
 *   FIXTURE_WRITES_MAP                     a page function changes the map
 */
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "session/TolvarineAdapter.h"

#ifndef FIXTURE_UNLOCK
#define FIXTURE_UNLOCK "0"
#endif
#ifndef FIXTURE_VERSION
#define FIXTURE_VERSION "1.0.0.0"
#endif
#ifndef FIXTURE_PAGE
#define FIXTURE_PAGE "ok"
#endif

#ifdef FIXTURE_UNRESOLVED
/* Defined nowhere: the library loads lazily and fails when this is called. */
extern const char *fixtureMissingFunction(void);
#endif

#if defined(FIXTURE_MAP_ENTRY) || defined(FIXTURE_TEXT_ENTRY)
static const char *answerPage(void)
{
#ifdef FIXTURE_CRASH
    raise(SIGSEGV);
#endif
#ifdef FIXTURE_HANG
    for (;;)
        pause();
#endif
#ifdef FIXTURE_UNRESOLVED
    return fixtureMissingFunction();
#endif
    return FIXTURE_PAGE;
}

static const char *dispatch(const char *functionName)
{
    if (functionName == NULL)
        return FIXTURE_PAGE;
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_UNLOCK) == 0)
        return FIXTURE_UNLOCK;
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_GET_VERSION) == 0)
        return FIXTURE_VERSION;
    if (strcasecmp(functionName, TOLVARINE_ADAPTER_RELEASE) == 0)
        return "0";
    return answerPage();
}
#endif

#ifdef FIXTURE_MAP_ENTRY
TOLVARINE_ADAPTER_EXPORT const char *callJsonMapMethod(const TolvarineJsonMap *map, const char *functionName)
{
#ifdef FIXTURE_WRITES_MAP
    if (map->unitCount > 0 && map->units[0].value != NULL && map->units[0].value[0] != '\0')
        map->units[0].value[0] = '#';
#else
    (void)map;
#endif
    return dispatch(functionName);
}
#endif

#ifdef FIXTURE_TEXT_ENTRY
/* The service's own calls carry their name in functionname; a fixture
 * needs no JSON parser to tell them apart. */
TOLVARINE_ADAPTER_EXPORT const char *callMethod(const char *jsonText)
{
    static const char *const names[] = {TOLVARINE_ADAPTER_UNLOCK, TOLVARINE_ADAPTER_GET_VERSION,
                                        TOLVARINE_ADAPTER_RELEASE};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        if (strstr(jsonText, names[i]) != NULL)
            return dispatch(names[i]);
    }
    return answerPage();
}
#endif

/* Keeps a library without entry points from being empty. */
TOLVARINE_ADAPTER_EXPORT int fixtureNotAnEntryPoint(void)
{
    return 0;
}
