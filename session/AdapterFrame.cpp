#include "session/AdapterFrame.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <new>

void AdapterFrame::clear()
{
    // Also runs on a frame that never held a block, so freeWiped is then given null and size 0.
    // The fields are reset afterwards so that the destructor does not free the same block again.
    freeWiped(data, size);
    data = nullptr;
    size = 0;
}

int64_t adapterFrameNow()
{
    // The monotonic clock does not jump when the wall clock is set, so a deadline keeps its
    // distance. 12 s and 345678901 ns give 12345. The cast comes before the multiplication so that
    // the product is computed in 64 bits.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline passes. Returns 1
// ready, 0 timeout, -1 error.
static int waitReady(int fd, short events, int64_t deadline)
{
    for (;;) {
        // A negative deadline leaves the timeout at -1, which makes poll wait without limit.
        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - adapterFrameNow();
            // Checked before poll: a deadline that has already passed gives a timeout even when fd
            // is ready.
            if (left <= 0)
                return 0;
            // poll takes an int, so a long wait is cut into pieces of at most a minute. With
            // 150000 ms left the loop polls for 60000, 60000 and then about 30000 ms.
            timeout = left > 60000 ? 60000 : (int)left;
        }
        struct pollfd watched = {fd, events, 0};
        int ready = poll(&watched, 1, timeout);
        // poll also reports a hang-up or an error as ready; the read or send that follows then
        // finds out which it is.
        if (ready > 0)
            return 1;
        // An interrupted poll, or one whose piece of the wait ran out, goes round again; only the
        // check against the deadline above decides on a timeout.
        if (ready < 0 && errno != EINTR)
            return -1;
    }
}

// Reads exactly size bytes.
static AdapterFrameStatus readExactly(int fd, unsigned char *buffer, size_t size, int64_t deadline)
{
    while (size > 0) {
        ssize_t got = read(fd, buffer, size);
        // A stream may hand over fewer bytes than asked for, so the buffer moves on and the rest
        // is read in the next round.
        if (got > 0) {
            buffer += got;
            size -= (size_t)got;
            continue;
        }
        if (got == 0)
            return ADAPTER_FRAME_CLOSED;
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return ADAPTER_FRAME_CLOSED;
        // Only a non-blocking descriptor with nothing to read gets past this line, to wait in poll
        // for more.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return ADAPTER_FRAME_BAD;
        int ready = waitReady(fd, POLLIN, deadline);
        if (ready == 0)
            return ADAPTER_FRAME_TIMEOUT;
        if (ready < 0)
            return ADAPTER_FRAME_BAD;
    }
    return ADAPTER_FRAME_OK;
}

// Looks for data on fd without sleeping for up to spinMicroseconds: waking
// a process that sleeps costs far more than a short look, and answers often
// come that fast.
static void spinForData(int fd, int64_t spinMicroseconds)
{
    if (spinMicroseconds <= 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Counted in microseconds, unlike the millisecond deadlines elsewhere, because the spin is
    // shorter than a millisecond or about as long.
    int64_t end = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000 + spinMicroseconds;
    unsigned char peek;
    for (;;) {
        // MSG_PEEK leaves the byte in the socket, so the frame's header is still whole for
        // readExactly. MSG_DONTWAIT keeps the look from sleeping on a blocking descriptor.
        ssize_t got = recv(fd, &peek, 1, MSG_DONTWAIT | MSG_PEEK);
        // Data, end of stream (0) and real errors all end the spin; the read that follows meets
        // the same condition and turns it into a status.
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000 >= end)
            return;
#if defined(__x86_64__) || defined(__i386__)
        // Tells the processor that this is a spin loop, which eases the load on a thread sharing
        // the core.
        __builtin_ia32_pause();
#endif
    }
}

