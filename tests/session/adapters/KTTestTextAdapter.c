/*
 * KTTestTextAdapter: the text-entry adapter of the session tests, in plain C,
 * so the contract header is also compiled as C. Exports only callMethod.
 *
 * Answers the origin check with "0" and keeps its JSON text, the version
 * query with "3.0.0.0", and the release notice with "". The page function
 * LastUnlock answers the kept origin-check text; every other page request
 * answers "json:" + the JSON text it received.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "session/TolvarineAdapter.h"

static char *UnlockText = NULL;
static char *Answer = NULL;

static const char *answerWith(const char *prefix, const char *text)
{
    size_t length = strlen(prefix) + strlen(text) + 1;
    char *block = malloc(length);
    if (block == NULL)
        return "61001";
    snprintf(block, length, "%s%s", prefix, text);
    free(Answer);
    Answer = block;
    return Answer;
}

TOLVARINE_ADAPTER_EXPORT const char *callMethod(const char *jsonText)
{
    if (strstr(jsonText, "\"functionname\": \"" TOLVARINE_ADAPTER_UNLOCK "\"") != NULL) {
        free(UnlockText);
        UnlockText = strdup(jsonText);
        return TOLVARINE_ADAPTER_UNLOCK_ALLOW;
    }
    if (strstr(jsonText, "\"functionname\": \"" TOLVARINE_ADAPTER_GET_VERSION "\"") != NULL)
        return "3.0.0.0";
    if (strstr(jsonText, "\"functionname\": \"" TOLVARINE_ADAPTER_RELEASE "\"") != NULL) {
        free(UnlockText);
        UnlockText = NULL;
        free(Answer);
        Answer = NULL;
        return "";
    }
    if (strstr(jsonText, "\"LastUnlock\"") != NULL)
        return answerWith("", UnlockText != NULL ? UnlockText : "");
    return answerWith("json:", jsonText);
}
