// Key: the listener's built-in certificate text and its private key, which is
// kept sealed in the program and opened at start-up with the white-box key.
#pragma once

#include <cstdint>

// getCert: a new heap copy of the listener certificate (PEM text, made for
// CN localhost with the names localhost and 127.0.0.1).
// Returns a text the caller frees with free(); null when the copy cannot be
// allocated (newMem has then printed the two allocation lines).
char *getCert();

// getKey: the listener's private key as PEM text, unsealed with the key that
// the white-box table of this build yields. First makes the process
// undumpable (protectProcessMemory), so that no core dump holds the key and
// no other process of the user can attach.
// Returns a new text owned by the caller, who destroys it with _B. Null after
// any failure, with the error lines "Memory allocate fail at file: " "Key"
// and "Memory allocate fail at line: " <line>: the table yields nothing, its
// text is not exactly 64 hex digits, the key bytes cannot be had, the sealed
// key does not open (AES prints its error code first), or the opened text
// is no PEM text (a wrong key whose padding checked out by chance, or the
// envelope's marker left on). Every intermediate (key text, key bytes and a
// refused opened text) is wiped.
char *getKey();

// getKeyFrom: getKey over other deployment data: a 9 x 9 table (81 cells row
// by row) with its seed, and a sealed text of sealedLen bytes with the
// 16-byte IV at ivField. All arguments are read and stay the caller's.
// Returns and prints as getKey; null arguments print the null-parameter
// warning (unit "Key") and return null.
char *getKeyFrom(const int16_t *table, uint32_t seed, const unsigned char *sealed,
                 uint64_t sealedLen, const unsigned char *ivField);

// protectProcessMemory: prctl(PR_SET_DUMPABLE, 0): no core dump of this
// process is written and processes of the same user can no longer attach
// to it or read its memory. Idempotent; call it early in start-up.
// Returns true on success; on failure prints the "Error code" warning
// (unit "Key") and returns false.
bool protectProcessMemory();
