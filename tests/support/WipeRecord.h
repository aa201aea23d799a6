// WipeRecord: what freeWiped wiped while a record was open, so that a test
// can show that a secret block was wiped over its whole length (bytes after
// an embedded zero too) and not only up to its first zero.
#pragma once

#include <cstddef>
#include <vector>

// One freeWiped call: the bytes it wiped, and whether all of them were zero
// when the block was seen, after the wipe and before the free.
struct Wipe {
    size_t length;
    bool isAllZero;
};

// WipeRecord: from construction to destruction, every freeWiped of the
// program, on any thread, is recorded. One record at a time.
class WipeRecord {
public:
    WipeRecord();
    ~WipeRecord();
    WipeRecord(const WipeRecord &) = delete;
    WipeRecord &operator=(const WipeRecord &) = delete;

    // wipes: the calls recorded so far, in order.
    std::vector<Wipe> wipes() const;

    // hasZeroedWipeOf: whether some recorded call wiped exactly length bytes
    // and left them all zero.
    bool hasZeroedWipeOf(size_t length) const;
};
