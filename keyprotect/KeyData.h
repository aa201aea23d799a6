// KeyData: the deployment data of this build folder, made once by the key
// generator: the listener certificate, its sealed private key and the table.
#pragma once

#include <cstdint>

// Side of the white-box key table; DataTable holds its cells row by row.
#define KEYDATA_TABLE_SIDE 9
#define KEYDATA_TABLE_CELLS (KEYDATA_TABLE_SIDE * KEYDATA_TABLE_SIDE)

// The listener certificate, PEM, NUL-terminated.
extern const char CertificateText[];

// EC: the private key text (PEM) sealed with AES256_Encrypt_CBC; ECLength
// bytes long (a whole number of 16-byte blocks).
extern const unsigned char EC[];
extern const uint64_t ECLength;

// iv: the sealing IV; the first 16 bytes are used, the rest are zero.
extern const unsigned char iv[32];

// DataTable and RandomSeed: the white-box table and the seed of its
// coordinate sequence; together they yield the 64 hex digits of the key.
extern const int16_t DataTable[KEYDATA_TABLE_CELLS];
extern const uint32_t RandomSeed;
