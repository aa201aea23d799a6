#include "session/TolvarineQueue.h"

#include <stdint.h>

#include "session/TolvarineDispatcher.h"

// Stamp 0 marks a slot without a session, and stamps are counted from 1, so
// a queue starts empty by its zero-initialisation, before any call.
static const uint64_t NO_STAMP = 0;

// The process's queue belongs to the process's dispatcher, under its table
// lock, which the callers of these forms hold (the analysis cannot name it
// here).
static TolvarineQueue &processQueue() NO_THREAD_SAFETY_ANALYSIS
{
    return TolvarineSession_processDispatcher().Queue;
}

void TolvarineQueue_initQueue(TolvarineQueue &queue)
{
    for (int i = 0; i < SESSION_SLOT_COUNT; i++)
        queue.Queue[i] = NO_STAMP;
}

void TolvarineQueue_initQueue(void)
{
    TolvarineQueue_initQueue(processQueue());
}

int TolvarineQueue_setQueue(TolvarineQueue &queue, int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return 0;
    queue.Queue[index] = queue.Age;
    queue.Age++;
    return 1;
}

int TolvarineQueue_setQueue(int index)
{
    return TolvarineQueue_setQueue(processQueue(), index);
}

int TolvarineQueue_getQueue(const TolvarineQueue &queue)
{
    int oldest = -1;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (queue.Queue[i] == NO_STAMP)
            continue;
        // Strictly smaller: a later equal stamp does not replace an earlier one.
        if (oldest == -1 || queue.Queue[i] < queue.Queue[oldest])
            oldest = i;
    }
    return oldest;
}

int TolvarineQueue_getQueue(void)
{
    return TolvarineQueue_getQueue(processQueue());
}

int TolvarineQueue_getQueueWhere(const TolvarineQueue &queue, bool (*isCandidate)(int index, void *context),
                                 void *context)
{
    int oldest = -1;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (queue.Queue[i] == NO_STAMP || !isCandidate(i, context))
            continue;
        if (oldest == -1 || queue.Queue[i] < queue.Queue[oldest])
            oldest = i;
    }
    return oldest;
}

int TolvarineQueue_getQueueWhere(bool (*isCandidate)(int index, void *context), void *context)
{
    return TolvarineQueue_getQueueWhere(processQueue(), isCandidate, context);
}

void TolvarineQueue_removeQueue(TolvarineQueue &queue, int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return;
    queue.Queue[index] = NO_STAMP;
}

void TolvarineQueue_removeQueue(int index)
{
    TolvarineQueue_removeQueue(processQueue(), index);
}
