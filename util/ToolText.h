// ToolText (unit "Tool"): bounded copies into fixed buffers, text
// predicates and slices, the checked number conversion and the splitter.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Bounded copies into fixed buffers
// ---------------------------------------------------------------------------

// ArrayCopy: copies source into dest (size bytes): at most size - 1
// characters, always terminated; dest[size - 1] is always zero. A null
// source, a null dest or a size of 0 leaves dest untouched. Prints nothing.
void ArrayCopy(char *dest, uint32_t size, const char *source);

// ArrayCopyFree: ArrayCopy, then overwrites every character of the heap text
// source with zeros and frees it (freeWipedText). A null source does
// nothing. The caller must not use source afterwards.
void ArrayCopyFree(char *dest, uint32_t size, char *source);

// StringAppend: appends text to the NUL-terminated text in buffer (capacity
// size bytes), copying only what fits; the result stays terminated within
// size bytes. A null buffer or text, or a size of 0, changes nothing. A
// buffer that holds no terminator within size bytes is terminated at
// size - 1 first.
void StringAppend(char *buffer, uint32_t size, const char *text);

// ---------------------------------------------------------------------------
// Texts and numbers
// ---------------------------------------------------------------------------

// checkNoValue: true when text is null or empty.
bool checkNoValue(const char *text);

// LastErrorCode: status of the calling thread's latest charToLong: 0
// success, 61003 not a valid integer, 61004 null text; 0 in a thread that
// has converted nothing. One per thread, so a conversion on another thread
// never changes it; read it (or isCharToLongError) directly after your own
// conversion.
extern thread_local int32_t LastErrorCode;

// charToLong: the base-10 value of text (leading blanks skipped, one sign,
// digits up to the first non-digit; the rest is ignored). Sets LastErrorCode
// on every call: 61004 and 0 for a null text; 61003 and 0 when no digit was
// read or the value is outside the signed 64-bit range.
int64_t charToLong(const char *text);

// charToLong (strict form): with strict true every character must be a digit,
// except that index 0 may be '-'; anything else gives 0 with 61003 before any
// conversion. "" and "-" pass that test and then fail the conversion (61003).
int64_t charToLong(const char *text, bool strict);

// isCharToLongError: true when the calling thread's LastErrorCode is 61003
// or 61004.
bool isCharToLongError();

// startsWith: true when text begins with prefix (case-sensitive). A null
// prefix is true; a null text is false after the null-parameter warning for
// "inputMainString". An empty prefix matches every non-null text.
bool startsWith(const char *prefix, const char *text);

// endsWith: true when text ends with suffix (case-sensitive). A null suffix is
// true; a null text is false (no message).
bool endsWith(const char *suffix, const char *text);

// getRangeValue: a new text of the bytes text[start] up to, not including,
// text[end]. end == start gives a new empty text; end < start or a negative
// start gives null; a null text gives null after the null-parameter warning
// for "input". Requires: a range that lies within the text (the bytes are
// copied without looking for its terminator).
// The caller frees the result with free(); null on allocation failure.
char *getRangeValue(const char *text, int start, int end);

// UpToLow: a new copy of text with 'A'-'Z' lowered; other bytes unchanged.
// A null text gives null after the null-parameter warning for "input".
// The caller frees the result with free().
char *UpToLow(const char *text);

// getSubStringList: text split at every occurrence of delimiter, taken left
// to right without overlap; empty fields are kept, and a text ending in the
// delimiter gets one empty field last ("1,2," gives "1", "2", "").
// A null or empty text or delimiter gives an empty list. Returns a new array
// of new texts ended by a null entry; the caller frees every text, then the
// array. Null (after the allocation lines) when memory runs out.
char **getSubStringList(const char *text, const char *delimiter);

// freeSubStringList: frees every text of a list from getSubStringList and the
// list itself. A null list does nothing.
void freeSubStringList(char **list);