AdapterFrameStatus readAdapterFrame(int fd, uint32_t limit, int64_t deadline, AdapterFrame *frame,
                                    int64_t spinMicroseconds)
{
    // Dropped first, so a return with any status but ADAPTER_FRAME_OK leaves the frame empty. Such
    // a return may also leave the stream in the middle of a frame; adapterHostExchange ends the
    // host then instead of reading on.
    frame->clear();
    unsigned char header[4];
    spinForData(fd, spinMicroseconds);
    // A blocking descriptor with a deadline waits in poll, not in read.
    if (deadline >= 0) {
        int ready = waitReady(fd, POLLIN, deadline);
        if (ready == 0)
            return ADAPTER_FRAME_TIMEOUT;
        if (ready < 0)
            return ADAPTER_FRAME_BAD;
    }
    AdapterFrameStatus status = readExactly(fd, header, sizeof(header), deadline);
    if (status != ADAPTER_FRAME_OK)
        return status;
    // Lowest byte first: 2C 01 00 00 is 44 + 256 = 300. Each byte is widened before its shift,
    // since a last byte of 128 or more shifted by 24 would not fit a signed int.
    uint32_t size = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16 |
                    (uint32_t)header[3] << 24;
    // Tested before the allocation, so the other side's length cannot make this process reserve
    // more than limit bytes.
    if (size == 0 || size > limit)
        return ADAPTER_FRAME_BAD;
    frame->data = (unsigned char *)malloc(size);
    if (frame->data == nullptr)
        return ADAPTER_FRAME_BAD;
    // Set before the payload arrives, so that clear() after a broken read wipes the whole block,
    // including the part already received.
    frame->size = size;
    status = readExactly(fd, frame->data, size, deadline);
    if (status != ADAPTER_FRAME_OK)
        frame->clear();
    return status;
}

AdapterFrameStatus writeAdapterFrame(int fd, const AdapterPayload &payload, int64_t deadline)
{
    // The length has to fit the four header bytes, and readAdapterFrame refuses an empty payload.
    if (payload.empty() || payload.size() > UINT32_MAX)
        return ADAPTER_FRAME_BAD;
    uint32_t size = (uint32_t)payload.size();
    unsigned char header[4] = {(unsigned char)size, (unsigned char)(size >> 8), (unsigned char)(size >> 16),
                               (unsigned char)(size >> 24)};
    // Header and payload go out in one call without being joined in a new buffer, which would be
    // another copy of the payload to wipe. The cast is needed because iov_base is not const;
    // sendmsg only reads from it.
    struct iovec pieces[2] = {{header, sizeof(header)}, {(void *)payload.data(), payload.size()}};
    int first = 0;
    while (first < 2) {
        struct msghdr message = {};
        message.msg_iov = pieces + first;
        message.msg_iovlen = (size_t)(2 - first);
        // MSG_NOSIGNAL: a host that has gone must not end the service.
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | (deadline >= 0 ? MSG_DONTWAIT : 0));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE || errno == ECONNRESET)
                return ADAPTER_FRAME_CLOSED;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return ADAPTER_FRAME_BAD;
            // Reached on a full send buffer: with a deadline even a blocking descriptor gets here,
            // because MSG_DONTWAIT was set. Nothing was sent in this round, so pieces stays as it
            // is.
            int ready = waitReady(fd, POLLOUT, deadline);
            if (ready == 0)
                return ADAPTER_FRAME_TIMEOUT;
            if (ready < 0)
                return ADAPTER_FRAME_BAD;
            continue;
        }
        size_t left = (size_t)sent;
        // Skips the pieces that went out whole. With a 10-byte payload and 6 bytes sent, the
        // 4-byte header is done and left is 2; the payload piece then starts 2 bytes further on
        // with 8 to go. With 14 sent, first reaches 2 and the loop ends.
        while (first < 2 && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            first++;
        }
        if (first < 2) {
            pieces[first].iov_base = (char *)pieces[first].iov_base + left;
            pieces[first].iov_len -= left;
        }
    }
    return ADAPTER_FRAME_OK;
}

// --- encoding ---------------------------------------------------------

namespace {

// Appends fields; any failure (no memory, a field too long) sticks.
class Writer {
public:
    // Clearing here lets a payload be used again for the next message.
    explicit Writer(AdapterPayload *out) : out_(out) { out_->clear(); }

