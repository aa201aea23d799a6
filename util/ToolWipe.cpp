// ToolWipe: the wipe of secret blocks (freeWiped, ToolMemory.h). A source of
// its own that needs nothing else of the tree, so that the adapter host
// links it alone.
#include "util/ToolMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

static std::atomic<void (*)(const void *, size_t)> wipeObserver{nullptr};

void setWipeObserver(void (*observer)(const void *block, size_t length))
{
    wipeObserver.store(observer);
}

void freeWiped(void *block, size_t length)
{
    if (block == nullptr)
        return;
    explicit_bzero(block, length);
    void (*observer)(const void *, size_t) = wipeObserver.load(std::memory_order_relaxed);
    if (observer != nullptr)
        observer(block, length);
    free(block);
}

void freeWipedText(char *text)
{
    if (text != nullptr)
        freeWiped(text, strlen(text));
}
