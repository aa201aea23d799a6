// A test helper is no layer's header.
#include "crypto/AES.h"
#include "tests/support/TestSupport.h"
