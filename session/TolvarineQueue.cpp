#include "session/TolvarineQueue.h"

#include <stdint.h>

#include "session/TolvarineSession.h"

// Stamp 0 marks a slot without a session, and stamps are counted from 1, so
// the queue starts empty by its static zero-initialisation, before any call.
static const uint64_t NO_STAMP = 0;

static uint64_t Queue[SESSION_SLOT_COUNT];
static uint64_t Age = 1;

void TolvarineQueue_initQueue(void)
{
    for (int i = 0; i < SESSION_SLOT_COUNT; i++)
        Queue[i] = NO_STAMP;
}

int TolvarineQueue_setQueue(int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return 0;
    Queue[index] = Age;
    Age++;
    return 1;
}

int TolvarineQueue_getQueue(void)
{
    int oldest = -1;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (Queue[i] == NO_STAMP)
            continue;
        // Strictly smaller: a later equal stamp does not replace an earlier one.
        if (oldest == -1 || Queue[i] < Queue[oldest])
            oldest = i;
    }
    return oldest;
}

int TolvarineQueue_getQueueWhere(bool (*isCandidate)(int index, void *context), void *context)
{
    int oldest = -1;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (Queue[i] == NO_STAMP || !isCandidate(i, context))
            continue;
        if (oldest == -1 || Queue[i] < Queue[oldest])
            oldest = i;
    }
    return oldest;
}

void TolvarineQueue_removeQueue(int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return;
    Queue[index] = NO_STAMP;
}
