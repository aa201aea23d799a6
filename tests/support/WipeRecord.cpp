/*
 * Collects what the wipe observer sees in one global list under a mutex, since the observer is a
 * plain function with no record to point to.
 */
#include "WipeRecord.h"

#include <mutex>

#include "util/ToolMemory.h"

static std::mutex recordLock;
static std::vector<Wipe> recorded;

static void observe(const void *block, size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(block);
    bool isAllZero = true;
    // A block of length 0 counts as all zero.
    for (size_t i = 0; i < length; i++)
        isAllZero = isAllZero && bytes[i] == 0;
    std::lock_guard<std::mutex> hold(recordLock);
    recorded.push_back(Wipe{length, isAllZero});
}

WipeRecord::WipeRecord()
{
    {
        std::lock_guard<std::mutex> hold(recordLock);
        recorded.clear();
    }
    // Installed only after the clearing, so new entries are not lost to it.
    setWipeObserver(observe);
}

WipeRecord::~WipeRecord()
{
    setWipeObserver(nullptr);
}

std::vector<Wipe> WipeRecord::wipes() const
{
    std::lock_guard<std::mutex> hold(recordLock);
    return recorded;
}

bool WipeRecord::hasZeroedWipeOf(size_t length) const
{
    for (const Wipe &wipe : wipes()) {
        if (wipe.length == length && wipe.isAllZero)
            return true;
    }
    return false;
}
