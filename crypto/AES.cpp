#include "crypto/AES.h"

#include <cstdlib>
#include <cstring>

#include "crypto/P11_AES.h"
#include "util/Tool.h"

static const char kUnit[] = "AES";

static const size_t kMarkerLength = sizeof(AES_ENVELOPE_MARKER) - 1;
static const size_t kKeyBytes = 32;
static const size_t kIvBytes = 16;

// The largest block newMemSize hands out.
static const uint64_t kMaxBlock = 2147483647ULL;

unsigned char *AES256_Encrypt_CBC(const char *inputText, const unsigned char *inputKey,
                                  const unsigned char *inputIV, uint64_t *outLen)
{
    SK_Context ctx;
    char *markedText = nullptr;
    size_t markedSize = 0;
    unsigned char *cipherText = nullptr;
    uint64_t cipherSize = 0;
    uint64_t written = 0;
    uint64_t step = 0;
    unsigned char *result = nullptr;
    int code = CKR_OK;

    if (inputText == nullptr) {
        printNullParameter("inputText", kUnit, __LINE__);
        return nullptr;
    }
    if (inputKey == nullptr) {
        printNullParameter("inputKey", kUnit, __LINE__);
        return nullptr;
    }
    if (inputIV == nullptr) {
        printNullParameter("inputIV", kUnit, __LINE__);
        return nullptr;
    }
    explicit_bzero(&ctx, sizeof ctx);

    {
        size_t textLength = strlen(inputText);
        if (textLength > kMaxBlock - 48) {
            printMemoryFail(kUnit, __LINE__);
            goto done;
        }
        // The marker, the text and its zero byte, padded to whole blocks with
        // at least one pad byte: 16 * (n / 16 + 2) in all.
        markedSize = textLength + kMarkerLength + 1;
        cipherSize = (markedSize / SK_BLOCK_BYTES + 1) * SK_BLOCK_BYTES;
    }
    markedText = static_cast<char *>(newMemSize(markedSize));
    if (markedText == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    memcpy(markedText, AES_ENVELOPE_MARKER, kMarkerLength);
    memcpy(markedText + kMarkerLength, inputText, markedSize - kMarkerLength - 1);
    cipherText = static_cast<unsigned char *>(newMemSize(cipherSize));
    if (cipherText == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }

    code = SK_EncryptInit(&ctx, CKM_AES_CBC_PAD, inputKey, kKeyBytes);
    if (code != CKR_OK) {
        printErrorCode(code, __LINE__, kUnit);
        goto done;
    }
    memcpy(ctx.chain, inputIV, kIvBytes);
    step = cipherSize;
    code = SK_EncryptUpdate(&ctx, reinterpret_cast<const unsigned char *>(markedText), markedSize, cipherText,
                            &step);
    if (code != CKR_OK) {
        printErrorCode(code, __LINE__, kUnit);
        goto done;
    }
    written = step;
    step = cipherSize - written;
    code = SK_EncryptFinal(&ctx, cipherText + written, &step);
    if (code != CKR_OK) {
        printErrorCode(code, __LINE__, kUnit);
        goto done;
    }
    written += step;

    if (outLen != nullptr)
        *outLen = written;
    result = cipherText; // the caller owns it now
    cipherText = nullptr;
done:
    explicit_bzero(&ctx, sizeof ctx);
    freeWiped(markedText, markedSize);
    free(cipherText);
    return result;
}

char *AES256_Decrypt_CBC(const unsigned char *inputText, uint64_t inputLen, const unsigned char *inputKey,
                         const unsigned char *inputIV)
{
    return AES256_Decrypt_CBC(inputText, inputLen, inputKey, inputIV, nullptr);
}

char *AES256_Decrypt_CBC(const unsigned char *inputText, uint64_t inputLen, const unsigned char *inputKey,
                         const unsigned char *inputIV, uint64_t *outLen)
{
    SK_Context ctx;
    char *plainText = nullptr;
    uint64_t plainSize = 0;
    uint64_t written = 0;
    uint64_t step = 0;
    unsigned char *plainBytes = nullptr;
    char *result = nullptr;
    int code = CKR_OK;

    if (outLen != nullptr)
        *outLen = 0;
    if (inputText == nullptr) {
        printNullParameter("inputText", kUnit, __LINE__);
        return nullptr;
    }
    if (inputKey == nullptr) {
        printNullParameter("inputKey", kUnit, __LINE__);
        return nullptr;
    }
    if (inputIV == nullptr) {
        printNullParameter("inputIV", kUnit, __LINE__);
        return nullptr;
    }
    explicit_bzero(&ctx, sizeof ctx);

    // Exactly c + 1 bytes: the plaintext is shorter than the ciphertext, and
    // room for the terminating zero is always left. An empty ciphertext thus
    // leaves Final too little room (336).
    if (inputLen >= kMaxBlock) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    plainSize = inputLen + 1;
    plainText = static_cast<char *>(newMemSize(plainSize));
    if (plainText == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    plainBytes = reinterpret_cast<unsigned char *>(plainText);

    code = SK_DecryptInit(&ctx, CKM_AES_CBC_PAD, inputKey, kKeyBytes);
    if (code != CKR_OK) {
        printErrorCode(code, __LINE__, kUnit);
        goto done;
    }
    memcpy(ctx.chain, inputIV, kIvBytes);
    step = plainSize;
    code = SK_DecryptUpdate(&ctx, inputText, inputLen, plainBytes, &step);
    if (code != CKR_OK) {
        printErrorCode(code, __LINE__, kUnit);
        goto done;
    }
    written = step;
    step = plainSize - written;
    code = SK_DecryptFinal(&ctx, plainBytes + written, &step);
    if (code != CKR_OK) {
        printErrorCode(code, __LINE__, kUnit);
        goto done;
    }
    written += step;
    // The padding bytes that Final left behind the plaintext go too.
    explicit_bzero(plainBytes + written, plainSize - written);

    if (startsWith(AES_ENVELOPE_MARKER, plainText)) {
        printfColorLine("AES: ", "Remove prefix");
        char *text = newMem(plainText + kMarkerLength);
        if (text == nullptr) {
            // The marked text is not the sealed value: handing it on would
            // pass the marker to a page as part of its stored value.
            printMemoryFail(kUnit, __LINE__);
            goto done;
        }
        result = text;
        if (outLen != nullptr)
            *outLen = strlen(text);
        goto done;
    }
    result = plainText; // the caller owns it now
    plainText = nullptr;
    if (outLen != nullptr)
        *outLen = written;
done:
    explicit_bzero(&ctx, sizeof ctx);
    // The whole block: the marked plaintext may hold zeros before its end.
    freeWiped(plainText, plainSize);
    return result;
}
