// Key: private keys kept sealed: AES-256-CBC under the key that a white-box
// table yields, and the text of a sealed key file that carries the table,
// its seed, the IV and the sealed bytes.
#pragma once

#include <cstdint>

// getKeyFrom: opens a sealed private key: derives the key text from a 9 x 9
// table (81 cells row by row) with its seed, and opens the sealed text of
// sealedLen bytes with the 16-byte IV at ivField. First makes the process
// undumpable (protectProcessMemory), so that no core dump holds the key and
// no other process of the user can attach. All arguments are read and stay
// the caller's.
// Returns the private key's PEM text, owned by the caller, who destroys it
// with _B. Null after any failure, with the error lines "Memory allocate
// fail at file: " "Key" and "Memory allocate fail at line: " <line>: the
// table yields nothing, its text is not exactly 64 hex digits, the key bytes
// cannot be had, the sealed key does not open (AES prints its error code
// first), or the opened text is no PEM text (a wrong key whose padding
// checked out by chance, or the envelope's marker left on). Every
// intermediate (key text, key bytes and a refused opened text) is wiped.
// Null arguments print the null-parameter warning (unit "Key") and return
// null.
char *getKeyFrom(const int16_t *table, uint32_t seed, const unsigned char *sealed, uint64_t sealedLen,
                 const unsigned char *ivField);

// sealKeyFile: seals a private key text (PEM, read only) under a new random
// AES-256 key and IV, makes a white-box table and seed that yield the key's
// 64 hex digits, and writes all of it as the text of a sealed key file:
//   "Tolvarine sealed key 1\n" "seed <8 hex digits>\n"
//   "table <81 decimal cells>\n" "iv <32 hex digits>\n" "sealed <Base64>\n"
// The AES key itself appears nowhere. Returns a new text the caller frees
// with free(); null (with the "Memory allocate fail" lines of unit "Key")
// when the random source, memory or the envelope fails, or the table does
// not yield the key. Intermediates are wiped.
char *sealKeyFile(const char *keyText);

// openKeyFile: the private key of a sealed key file's text (read only) made
// by sealKeyFile, opened with getKeyFrom.
// Returns the key's PEM text, which the caller destroys with _B; null when
// the text is not of that form (prints nothing) or does not open (prints as
// getKeyFrom).
char *openKeyFile(const char *fileText);

// protectProcessMemory: prctl(PR_SET_DUMPABLE, 0): no core dump of this
// process is written and processes of the same user can no longer attach
// to it or read its memory. Idempotent; call it early in start-up.
// Returns true on success; on failure prints the "Error code" warning
// (unit "Key") and returns false.
bool protectProcessMemory();
