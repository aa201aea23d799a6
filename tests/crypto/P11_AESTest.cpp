/*
 * Checks an AES-CBC engine with PKCS #7 padding against published vectors and against GnuTLS, so
 * that matching mistakes in its two directions can't hide each other. runEngine is the main path:
 * it prepares a context, copies the IV into it, asks each Update for its output size, repeats the
 * call with a buffer, and ends with Final. The encrypt and decrypt wrappers choose the direction
 * and how the input is cut. Tests about held-back blocks, short buffers or bad arguments call the
 * SK functions themselves, because they need control over single steps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/P11_AES.h"
#include "tests/crypto/CipherTestSupport.h"

namespace {

// NIST SP 800-38A, F.2.1 / F.2.3 / F.2.5: CBC-AES128/192/256.Encrypt. All
// three share the IV and the four plaintext blocks.
const char kNistIv[] = "000102030405060708090a0b0c0d0e0f";
const char kNistPlain[] = "6bc1bee22e409f96e93d7e117393172a"
                          "ae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52ef"
                          "f69f2445df4f9b17ad2b417be66c3710";

struct NistCase {
    const char *name;
    const char *key;
    const char *cipher;
};

const NistCase kNist[] = {
    {"F.2.1 AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3 AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"F.2.5 AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Taken from the AES-256 row by position: reordering kNist would change the key, and with it the
// key length, in the tests below.
const Bytes kKey256 = fromHex(kNist[2].key);
const Bytes kIv = fromHex(kNistIv);

// The engine's result of a whole operation, its code and what Final wrote.
struct EngineRun {
    int code = -1; // first code other than CKR_OK, or CKR_OK
    Bytes out;
};

SK_Context freshContext(const Bytes &key, const Bytes &iv, bool isDecrypt)
{
    SK_Context ctx;
    memset(&ctx, 0, sizeof ctx);
    int code = isDecrypt ? SK_DecryptInit(&ctx, CKM_AES_CBC_PAD, key.data(), key.size())
                         : SK_EncryptInit(&ctx, CKM_AES_CBC_PAD, key.data(), key.size());
    EXPECT_EQ(CKR_OK, code);
    // Init takes no IV, so the chaining value is put in place here, after Init and before the
    // first Update. The copy reads 16 bytes, whatever the size of iv.
    memcpy(ctx.chain, iv.data(), 16);
    return ctx;
}

// Feeds data in pieces of the given sizes (the last size repeats) and
// finishes; output buffers are sized exactly as the size queries say.
EngineRun runEngine(const Bytes &key, const Bytes &iv, const Bytes &data, const std::vector<size_t> &pieces,
                    bool isDecrypt)
{
    SK_Context ctx = freshContext(key, iv, isDecrypt);
    auto update = isDecrypt ? SK_DecryptUpdate : SK_EncryptUpdate;
    auto final = isDecrypt ? SK_DecryptFinal : SK_EncryptFinal;
    EngineRun run;
    size_t offset = 0;
    size_t index = 0;
    while (offset < data.size()) {
        // Past the end of the list the last size is used again, and the final piece is cut to what
        // remains: {1, 16} over 70 bytes gives 1, 16, 16, 16, 16, 5. The list must not be empty,
        // and a last size of 0 would keep the loop from advancing.
        size_t take = std::min(pieces[std::min(index, pieces.size() - 1)], data.size() - offset);
        index++;
        uint64_t needed = 0;
        // With a null output the call reports the size needed. The same input is passed again
        // below, so the result is right only if this query consumed nothing and left the context
        // alone.
        run.code = update(&ctx, data.data() + offset, take, nullptr, &needed);
        if (run.code != CKR_OK)
            return run;
        Bytes piece(needed + 1); // never a null pointer, even for 0 bytes
        uint64_t length = needed;
        run.code = update(&ctx, data.data() + offset, take, piece.data(), &length);
        if (run.code != CKR_OK)
            return run;
        EXPECT_EQ(needed, length);
        run.out.insert(run.out.end(), piece.begin(), piece.begin() + length);
        offset += take;
    }
    Bytes last(16);
    uint64_t length = last.size();
    run.code = final(&ctx, last.data(), &length);
    if (run.code == CKR_OK) {
        run.out.insert(run.out.end(), last.begin(), last.begin() + length);
        SK_Context zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(0, memcmp(&zero, &ctx, sizeof ctx)) << "Final leaves the context all zero";
    }
    return run;
}

EngineRun encrypt(const Bytes &key, const Bytes &iv, const Bytes &plain,
                  std::vector<size_t> pieces = {1u << 20})
{
    return runEngine(key, iv, plain, pieces, false);
}

EngineRun decrypt(const Bytes &key, const Bytes &iv, const Bytes &cipher,
                  std::vector<size_t> pieces = {1u << 20})
{
    return runEngine(key, iv, cipher, pieces, true);
}

// The step 37 is odd, so values repeat only after 256 bytes (11, 48, 85, ...). Blocks of a shorter
// sample therefore differ, and a swapped or repeated block changes the result.
Bytes sampleBytes(size_t n)
{
    Bytes data(n);
    for (size_t i = 0; i < n; i++)
        data[i] = static_cast<unsigned char>(i * 37 + 11);
    return data;
}

} // namespace

TEST(SkEngine, NistCbcVectorsThenOnePaddingBlock)
{
    const Bytes plain = fromHex(kNistPlain);
    for (const NistCase &c : kNist) {
        SCOPED_TRACE(c.name);
        const Bytes key = fromHex(c.key);
        const Bytes cipher = fromHex(c.cipher);
        // The table is checked against GnuTLS too, so a typo cannot pass.
        ASSERT_EQ(cipher, referenceCbc(key, kIv, plain, true));

        EngineRun sealed = encrypt(key, kIv, plain);
        ASSERT_EQ(CKR_OK, sealed.code);
        ASSERT_EQ(80u, sealed.out.size());
        // In CBC a block depends on the blocks before it, not after it, so the padding leaves the
        // first 64 bytes equal to the published ones.
        EXPECT_EQ(cipher, Bytes(sealed.out.begin(), sealed.out.begin() + 64));
        EXPECT_EQ(referenceCbc(key, kIv, pkcs7(plain), true), sealed.out);

        EngineRun opened = decrypt(key, kIv, sealed.out);
        ASSERT_EQ(CKR_OK, opened.code);
        EXPECT_EQ(plain, opened.out);
    }
}

// A null input of length 0 is a valid Update that writes nothing. Final then encrypts sixteen
// bytes of value 16, chained with the IV because no block came before.
TEST(SkEngine, NoDataGivesOnePaddingBlockChainedWithTheIv)
{
    SK_Context ctx = freshContext(kKey256, kIv, false);
    uint64_t length = 0;
    ASSERT_EQ(CKR_OK, SK_EncryptUpdate(&ctx, nullptr, 0, nullptr, &length));
    EXPECT_EQ(0u, length);
    unsigned char out[16];
    length = sizeof out;
    ASSERT_EQ(CKR_OK, SK_EncryptFinal(&ctx, out, &length));
    ASSERT_EQ(16u, length);
    EXPECT_EQ(referenceCbc(kKey256, kIv, Bytes(16, 16), true), Bytes(out, out + 16));
}

// The expected length is (plain / 16 + 1) * 16: 15 bytes gain one pad byte and give 16, while 16
// bytes gain a full block and give 32, so that the last byte is a pad count in both.
TEST(SkEngine, CiphertextLengthFollowsThePadding)
{
    struct LengthCase {
        size_t plain;
        size_t cipher;
    };
    const LengthCase cases[] = {{0, 16},  {1, 16},  {15, 16}, {16, 32},
                                {17, 32}, {31, 32}, {32, 48}, {100, 112}};
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.plain);
        Bytes plain = sampleBytes(c.plain);
        EngineRun sealed = encrypt(kKey256, kIv, plain);
        ASSERT_EQ(CKR_OK, sealed.code);
        EXPECT_EQ(c.cipher, sealed.out.size());
        EXPECT_EQ(referenceCbc(kKey256, kIv, pkcs7(plain), true), sealed.out);
        EngineRun opened = decrypt(kKey256, kIv, sealed.out);
        ASSERT_EQ(CKR_OK, opened.code);
        EXPECT_EQ(plain, opened.out);
    }
}

// Seventy bytes are four blocks and 6 bytes, padded to 80. Following sizes up to 33 cover pieces
// shorter than a block, of one or two blocks, and just over two. The checks are ASSERTs so that a
// fault stops at the first of the 2,310 splits.
TEST(SkEngine, EverySplitGivesTheSameResult)
{
    const Bytes plain = sampleBytes(70);
    const Bytes expected = referenceCbc(kKey256, kIv, pkcs7(plain), true);
    // Every first piece followed by pieces of every fixed size.
    for (size_t first = 1; first <= plain.size(); first++) {
        for (size_t rest = 1; rest <= 33; rest++) {
            SCOPED_TRACE(testing::Message() << "first " << first << ", then " << rest);
            EngineRun sealed = encrypt(kKey256, kIv, plain, {first, rest});
            ASSERT_EQ(CKR_OK, sealed.code);
            ASSERT_EQ(expected, sealed.out);
            EngineRun opened = decrypt(kKey256, kIv, expected, {first, rest});
            ASSERT_EQ(CKR_OK, opened.code);
            ASSERT_EQ(plain, opened.out);
        }
    }
}

// Update can't tell whether more input follows, so a full last block stays in the buffer: writing
// it out would hand the caller its padding. Here "abc" has 13 pad bytes, Buse stands at 16 after
// Update, and Final writes 3 bytes.
TEST(SkEngine, DecryptHoldsBackTheLastBlockForFinal)
{
    const Bytes cipher = referenceCbc(kKey256, kIv, pkcs7(fromText("abc")), true);
    ASSERT_EQ(16u, cipher.size());
    SK_Context ctx = freshContext(kKey256, kIv, true);
    unsigned char out[32];
    uint64_t length = sizeof out;
    ASSERT_EQ(CKR_OK, SK_DecryptUpdate(&ctx, cipher.data(), cipher.size(), out, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(16u, ctx.Buse);
    length = sizeof out;
    ASSERT_EQ(CKR_OK, SK_DecryptFinal(&ctx, out, &length));
    EXPECT_EQ(fromText("abc"), Bytes(out, out + length));
}

// Length and padding are judged in Final, once no more data can come. Length errors also print the
// buffer state, while padding errors print nothing.
TEST(SkEngine, DecryptFinalRejectsBadLengthsAndPadding)
{
    // A last block decrypting to these bytes, made without padding by GnuTLS.
    Bytes zeroPad(16, 'x');
    zeroPad[15] = 0;
    Bytes overlongPad(16, 'x');
    overlongPad[15] = 17;
    Bytes unevenPad(16, 'x');
    unevenPad[12] = 4, unevenPad[13] = 4, unevenPad[14] = 5, unevenPad[15] = 4;
    Bytes fullPad(16, 16);
    // The count is 16 and the one wrong byte is the farthest from it, so the check has to reach
    // index 0.
    fullPad[0] = 15;
    // Two blocks without padding of their own; when cut to 31 bytes, the first block is decrypted
    // by Update and 15 bytes stay buffered, as the expected text shows.
    const Bytes sealed31 = referenceCbc(kKey256, kIv, sampleBytes(32), true);

    struct FinalCase {
        const char *name;
        Bytes cipher;
        int code;
        const char *printed;
    };
    const FinalCase cases[] = {
        {"empty ciphertext", {}, CKR_ENCRYPTED_DATA_LEN_RANGE, "p->Buse: 0\nbufsize: 16\n"},
        {"31 bytes", Bytes(sealed31.begin(), sealed31.begin() + 31), CKR_ENCRYPTED_DATA_LEN_RANGE,
         "p->Buse: 15\nbufsize: 16\n"},
        {"pad byte 0", referenceCbc(kKey256, kIv, zeroPad, true), CKR_ENCRYPTED_DATA_INVALID, ""},
        {"pad byte 17", referenceCbc(kKey256, kIv, overlongPad, true), CKR_ENCRYPTED_DATA_INVALID, ""},
        {"pad bytes differ", referenceCbc(kKey256, kIv, unevenPad, true), CKR_ENCRYPTED_DATA_INVALID, ""},
        {"first of 16 pad bytes differs", referenceCbc(kKey256, kIv, fullPad, true),
         CKR_ENCRYPTED_DATA_INVALID, ""},
    };
    for (const FinalCase &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        EngineRun run = decrypt(kKey256, kIv, c.cipher);
        fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.code, run.code);
        EXPECT_EQ(c.printed, printed);
    }
}

TEST(SkEngine, TooSmallBufferChangesNothingAndCanBeRetried)
{
    const Bytes plain = sampleBytes(40);
    const Bytes expected = referenceCbc(kKey256, kIv, pkcs7(plain), true);
    for (bool isDecrypt : {false, true}) {
        SCOPED_TRACE(isDecrypt ? "decrypt" : "encrypt");
        // Decrypting gets 48 bytes, the 40 padded with 8. It writes two blocks and holds back the
        // third; encrypting 40 bytes writes two blocks and keeps 8 bytes.
        const Bytes &input = isDecrypt ? expected : plain;
        auto update = isDecrypt ? SK_DecryptUpdate : SK_EncryptUpdate;
        auto final = isDecrypt ? SK_DecryptFinal : SK_EncryptFinal;
        SK_Context ctx = freshContext(kKey256, kIv, isDecrypt);
        SK_Context before = ctx;
        unsigned char out[64];

        // 40 bytes hold two whole blocks to write in either direction.
        uint64_t length = 31;
        // One byte short of the 32 needed: the call reports the need in length and must leave the
        // context byte for byte as it was, or the retry would process the input twice.
        ASSERT_EQ(CKR_BUFFER_TOO_SMALL, update(&ctx, input.data(), input.size(), out, &length));
        EXPECT_EQ(32u, length);
        EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx));
        length = 0;
        ASSERT_EQ(CKR_OK, update(&ctx, input.data(), input.size(), nullptr, &length));
        EXPECT_EQ(32u, length);
        EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx));
        length = 32;
        ASSERT_EQ(CKR_OK, update(&ctx, input.data(), input.size(), out, &length));
        ASSERT_EQ(32u, length);
        Bytes result(out, out + 32);

        before = ctx;
        length = 15;
        // Final asks for room for a full block in both directions, though decrypting then writes
        // just 8 bytes (40 - 32). The size query is therefore an upper bound, and the length after
        // the real call is what counts.
        ASSERT_EQ(CKR_BUFFER_TOO_SMALL, final(&ctx, out, &length));
        EXPECT_EQ(16u, length);
        EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx));
        ASSERT_EQ(CKR_OK, final(&ctx, nullptr, &length));
        EXPECT_EQ(16u, length);
        EXPECT_EQ(0, memcmp(&before, &ctx, sizeof ctx));
        length = 16;
        ASSERT_EQ(CKR_OK, final(&ctx, out, &length));
        result.insert(result.end(), out, out + length);
        EXPECT_EQ(isDecrypt ? plain : expected, result);
    }
}

// The order decides which error wins. A length of 0 succeeds even with a cleared context, so the
// check for data comes before the check for initialisation; Final has no such exception and
// refuses the cleared context.
TEST(SkEngine, UpdateChecksItsArgumentsInOrder)
{
    const unsigned char data[16] = {0};
    unsigned char out[32];
    SK_Context ready = freshContext(kKey256, kIv, false);
    SK_Context cleared;
    memset(&cleared, 0, sizeof cleared);

    struct ArgumentCase {
        const char *name;
        SK_Context *ctx;
        const unsigned char *input;
        uint64_t inputLen;
        bool hasLength;
        int code;
    };
    const ArgumentCase cases[] = {
        {"no context", nullptr, data, 16, true, CKR_ARGUMENTS_BAD},
        {"no length pointer", &ready, data, 16, false, CKR_ARGUMENTS_BAD},
        {"no input, no length", &ready, nullptr, 0, true, CKR_OK},
        {"no input, 16 bytes", &ready, nullptr, 16, true, CKR_DATA_INVALID},
        {"never initialised, no data", &cleared, data, 0, true, CKR_OK},
        {"never initialised", &cleared, data, 16, true, CKR_OPERATION_NOT_INITIALIZED},
    };
    for (auto update : {SK_EncryptUpdate, SK_DecryptUpdate}) {
        for (const ArgumentCase &c : cases) {
            SCOPED_TRACE(c.name);
            uint64_t length = 77;
            int code = update(c.ctx, c.input, c.inputLen, out, c.hasLength ? &length : nullptr);
            EXPECT_EQ(c.code, code);
            if (c.code == CKR_OK) {
                EXPECT_EQ(0u, length);
            }
        }
    }
    uint64_t length = sizeof out;
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SK_EncryptFinal(&cleared, out, &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SK_DecryptFinal(&cleared, out, &length));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, SK_EncryptFinal(nullptr, out, &length));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, SK_DecryptFinal(&ready, out, nullptr));
}

TEST(SkEngine, InitAcceptsOnlyAesKeyLengths)
{
    const Bytes key(64, 0x5a);
    struct KeyCase {
        uint64_t length;
        int code;
    };
    const KeyCase cases[] = {
        {0, CKR_KEY_SIZE_RANGE},
        {15, CKR_KEY_SIZE_RANGE},
        {16, CKR_OK},
        {17, CKR_KEY_SIZE_RANGE},
        {24, CKR_OK},
        {31, CKR_KEY_SIZE_RANGE},
        {32, CKR_OK},
        {33, CKR_KEY_SIZE_RANGE}, // would overrun the 96-word schedule if expanded
        {64, CKR_KEY_SIZE_RANGE},
    };
    for (auto init : {SK_EncryptInit, SK_DecryptInit}) {
        for (const KeyCase &c : cases) {
            SCOPED_TRACE(c.length);
            SK_Context ctx;
            memset(&ctx, 0, sizeof ctx);
            ASSERT_EQ(c.code, init(&ctx, CKM_AES_CBC_PAD, key.data(), c.length));
            // A refused key size still leaves the mechanism recorded, unlike a refused mechanism
            // in the next test. It is blockSize that stays 0.
            EXPECT_EQ(CKM_AES_CBC_PAD, ctx.mechanism);
            unsigned char out[16];
            uint64_t length = sizeof out;
            if (c.code == CKR_OK) {
                EXPECT_EQ(16u, ctx.blockSize);
                // AES uses 4 * (rounds + 1) words with rounds = key words + 6, which equals key
                // bytes + 28: 16 gives 44, 24 gives 52, 32 gives 60.
                EXPECT_EQ(c.length + 28, ctx.scheduleWords);
            } else {
                EXPECT_EQ(0u, ctx.blockSize);
                EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SK_EncryptUpdate(&ctx, out, 16, out, &length));
            }
        }
    }
}

TEST(SkEngine, InitRefusesOtherMechanismsAndNullArguments)
{
    SK_Context ctx;
    memset(&ctx, 0, sizeof ctx);
    const uint64_t aesCbcWithoutPadding = 0x1082;
    EXPECT_EQ(CKR_MECHANISM_INVALID, SK_EncryptInit(&ctx, aesCbcWithoutPadding, kKey256.data(), 32));
    EXPECT_EQ(0u, ctx.mechanism);
    EXPECT_EQ(0u, ctx.blockSize);
    EXPECT_EQ(CKR_MECHANISM_INVALID, SK_DecryptInit(&ctx, aesCbcWithoutPadding, kKey256.data(), 32));
    EXPECT_EQ(0u, ctx.blockSize);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, SK_EncryptInit(nullptr, CKM_AES_CBC_PAD, kKey256.data(), 32));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, SK_DecryptInit(&ctx, CKM_AES_CBC_PAD, nullptr, 32));
    EXPECT_EQ(0u, ctx.blockSize);
}

// A wrong key is noticed here through the padding alone. About 1 in 256 random last blocks would
// end in valid padding, so with another sample or key this test could get CKR_OK; the fixed inputs
// keep the outcome the same on each run.
TEST(SkEngine, WrongKeyFailsThePaddingCheck)
{
    const Bytes plain = sampleBytes(45);
    const Bytes cipher = referenceCbc(kKey256, kIv, pkcs7(plain), true);
    Bytes otherKey = kKey256;
    otherKey[31] ^= 0x01;
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, decrypt(otherKey, kIv, cipher).code);
}
