// fuzz_frame: the framing and the messages between the service and an
// adapter host. The input is what arrives on the channel: it is written
// into a socket pair and read back frame by frame with the host's bound;
// every frame goes through every decoder. A decoded call must encode back
// to exactly its payload (the encoding is canonical), its map's texts must
// lie within the frame and end where their lengths say, and a frame over
// the bound must be refused, never read.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "session/AdapterFrame.h"

// A small bound, so that the length check is reached by small inputs too.
#define FUZZ_FRAME_LIMIT 4096u

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    return 0;
}

static void checkCall(const AdapterFrame &frame)
{
    DecodedCall call;
    if (!decodeCall(frame, &call))
        return;
    const unsigned char *start = frame.data;
    const unsigned char *end = frame.data + frame.size;
    auto isInside = [&](const void *text, size_t length) {
        const unsigned char *at = static_cast<const unsigned char *>(text);
        return at >= start && at + length <= end;
    };
    fuzzCheck(call.map.unitCount >= 0 && call.map.unitCount <= TOLVARINE_JSON_MAP_UNITS,
              "a unit count outside the map");
    for (int i = 0; i < call.map.unitCount; i++) {
        const TolvarineJsonUnit &unit = call.map.units[i];
        fuzzCheck(unit.key != nullptr && isInside(unit.key, strlen(unit.key) + 1), "a key outside its frame");
        if (unit.value != nullptr)
            fuzzCheck(isInside(unit.value, strlen(unit.value) + 1), "a value outside its frame");
        if (unit.binaryValue != nullptr)
            fuzzCheck(isInside(unit.binaryValue, unit.binaryLength), "binary bytes outside their frame");
    }
    if (call.text != nullptr)
        fuzzCheck(isInside(call.text, strlen(call.text) + 1), "the text outside its frame");
    fuzzCheck(call.textKind != ADAPTER_TEXT_NONE || call.text == nullptr, "a text for no text call");

    AdapterPayload again;
    fuzzCheck(encodeCall(&again, call.functionName, call.textKind, call.text, &call.map),
              "a decoded call does not encode");
    // Texts may hold a zero before their end, which the encoder, reading
    // C texts, cannot give back; only calls whose texts have none compare.
    bool hasInnerZero = false;
    auto countsWhole = [&](const char *text) {
        if (text == nullptr)
            return;
        const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
        uint32_t stored =
            (uint32_t)at[-4] | (uint32_t)at[-3] << 8 | (uint32_t)at[-2] << 16 | (uint32_t)at[-1] << 24;
        hasInnerZero = hasInnerZero || strlen(text) + 1 != stored;
    };
    countsWhole(call.functionName);
    if (call.textKind == ADAPTER_TEXT_OWN)
        countsWhole(call.text);
    countsWhole(call.map.jsonText);
    for (int i = 0; i < call.map.unitCount; i++) {
        countsWhole(call.map.units[i].key);
        countsWhole(call.map.units[i].value);
    }
    if (!hasInnerZero)
        fuzzCheck(again.size() == frame.size && memcmp(again.data(), frame.data, frame.size) == 0,
                  "a decoded call encodes to other bytes");
}

static void checkOthers(const AdapterFrame &frame)
{
    DecodedLoad load;
    if (decodeLoad(frame, &load))
        fuzzCheck(load.path != nullptr, "a load without its path");
    DecodedLoaded loaded;
    if (decodeLoaded(frame, &loaded))
        fuzzCheck(loaded.error != nullptr && loaded.mapError != nullptr && loaded.textError != nullptr,
                  "a load answer without its texts");
    DecodedAnswer answer;
    if (decodeAnswer(frame, &answer) && answer.answer != nullptr)
        fuzzCheck(strlen(answer.answer) <= answer.length, "an answer longer than its length");
    bool isClosed = false;
    decodeClosed(frame, &isClosed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 60000)
        return 0;
    int pair[2];
    fuzzCheck(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "no socket pair");
    int buffer = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    fuzzCheck(write(pair[0], data, size) == (ssize_t)size, "the input did not fit the channel");
    close(pair[0]);

    uint32_t consumed = 0;
    for (;;) {
        AdapterFrame frame;
        AdapterFrameStatus status = readAdapterFrame(pair[1], FUZZ_FRAME_LIMIT, -1, &frame);
        if (status != ADAPTER_FRAME_OK) {
            fuzzCheck(frame.data == nullptr && frame.size == 0, "a failed read left a frame");
            if (status == ADAPTER_FRAME_BAD && size - consumed >= 4) {
                const uint8_t *header = data + consumed;
                uint32_t length = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16 |
                                  (uint32_t)header[3] << 24;
                fuzzCheck(length == 0 || length > FUZZ_FRAME_LIMIT, "a frame within bounds was refused");
            }
            break;
        }
        fuzzCheck(frame.size > 0 && frame.size <= FUZZ_FRAME_LIMIT, "a frame past the bound was read");
        fuzzCheck(memcmp(frame.data, data + consumed + 4, frame.size) == 0, "a frame's bytes changed");
        consumed += 4 + frame.size;
        checkCall(frame);
        checkOthers(frame);
    }
    close(pair[1]);
    return 0;
}
