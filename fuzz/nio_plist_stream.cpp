// fuzz-options: -timeout=4
// Feeds a byte stream to the broker's length-framed property-list reader
// (NIOPlistStream) over a run loop, in pieces and with reads cut short, and
// checks it against a plain reading of the same bytes: every frame delivers
// the same message (or the same refusal) in the same order however the
// bytes were split, an empty frame or a body that is no property list
// leaves the stream usable, a frame over 16 MiB stops it, and the end of
// the stream (between frames or inside one) is reported as -103.
//
// Input: byte 0 the size of the pieces fed between loop turns (1..64, or
// the whole stream), byte 1 the most one read hands out (1..64, or no
// limit), bytes 2-4 a size-driven frame appended after the rest (a property
// list holding that many bytes of data, up to 16 MiB, or just over when
// bit 23 is set), then the stream itself.
//
// A frame of 16 MiB is copied a few times on its way (the input, the
// stream, the frame, the data object) and under the sanitizers on a busy
// machine that alone takes over a second: this target's time limit is
// four seconds.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NIOPlistStream.h"
#include "ZuShared/thread/NIOLoop.h"
#include "fuzz/FuzzLoop.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/NScriptedInputStream.h"

namespace {

constexpr uint64_t kFuzzMaxBody = kNIOPlistStreamMaxBodyLength;

struct FuzzPlistEvent {
    bool object = false;
    int32_t code = 0;
    NSmartPtr<NObject> value;
    // For the frame the target wrote itself: data of this many 0xA5 bytes
    // (checked without a copy of up to 16 MiB).
    uint64_t filledData = 0;
};

// What the reader must deliver for `stream`: one event per frame, then the
// end.
// `known` is the frame (its body offset) whose list the target wrote
// itself, holding `knownCount` bytes of 0xA5: not parsed again here.
std::vector<FuzzPlistEvent> fuzzExpectedEvents(const std::vector<uint8_t>& stream, size_t known,
    uint64_t knownCount)
{
    std::vector<FuzzPlistEvent> events;
    size_t at = 0;
    for (;;) {
        if (stream.size() - at < 4) {
            events.push_back({ false, kNResultEOF, nullptr });
            return events;
        }
        uint64_t length = uint64_t(stream[at]) | uint64_t(stream[at + 1]) << 8 | uint64_t(stream[at + 2]) << 16
            | uint64_t(stream[at + 3]) << 24;
        at += 4;
        if (length > kFuzzMaxBody) {
            events.push_back({ false, kNResultFail, nullptr });
            return events; // the stream stops here
        }
        if (!length) {
            events.push_back({ false, kNResultFail, nullptr });
            continue;
        }
        if (stream.size() - at < length) {
            events.push_back({ false, kNResultEOF, nullptr });
            return events;
        }
        if (at == known) {
            events.push_back({ true, kNResultOK, nullptr, knownCount });
            at += length;
            continue;
        }
        NSmartPtr<NObject> object;
        NPropertyList::withBinaryBytes(stream.data() + at, length, object);
        at += length;
        if (object)
            events.push_back({ true, kNResultOK, object });
        else
            events.push_back({ false, kNResultFail, nullptr });
    }
}

// A framed property list holding `count` bytes of data, written directly
// (the smallest binary list of one data object: header, object, one-entry
// offset table, trailer), so that a frame of 16 MiB costs its copy alone.
// Answers the offset of the data in `stream`.
size_t fuzzAppendDataFrame(std::vector<uint8_t>& stream, uint64_t count)
{
    constexpr uint64_t kOverhead = 8 + 10 + 1 + 32;
    uint64_t length = count + kOverhead;
    for (int i = 0; i < 4; ++i)
        stream.push_back(uint8_t(length >> (8 * i)));
    static const char kMagic[] = "bplist00";
    stream.insert(stream.end(), kMagic, kMagic + 8);
    stream.push_back(0x4F); // data, length follows as an integer
    stream.push_back(0x13); // an 8-byte integer
    for (int i = 7; i >= 0; --i)
        stream.push_back(uint8_t(count >> (8 * i)));
    size_t at = stream.size();
    stream.insert(stream.end(), count, uint8_t(0xA5));
    stream.push_back(8); // the object's offset
    uint8_t trailer[32] = {};
    trailer[6] = 1; // offset size
    trailer[7] = 1; // reference size
    trailer[15] = 1; // one object, the top one is 0
    uint64_t table = 8 + 10 + count;
    for (int i = 0; i < 8; ++i)
        trailer[31 - i] = uint8_t(table >> (8 * i));
    stream.insert(stream.end(), trailer, trailer + 32);
    return at;
}

// The frame's body length for a data list of `count` bytes.
constexpr uint64_t fuzzDataListLength(uint64_t count)
{
    return count + 8 + 10 + 1 + 32;
}

class FuzzPlistReader : public NObject {
    N_CLASS(FuzzPlistReader, NObject)
public:
    explicit FuzzPlistReader(const std::vector<FuzzPlistEvent>* expected)
        : m_expected(expected)
    {
    }
    void message(NSmartPtr<NIOPlistStream> stream, NSmartPtr<NObject> object, NResult result)
    {
        size_t index = m_events.size();
        m_events.push_back({ object != nullptr, result.m_code, object });
        fuzzCheck(index < m_expected->size());
        const FuzzPlistEvent& want = (*m_expected)[index];
        fuzzCheck(want.object == (object != nullptr));
        fuzzCheck(want.code == result.m_code);
        if (object && want.value) {
            fuzzCheck(object->isEqual(want.value.get()));
        } else if (object) {
            NData* data = NCast<NData>(object.get());
            fuzzCheck(data && data->length() == want.filledData);
            const uint8_t* bytes = data->bytes();
            for (uint64_t i = 0; i < want.filledData; ++i)
                fuzzCheck(bytes[i] == 0xA5);
        }
        // Read on while the stream is usable: after a message, an empty
        // frame or a body that is no list.
        if (index + 1 < m_expected->size())
            stream->startReading(NIOPlistStreamMessageCallback::create(this, &FuzzPlistReader::message));
    }

