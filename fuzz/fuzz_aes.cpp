// fuzz_aes: the value envelope and the block-cipher engine under it.
// AES256_Decrypt_CBC opens arbitrary ciphertext under an arbitrary key;
// sealing then opening gives the text back; and the engine, fed in pieces
// cut at points the input chooses, must produce exactly what GnuTLS's
// AES-CBC produces for the whole PKCS #7-padded message.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "FuzzSupport.h"
#include "crypto/AES.h"
#include "crypto/P11_AES.h"

using Bytes = std::vector<unsigned char>;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    return 0;
}

// The reference: GnuTLS AES-CBC over the message padded by hand.
static Bytes referenceEncrypt(const Bytes &key, const Bytes &iv, const Bytes &plain)
{
    gnutls_cipher_algorithm_t algorithm = key.size() == 16   ? GNUTLS_CIPHER_AES_128_CBC
                                          : key.size() == 24 ? GNUTLS_CIPHER_AES_192_CBC
                                                             : GNUTLS_CIPHER_AES_256_CBC;
    Bytes padded = plain;
    size_t pad = SK_BLOCK_BYTES - plain.size() % SK_BLOCK_BYTES;
    padded.insert(padded.end(), pad, static_cast<unsigned char>(pad));
    gnutls_datum_t keyDatum = {const_cast<unsigned char *>(key.data()), static_cast<unsigned>(key.size())};
    gnutls_datum_t ivDatum = {const_cast<unsigned char *>(iv.data()), static_cast<unsigned>(iv.size())};
    gnutls_cipher_hd_t handle = nullptr;
    fuzzCheck(gnutls_cipher_init(&handle, algorithm, &keyDatum, &ivDatum) == 0, "GnuTLS cipher init");
    fuzzCheck(gnutls_cipher_encrypt(handle, padded.data(), padded.size()) == 0, "GnuTLS encrypt");
    gnutls_cipher_deinit(handle);
    return padded;
}

// Cuts length bytes into pieces whose sizes the input picks.
static std::vector<size_t> splitPoints(FuzzedDataProvider &input, size_t length)
{
    std::vector<size_t> pieces;
    while (length > 0) {
        size_t piece = input.remaining_bytes() > 0 ? input.ConsumeIntegralInRange<size_t>(0, length) : length;
        pieces.push_back(piece);
        length -= piece;
    }
    return pieces;
}

