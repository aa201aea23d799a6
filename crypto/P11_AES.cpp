#include "crypto/P11_AES.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "util/Tool.h"

namespace {

// ---------------------------------------------------------------------------
// Tables. Built at compile time from GF(2^8) arithmetic, so they are exactly
// the FIPS-197 S-boxes; one 256-word table per direction, the other three
// byte positions use it rotated.
// ---------------------------------------------------------------------------

constexpr uint8_t gfMul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1)
            product ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return product;
}

constexpr uint8_t gfInverse(uint8_t a)
{
    if (a == 0)
        return 0;
    // a^254 = a^-1 in GF(2^8).
    uint8_t result = 1;
    uint8_t base = a;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if (e & 1)
            result = gfMul(result, base);
        base = gfMul(base, base);
    }
    return result;
}

constexpr std::array<uint8_t, 256> makeSbox()
{
    std::array<uint8_t, 256> box{};
    for (unsigned x = 0; x < 256; x++) {
        uint8_t b = gfInverse(static_cast<uint8_t>(x));
        uint8_t s = b;
        for (int i = 1; i <= 4; i++)
            s ^= static_cast<uint8_t>((b << i) | (b >> (8 - i)));
        box[x] = static_cast<uint8_t>(s ^ 0x63);
    }
    return box;
}

constexpr std::array<uint8_t, 256> makeInverse(const std::array<uint8_t, 256> &box)
{
    std::array<uint8_t, 256> inverse{};
    for (unsigned x = 0; x < 256; x++)
        inverse[box[x]] = static_cast<uint8_t>(x);
    return inverse;
}

constexpr uint32_t packWord(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | uint32_t(b3);
}

// Forward table: one MixColumns column {02,01,01,03} * S[x].
constexpr std::array<uint32_t, 256> makeEncTable(const std::array<uint8_t, 256> &box)
{
    std::array<uint32_t, 256> table{};
    for (unsigned x = 0; x < 256; x++) {
        uint8_t s = box[x];
        table[x] = packWord(gfMul(s, 2), s, s, gfMul(s, 3));
    }
    return table;
}

// Inverse table: one InvMixColumns column {0e,09,0d,0b} * InvS[x].
constexpr std::array<uint32_t, 256> makeDecTable(const std::array<uint8_t, 256> &inverse)
{
    std::array<uint32_t, 256> table{};
    for (unsigned x = 0; x < 256; x++) {
        uint8_t s = inverse[x];
        table[x] = packWord(gfMul(s, 14), gfMul(s, 9), gfMul(s, 13), gfMul(s, 11));
    }
    return table;
}

constexpr std::array<uint8_t, 256> kSbox = makeSbox();
constexpr std::array<uint8_t, 256> kInvSbox = makeInverse(kSbox);
constexpr std::array<uint32_t, 256> kTe = makeEncTable(kSbox);
constexpr std::array<uint32_t, 256> kTd = makeDecTable(kInvSbox);

static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x63] == 0x00 && kInvSbox[0x00] == 0x52);
static_assert(kTe[0x00] == 0xc66363a5u && kTd[0x00] == 0x51f4a750u);

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint32_t te(unsigned byte, int rotation)
{
    return std::rotr(kTe[byte & 0xff], rotation);
}
inline uint32_t td(unsigned byte, int rotation)
{
    return std::rotr(kTd[byte & 0xff], rotation);
}

inline uint32_t loadWord(const unsigned char *p)
{
    return packWord(p[0], p[1], p[2], p[3]);
}

