// Tests of the Key unit: the certificate copy, the unsealing of the private
// key and every way in which getKey refuses.
#include "keyprotect/Key.h"

#include "crypto/AES.h"
#include "keyprotect/KTWhiteBoxUtilCore.h"
#include "keyprotect/KTWhiteBoxUtilCore_Tool.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "keyprotect/KeyData.h"
#include "tests/keyprotect/KeyTestSupport.h"
#include "tools/KeyTable.h"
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

// The key text this build's table yields (the test's own copy).
std::string buildKeyText()
{
    char *text = _A();
    std::string copy = text != nullptr ? text : "";
    _B(&text);
    return copy;
}

// getKeyFrom over a table made for keyText and the given sealed bytes.
char *keyFromText(const std::string &keyText, const std::vector<unsigned char> &sealed, std::string *out)
{
    int16_t table[KEYDATA_TABLE_CELLS];
    if (!makeWhiteBoxTable(keyText.c_str(), 2024, table))
        return nullptr;
    char *key = nullptr;
    *out = captureStdout([&] { key = getKeyFrom(table, 2024, sealed.data(), sealed.size(), iv); });
    return key;
}

std::vector<unsigned char> buildSealed()
{
    return std::vector<unsigned char>(EC, EC + ECLength);
}

} // namespace

TEST(GetCert, ReturnsANewCopyOfTheCertificate)
{
    char *cert = getCert();
    ASSERT_NE(nullptr, cert);
    EXPECT_NE(static_cast<const char *>(cert), CertificateText);
    EXPECT_STREQ(CertificateText, cert);
    EXPECT_EQ(0, strncmp(cert, "-----BEGIN CERTIFICATE-----\n", 28));
    free(cert);
}

TEST(GetCert, AllocationFailureGivesNull)
{
    char *cert = nullptr;
    std::string out = captureStdout([&] {
        setNewMemFailAt(1);
        cert = getCert();
        setNewMemFailAt(0);
    });
    EXPECT_EQ(nullptr, cert);
    EXPECT_NE(std::string::npos, out.find(kKeyFail));
}

TEST(GetKey, UnsealsThePrivateKeyText)
{
    char *key = nullptr;
    std::string out = captureStdout([&] { key = getKey(); });
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(0, strncmp(key, PEM_KEY_HEAD "\n", 28));
    EXPECT_NE(nullptr, strstr(key, "-----END PRIVATE KEY-----\n"));
    EXPECT_TRUE(hasInOrder(out, "AES: ", "Remove prefix"));
    EXPECT_EQ(std::string::npos, out.find(kKeyFail));
    EXPECT_EQ(nullptr, ResultPointer); // the key text is already destroyed
    _B(&key);
    EXPECT_EQ(nullptr, key);
}

TEST(GetKey, MakesTheProcessUndumpable)
{
    char *key = getKey();
    ASSERT_NE(nullptr, key);
    _B(&key);
    EXPECT_EQ(0, prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    EXPECT_TRUE(protectProcessMemory()); // again: still fine
}

TEST(GetKey, TableOfThisBuildYieldsSixtyFourHexDigits)
{
    std::string keyText = buildKeyText();
    ASSERT_EQ(64u, keyText.size());
    EXPECT_EQ(std::string::npos, keyText.find_first_not_of("0123456789abcdef"));
}

struct RefusalCase {
    const char *reason;
    std::string keyText;  // what the table yields
    bool flipsPadding;    // the sealed key with one byte changed
    bool isOpened;
    int reachesAes;       // 1: refused by the envelope (bad padding); 0: before it; -1: either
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
        {"the key of this build", key, false, true, 0},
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
    const int16_t table[KEYDATA_TABLE_CELLS] = {};
    std::string out = captureStdout([&] {
        EXPECT_EQ(nullptr, getKeyFrom(nullptr, 1, EC, ECLength, iv));
        EXPECT_EQ(nullptr, getKeyFrom(table, 1, nullptr, ECLength, iv));
        EXPECT_EQ(nullptr, getKeyFrom(table, 1, EC, ECLength, nullptr));
    });
    EXPECT_NE(std::string::npos, out.find("Parameter table is null at Key "));
    EXPECT_NE(std::string::npos, out.find("Parameter sealed is null at Key "));
    EXPECT_NE(std::string::npos, out.find("Parameter ivField is null at Key "));
}

// Each allocation of the derivation (white-box allocator) and of decoding and
// opening (the Tool allocator) fails once; getKey then gives null and its
// own memory lines, until the first count at which nothing fails.
TEST(GetKey, EveryAllocationFailureGivesNullWithItsLines)
{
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
                key = getKey();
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
        int16_t table[KEYDATA_TABLE_CELLS];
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
