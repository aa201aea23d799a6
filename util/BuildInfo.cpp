/*
 * The compile stamps are fixed when this unit is compiled, not when the program is linked.
 */
#include "util/BuildInfo.h"

#include "BuildStamp.h"

const char *buildCompileTime()
{
    return __DATE__ " " __TIME__;
}
const char *buildCompileDate()
{
    return __DATE__;
}
const char *buildCompileClock()
{
    return __TIME__;
}
const char *buildGitTime()
{
    return TOLVARINE_GIT_TIME;
}
