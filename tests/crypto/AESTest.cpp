/*
 * Checks the AES-256-CBC envelope functions in both directions: what they seal is compared with an
 * independent cipher, and what that cipher produces is given to them to open. A sealed text is a
 * marker, the text and a zero byte under padding; on opening, the marker decides whether the text
 * is cut out or the plaintext comes back whole. The helpers seal and openCaptured copy the
 * returned C blocks into C++ values and free them, while tests of lengths, null arguments and
 * failed sealing call the functions directly. The out-of-memory tests arm one failing allocation
 * by number and disarm it with 0 before judging.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/AES.h"
#include "tests/crypto/CipherTestSupport.h"
#include "util/Tool.h"

namespace {

const Bytes kKey = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = fromHex("000102030405060708090a0b0c0d0e0f");
// 15 bytes long, so marker and closing zero byte together add exactly one 16-byte block to a text.
const std::string kMarker = "TolvarineAESCBC";

// What one envelope call printed and returned.
struct Opened {
    // Stays true unless a block came back, which keeps a failed opening apart from an opened empty
    // text.
    bool isNull = true;
    std::string text;
    std::string printed;
};

// Captures stdout itself, and gtest allows one capture at a time, so it must not be called while
// another capture is running.
Opened openCaptured(const Bytes &cipher, const Bytes &key, const Bytes &iv)
{
    Opened opened;
    testing::internal::CaptureStdout();
    // A non-null pointer even for an empty ciphertext.
    const unsigned char empty = 0;
    // An empty vector may give a null data pointer, which would end in the null-parameter warning
    // instead of the error for a ciphertext of no bytes.
    char *text =
        AES256_Decrypt_CBC(cipher.empty() ? &empty : cipher.data(), cipher.size(), key.data(), iv.data());
    fflush(stdout);
    opened.printed = testing::internal::GetCapturedStdout();
    if (text != nullptr) {
        opened.isNull = false;
        // Copies up to the first zero byte only; plaintexts with inner zeros need the length out
        // parameter and a direct call.
        opened.text = text;
        free(text);
    }
    return opened;
}

// Gives an empty result when sealing fails. The check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
Bytes seal(const std::string &text, const Bytes &key = kKey, const Bytes &iv = kIv)
{
    uint64_t length = 0;
    unsigned char *cipher = AES256_Encrypt_CBC(text.c_str(), key.data(), iv.data(), &length);
    EXPECT_NE(nullptr, cipher);
    if (cipher == nullptr)
        return {};
    // The length has to come from the call, since ciphertext may contain zero bytes anywhere.
    Bytes out(cipher, cipher + length);
    free(cipher);
    return out;
}

bool contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

} // namespace

TEST(AesEnvelope, SealsToTheMarkedPaddedTextAndOpensBack)
{
    // Lengths on both sides of the block edges: 15 characters make 15 + 15 + 1 = 31 bytes, padded
    // to 32, while 16 make 32 bytes, to which PKCS #7 adds a whole block, giving 48.
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 47, 100, 1000};
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string text;
        for (size_t i = 0; i < n; i++)
            text += static_cast<char>('a' + i % 26);
        Bytes cipher = seal(text);
        EXPECT_EQ(16 * (n / 16 + 2), cipher.size());
        // The marker, the text and its zero byte under PKCS #7, checked with
        // an independent AES-CBC.
        Bytes marked = fromText(kMarker + text);
        marked.push_back(0);
        EXPECT_EQ(referenceCbc(kKey, kIv, pkcs7(marked), true), cipher);

        Opened opened = openCaptured(cipher, kKey, kIv);
        ASSERT_FALSE(opened.isNull);
        EXPECT_EQ(text, opened.text);
        EXPECT_TRUE(contains(opened.printed, "AES: ")) << opened.printed;
        EXPECT_TRUE(contains(opened.printed, "Remove prefix")) << opened.printed;
    }
}

TEST(AesEnvelope, LengthOutParameterMayBeNull)
{
    unsigned char *cipher = AES256_Encrypt_CBC("value", kKey.data(), kIv.data(), nullptr);
    ASSERT_NE(nullptr, cipher);
    // "value" takes 15 + 5 + 1 = 21 bytes, padded to 32, so the size is known without the out
    // parameter.
    Bytes sealed(cipher, cipher + 32);
    free(cipher);
    EXPECT_EQ("value", openCaptured(sealed, kKey, kIv).text);
}

TEST(AesEnvelope, OpeningFailuresReportTheEngineCode)
{
    Bytes otherKey = kKey;
    // One flipped key bit is enough to garble the decrypted padding. Key, IV and text are fixed,
    // so the outcome is the same on each run.
    otherKey[0] ^= 0x80;
    const Bytes sealed = seal("a secret value of some length");
    struct FailCase {
        const char *name;
        Bytes cipher;
        Bytes key;
        const char *line;
    };
    // The sealed text is 48 bytes (15 + 29 + 1, padded); cutting it to 31 leaves a partial block,
    // a different error from damaged padding.
    const FailCase cases[] = {
        {"wrong key", sealed, otherKey, "Error code 64 = 0x40 at "},
        {"31 bytes", Bytes(sealed.begin(), sealed.begin() + 31), kKey, "Error code 65 = 0x41 at "},
        {"no bytes", {}, kKey, "Error code 336 = 0x150 at "},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        Opened opened = openCaptured(c.cipher, c.key, kIv);
        EXPECT_TRUE(opened.isNull);
        EXPECT_TRUE(contains(opened.printed, c.line)) << opened.printed;
        EXPECT_TRUE(contains(opened.printed, " line in AES")) << opened.printed;
    }
}

TEST(AesEnvelope, WrongIvGarblesOnlyTheFirstBlock)
{
    const std::string text = "0123456789abcdefghij";
    Bytes otherIv = kIv;
    for (unsigned char &b : otherIv)
        b ^= 0x01;
    Opened opened = openCaptured(seal(text), kKey, otherIv);
    ASSERT_FALSE(opened.isNull);
    // CBC: the first plaintext block comes out XORed with the IV difference,
    // the rest intact; with the marker spoilt the text comes back whole.
    std::string expected = kMarker + text;
    // Covers the 15 marker bytes and the first character of the text, so '0' becomes '1'. The
    // padding sits in the last block and stays valid, which is why opening still succeeds.
    for (size_t i = 0; i < 16; i++)
        expected[i] ^= 0x01;
    EXPECT_EQ(expected, opened.text);
    EXPECT_FALSE(contains(opened.printed, "Remove prefix"));
}

TEST(AesEnvelope, OpensForeignPlaintextsWhole)
{
    struct ForeignCase {
        const char *name;
        std::string plain;
    };
    // None begins with the exact marker, so no prefix may be removed. The last is 32 bytes long
    // and gets a full third block of padding.
    const ForeignCase cases[] = {
        {"abc with padding only", "abc"},
        {"15 bytes, one block", "fifteen bytes.."},
        {"marker in other letter case", "tolvarineAESCBC stays"},
        {"two blocks", "a page's own encrypted parameter"},
    };
    for (const ForeignCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes cipher = referenceCbc(kKey, kIv, pkcs7(fromText(c.plain)), true);
        Opened opened = openCaptured(cipher, kKey, kIv);
        ASSERT_FALSE(opened.isNull);
        EXPECT_EQ(c.plain, opened.text);
        EXPECT_FALSE(contains(opened.printed, "Remove prefix"));
    }
}

TEST(AesEnvelope, OpenedLengthCountsInnerZeros)
{
    // Nine bytes with a zero after the second: a length taken with strlen would be 2. The array's
    // own closing zero is left out.
    static const char kPlain[] = "ab\0secret";
    const size_t plainLength = sizeof kPlain - 1;
    Bytes foreign = referenceCbc(kKey, kIv, pkcs7(Bytes(kPlain, kPlain + plainLength)), true);
    uint64_t length = 99;
    char *text = AES256_Decrypt_CBC(foreign.data(), foreign.size(), kKey.data(), kIv.data(), &length);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(plainLength, length) << "a foreign plaintext comes back whole";
    EXPECT_EQ(0, memcmp(kPlain, text, plainLength));
    free(text);

    uint64_t sealedLength = 0;
    unsigned char *sealed = AES256_Encrypt_CBC("sealed", kKey.data(), kIv.data(), &sealedLength);
    ASSERT_NE(nullptr, sealed);
    testing::internal::CaptureStdout();
    text = AES256_Decrypt_CBC(sealed, sealedLength, kKey.data(), kIv.data(), &length);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(strlen("sealed"), length) << "a marked text comes back up to its zero";
    free(text);

    // Set to a value no call here would give, so that the 0 expected below proves the failed
    // opening wrote it.
    length = 99;
    testing::internal::CaptureStdout();
    text = AES256_Decrypt_CBC(sealed, sealedLength - 1, kKey.data(), kIv.data(), &length);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0u, length);
    free(sealed);
}

TEST(AesEnvelope, NullArgumentsAreNamed)
{
    // Long enough for the key, the IV and the 32 bytes of ciphertext; each case replaces just one
    // of them with null.
    const unsigned char bytes[32] = {0};
    struct NullCase {
        const char *name;
        bool text, key, iv;
    };
    const NullCase cases[] = {
        {"inputText", false, true, true},
        {"inputKey", true, false, true},
        {"inputIV", true, true, false},
    };
    for (const NullCase &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        unsigned char *cipher = AES256_Encrypt_CBC(c.text ? "x" : nullptr, c.key ? bytes : nullptr,
                                                   c.iv ? bytes : nullptr, nullptr);
        char *plain =
            AES256_Decrypt_CBC(c.text ? bytes : nullptr, 32, c.key ? bytes : nullptr, c.iv ? bytes : nullptr);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(nullptr, cipher);
        EXPECT_EQ(nullptr, plain);
        std::string line = std::string("Parameter ") + c.name + " is null at AES ";
        size_t first = printed.find(line);
        ASSERT_NE(std::string::npos, first) << printed;
        // Searching on from one past the first match finds the second function's warning, as both
        // calls share one capture.
        EXPECT_NE(std::string::npos, printed.find(line, first + 1)) << "both functions warn";
    }
}

TEST(AesEnvelope, SealingOutOfMemoryGivesNull)
{
    for (unsigned long long nth : {1ULL, 2ULL}) { // the marked text, the ciphertext
        SCOPED_TRACE(nth);
        setNewMemFailAt(nth);
        testing::internal::CaptureStdout();
        uint64_t length = 99;
        unsigned char *cipher = AES256_Encrypt_CBC("value", kKey.data(), kIv.data(), &length);
        std::string printed = testing::internal::GetCapturedStdout();
        setNewMemFailAt(0);
        EXPECT_EQ(nullptr, cipher);
        // Failed sealing leaves the caller's length untouched, unlike failed opening, which sets
        // it to 0.
        EXPECT_EQ(99u, length);
        EXPECT_TRUE(contains(printed, "Memory allocate fail at file: ")) << printed;
        EXPECT_TRUE(contains(printed, "AES")) << printed;
    }
}

TEST(AesEnvelope, OpeningOutOfMemoryNeverGivesTheMarkedText)
{
    // Sealed before a failure is armed, so that its own allocations are not the ones counted.
    const Bytes sealed = seal("kept");
    // The first allocation is the plaintext block: nothing to return.
    setNewMemFailAt(1);
    Opened first = openCaptured(sealed, kKey, kIv);
    setNewMemFailAt(0);
    EXPECT_TRUE(first.isNull);
    EXPECT_TRUE(contains(first.printed, "Memory allocate fail at file: ")) << first.printed;

    // Later ones fall on the status line or on the copy without the marker:
    // every outcome is the text itself or null with the memory lines, never
    // the text with the marker still in front.
    bool sawCopyFail = false;
    // Starts at 2 because the first allocation is judged above. Numbers beyond the last allocation
    // fail nothing, and the text must then open normally.
    for (unsigned long long nth = 2; nth < 40; nth++) {
        SCOPED_TRACE(nth);
        setNewMemFailAt(nth);
        Opened opened = openCaptured(sealed, kKey, kIv);
        setNewMemFailAt(0);
        if (opened.isNull) {
            sawCopyFail = true;
            EXPECT_TRUE(contains(opened.printed, "Memory allocate fail at file: ")) << opened.printed;
        } else {
            EXPECT_EQ("kept", opened.text);
        }
    }
    // Without a null result in the loop, the sweep would have passed without ever hitting the
    // copy.
    EXPECT_TRUE(sawCopyFail);
}
