// P11_AES: the service's own streaming block-cipher engine, multi-part AES
// (FIPS-197) encryption and decryption in the manner of PKCS #11 operations.
#pragma once

#include <cstdint>

// PKCS #11 mechanism: AES in CBC mode with PKCS #7 padding.
#define CKM_AES_CBC_PAD 0x1085UL

// PKCS #11 return values the engine gives.
#define CKR_OK 0
#define CKR_ARGUMENTS_BAD 7
#define CKR_DATA_INVALID 0x20
#define CKR_ENCRYPTED_DATA_INVALID 0x40
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x41
#define CKR_KEY_SIZE_RANGE 0x62
#define CKR_MECHANISM_INVALID 0x70
#define CKR_OPERATION_NOT_INITIALIZED 0x91
#define CKR_BUFFER_TOO_SMALL 0x150

#define SK_BLOCK_BYTES 16
#define SK_SCHEDULE_WORDS 96

// One operation's state, owned by the caller (usually on its stack). The
// caller clears it to zero before Init; a successful Final clears it again.
// It holds the expanded key: the caller wipes it when it gives it up early.
struct SK_Context {
    uint64_t mechanism;                      // mechanism bound by Init
    uint32_t keySchedule[SK_SCHEDULE_WORDS]; // expanded key (44, 52 or 60 words)
    uint64_t scheduleWords;                  // words in use: key bytes + 28
    unsigned char block[SK_BLOCK_BYTES];     // incomplete or held-back block
    uint64_t blockSize;                      // 16 once initialised, else 0
    uint64_t Buse;                           // bytes held in block (0-16)
    uint64_t holdBack;                       // 1 for padded decryption, else 0
    unsigned char chain[SK_BLOCK_BYTES];     // CBC chaining value: IV, then last ciphertext block
    uint64_t macLength;                      // unused by encryption and decryption
};

// All operations below return one of the CKR_ values as an int and print
// nothing, except SK_DecryptFinal's two length lines (see there).
//
// Output lengths are in/out: on entry *outputLen is the room in output, on
// return the bytes written (or, for a size query or CKR_BUFFER_TOO_SMALL,
// the bytes needed). A null output asks only for the size and returns
// CKR_OK. A size query or CKR_BUFFER_TOO_SMALL leaves the context exactly as
// it was, so the call can be repeated with more room.

// SK_EncryptInit: binds mechanism and key to ctx for encryption.
//   ctx, key   null gives CKR_ARGUMENTS_BAD.
//   keyLen     16, 24 or 32 (AES-128/192/256); any other length gives
//              CKR_KEY_SIZE_RANGE and leaves blockSize 0.
// Returns CKR_OK, or CKR_MECHANISM_INVALID (mechanism set to 0) for any
// mechanism but CKM_AES_CBC_PAD. Leaves chain, block and Buse as they are:
// the caller writes the IV into ctx->chain after Init.
int SK_EncryptInit(SK_Context *ctx, uint64_t mechanism, const unsigned char *key, uint64_t keyLen);

// SK_DecryptInit: as SK_EncryptInit, for decryption; prepares the inverse
// key schedule once and sets holdBack so the last block waits for Final.
int SK_DecryptInit(SK_Context *ctx, uint64_t mechanism, const unsigned char *key, uint64_t keyLen);

// SK_EncryptUpdate: encrypts the whole blocks that input completes and keeps
// the rest (under 16 bytes) in the context.
// Returns, checked in this order: CKR_ARGUMENTS_BAD (null ctx or outputLen);
// CKR_OK with *outputLen 0 for inputLen 0 (input not looked at);
// CKR_DATA_INVALID (null input); CKR_OPERATION_NOT_INITIALIZED;
// CKR_BUFFER_TOO_SMALL (nothing consumed); else CKR_OK. Allocates nothing.
int SK_EncryptUpdate(SK_Context *ctx, const unsigned char *input, uint64_t inputLen, unsigned char *output,
                     uint64_t *outputLen);

// SK_DecryptUpdate: as SK_EncryptUpdate, for decryption; the last whole
// block seen so far always stays in the context for SK_DecryptFinal.
int SK_DecryptUpdate(SK_Context *ctx, const unsigned char *input, uint64_t inputLen, unsigned char *output,
                     uint64_t *outputLen);

// SK_EncryptFinal: pads the held bytes (PKCS #7) and writes the last block
// (always 16 bytes). Returns CKR_ARGUMENTS_BAD (null ctx or outputLen),
// CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL, or CKR_OK, after
// which the context is all zero.
int SK_EncryptFinal(SK_Context *ctx, unsigned char *output, uint64_t *outputLen);

// SK_DecryptFinal: decrypts the held-back block into output (room for 16
// bytes needed), checks and strips the padding; *outputLen is 0-15.
// Returns CKR_ARGUMENTS_BAD, CKR_OPERATION_NOT_INITIALIZED,
// CKR_BUFFER_TOO_SMALL, CKR_ENCRYPTED_DATA_LEN_RANGE (the ciphertext was
// empty or not whole blocks; prints "p->Buse: %d" and "bufsize: %d" on
// standard output), CKR_ENCRYPTED_DATA_INVALID (bad padding: wrong key or
// data), or CKR_OK, after which the context is all zero. On the two data
// errors output holds garbage the caller must wipe and discard.
int SK_DecryptFinal(SK_Context *ctx, unsigned char *output, uint64_t *outputLen);
