// format and value share a floor; neither leans on the other.
#include "format/Codec.h"
#include "value/TolvarineValue.h"
