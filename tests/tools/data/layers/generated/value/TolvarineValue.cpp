// The path table is the session layer's generated header.
#include "TolvarineBuiltinPathRows.h"