    void byte(uint8_t value) { append(&value, 1); }
    void flag(bool value) { byte(value ? 1 : 0); }
    void word(uint64_t value)
    {
        // Takes 64 bits so that a length too large for the wire fails instead of being cut to its
        // low 32 bits.
        if (value > UINT32_MAX) {
            isFailed_ = true;
            return;
        }
        unsigned char bytes[4] = {(unsigned char)value, (unsigned char)(value >> 8),
                                  (unsigned char)(value >> 16), (unsigned char)(value >> 24)};
        append(bytes, 4);
    }
    // A text with its terminating zero.
    void text(const char *value, size_t length)
    {
        // "abc" becomes 04 00 00 00, the three letters and a zero, 8 bytes in all. The sum is made
        // in 64 bits so that adding the zero cannot wrap before word() checks it.
        word((uint64_t)length + 1);
        append(value, length);
        byte(0);
    }
    void text(const char *value) { text(value, strlen(value)); }
    void optionalText(const char *value)
    {
        flag(value != nullptr);
        if (value != nullptr)
            text(value);
    }
    void optionalBytes(const unsigned char *value, uint64_t length)
    {
        flag(value != nullptr);
        if (value != nullptr) {
            word(length);
            // When word() refused the length, append() does nothing, so the narrowing cast does no
            // harm.
            append(value, (size_t)length);
        }
    }
    bool isDone() const { return !isFailed_; }

private:
    void append(const void *data, size_t length)
    {
        if (isFailed_)
            return;
        try {
            // Growing the string may throw for lack of memory or for length; the exception stops
            // here and the encoder returns false.
            out_->append((const char *)data, length);
        } catch (const std::exception &) {
            isFailed_ = true;
        }
    }

