/*
 * KTStaticTextAdapter: a text-entry adapter that holds no heap memory, so that
 * a sweep can tell the service's leaks from an adapter's: when memory runs
 * out the service may skip an adapter's release notice, and an adapter that
 * frees its blocks there would leak them. Installed in the place of
 * KTTestTextAdapter. Answers the origin check with "0", the version query
 * with "3.0.0.0", the release notice with "", and every page request with
 * "json:" + the JSON text it received (cut to its buffer).
 */
#include <stdio.h>
#include <string.h>

#include "session/TolvarineAdapter.h"

static char Answer[8192];

TOLVARINE_ADAPTER_EXPORT const char *callMethod(const char *jsonText)
{
    if (strstr(jsonText, "\"functionname\": \"" TOLVARINE_ADAPTER_UNLOCK "\"") != NULL)
        return TOLVARINE_ADAPTER_UNLOCK_ALLOW;
    if (strstr(jsonText, "\"functionname\": \"" TOLVARINE_ADAPTER_GET_VERSION "\"") != NULL)
        return "3.0.0.0";
    if (strstr(jsonText, "\"functionname\": \"" TOLVARINE_ADAPTER_RELEASE "\"") != NULL)
        return "";
    snprintf(Answer, sizeof Answer, "json:%s", jsonText);
    return Answer;
}
