// ToolMemory (unit "Tool"): zero-filled heap blocks and text copies, the
// allocation-fault seam of the tests, and the one way a secret block is
// wiped and freed.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

// newMemSize: a new zero-filled heap block of size bytes (calloc).
// Returns null, printing nothing, for a size of 0 or of 2^31 bytes or more.
// If calloc fails, prints the two allocation lines (unit "Tool") and returns
// null. The caller frees the block with free().
void *newMemSize(unsigned long long size);

// newMem: a new heap copy of a text.
//   text  may be null: returns null and prints nothing.
// Returns a calloc'ed block of strlen(text) + 1 bytes; the caller frees it
// with free(). An empty text gives a new empty text. If no block can be had,
// prints the two allocation lines and returns null.
char *newMem(const char *text);

// setNewMemFailAt: test seam. Makes the nth call of newMemSize from now on
// (1 = the next one) fail as if calloc had failed; 0 switches this off.
// Each failure is taken once; later calls succeed again. Allocations made
// through isNewMemFailDue count as calls too. In the allocation-fault build
// (TOLVARINE_ALLOC_FAULTS) the countdown starts at the number in the
// environment variable TOLVARINE_ALLOC_FAIL_AT when that is set, so a whole
// program can be run with its nth allocation failing.
void setNewMemFailAt(unsigned long long nth);

// isNewMemFailDue: the countdown of setNewMemFailAt for the allocations of
// units that cannot go through newMemSize (the file logger must not print):
// counts one allocation and returns true when it is the one that is to fail.
// False whenever the countdown is off. Prints nothing.
bool isNewMemFailDue();

// recordMemoryFailSite: in the allocation-fault build, appends the line
// "<unit>:<line>" to the file named by the environment variable
// TOLVARINE_ALLOC_SITES_FILE when that is set, so that a test run can tell
// which allocation-failure paths it took; printMemoryFail calls it. Does
// nothing in other builds. Prints nothing.
void recordMemoryFailSite(const char *unit, int line);
// freeWiped: overwrites the first length bytes of block with zeros by
// explicit_bzero (a wipe the compiler may not leave out), then frees block
// with free(). This is how every secret block is given back: key texts and
// bytes, plaintext, page bodies, decoded parameters, response texts.
//   block   a heap block of at least length bytes; null does nothing.
//   length  the bytes to wipe: the block's real length wherever it is
//           known, so that bytes after an embedded zero are wiped too.
// The caller must not use block afterwards. Prints nothing.
void freeWiped(void *block, size_t length);

// freeWipedText: freeWiped(text, strlen(text)), for a text that cannot hold
// a zero before its end (a copy of a C text, a result built by strcpy or
// snprintf). A text that may (decoded bytes, plaintext, an adapter's copy)
// goes to freeWiped with its real length. A null text does nothing.
void freeWipedText(char *text);

// setWipeObserver: test seam. From now on every freeWiped calls observer
// with the block and length right after the wipe and before the free, so a
// test can see which bytes were wiped; null switches it off. Nothing in the
// service calls it.
void setWipeObserver(void (*observer)(const void *block, size_t length));

// WipingAllocator: the allocator of standard containers that hold secrets.
// Blocks come from malloc and go back through freeWiped over their whole
// capacity, so the blocks a growing text leaves behind are wiped as well.
// Running out of memory throws std::bad_alloc, as the standard allocator
// does.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U> &) noexcept
    {
    }

    T *allocate(size_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        void *block = malloc(count * sizeof(T));
        if (block == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(block);
    }
    void deallocate(T *block, size_t count) noexcept { freeWiped(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const WipingAllocator<U> &) const noexcept
    {
        return true;
    }
};

// SecretString: a std::string for texts that carry a page's values (the
// messages to an adapter host, say). Its bytes always live in blocks of
// WipingAllocator, never in the object itself (a new one reserves past the
// short-text buffer inside it), so every byte it ever held is wiped when the
// block is given back.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

public:
    SecretString() { reserve(sizeof(Base)); }
    SecretString(const SecretString &other) : Base()
    {
        reserve(other.size() > sizeof(Base) ? other.size() : sizeof(Base));
        append(other);
    }
    SecretString &operator=(const SecretString &other)
    {
        assign(other);
        return *this;
    }
};
