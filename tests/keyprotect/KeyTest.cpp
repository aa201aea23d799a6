// Tests of the Key unit: sealing a private key into a sealed key file,
// opening it, and every way in which the opening refuses.
#include "keyprotect/Key.h"

#include "crypto/AES.h"
#include "format/Codec.h"
#include "keyprotect/KTWhiteBoxUtilCore.h"
#include "keyprotect/KTWhiteBoxUtilCore_Tool.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "keyprotect/KeyTable.h"
#include "tests/keyprotect/KeyTestSupport.h"
#include "util/Tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <vector>

using keytest::captureStdout;
using keytest::hasInOrder;

namespace {

const char kKeyFail[] = "Memory allocate fail at file: ";

// The sealing key of the fixture (hex text and bytes), its IV, and a small
// PEM text in the form of a private key.
const char kSealKeyText[] = "3f1e0d2c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
const unsigned char kIv[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const char kPrivateKey[] =
    PEM_KEY_HEAD "\nMIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDB\n" PEM_KEY_TAIL "\n";

std::string buildKeyText()
{
    return kSealKeyText;
}

// kPrivateKey sealed under kSealKeyText and kIv.
std::vector<unsigned char> buildSealed()
{
    unsigned char *keyBytes = HexDecode(kSealKeyText);
    uint64_t sealedLen = 0;
    unsigned char *sealed = nullptr;
    captureStdout([&] { sealed = AES256_Encrypt_CBC(kPrivateKey, keyBytes, kIv, &sealedLen); });
    free(keyBytes);
    std::vector<unsigned char> bytes(sealed, sealed + (sealed != nullptr ? sealedLen : 0));
    free(sealed);
    return bytes;
}

// getKeyFrom over a table made for keyText and the given sealed bytes.
char *keyFromText(const std::string &keyText, const std::vector<unsigned char> &sealed, std::string *out)
{
    int16_t table[KEY_TABLE_CELLS];
    if (!makeWhiteBoxTable(keyText.c_str(), 2024, table))
        return nullptr;
    char *key = nullptr;
    *out = captureStdout([&] { key = getKeyFrom(table, 2024, sealed.data(), sealed.size(), kIv); });
    return key;
}

} // namespace

TEST(GetKeyFrom, UnsealsThePrivateKeyText)
{
    std::string out;
    char *key = keyFromText(kSealKeyText, buildSealed(), &out);
    ASSERT_NE(nullptr, key);
    EXPECT_STREQ(kPrivateKey, key);
    EXPECT_TRUE(hasInOrder(out, "AES: ", "Remove prefix"));
    EXPECT_EQ(std::string::npos, out.find(kKeyFail));
    EXPECT_EQ(nullptr, ResultPointer); // the key text is already destroyed
    _B(&key);
    EXPECT_EQ(nullptr, key);
}

TEST(GetKeyFrom, MakesTheProcessUndumpable)
{
    std::string out;
    char *key = keyFromText(kSealKeyText, buildSealed(), &out);
    ASSERT_NE(nullptr, key);
    _B(&key);
    EXPECT_EQ(0, prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    EXPECT_TRUE(protectProcessMemory()); // again: still fine
}

struct RefusalCase {
    const char *reason;
    std::string keyText; // what the table yields
    bool flipsPadding;   // the sealed key with one byte changed
    bool isOpened;
    int reachesAes; // 1: refused by the envelope (bad padding); 0: before it; -1: either
};

TEST(GetKeyFrom, OpensOnlyWithTheFullKeyAndIntactSeal)
{
    const std::string key = buildKeyText();
    ASSERT_EQ(64u, key.size());
    std::string upper = key;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string otherKey = key;
    otherKey[0] = key[0] == '0' ? '1' : '0';
    const RefusalCase cases[] = {
        {"the sealing key", key, false, true, 0},
        {"upper-case digits decode alike", upper, false, true, 0},
        // The first 64 digits would still open the seal: only the length refuses.
        {"65 digits: one too many", key + "0", false, false, 0},
        {"72 characters: all the table holds", key + "00000000", false, false, 0},
        {"63 digits: one short", key.substr(0, 63), false, false, 0},
        {"empty text", "", false, false, 0},
        {"64 characters, one not a hex digit", key.substr(0, 63) + "g", false, false, 0},
        {"a blank among the digits", " " + key.substr(1), false, false, 0},
        // Bad padding, or by a chance of 1 in 256 good padding and no PEM text.
        {"another key", otherKey, false, false, -1},
        {"sealed key with its padding byte changed", key, true, false, 1},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<unsigned char> sealed = buildSealed();
        if (c.flipsPadding)
            sealed[sealed.size() - 17] ^= 0x01; // CBC: flips the last padding byte
        std::string out;
        char *privateKey = keyFromText(c.keyText, sealed, &out);
        if (c.isOpened) {
            ASSERT_NE(nullptr, privateKey);
            EXPECT_EQ(0, strncmp(privateKey, PEM_KEY_HEAD, 27));
            _B(&privateKey);
        } else {
            EXPECT_EQ(nullptr, privateKey);
            EXPECT_TRUE(hasInOrder(out, kKeyFail, "Key"));
            EXPECT_NE(std::string::npos, out.find("Memory allocate fail at line: "));
            if (c.reachesAes >= 0) {
                EXPECT_EQ(c.reachesAes == 1, out.find("Error code 64 = 0x40") != std::string::npos);
            }
        }
    }
}

TEST(GetKeyFrom, NullArgumentsWarnAndGiveNull)
{
    const int16_t table[KEY_TABLE_CELLS] = {};
    const std::vector<unsigned char> sealed = buildSealed();
    std::string out = captureStdout([&] {
        EXPECT_EQ(nullptr, getKeyFrom(nullptr, 1, sealed.data(), sealed.size(), kIv));
        EXPECT_EQ(nullptr, getKeyFrom(table, 1, nullptr, sealed.size(), kIv));
        EXPECT_EQ(nullptr, getKeyFrom(table, 1, sealed.data(), sealed.size(), nullptr));
    });
    EXPECT_NE(std::string::npos, out.find("Parameter table is null at Key "));
    EXPECT_NE(std::string::npos, out.find("Parameter sealed is null at Key "));
    EXPECT_NE(std::string::npos, out.find("Parameter ivField is null at Key "));
}

// Each allocation of the derivation (white-box allocator) and of decoding and
// opening (the Tool allocator) fails once; getKeyFrom then gives null and
// its own memory lines, until the first count at which nothing fails.
TEST(GetKeyFrom, EveryAllocationFailureGivesNullWithItsLines)
{
    int16_t table[KEY_TABLE_CELLS];
    ASSERT_TRUE(makeWhiteBoxTable(kSealKeyText, 77, table));
    const std::vector<unsigned char> sealed = buildSealed();
    for (int seam = 0; seam < 2; seam++) {
        bool isOpened = false;
        for (unsigned long long nth = 1; nth < 200 && !isOpened; nth++) {
            SCOPED_TRACE(std::string(seam == 0 ? "white-box allocation " : "tool allocation ") +
                         std::to_string(nth));
            char *key = nullptr;
            std::string out = captureStdout([&] {
                if (seam == 0)
                    WU_setNewMemFailAt(nth);
                else
                    setNewMemFailAt(nth);
                key = getKeyFrom(table, 77, sealed.data(), sealed.size(), kIv);
                WU_setNewMemFailAt(0);
                setNewMemFailAt(0);
            });
            if (key != nullptr) {
                isOpened = true;
                EXPECT_EQ(0, strncmp(key, PEM_KEY_HEAD, 27));
                _B(&key);
            } else {
                EXPECT_TRUE(hasInOrder(out, kKeyFail, "Key"));
            }
        }
        EXPECT_TRUE(isOpened);
    }
}

TEST(GetKeyFrom, RefusesAnOpenedTextThatIsNoPemKey)
{
    const char keyText[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    unsigned char keyBytes[32];
    for (int i = 0; i < 32; i++)
        keyBytes[i] = static_cast<unsigned char>(i);
    const unsigned char ivField[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char *text;
        bool isOpened;
    };
    const Case cases[] = {
        {PEM_KEY_HEAD "\nAAAA\n" PEM_KEY_TAIL "\n", true},
        {"not a key at all", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t sealedLen = 0;
        unsigned char *sealed = nullptr;
        captureStdout([&] { sealed = AES256_Encrypt_CBC(c.text, keyBytes, ivField, &sealedLen); });
        ASSERT_NE(nullptr, sealed);
        int16_t table[KEY_TABLE_CELLS];
        ASSERT_TRUE(makeWhiteBoxTable(keyText, 31, table));
        char *opened = nullptr;
        std::string out = captureStdout([&] { opened = getKeyFrom(table, 31, sealed, sealedLen, ivField); });
        free(sealed);
        if (c.isOpened) {
            ASSERT_NE(nullptr, opened);
            EXPECT_STREQ(c.text, opened);
            _B(&opened);
        } else {
            EXPECT_EQ(nullptr, opened);
            EXPECT_TRUE(hasInOrder(out, kKeyFail, "Key"));
        }
    }
}

// A sealed key file opens to the very key it sealed, carries neither the key
// nor the AES key in clear, and two seals of one key differ entirely.
TEST(SealKeyFile, OpensToTheSealedKeyAndShowsNoKey)
{
    char *first = nullptr;
    char *second = nullptr;
    captureStdout([&] {
        first = sealKeyFile(kPrivateKey);
        second = sealKeyFile(kPrivateKey);
    });
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(0, strncmp(first, "Tolvarine sealed key 1\nseed ", 28));
    EXPECT_EQ(nullptr, strstr(first, "PRIVATE KEY"));
    EXPECT_EQ(nullptr, strstr(first, "MIG2AgEA"));
    EXPECT_STRNE(first, second);
    for (char *file : {first, second}) {
        char *opened = nullptr;
        std::string out = captureStdout([&] { opened = openKeyFile(file); });
        ASSERT_NE(nullptr, opened) << out;
        EXPECT_STREQ(kPrivateKey, opened);
        _B(&opened);
    }
    free(first);
    free(second);
}

// Every line of the file is needed in its form: a file changed in any of
// them does not open, and nothing but the envelope's lines is printed.
TEST(OpenKeyFile, RefusesEveryDamagedForm)
{
    char *made = nullptr;
    captureStdout([&] { made = sealKeyFile(kPrivateKey); });
    ASSERT_NE(nullptr, made);
    const std::string good = made;
    free(made);
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = good;
        size_t at = text.find(from);
        return at == std::string::npos ? std::string("(no ") + from + ")" : text.replace(at, from.size(), to);
    };
    size_t sealedAt = good.find("\nsealed ") + 8;
    std::string flipped = good;
    flipped[sealedAt + 4] = flipped[sealedAt + 4] == 'A' ? 'B' : 'A';
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"another head", replaced("Tolvarine sealed key 1", "Tolvarine sealed key 2")},
        {"no seed line", replaced("seed ", "sead ")},
        {"short seed", replaced("seed ", "seed 0")},
        {"a cell that is no number", replaced("table ", "table x")},
        {"a cell out of range", replaced("table ", "table 70000 ")},
        {"short IV", replaced("\niv ", "\niv 0")},
        {"no sealed line", replaced("\nsealed ", "\nseeled ")},
        {"a character outside Base64", replaced("\nsealed ", "\nsealed *")},
        {"cut short", good.substr(0, good.size() - 10) + "\n"},
        {"text after the last line", good + "more\n"},
        {"a changed sealed byte", flipped},
    };
    for (const auto &[reason, damaged] : cases) {
        SCOPED_TRACE(reason);
        char *opened = reinterpret_cast<char *>(1);
        const std::string &text = damaged; // clang 14's lambdas cannot capture a structured binding
        captureStdout([&] { opened = openKeyFile(text.c_str()); });
        EXPECT_EQ(nullptr, opened);
        if (opened != nullptr && opened != reinterpret_cast<char *>(1))
            _B(&opened);
    }
    EXPECT_EQ(nullptr, openKeyFile(nullptr));
}
