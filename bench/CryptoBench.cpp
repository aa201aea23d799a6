// The value envelope (seal and open) and the block-cipher engine under it,
// at 16 bytes, 1 KiB and 64 KiB.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "crypto/AES.h"
#include "crypto/P11_AES.h"
#include "util/ToolMemory.h"

static const unsigned char kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                       0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                       0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
static const unsigned char kIV[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                      0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// The sweep that the benchmarks here share; each reads its plain text size, 16, 1024 or 65536
// bytes, from state.range(0).
static void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(16)->Arg(1024)->Arg(64 * 1024);
}

// Times sealing together with freeing the result, since each call returns a new block that the
// caller owns.
static void BM_EnvelopeSeal(benchmark::State &state)
{
    std::string text = letters(static_cast<size_t>(state.range(0)));

    for (auto _ : state) {
        uint64_t sealedLength = 0;
        unsigned char *sealed = AES256_Encrypt_CBC(text.c_str(), kKey, kIV, &sealedLength);
        if (sealed == nullptr) {
            state.SkipWithError("seal failed");
            break;
        }
        // Without this the compiler could treat the sealed bytes as unused and drop work from the
        // loop.
        benchmark::DoNotOptimize(sealed);
        free(sealed);
    }
    // Throughput counts plain text bytes, so the padding added by sealing does not inflate the
    // figure.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EnvelopeSeal)->Apply(sizes);

// The text is sealed once before the loop; the timed part is opening it, comparing the result and
// wiping it.
static void BM_EnvelopeOpen(benchmark::State &state)
{
    std::string text = letters(static_cast<size_t>(state.range(0)));
    uint64_t sealedLength = 0;
    unsigned char *sealed = AES256_Encrypt_CBC(text.c_str(), kKey, kIV, &sealedLength);
    StdoutToNull quiet; // opening a marked value prints "AES: " "Remove prefix"

    if (sealed == nullptr) {
        state.SkipWithError("seal failed");
        return;
    }
    for (auto _ : state) {
        char *plainText = AES256_Decrypt_CBC(sealed, sealedLength, kKey, kIV);
        // The null test has to come first, because comparing a std::string with a null pointer is
        // undefined. The comparison reads up to the first zero byte, which suits letters(), whose
        // text holds none.
        if (plainText == nullptr || text != plainText) {
            free(plainText);
            state.SkipWithError("open gave another text");
            break;
        }
        // The comparison above proved both texts equal, so text.size() is also the length of
        // plainText.
        freeWiped(plainText, text.size());
    }
    free(sealed);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EnvelopeOpen)->Apply(sizes);

static void BM_EngineEncrypt(benchmark::State &state)
{
    size_t length = static_cast<size_t>(state.range(0));
    std::string text = letters(length);
    // One block more than the text, because the padding adds between 1 and 16 bytes: 16 bytes of
    // text become 32.
    std::vector<unsigned char> output(length + SK_BLOCK_BYTES);

    for (auto _ : state) {
        SK_Context ctx;
        // In and out value: the room in the buffer before the call, the number of bytes written
        // after it.
        uint64_t written = output.size();
        uint64_t finalWritten = 0;

        memset(&ctx, 0, sizeof ctx);
        if (SK_EncryptInit(&ctx, CKM_AES_CBC_PAD, kKey, sizeof kKey) != CKR_OK) {
            state.SkipWithError("init failed");
            break;
        }
        // SK_EncryptInit is given no IV, so the chain is loaded here, after init and before the
        // first block is encrypted.
        memcpy(ctx.chain, kIV, sizeof kIV);
        if (SK_EncryptUpdate(&ctx, reinterpret_cast<const unsigned char *>(text.data()), length,
                             output.data(), &written) != CKR_OK) {
            state.SkipWithError("update failed");
            break;
        }
        // The final call writes behind the update's bytes, so it is given only the room that is
        // left.
        finalWritten = output.size() - written;
        // The padded length is always the next multiple of 16 above the text: 1024 bytes give (64
        // + 1) * 16 = 1040.
        if (SK_EncryptFinal(&ctx, output.data() + written, &finalWritten) != CKR_OK ||
            written + finalWritten != (length / 16 + 1) * 16) {
            state.SkipWithError("final failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EngineEncrypt)->Apply(sizes);

// The cipher text is made once outside the loop. Each iteration then starts from a cleared
// context, so the cost of the key set-up is part of the figure, as it is for encryption.
static void BM_EngineDecrypt(benchmark::State &state)
{
    size_t length = static_cast<size_t>(state.range(0));
    std::string text = letters(length);
    std::vector<unsigned char> cipher(length + SK_BLOCK_BYTES);
    std::vector<unsigned char> output(length + SK_BLOCK_BYTES);
    uint64_t cipherLength = cipher.size();
    uint64_t finalLength = 0;
    SK_Context ctx;

    memset(&ctx, 0, sizeof ctx);
    SK_EncryptInit(&ctx, CKM_AES_CBC_PAD, kKey, sizeof kKey);
    memcpy(ctx.chain, kIV, sizeof kIV);
    SK_EncryptUpdate(&ctx, reinterpret_cast<const unsigned char *>(text.data()), length, cipher.data(),
                     &cipherLength);
    finalLength = cipher.size() - cipherLength;
    SK_EncryptFinal(&ctx, cipher.data() + cipherLength, &finalLength);
    // Update and final each report their own share; decryption needs the sum.
    cipherLength += finalLength;

    for (auto _ : state) {
        uint64_t written = output.size();
        uint64_t finalWritten = 0;

        memset(&ctx, 0, sizeof ctx);
        if (SK_DecryptInit(&ctx, CKM_AES_CBC_PAD, kKey, sizeof kKey) != CKR_OK) {
            state.SkipWithError("init failed");
            break;
        }
        memcpy(ctx.chain, kIV, sizeof kIV);
        if (SK_DecryptUpdate(&ctx, cipher.data(), cipherLength, output.data(), &written) != CKR_OK) {
            state.SkipWithError("update failed");
            break;
        }
        finalWritten = output.size() - written;
        // The length is checked before memcmp, so a short result fails without its stale tail
        // being compared.
        if (SK_DecryptFinal(&ctx, output.data() + written, &finalWritten) != CKR_OK ||
            written + finalWritten != length || memcmp(output.data(), text.data(), length) != 0) {
            state.SkipWithError("decryption gave another text");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EngineDecrypt)->Apply(sizes);