    AdapterPayload *out_;
    bool isFailed_ = false;
};

// Reads fields in place; any fault sticks and every later read gives zero.
class Reader {
public:
    Reader(const unsigned char *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte()
    {
        // The position stays put after a fault, so at_ never passes size_; bytes() relies on that.
        if (isBad_ || at_ >= size_) {
            isBad_ = true;
            return 0;
        }
        return data_[at_++];
    }
    bool flag()
    {
        uint8_t value = byte();
        if (value > 1)
            isBad_ = true;
        return value == 1;
    }
    uint32_t word()
    {
        // A word cut off by the end holds the bytes that were there and zeros for the rest, with
        // isBad_ set. Callers that use the value as a count must therefore check isBad() or bound
        // it.
        uint32_t value = 0;
        for (int i = 0; i < 4; i++)
            value |= (uint32_t)byte() << (8 * i);
        return value;
    }
    const unsigned char *bytes(uint32_t length)
    {
        // Compares with what is left rather than adding length to at_, as a sum could wrap around
        // where size_t has 32 bits.
        if (isBad_ || length > size_ - at_) {
            isBad_ = true;
            return nullptr;
        }
        const unsigned char *start = data_ + at_;
        at_ += length;
        return start;
    }
    // A text with its terminating zero; length (without it) to *length.
    const char *text(size_t *length = nullptr)
    {
        uint32_t size = word();
        // The length counts the terminating zero, so even an empty text has length 1. Zero would
        // make the check of start[size - 1] look before the text.
        if (size == 0) {
            isBad_ = true;
            return nullptr;
        }
        const unsigned char *start = bytes(size);
        if (start == nullptr || start[size - 1] != 0) {
            isBad_ = true;
            return nullptr;
        }
        if (length != nullptr)
            *length = size - 1;
        return (const char *)start;
    }
    const char *optionalText() { return flag() ? text() : nullptr; }
    // Bytes left over count as a fault too, so a payload must match its layout to the last byte.
    bool isDone() const { return !isBad_ && at_ == size_; }
    bool isBad() const { return isBad_; }

private:
    const unsigned char *data_;
    size_t size_;
    size_t at_ = 0;
    bool isBad_ = false;
};

} // namespace

static const char *orEmptyText(const char *text)
{
    return text != nullptr ? text : "";
}

bool encodeLoad(AdapterPayload *out, const char *path)
{
    Writer writer(out);
    writer.byte(ADAPTER_KIND_LOAD);
    writer.text(orEmptyText(path));
    return writer.isDone();
}

static void writeLibraries(Writer *writer, const char *const *libraries, int count)
{
    if (count > ADAPTER_FRAME_LIBRARIES_MAX)
        count = ADAPTER_FRAME_LIBRARIES_MAX;
    // A null list is sent as an empty one; a null entry within a list goes out as an empty text.
    if (count < 0 || libraries == nullptr)
        count = 0;
    writer->word((uint32_t)count);
    for (int i = 0; i < count; i++)
        writer->text(orEmptyText(libraries[i]));
}

static bool readLibraries(Reader *reader, DecodedLibraries *libraries)
{
    uint32_t count = reader->word();
    // Checked before the loop because paths has exactly this many entries.
    if (count > ADAPTER_FRAME_LIBRARIES_MAX)
        return false;
    libraries->count = (int)count;
    for (uint32_t i = 0; i < count; i++)
        libraries->paths[i] = reader->text();
    return !reader->isBad();
}

bool encodeWarm(AdapterPayload *out, const char *const *libraries, int count)
{
    Writer writer(out);
    writer.byte(ADAPTER_KIND_WARM);
    writeLibraries(&writer, libraries, count);
    return writer.isDone();
}

bool decodeWarm(const AdapterFrame &frame, DecodedLibraries *libraries)
{
    Reader reader(frame.data, frame.size);
    // An empty frame reads as kind 0, which no message uses, so it is refused here as well.
    if (reader.byte() != ADAPTER_KIND_WARM)
        return false;
    return readLibraries(&reader, libraries) && reader.isDone();
}

bool encodeLoaded(AdapterPayload *out, bool isLoaded, const char *error, const char *mapError,
                  const char *textError, bool hasMap, bool hasText, const char *const *libraries, int count)
{
    Writer writer(out);
    writer.byte(ADAPTER_KIND_LOADED);
    // Each flag goes out just before the text that belongs to it, in the order decodeLoaded reads
    // them, with the libraries last.
    writer.flag(isLoaded);
    writer.text(orEmptyText(error));
    writer.flag(hasMap);
    writer.text(orEmptyText(mapError));
    writer.flag(hasText);
    writer.text(orEmptyText(textError));
    writeLibraries(&writer, libraries, count);
    return writer.isDone();
}

bool encodeCall(AdapterPayload *out, const char *functionName, AdapterCallText textKind, const char *text,
                const TolvarineJsonMap *map)
{
    Writer writer(out);
    writer.byte(ADAPTER_KIND_CALL);
    writer.optionalText(functionName);
    writer.byte((uint8_t)textKind);
    // For ADAPTER_TEXT_MAP_JSON no text is written here: the map's jsonText follows at the end
    // anyway, and decodeCall points text at it.
    if (textKind == ADAPTER_TEXT_OWN)
        writer.text(orEmptyText(text));
    // A null map and an empty map without jsonText give the same bytes, so the receiver cannot
    // tell them apart.
    int count = map != nullptr ? map->unitCount : 0;
    // The same bound as in decodeCall. On this return out holds the beginning of a message and
    // must not be sent.
    if (count < 0 || count > TOLVARINE_JSON_MAP_UNITS)
        return false;
    writer.word((uint32_t)count);
    for (int i = 0; i < count; i++) {
        const TolvarineJsonUnit &unit = map->units[i];
        writer.text(orEmptyText(unit.key));
        writer.optionalText(unit.value);
        writer.optionalBytes(unit.binaryValue, unit.binaryLength);
    }
    writer.optionalText(map != nullptr ? map->jsonText : nullptr);
    return writer.isDone();
}

bool encodeAnswer(AdapterPayload *out, const char *answer, size_t length, bool isNull, bool isCut)
{
    Writer writer(out);
    writer.byte(ADAPTER_KIND_ANSWER);
    writer.flag(isNull);
    writer.flag(isCut);
    // A null answer still carries an empty text, which keeps the layout fixed; the flag is what
    // tells it from an empty answer. answer itself is not touched then.
    writer.text(isNull ? "" : answer, isNull ? 0 : length);
    return writer.isDone();
}

bool encodeQuit(AdapterPayload *out)
{
    Writer writer(out);
    writer.byte(ADAPTER_KIND_QUIT);
    return writer.isDone();
}

bool encodeClosed(AdapterPayload *out, bool isClosed)
{
    Writer writer(out);
    writer.byte(ADAPTER_KIND_CLOSED);
    writer.flag(isClosed);
    return writer.isDone();
}

bool encodeOutput(AdapterPayload *out, const char *output, size_t length, bool isCut)
{
    Writer writer(out);
    writer.byte(ADAPTER_KIND_OUTPUT);
    writer.flag(isCut);
    writer.text(output, length);
    return writer.isDone();
}

// Puts value at to as 4 bytes, the lowest first, as every length on the
// channel is.
static void putWord(unsigned char *to, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        to[i] = (unsigned char)(value >> (8 * i));
}

void encodeOutputHead(unsigned char head[ADAPTER_FRAME_OUTPUT_HEAD_SIZE], size_t length, bool isCut)
{
    // The payload: kind, cut flag, the text's length with its zero, the text.
    uint32_t textSize = (uint32_t)length + 1;
    putWord(head, 1 + 1 + 4 + textSize);
    head[4] = ADAPTER_KIND_OUTPUT;
    head[5] = isCut ? 1 : 0;
    putWord(head + 6, textSize);
}

// --- decoding ---------------------------------------------------------

bool decodeLoad(const AdapterFrame &frame, DecodedLoad *load)
{
    Reader reader(frame.data, frame.size);
    if (reader.byte() != ADAPTER_KIND_LOAD)
        return false;
    // A fault gives null here, and isDone() then reports it; the fields of a decoded struct count
    // only when the decoder returns true.
    load->path = reader.text();
    return reader.isDone();
}

bool decodeLoaded(const AdapterFrame &frame, DecodedLoaded *loaded)
{
    Reader reader(frame.data, frame.size);
    if (reader.byte() != ADAPTER_KIND_LOADED)
        return false;
    loaded->isLoaded = reader.flag();
    loaded->error = reader.text();
    loaded->hasMap = reader.flag();
    loaded->mapError = reader.text();
    loaded->hasText = reader.flag();
    loaded->textError = reader.text();
    return readLibraries(&reader, &loaded->libraries) && reader.isDone();
}

bool decodeCall(const unsigned char *payload, size_t size, DecodedCall *call)
{
    Reader reader(payload, size);
    // Units past the count, and values that a unit does not carry, stay null and zero because of
    // this.
    memset(&call->map, 0, sizeof(call->map));
    call->text = nullptr;
    if (reader.byte() != ADAPTER_KIND_CALL)
        return false;
    call->functionName = reader.optionalText();
    uint8_t kind = reader.byte();
    if (kind > ADAPTER_TEXT_OWN)
        return false;
    call->textKind = (AdapterCallText)kind;
    const char *ownText = kind == ADAPTER_TEXT_OWN ? reader.text() : nullptr;
    uint32_t count = reader.word();
    // Must come before the loop, which indexes map.units with this count. It also catches a
    // payload that ended early, whose kind may have read as 0.
    if (reader.isBad() || count > TOLVARINE_JSON_MAP_UNITS)
        return false;
    for (uint32_t i = 0; i < count && !reader.isBad(); i++) {
        TolvarineJsonUnit &unit = call->map.units[i];
        // The cast only fits the field's type: the unit points into the payload, so the map must
        // not be freed or outlive it.
        unit.key = (char *)reader.text();
        unit.value = (char *)reader.optionalText();
        if (reader.flag()) {
            uint32_t length = reader.word();
            unit.binaryValue = (unsigned char *)reader.bytes(length);
            unit.binaryLength = length;
        }
    }
    call->map.unitCount = (int32_t)count;
    call->map.jsonText = (char *)reader.optionalText();
    if (!reader.isDone())
        return false;
    // Set only once the whole payload has proved well formed, so call->text stays null after a
    // failed decode.
    if (kind == ADAPTER_TEXT_OWN)
        call->text = ownText;
    else if (kind == ADAPTER_TEXT_MAP_JSON)
        call->text = call->map.jsonText;
    // The map's own text was asked for but there is none: no text call.
    if (kind == ADAPTER_TEXT_MAP_JSON && call->text == nullptr)
        return false;
    return true;
}

bool decodeCall(const AdapterFrame &frame, DecodedCall *call)
{
    return decodeCall(frame.data, frame.size, call);
}

bool decodeAnswer(const AdapterFrame &frame, DecodedAnswer *answer)
{
    Reader reader(frame.data, frame.size);
    if (reader.byte() != ADAPTER_KIND_ANSWER)
        return false;
    bool isNull = reader.flag();
    answer->isCut = reader.flag();
    answer->answer = reader.text(&answer->length);
    // The empty text that came with a null answer is dropped, so callers can test the pointer
    // alone.
    if (isNull)
        answer->answer = nullptr;
    return reader.isDone();
}

bool decodeClosed(const AdapterFrame &frame, bool *isClosed)
{
    Reader reader(frame.data, frame.size);
    if (reader.byte() != ADAPTER_KIND_CLOSED)
        return false;
    *isClosed = reader.flag();
    // *isClosed is already written at this point, so its value counts only when this returns true,
    // as adapterHostQuit requires.
    return reader.isDone();
}

bool decodeOutput(const AdapterFrame &frame, DecodedOutput *output)
{
    Reader reader(frame.data, frame.size);
    if (reader.byte() != ADAPTER_KIND_OUTPUT)
        return false;
    output->isCut = reader.flag();
    output->output = reader.text(&output->length);
    return reader.isDone() && output->output != nullptr;
}