// Runs the engine over data in the given pieces. Before some pieces the room
// is first asked for, or given one block too little, to check that neither
// changes the operation.
static int runEngine(bool isEncrypt, const Bytes &key, const Bytes &iv, const Bytes &data,
                     const std::vector<size_t> &pieces, FuzzedDataProvider &input, Bytes *out)
{
    SK_Context ctx;
    memset(&ctx, 0, sizeof ctx);
    int code = isEncrypt ? SK_EncryptInit(&ctx, CKM_AES_CBC_PAD, key.data(), key.size())
                         : SK_DecryptInit(&ctx, CKM_AES_CBC_PAD, key.data(), key.size());
    fuzzCheck(code == CKR_OK, "engine init failed on a valid key");
    memcpy(ctx.chain, iv.data(), SK_BLOCK_BYTES);
    size_t at = 0;
    for (size_t piece : pieces) {
        uint64_t needed = 0;
        code = isEncrypt ? SK_EncryptUpdate(&ctx, data.data() + at, piece, nullptr, &needed)
                         : SK_DecryptUpdate(&ctx, data.data() + at, piece, nullptr, &needed);
        fuzzCheck(code == CKR_OK, "a size query failed");
        fuzzCheck(needed % SK_BLOCK_BYTES == 0 && needed <= piece + SK_BLOCK_BYTES,
                  "a size query out of range");
        Bytes room(needed + SK_BLOCK_BYTES);
        if (needed >= SK_BLOCK_BYTES && input.ConsumeBool()) {
            uint64_t tooSmall = needed - 1;
            code = isEncrypt ? SK_EncryptUpdate(&ctx, data.data() + at, piece, room.data(), &tooSmall)
                             : SK_DecryptUpdate(&ctx, data.data() + at, piece, room.data(), &tooSmall);
            fuzzCheck(code == CKR_BUFFER_TOO_SMALL && tooSmall == needed, "a small buffer was not refused");
        }
        // Exactly the room asked for, on the heap, so a longer write is caught.
        unsigned char *exact = static_cast<unsigned char *>(malloc(needed + 1));
        uint64_t written = needed;
        code = isEncrypt ? SK_EncryptUpdate(&ctx, data.data() + at, piece, exact, &written)
                         : SK_DecryptUpdate(&ctx, data.data() + at, piece, exact, &written);
        fuzzCheck(code == CKR_OK && written == needed, "an update failed");
        out->insert(out->end(), exact, exact + written);
        free(exact);
        at += piece;
    }
    unsigned char last[SK_BLOCK_BYTES];
    uint64_t lastLength = sizeof last;
    code = isEncrypt ? SK_EncryptFinal(&ctx, last, &lastLength) : SK_DecryptFinal(&ctx, last, &lastLength);
    if (code == CKR_OK)
        out->insert(out->end(), last, last + lastLength);
    explicit_bzero(&ctx, sizeof ctx);
    return code;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    static const size_t kKeySizes[] = {16, 24, 32};
    size_t keySize = kKeySizes[input.ConsumeIntegralInRange<int>(0, 2)];
    Bytes key = input.ConsumeBytes<unsigned char>(32);
    key.resize(32);
    Bytes iv = input.ConsumeBytes<unsigned char>(SK_BLOCK_BYTES);
    iv.resize(SK_BLOCK_BYTES);
    Bytes message = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(0, 4096));

    // The envelope opens whatever it is given without harm.
    if (!message.empty() || input.ConsumeBool()) {
        char *opened = AES256_Decrypt_CBC(message.data(), message.size(), key.data(), iv.data());
        free(opened);
    }
    // Sealing then opening gives the text back, up to its first zero byte.
    std::string text(message.begin(), message.end());
    text = text.c_str();
    uint64_t sealedLength = 0;
    unsigned char *sealed = AES256_Encrypt_CBC(text.c_str(), key.data(), iv.data(), &sealedLength);
    fuzzCheck(sealed != nullptr, "sealing failed");
    fuzzCheck(sealedLength == 16 * (text.size() / 16 + 2), "sealed length off its formula");
    char *opened = AES256_Decrypt_CBC(sealed, sealedLength, key.data(), iv.data());
    fuzzCheck(opened != nullptr && text == opened, "opening does not give the sealed text");
    free(opened);
    free(sealed);

    // The engine against GnuTLS, encryption then decryption, in pieces.
    Bytes engineKey(key.begin(), key.begin() + static_cast<long>(keySize));
    Bytes expected = referenceEncrypt(engineKey, iv, message);
    Bytes cipher;
    fuzzCheck(runEngine(true, engineKey, iv, message, splitPoints(input, message.size()), input, &cipher) ==
                  CKR_OK,
              "engine encryption failed");
    fuzzCheck(cipher == expected, "engine ciphertext differs from GnuTLS");
    Bytes plain;
    fuzzCheck(runEngine(false, engineKey, iv, cipher, splitPoints(input, cipher.size()), input, &plain) ==
                  CKR_OK,
              "engine decryption failed");
    fuzzCheck(plain == message, "engine decryption does not give the message back");

    // Arbitrary ciphertext in pieces: a clean result code, never a crash, and
    // whole blocks only can succeed.
    Bytes garbage = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(0, 512));
    Bytes ignored;
    int code = runEngine(false, engineKey, iv, garbage, splitPoints(input, garbage.size()), input, &ignored);
    fuzzCheck(code == CKR_OK || code == CKR_ENCRYPTED_DATA_INVALID || code == CKR_ENCRYPTED_DATA_LEN_RANGE,
              "decryption gave an unexpected code");
    if (garbage.empty() || garbage.size() % SK_BLOCK_BYTES != 0)
        fuzzCheck(code == CKR_ENCRYPTED_DATA_LEN_RANGE, "a ciphertext of broken length was accepted");
    return 0;
}
