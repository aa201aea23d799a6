// The ground reaching up to the dispatcher.
#include "util/Tool.h"
#include "session/TolvarineSession.h"
