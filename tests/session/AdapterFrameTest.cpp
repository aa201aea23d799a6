// The frames to and from an adapter host: a page's values in them are wiped
// when a payload or a received frame is given back.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "format/Json.h"
#include "session/AdapterFrame.h"
#include "tests/support/WipeRecord.h"

namespace {

// A page's map with a PIN among its values, parsed as the handler parses it.
TolvarineJsonMap *pageMap()
{
    return getTolvarineJsonMap("{\"FunctionName\": \"sign\", \"pin\": \"123456\", \"data\": \"abc\"}");
}

} // namespace

TEST(AdapterFrame, CallPayloadIsWipedWhenItGoes)
{
    TolvarineJsonMap *map = pageMap();
    ASSERT_NE(nullptr, map);
    WipeRecord record;
    size_t capacity = 0;
    {
        AdapterPayload payload;
        ASSERT_TRUE(encodeCall(&payload, "sign", ADAPTER_TEXT_MAP_JSON, nullptr, map));
        ASSERT_NE(std::string::npos, std::string(payload.data(), payload.size()).find("123456"));
        capacity = payload.capacity();
    }
    // The final block, and every one a growing payload left behind.
    EXPECT_TRUE(record.hasZeroedWipeOf(capacity + 1));
    for (const Wipe &wipe : record.wipes())
        EXPECT_TRUE(wipe.isAllZero);
    freeTolvarineJsonMap(map);
}

TEST(AdapterFrame, ReceivedCallIsWipedWhenCleared)
{
    TolvarineJsonMap *map = pageMap();
    ASSERT_NE(nullptr, map);
    int ends[2] = {-1, -1};
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    AdapterPayload payload;
    ASSERT_TRUE(encodeCall(&payload, "sign", ADAPTER_TEXT_MAP_JSON, nullptr, map));
    ASSERT_EQ(ADAPTER_FRAME_OK, writeAdapterFrame(ends[0], payload, -1));

    AdapterFrame frame;
    ASSERT_EQ(ADAPTER_FRAME_OK, readAdapterFrame(ends[1], ADAPTER_FRAME_TO_HOST_MAX, -1, &frame));
    DecodedCall call = {};
    ASSERT_TRUE(decodeCall(frame, &call));
    EXPECT_STREQ(map->jsonText, call.text != nullptr ? call.text : call.map.jsonText);
    uint32_t size = frame.size;
    {
        WipeRecord record;
        frame.clear();
        EXPECT_TRUE(record.hasZeroedWipeOf(size));
    }
    EXPECT_EQ(nullptr, frame.data);
    close(ends[0]);
    close(ends[1]);
    freeTolvarineJsonMap(map);
}

// The head that a host about to die of a fatal signal writes before its last
// output makes, with the bytes and a zero, the frame that encodeOutput and
// writeAdapterFrame send, and the service reads it as that output.
TEST(AdapterFrame, OutputHeadMakesTheEncodedFrame)
{
    struct HeadCase {
        std::string output;
        bool isCut;
    };
    const HeadCase kCases[] = {
        {"", false},
        {"crashed here\n", false},
        {std::string("a\0b", 3), true},
        {std::string(300, 'x'), false}, // a length past one byte
    };
    int ends[2] = {-1, -1};
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    for (const HeadCase &c : kCases) {
        SCOPED_TRACE(c.output.size());
        AdapterPayload payload;
        ASSERT_TRUE(encodeOutput(&payload, c.output.data(), c.output.size(), c.isCut));
        ASSERT_EQ(ADAPTER_FRAME_OK, writeAdapterFrame(ends[0], payload, -1));
        std::string sent(4 + payload.size(), '\0');
        ASSERT_EQ(static_cast<ssize_t>(sent.size()), recv(ends[1], sent.data(), sent.size(), MSG_WAITALL));

        unsigned char head[ADAPTER_FRAME_OUTPUT_HEAD_SIZE];
        encodeOutputHead(head, c.output.size(), c.isCut);
        std::string made = std::string(reinterpret_cast<const char *>(head), sizeof(head)) + c.output + '\0';
        EXPECT_EQ(sent, made);

        ASSERT_EQ(static_cast<ssize_t>(made.size()), write(ends[0], made.data(), made.size()));
        AdapterFrame frame;
        ASSERT_EQ(ADAPTER_FRAME_OK, readAdapterFrame(ends[1], ADAPTER_FRAME_TO_SERVICE_MAX, -1, &frame));
        DecodedOutput output = {};
        ASSERT_TRUE(decodeOutput(frame, &output));
        EXPECT_EQ(c.output, std::string(output.output, output.length));
        EXPECT_EQ(c.isCut, output.isCut);
    }
    close(ends[0]);
    close(ends[1]);
}
