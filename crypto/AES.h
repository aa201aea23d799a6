// AES: the value envelope. Seals a text with AES-256-CBC (PKCS #7) behind the
// marker "TolvarineAESCBC" and opens such values, removing the marker.
#pragma once

#include <cstdint>

// The 15-byte marker in front of every sealed text.
#define AES_ENVELOPE_MARKER "TolvarineAESCBC"

// AES256_Encrypt_CBC: seals inputText under a 32-byte key and a 16-byte IV
// (both read, owned by the caller).
//   outLen  may be null; otherwise receives the ciphertext length, which is
//           16 * (strlen(inputText) / 16 + 2).
// Returns a new block holding the ciphertext (no IV or length stored with
// it); the caller frees it with free(). A null argument prints the warning
// "Parameter %s is null at AES %d" and returns null; an allocation failure
// prints the two memory lines and returns null; an engine error prints
// "Error code %d = 0x%X at %d line in AES" and returns null.
unsigned char *AES256_Encrypt_CBC(const char *inputText, const unsigned char *inputKey,
                                  const unsigned char *inputIV, uint64_t *outLen);

// AES256_Decrypt_CBC: opens inputLen bytes of ciphertext with a 32-byte key
// and a 16-byte IV (all read, owned by the caller).
// Returns a new zero-terminated text, the caller frees it with free() (or
// freeWiped when it is a secret). A plaintext beginning with the
// marker prints "AES: " "Remove prefix" and comes back without it, up to
// its first zero byte; any other plaintext comes back whole (never with the
// marker in front: when its copy cannot be made the result is null). Null
// arguments, allocation failures and engine errors (65 for a length that is not whole
// blocks, 64 for bad padding, 336 for an empty ciphertext) print as for
// AES256_Encrypt_CBC and return null. Intermediate plaintext is wiped.
char *AES256_Decrypt_CBC(const unsigned char *inputText, uint64_t inputLen, const unsigned char *inputKey,
                         const unsigned char *inputIV);

// AES256_Decrypt_CBC (with outLen): the same, and outLen, when not null,
// receives the length of the result before its terminating zero (0 with a
// null result). A whole plaintext may hold zeros before that length: a
// caller that wipes it wipes *outLen bytes, not up to the first zero.
char *AES256_Decrypt_CBC(const unsigned char *inputText, uint64_t inputLen, const unsigned char *inputKey,
                         const unsigned char *inputIV, uint64_t *outLen);