inline void storeWord(unsigned char *p, uint32_t w)
{
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

inline uint32_t subWord(uint32_t w)
{
    return packWord(kSbox[w >> 24], kSbox[(w >> 16) & 0xff], kSbox[(w >> 8) & 0xff], kSbox[w & 0xff]);
}

// ---------------------------------------------------------------------------
// AES
// ---------------------------------------------------------------------------

// FIPS-197 key expansion: keyLen / 4 + 28 words into schedule.
// Requires: keyLen is 16, 24 or 32.
void AESKeyE(uint32_t *schedule, const unsigned char *key, uint64_t keyLen)
{
    const unsigned nk = static_cast<unsigned>(keyLen / 4);
    const unsigned total = static_cast<unsigned>(keyLen) + 28;
    for (unsigned i = 0; i < nk; i++)
        schedule[i] = loadWord(key + 4 * i);
    for (unsigned i = nk; i < total; i++) {
        uint32_t temp = schedule[i - 1];
        if (i % nk == 0)
            temp = subWord(std::rotl(temp, 8)) ^ (uint32_t(kRcon[i / nk - 1]) << 24);
        else if (nk > 6 && i % nk == 4)
            temp = subWord(temp);
        schedule[i] = schedule[i - nk] ^ temp;
    }
}

// Turns an encryption schedule into that of the equivalent inverse cipher:
// InvMixColumns on every round key but the first and the last. S then InvS
// cancel, so the inverse table applies InvMixColumns directly.
void AESRev(uint32_t *schedule, uint64_t words)
{
    for (uint64_t i = 4; i + 4 < words; i++) {
        uint32_t w = schedule[i];
        schedule[i] = td(kSbox[w >> 24], 0) ^ td(kSbox[(w >> 16) & 0xff], 8) ^
                      td(kSbox[(w >> 8) & 0xff], 16) ^ td(kSbox[w & 0xff], 24);
    }
}

// One AES block, in and out may be the same 16 bytes.
void AESBlockE(const uint32_t *rk, unsigned rounds, const unsigned char *in, unsigned char *out)
{
    uint32_t s0 = loadWord(in) ^ rk[0];
    uint32_t s1 = loadWord(in + 4) ^ rk[1];
    uint32_t s2 = loadWord(in + 8) ^ rk[2];
    uint32_t s3 = loadWord(in + 12) ^ rk[3];
    for (unsigned r = 1; r < rounds; r++) {
        rk += 4;
        uint32_t t0 = te(s0 >> 24, 0) ^ te(s1 >> 16, 8) ^ te(s2 >> 8, 16) ^ te(s3, 24) ^ rk[0];
        uint32_t t1 = te(s1 >> 24, 0) ^ te(s2 >> 16, 8) ^ te(s3 >> 8, 16) ^ te(s0, 24) ^ rk[1];
        uint32_t t2 = te(s2 >> 24, 0) ^ te(s3 >> 16, 8) ^ te(s0 >> 8, 16) ^ te(s1, 24) ^ rk[2];
        uint32_t t3 = te(s3 >> 24, 0) ^ te(s0 >> 16, 8) ^ te(s1 >> 8, 16) ^ te(s2, 24) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    storeWord(out,
              packWord(kSbox[s0 >> 24], kSbox[(s1 >> 16) & 0xff], kSbox[(s2 >> 8) & 0xff], kSbox[s3 & 0xff]) ^
                  rk[0]);
    storeWord(out + 4,
              packWord(kSbox[s1 >> 24], kSbox[(s2 >> 16) & 0xff], kSbox[(s3 >> 8) & 0xff], kSbox[s0 & 0xff]) ^
                  rk[1]);
    storeWord(out + 8,
              packWord(kSbox[s2 >> 24], kSbox[(s3 >> 16) & 0xff], kSbox[(s0 >> 8) & 0xff], kSbox[s1 & 0xff]) ^
                  rk[2]);
    storeWord(out + 12,
              packWord(kSbox[s3 >> 24], kSbox[(s0 >> 16) & 0xff], kSbox[(s1 >> 8) & 0xff], kSbox[s2 & 0xff]) ^
                  rk[3]);
}

// One inverse AES block with a schedule prepared by AESRev, walked from its
// last round key back to the first.
void AESBlockD(const uint32_t *schedule, unsigned rounds, const unsigned char *in, unsigned char *out)
{
    const uint32_t *rk = schedule + 4 * rounds;
    uint32_t s0 = loadWord(in) ^ rk[0];
    uint32_t s1 = loadWord(in + 4) ^ rk[1];
    uint32_t s2 = loadWord(in + 8) ^ rk[2];
    uint32_t s3 = loadWord(in + 12) ^ rk[3];
    for (unsigned r = 1; r < rounds; r++) {
        rk -= 4;
        uint32_t t0 = td(s0 >> 24, 0) ^ td(s3 >> 16, 8) ^ td(s2 >> 8, 16) ^ td(s1, 24) ^ rk[0];
        uint32_t t1 = td(s1 >> 24, 0) ^ td(s0 >> 16, 8) ^ td(s3 >> 8, 16) ^ td(s2, 24) ^ rk[1];
        uint32_t t2 = td(s2 >> 24, 0) ^ td(s1 >> 16, 8) ^ td(s0 >> 8, 16) ^ td(s3, 24) ^ rk[2];
        uint32_t t3 = td(s3 >> 24, 0) ^ td(s2 >> 16, 8) ^ td(s1 >> 8, 16) ^ td(s0, 24) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk -= 4;
    storeWord(out, packWord(kInvSbox[s0 >> 24], kInvSbox[(s3 >> 16) & 0xff], kInvSbox[(s2 >> 8) & 0xff],
                            kInvSbox[s1 & 0xff]) ^
                       rk[0]);
    storeWord(out + 4, packWord(kInvSbox[s1 >> 24], kInvSbox[(s0 >> 16) & 0xff], kInvSbox[(s3 >> 8) & 0xff],
                                kInvSbox[s2 & 0xff]) ^
                           rk[1]);
    storeWord(out + 8, packWord(kInvSbox[s2 >> 24], kInvSbox[(s1 >> 16) & 0xff], kInvSbox[(s0 >> 8) & 0xff],
                                kInvSbox[s3 & 0xff]) ^
                           rk[2]);
    storeWord(out + 12, packWord(kInvSbox[s3 >> 24], kInvSbox[(s2 >> 16) & 0xff], kInvSbox[(s1 >> 8) & 0xff],
                                 kInvSbox[s0 & 0xff]) ^
                            rk[3]);
}

// ---------------------------------------------------------------------------
// CBC steps
// ---------------------------------------------------------------------------

void memxor(unsigned char *dest, const unsigned char *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        dest[i] ^= src[i];
}

unsigned roundsOf(const SK_Context *ctx)
{
    return static_cast<unsigned>(ctx->scheduleWords / 4 - 1);
}

// chain ^= P; chain = E(chain); out = chain.
void SK_EncryptBlock(SK_Context *ctx, const unsigned char *plain, unsigned char *out)
{
    memxor(ctx->chain, plain, SK_BLOCK_BYTES);
    AESBlockE(ctx->keySchedule, roundsOf(ctx), ctx->chain, ctx->chain);
    memcpy(out, ctx->chain, SK_BLOCK_BYTES);
}

// out = D(block) ^ chain; chain = block. The ciphertext is always ctx->block,
// so out may be any buffer of the caller's.
void SK_DecryptBlock(SK_Context *ctx, unsigned char *out)
{
    AESBlockD(ctx->keySchedule, roundsOf(ctx), ctx->block, out);
    memxor(out, ctx->chain, SK_BLOCK_BYTES);
    memcpy(ctx->chain, ctx->block, SK_BLOCK_BYTES);
}

bool isAesKeyLength(uint64_t keyLen)
{
    return keyLen == 16 || keyLen == 24 || keyLen == 32;
}

int initContext(SK_Context *ctx, uint64_t mechanism, const unsigned char *key, uint64_t keyLen,
                bool isDecrypt)
{
    if (ctx == nullptr || key == nullptr)
        return CKR_ARGUMENTS_BAD;
    ctx->mechanism = mechanism;
    if (mechanism != CKM_AES_CBC_PAD) {
        ctx->mechanism = 0;
        ctx->blockSize = 0;
        return CKR_MECHANISM_INVALID;
    }
    // The schedule has room for AES-256 at most; FIPS-197 knows no other
    // key lengths.
    if (!isAesKeyLength(keyLen)) {
        ctx->blockSize = 0;
        return CKR_KEY_SIZE_RANGE;
    }
    ctx->blockSize = SK_BLOCK_BYTES;
    ctx->scheduleWords = keyLen + 28;
    AESKeyE(ctx->keySchedule, key, keyLen);
    if (isDecrypt) {
        ctx->holdBack = 1;
        AESRev(ctx->keySchedule, ctx->scheduleWords);
    } else {
        ctx->holdBack = 0;
    }
    return CKR_OK;
}

// Whole blocks in n + held bytes, without overflowing for huge n.
uint64_t wholeBlocks(uint64_t n, uint64_t held)
{
    return n / SK_BLOCK_BYTES + (n % SK_BLOCK_BYTES + held) / SK_BLOCK_BYTES;
}

// Answers a size query or a buffer that is too small. Returns true when the
// caller must stop with *code.
bool answersSize(const unsigned char *output, uint64_t *outputLen, uint64_t needed, int *code)
{
    if (output == nullptr) {
        *outputLen = needed;
        *code = CKR_OK;
        return true;
    }
    if (needed > *outputLen) {
        *outputLen = needed;
        *code = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    *outputLen = needed;
    return false;
}

void clearContext(SK_Context *ctx)
{
    explicit_bzero(ctx, sizeof *ctx);
}

} // namespace

int SK_EncryptInit(SK_Context *ctx, uint64_t mechanism, const unsigned char *key, uint64_t keyLen)
{
    return initContext(ctx, mechanism, key, keyLen, false);
}

int SK_DecryptInit(SK_Context *ctx, uint64_t mechanism, const unsigned char *key, uint64_t keyLen)
{
    return initContext(ctx, mechanism, key, keyLen, true);
}

int SK_EncryptUpdate(SK_Context *ctx, const unsigned char *input, uint64_t inputLen, unsigned char *output,
                     uint64_t *outputLen)
{
    if (ctx == nullptr || outputLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (inputLen == 0) {
        *outputLen = 0;
        return CKR_OK;
    }
    if (input == nullptr)
        return CKR_DATA_INVALID;
    if (ctx->blockSize == 0)
        return CKR_OPERATION_NOT_INITIALIZED;

    // Compare block counts, not bytes, so the room is taken in whole blocks.
    uint64_t blocks = wholeBlocks(inputLen, ctx->Buse);
    if (output == nullptr || blocks > *outputLen / SK_BLOCK_BYTES) {
        *outputLen = blocks * SK_BLOCK_BYTES;
        return output == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    *outputLen = blocks * SK_BLOCK_BYTES;

    uint64_t remaining = inputLen;
    if (ctx->Buse != 0 && ctx->Buse + remaining >= SK_BLOCK_BYTES) {
        size_t take = SK_BLOCK_BYTES - ctx->Buse;
        memcpy(ctx->block + ctx->Buse, input, take);
        SK_EncryptBlock(ctx, ctx->block, output);
        input += take;
        remaining -= take;
        output += SK_BLOCK_BYTES;
        ctx->Buse = 0;
    }
    // With nothing held, whole blocks go straight from the caller's input.
    if (ctx->Buse == 0) {
        while (remaining >= SK_BLOCK_BYTES) {
            SK_EncryptBlock(ctx, input, output);
            input += SK_BLOCK_BYTES;
            remaining -= SK_BLOCK_BYTES;
            output += SK_BLOCK_BYTES;
        }
    }
    memcpy(ctx->block + ctx->Buse, input, remaining);
    ctx->Buse += remaining;
    return CKR_OK;
}

int SK_DecryptUpdate(SK_Context *ctx, const unsigned char *input, uint64_t inputLen, unsigned char *output,
                     uint64_t *outputLen)
{
    if (ctx == nullptr || outputLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (inputLen == 0) {
        *outputLen = 0;
        return CKR_OK;
    }
    if (input == nullptr)
        return CKR_DATA_INVALID;
    if (ctx->blockSize == 0)
        return CKR_OPERATION_NOT_INITIALIZED;

    // Blocks to write: all whole blocks of what is held and given, less
    // holdBack bytes, so the last whole block stays behind for Final.
    // inputLen is at least 1 here and holdBack at most 1.
    uint64_t blocks = wholeBlocks(inputLen - ctx->holdBack, ctx->Buse);
    if (output == nullptr || blocks > *outputLen / SK_BLOCK_BYTES) {
        *outputLen = blocks * SK_BLOCK_BYTES;
        return output == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    *outputLen = blocks * SK_BLOCK_BYTES;

    uint64_t remaining = inputLen;
    while (ctx->Buse + remaining >= SK_BLOCK_BYTES + ctx->holdBack) {
        size_t take = SK_BLOCK_BYTES - ctx->Buse;
        memcpy(ctx->block + ctx->Buse, input, take);
        input += take;
        remaining -= take;
        SK_DecryptBlock(ctx, output);
        output += SK_BLOCK_BYTES;
        ctx->Buse = 0;
    }
    memcpy(ctx->block + ctx->Buse, input, remaining);
    ctx->Buse += remaining;
    return CKR_OK;
}

int SK_EncryptFinal(SK_Context *ctx, unsigned char *output, uint64_t *outputLen)
{
    if (ctx == nullptr || outputLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (ctx->blockSize == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    int code = CKR_OK;
    if (answersSize(output, outputLen, SK_BLOCK_BYTES, &code))
        return code;

    // PKCS #7: 1 to 16 bytes of the pad length; a full block when none is held.
    unsigned char pad = static_cast<unsigned char>(SK_BLOCK_BYTES - ctx->Buse);
    memset(ctx->block + ctx->Buse, pad, pad);
    SK_EncryptBlock(ctx, ctx->block, output);
    clearContext(ctx);
    return CKR_OK;
}

int SK_DecryptFinal(SK_Context *ctx, unsigned char *output, uint64_t *outputLen)
{
    if (ctx == nullptr || outputLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (ctx->blockSize == 0)
        return CKR_OPERATION_NOT_INITIALIZED;
    int code = CKR_OK;
    if (answersSize(output, outputLen, SK_BLOCK_BYTES, &code))
        return code;

    if (ctx->Buse != SK_BLOCK_BYTES) {
        // Status lines gathered by this thread go out before these.
        flushLineBatch();
        printf("p->Buse: %d\n", static_cast<int>(ctx->Buse));
        printf("bufsize: %d\n", static_cast<int>(ctx->blockSize));
        // Status lines bypass stdio; flush so these stay in order with them.
        fflush(stdout);
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    SK_DecryptBlock(ctx, output);
    unsigned pad = output[SK_BLOCK_BYTES - 1];
    if (pad == 0 || pad > SK_BLOCK_BYTES)
        return CKR_ENCRYPTED_DATA_INVALID;
    *outputLen = SK_BLOCK_BYTES - pad;
    // Look at every pad byte whatever the first mismatch, so the time taken
    // does not tell where the padding went wrong.
    unsigned mismatch = 0;
    for (unsigned i = SK_BLOCK_BYTES - pad; i < SK_BLOCK_BYTES; i++)
        mismatch |= output[i] ^ pad;
    if (mismatch != 0)
        return CKR_ENCRYPTED_DATA_INVALID;
    clearContext(ctx);
    return CKR_OK;
}
