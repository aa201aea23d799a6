#include "keyprotect/Key.h"

#include "crypto/AES.h"
#include "format/Codec.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "keyprotect/KeyData.h"
#include "util/Tool.h"

#include <cerrno>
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

// Steps 2 to 5 of getKey on a derived key text, which this function destroys.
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
    if (keyBytes != nullptr) {
        explicit_bzero(keyBytes, keyLen);
        free(keyBytes);
    }
    _B(&keyText);
    return privateKey;
}

char *getCert()
{
    return newMem(CertificateText);
}

char *getKey()
{
    protectProcessMemory();
    return openSealedKey(_A(), EC, ECLength, iv);
}

char *getKeyFrom(const int16_t *table, uint32_t seed, const unsigned char *sealed,
                 uint64_t sealedLen, const unsigned char *ivField)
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

bool protectProcessMemory()
{
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        printErrorCode(errno, __LINE__, kUnit);
        return false;
    }
    return true;
}
