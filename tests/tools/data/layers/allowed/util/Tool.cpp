// The ground includes only itself and the generated facts it carries.
#include "BuildStamp.h"
#include "ResultCodes.h"
#include "util/Tool.h"
// #include "session/TolvarineSession.h" in a comment is no include
