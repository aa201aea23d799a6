#include "keyprotect/Key.h"

#include "crypto/AES.h"
#include "format/Codec.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "keyprotect/KeyTable.h"
#include "util/Tool.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

static const char kUnit[] = "Key";

// The key text is the hex form of the 32-byte AES-256 key.
static const size_t KEY_TEXT_LENGTH = 64;
static const char PEM_ARMOUR[] = "-----BEGIN ";

static bool isKeyText(const char *keyText)
{
    size_t length = strnlen(keyText, KEY_TEXT_LENGTH + 1);
    if (length != KEY_TEXT_LENGTH)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = keyText[i];
        bool isHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!isHex)
            return false;
    }
    return true;
}

// Opens a sealed key with a derived key text, which this function destroys.
static char *openSealedKey(char *keyText, const unsigned char *sealed, uint64_t sealedLen,
                           const unsigned char *ivField)
{
    unsigned char *keyBytes = nullptr;
    size_t keyLen = 0;
    char *privateKey = nullptr;

    if (keyText == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    // Only a full 64-digit key is used: a shorter or garbled text would give
    // a key with zero bytes in it, or bytes read past the decoded block.
    keyLen = strlen(keyText) / 2;
    if (!isKeyText(keyText)) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    keyBytes = HexDecode(keyText);
    if (keyBytes == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    privateKey = AES256_Decrypt_CBC(sealed, sealedLen, keyBytes, ivField);
    if (privateKey == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    // The sealed text is always a PEM key. Anything else came from a wrong
    // key whose padding happened to check out, or is the marked text that
    // the envelope hands back when its copy could not be allocated.
    if (!startsWith(PEM_ARMOUR, privateKey)) {
        printMemoryFail(kUnit, __LINE__);
        _B(&privateKey);
    }

done:
    freeWiped(keyBytes, keyLen);
    _B(&keyText);
    return privateKey;
}

char *getKeyFrom(const int16_t *table, uint32_t seed, const unsigned char *sealed, uint64_t sealedLen,
                 const unsigned char *ivField)
{
    if (table == nullptr) {
        printNullParameter("table", kUnit, __LINE__);
        return nullptr;
    }
    if (sealed == nullptr) {
        printNullParameter("sealed", kUnit, __LINE__);
        return nullptr;
    }
    if (ivField == nullptr) {
        printNullParameter("ivField", kUnit, __LINE__);
        return nullptr;
    }
    protectProcessMemory();
    return openSealedKey(deriveTableText(table, seed), sealed, sealedLen, ivField);
}

// The sealed key file: five lines, each a word and a value.
static const char FILE_HEAD[] = "Tolvarine sealed key 1\n";
static const size_t IV_LENGTH = 16;
static const size_t AES_KEY_LENGTH = 32;
// A P-384 key in PKCS #8 PEM is about 300 bytes; anything far beyond that is
// not a key this service sealed.
static const size_t MOST_SEALED_BYTES = 16384;

static void appendHex(char *out, const unsigned char *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

// Makes a table for keyText, and checks with the derivation itself that it
// yields the text.
static bool makeYieldingTable(const char *keyText, uint32_t seed, int16_t *table)
{
    if (!makeWhiteBoxTable(keyText, seed, table))
        return false;
    char *derived = deriveTableText(table, seed);
    bool isSame = derived != nullptr && strcmp(derived, keyText) == 0;
    if (derived != nullptr)
        _B(&derived);
    return isSame;
}

char *sealKeyFile(const char *keyText)
{
    unsigned char aesKey[AES_KEY_LENGTH];
    unsigned char ivField[32] = {0};
    char aesKeyText[2 * AES_KEY_LENGTH + 1];
    char ivText[2 * IV_LENGTH + 1];
    int16_t table[KEY_TABLE_CELLS];
    uint32_t seed = 0;
    unsigned char *sealed = nullptr;
    uint64_t sealedLen = 0;
    char *sealedText = nullptr;
    char *fileText = nullptr;
    size_t at = 0;
    size_t size = 0;

    if (keyText == nullptr) {
        printNullParameter("keyText", kUnit, __LINE__);
        return nullptr;
    }
    if (!getSecureRandom(aesKey, sizeof aesKey) || !getSecureRandom(ivField, IV_LENGTH) ||
        !getSecureRandom(&seed, sizeof seed)) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    appendHex(aesKeyText, aesKey, sizeof aesKey);
    appendHex(ivText, ivField, IV_LENGTH);
    if (!makeYieldingTable(aesKeyText, seed, table)) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    sealed = AES256_Encrypt_CBC(keyText, aesKey, ivField, &sealedLen);
    if (sealed == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    sealedText = static_cast<char *>(newMemSize(Base64encode_len(sealedLen)));
    if (sealedText == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    _Base64encode(sealedText, reinterpret_cast<const char *>(sealed), sealedLen);
    // Head, seed, 81 cells of at most 7 characters, IV, sealed bytes.
    size = sizeof FILE_HEAD + 16 + 6 + KEY_TABLE_CELLS * 7 + 4 + sizeof ivText + 8 + strlen(sealedText) + 1;
    fileText = static_cast<char *>(newMemSize(size));
    if (fileText == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    at += snprintf(fileText + at, size - at, "%sseed %08" PRIx32 "\ntable", FILE_HEAD, seed);
    for (int i = 0; i < KEY_TABLE_CELLS; i++)
        at += snprintf(fileText + at, size - at, " %d", table[i]);
    snprintf(fileText + at, size - at, "\niv %s\nsealed %s\n", ivText, sealedText);

done:
    explicit_bzero(aesKey, sizeof aesKey);
    explicit_bzero(aesKeyText, sizeof aesKeyText);
    explicit_bzero(table, sizeof table);
    free(sealed);
    free(sealedText);
    return fileText;
}

// Moves *text past word and one blank at the start of a line; false when
// the line does not begin so.
static bool takeWord(const char **text, const char *word)
{
    size_t length = strlen(word);
    if (strncmp(*text, word, length) != 0 || (*text)[length] != ' ')
        return false;
    *text += length + 1;
    return true;
}

// Reads exactly count bytes as 2 * count hex digits followed by a line feed.
static bool takeHexLine(const char **text, unsigned char *bytes, size_t count)
{
    for (size_t i = 0; i < 2 * count; i++) {
        if (!isxdigit(static_cast<unsigned char>((*text)[i])))
            return false;
    }
    if ((*text)[2 * count] != '\n')
        return false;
    for (size_t i = 0; i < count; i++)
        bytes[i] =
            static_cast<unsigned char>((CharToByte((*text)[2 * i]) << 4) | CharToByte((*text)[2 * i + 1]));
    *text += 2 * count + 1;
    return true;
}

char *openKeyFile(const char *fileText)
{
    const char *at = fileText;
    unsigned char seedBytes[4];
    unsigned char ivField[32] = {0};
    int16_t table[KEY_TABLE_CELLS];
    char *sealed = nullptr;
    size_t sealedLen = 0;
    char *keyText = nullptr;
    const char *end = nullptr;

    if (fileText == nullptr || strncmp(at, FILE_HEAD, sizeof FILE_HEAD - 1) != 0)
        return nullptr;
    at += sizeof FILE_HEAD - 1;
    if (!takeWord(&at, "seed") || !takeHexLine(&at, seedBytes, sizeof seedBytes) ||
        strncmp(at, "table", 5) != 0)
        return nullptr;
    at += 5;
    for (int i = 0; i < KEY_TABLE_CELLS; i++) {
        char *cellEnd = nullptr;
        if (*at != ' ')
            return nullptr;
        long cell = strtol(at + 1, &cellEnd, 10);
        if (cellEnd == at + 1 || cell < INT16_MIN || cell > INT16_MAX)
            return nullptr;
        table[i] = static_cast<int16_t>(cell);
        at = cellEnd;
    }
    if (*at++ != '\n' || !takeWord(&at, "iv") || !takeHexLine(&at, ivField, IV_LENGTH) ||
        !takeWord(&at, "sealed"))
        goto done;
    end = strchr(at, '\n');
    if (end == nullptr || end[1] != '\0' || end == at || static_cast<size_t>(end - at) > MOST_SEALED_BYTES)
        goto done;
    sealed = static_cast<char *>(newMemSize(static_cast<unsigned long long>(end - at) + 1));
    if (sealed == nullptr)
        goto done;
    memcpy(sealed, at, static_cast<size_t>(end - at));
    // Every character must be of the alphabet: the decoder stops at the first
    // other one, which would cut the sealed bytes short unnoticed.
    if (strspn(sealed, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != strlen(sealed))
        goto done;
    sealedLen = _Base64decode(sealed, sealed);
    if (sealedLen == 0 || sealedLen % 16 != 0)
        goto done;
    keyText =
        getKeyFrom(table,
                   static_cast<uint32_t>(seedBytes[0]) << 24 | static_cast<uint32_t>(seedBytes[1]) << 16 |
                       static_cast<uint32_t>(seedBytes[2]) << 8 | seedBytes[3],
                   reinterpret_cast<const unsigned char *>(sealed), sealedLen, ivField);

done:
    explicit_bzero(table, sizeof table);
    free(sealed);
    return keyText;
}

bool protectProcessMemory()
{
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        printErrorCode(errno, __LINE__, kUnit);
        return false;
    }
    return true;
}
