// Codec (unit "Tool" in status lines): Base64 (RFC 4648 alphabet with "="
// padding), hex decoding, the unescaping of parameter values, and replace-all.
//
// Every text or byte block returned is a new zero-filled C-heap block from
// newMemSize that the caller frees with free(). Sizes are computed in size_t;
// a result larger than newMemSize's limit is refused with the memory-failure
// lines and null. No state: all functions may run on any thread.
#ifndef TOLVARINE_FORMAT_CODEC_H
#define TOLVARINE_FORMAT_CODEC_H

#include <stddef.h>

// replace: text with every occurrence of pattern (scanned from the left,
// not overlapping) replaced by substitute.
//   text        null returns null without a message.
//   pattern     null or empty: returns a copy of text.
//   substitute  null counts as the empty text.
// Returns a new text (caller frees), or null after the memory-failure lines.
char *replace(const char *text, const char *pattern, const char *substitute);

// Base64encode_len: room for the Base64 text of len bytes plus its zero:
// (len + 2) / 3 * 4 + 1.
size_t Base64encode_len(size_t len);

// _Base64encode: writes the Base64 text of len bytes of input to encoded
// (sized with Base64encode_len) followed by a zero byte.
// Returns the number of characters written plus 1.
size_t _Base64encode(char *encoded, const char *input, size_t len);

// Base64decode_len: room for the bytes that the leading alphabet characters
// of bufcoded decode to, plus one: (v + 3) / 4 * 3 + 1.
size_t Base64decode_len(const char *bufcoded);

// _Base64decode: decodes the leading alphabet characters of bufcoded into
// bufplain (sized with Base64decode_len, or bufcoded itself: decoding in
// place is safe) and adds one zero byte. Decoding
// stops at the first character outside the alphabet ("=", white space, "-",
// "_", "%", bytes >= 0x80, the end); a final single character gives nothing.
// Returns the number of bytes decoded.
size_t _Base64decode(char *bufplain, const char *bufcoded);

// Base64Encode: the Base64 text of input's bytes up to its zero byte.
//   input  null prints the null-parameter warning for "input", returns null.
// Returns a new text (caller frees), or null after the memory-failure lines.
char *Base64Encode(const char *input);

// Base64Decode: decodes input after repairing "%2B", "%2F" and "%3D" (upper
// case only) to "+", "/" and "=".
//   input  null returns null without a message.
// Returns new bytes followed by a zero byte (caller frees); the decoded
// length is not reported. Null after the memory-failure lines.
char *Base64Decode(const char *input);

// Base64DecodeSized: Base64Decode that also reports the decoded length.
//   decodedLength  may be null; otherwise receives the number of bytes
//                  decoded (0 when null is returned). The bytes may hold
//                  zeros before that length, so a caller that wipes them
//                  wipes decodedLength bytes, not up to the first zero.
char *Base64DecodeSized(const char *input, size_t *decodedLength);

// Base64DecodeFix: resolves, one after the other, the escapes \r, \n, \t,
// \u000f, \u000e, \u001b and \" (case-sensitive); all others stay as they are.
//   inputData  null prints the null-parameter warning, returns null.
// Returns a new text (caller frees), or null after the memory-failure lines.
char *Base64DecodeFix(const char *inputData);

// Base64DecodeFixLength: Base64DecodeFix of the first length bytes of
// inputData (which need not end there), for stretches of a larger text.
//   inputData  null prints the null-parameter warning, returns null.
// Returns a new text (caller frees), or null after the memory-failure lines.
char *Base64DecodeFixLength(const char *inputData, size_t length);

// CharToByte: the value 0 to 15 of a hex digit (either case); 0 for any
// other character, negative ones included.
unsigned char CharToByte(signed char c);

// HexDecode: the bytes of hex text, two digits a byte; a final odd digit is
// ignored and a non-hex digit counts as 0.
//   input  null prints the null-parameter warning for "input", returns null.
// Returns a new block of strlen(input) / 2 bytes plus one zero byte (caller
// frees), or null after the memory-failure lines.
unsigned char *HexDecode(const char *input);

#endif // TOLVARINE_FORMAT_CODEC_H
