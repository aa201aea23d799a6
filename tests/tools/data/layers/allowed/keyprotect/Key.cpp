// keyprotect leans on format, value, crypto and util, not on its sibling session.
#include "format/Codec.h"
#include "value/TolvarineValue.h"
#include "keyprotect/Key.h"
