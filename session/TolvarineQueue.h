// TolvarineQueue: the creation-order queue of the session slots.
//
// The queue keeps one creation stamp per slot; the slot with the smallest
// stamp is the earliest created session and the one evicted when the table
// is full. Each dispatcher holds one (TolvarineDispatcher::Queue), entered
// only under that dispatcher's table lock, like its slot table. The
// functions without a queue argument work on the queue of the process's
// dispatcher (TolvarineSession_processDispatcher).
#ifndef TOLVARINE_SESSION_TOLVARINEQUEUE_H
#define TOLVARINE_SESSION_TOLVARINEQUEUE_H

#include <stdint.h>

#include "session/TolvarineSession.h"

// One queue: a stamp per slot (0: none; stamps are counted from 1, so a new
// queue is empty) and the next stamp.
struct TolvarineQueue {
    uint64_t Queue[SESSION_SLOT_COUNT] = {};
    uint64_t Age = 1;
};

// TolvarineQueue_initQueue: marks every slot as having no stamp. The queue
// needs no call before its first use: it starts so. It is called once, at
// start-up, by TolvarineSession_Init, which clears the session table in the
// same step under the table lock; a second call (a test's fresh table)
// clears every stamp again, so it is made only together with a cleared table.
// Requires: the table lock.
void TolvarineQueue_initQueue(void);
void TolvarineQueue_initQueue(TolvarineQueue &queue);

// TolvarineQueue_setQueue: stamps slot index with the current age, then
// advances the age.
// Returns 1 for 0 <= index < 32; 0, with nothing changed, otherwise.
// Requires: the table lock.
int TolvarineQueue_setQueue(int index);
int TolvarineQueue_setQueue(TolvarineQueue &queue, int index);

// TolvarineQueue_getQueue: the slot with the smallest stamp (the earliest
// created; on equal stamps the lower index).
// Returns that index, or -1 when no slot has a stamp.
// Requires: the table lock.
int TolvarineQueue_getQueue(void);
int TolvarineQueue_getQueue(const TolvarineQueue &queue);

// TolvarineQueue_getQueueWhere: as TolvarineQueue_getQueue among the
// stamped slots for which isCandidate(index, context) is true.
// Returns that index, or -1 when no such slot has a stamp.
// Requires: the table lock.
int TolvarineQueue_getQueueWhere(bool (*isCandidate)(int index, void *context), void *context);
int TolvarineQueue_getQueueWhere(const TolvarineQueue &queue, bool (*isCandidate)(int index, void *context),
                                 void *context);

// TolvarineQueue_removeQueue: clears the stamp of slot index; an index
// outside 0..31 is ignored.
// Requires: the table lock.
void TolvarineQueue_removeQueue(int index);
void TolvarineQueue_removeQueue(TolvarineQueue &queue, int index);

#endif // TOLVARINE_SESSION_TOLVARINEQUEUE_H