    std::vector<FuzzPlistEvent> m_events;

private:
    const std::vector<FuzzPlistEvent>* m_expected;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 5)
        return 0;
    static NSmartPtr<NIOLoop> loop = [] {
        NSmartPtr<NIOLoop> made;
        NIOLoop::create(made);
        return made;
    }();
    size_t piece = data[0] >= 0xC0 ? SIZE_MAX : size_t(1 + data[0] % 64);
    size_t chunk = data[1] >= 0xC0 ? SIZE_MAX : size_t(1 + data[1] % 64);
    uint32_t sized = uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
    std::vector<uint8_t> stream(data + 5, data + size);
    size_t known = SIZE_MAX;
    uint64_t count = 0;
    if (sized & 0x800000) {
        // A body of 16 MiB give or take four bytes: the limit itself, or
        // just over it (the frame is refused by its length alone).
        count = kFuzzMaxBody - fuzzDataListLength(0) - 4 + (sized & 7);
    } else if (sized) {
        // Up to 8 MiB in steps of 256 bytes.
        count = uint64_t(sized & 0x7FFF) << 8;
    }
    if (sized && fuzzDataListLength(count) <= kFuzzMaxBody) {
        known = stream.size() + 4;
        (void)fuzzAppendDataFrame(stream, count);
    } else if (sized) {
        uint64_t length = fuzzDataListLength(count);
        for (int i = 0; i < 4; ++i)
            stream.push_back(uint8_t(length >> (8 * i)));
        stream.insert(stream.end(), 64, uint8_t(0));
    }
    // A big stream is fed in at most 64 pieces and read in at most 1024
    // reads (a scripted stream is polled: each read can cost a loop turn of
    // milliseconds): the split points matter, not their number.
    piece = std::max(piece, stream.size() / 64);
    chunk = std::max(chunk, stream.size() / 1024);

    std::vector<FuzzPlistEvent> expected = fuzzExpectedEvents(stream, known, count);
    NSmartPtr<NScriptedInputStream> input = NMakeObject<NScriptedInputStream>();
    input->setChunkLimit(chunk);
    NSmartPtr<NIOPlistStream> plist;
    NIOPlistStream::create(loop.get(), input.get(), nullptr, "fuzz", plist);
    NSmartPtr<FuzzPlistReader> reader = NMakeObject<FuzzPlistReader>(&expected);
    plist->startReading(NIOPlistStreamMessageCallback::create(reader.get(), &FuzzPlistReader::message));
    for (size_t at = 0; at < stream.size(); at += piece) {
        size_t count = std::min(piece, stream.size() - at);
        input->feed(stream.data() + at, count);
        (void)fuzzRunLoop(loop.get(), 0.00002);
    }
    input->end();
    for (int turn = 0; turn < 2000 && reader->m_events.size() < expected.size(); ++turn)
        (void)fuzzRunLoop(loop.get(), 0.0001);
    fuzzCheck(reader->m_events.size() == expected.size());
    plist->close();
    input->close();
    return 0;
}
