// The maps of the service's own adapter calls (unit AdapterLibrary, apart
// from the loading so that the host program links without the map code).
#include "format/Json.h"
#include "session/AdapterLibrary.h"
#include "session/TolvarineAdapter.h"
#include "util/Tool.h"

TolvarineJsonMap *newServiceCallMap(const char *name, const char *indexText, const char *url)
{
    TolvarineJsonMap *map = (TolvarineJsonMap *)newMemSize(sizeof(TolvarineJsonMap));
    if (map == nullptr)
        return nullptr;
    addTolvarineJsonMapUnit(map, TOLVARINE_ADAPTER_KEY_FUNCTION, name);
    addTolvarineJsonMapUnit(map, TOLVARINE_ADAPTER_KEY_CHECK, TOLVARINE_ADAPTER_CHECK_VALUE);
    addTolvarineJsonMapUnit(map, TOLVARINE_ADAPTER_KEY_INDEX, indexText);
    if (url != nullptr)
        addTolvarineJsonMapUnit(map, TOLVARINE_ADAPTER_KEY_URL, url);
    // An add that ran out of memory leaves its key out; the adapter must
    // not see a call with keys missing.
    if (map->unitCount != (url != nullptr ? 4 : 3)) {
        freeTolvarineJsonMap(map);
        return nullptr;
    }
    return map;
}
