// TolvarineQueue: the creation-order queue of the session slots.
//
// The queue keeps one creation stamp per slot; the slot with the smallest
// stamp is the earliest created session and the one evicted when the table
// is full. Like the slot table it is entered only under the dispatcher's
// table lock (TolvarineSessionPrivate.h).
#ifndef TOLVARINE_SESSION_TOLVARINEQUEUE_H
#define TOLVARINE_SESSION_TOLVARINEQUEUE_H

// TolvarineQueue_initQueue: marks every slot as having no stamp. The queue
// needs no call before its first use: it starts so. It is called once, at
// start-up, by TolvarineSession_Init, which clears the session table in the
// same step under the table lock; a second call (a test's fresh table)
// clears every stamp again, so it is made only together with a cleared table.
// Requires: the table lock.
void TolvarineQueue_initQueue(void);

// TolvarineQueue_setQueue: stamps slot index with the current age, then
// advances the age.
// Returns 1 for 0 <= index < 32; 0, with nothing changed, otherwise.
// Requires: the table lock.
int TolvarineQueue_setQueue(int index);

// TolvarineQueue_getQueue: the slot with the smallest stamp (the earliest
// created; on equal stamps the lower index).
// Returns that index, or -1 when no slot has a stamp.
// Requires: the table lock.
int TolvarineQueue_getQueue(void);

// TolvarineQueue_getQueueWhere: as TolvarineQueue_getQueue among the
// stamped slots for which isCandidate(index, context) is true.
// Returns that index, or -1 when no such slot has a stamp.
// Requires: the table lock.
int TolvarineQueue_getQueueWhere(bool (*isCandidate)(int index, void *context), void *context);

// TolvarineQueue_removeQueue: clears the stamp of slot index; an index
// outside 0..31 is ignored.
// Requires: the table lock.
void TolvarineQueue_removeQueue(int index);

#endif // TOLVARINE_SESSION_TOLVARINEQUEUE_H
