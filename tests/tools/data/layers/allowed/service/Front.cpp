// The top floor may lean on every layer below it, and on generated headers.
#include "BuildStamp.h"
#include "ResultCodes.h"
#include "TolvarineBuiltinPathRows.h"
#include "crypto/AES.h"
#include "format/Json.h"
#include "keyprotect/Key.h"
#include "service/TolvarineRequest.h"
#include "session/TolvarineSession.h"
#include "util/Tool.h"
#include "value/TolvarineValue.h"
#include <microhttpd.h>
