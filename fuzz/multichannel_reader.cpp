// fuzz-link: zu_transport
// Feeds arbitrary bytes to a transport source, as a peer's connection would.
// The first byte chooses: bit 0 the varint framing of channel-zero messages,
// bit 1 the raw phase (the reader thread over the bytes as a stream) instead
// of multichannel packets.
//
// Multichannel packets are parsed twice, whole and in pieces of varying
// size: what the listeners and handlers get, and how it ends, must not
// depend on how the bytes arrived. In the raw phase, the messages the reader
// thread delivers must be those the message parser finds in the same bytes,
// and the reader must end exactly once, with the parser's error or with the
// end of the stream.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NString.h"
#include "transport/MQVPTransportCallback.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPTransportSrc.h"

namespace {

// Writes every event of a source into one text.
class FuzzEvents : public NObject, public MQVPTransportCallback {
    N_CLASS(FuzzEvents, NObject, MQVPTransportCallback)
public:
    NResult onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length) override
    {
        add("data " + std::to_string(channel) + " " + text(bytes, length));
        return NResult { kNResultOK };
    }
    void message(int32_t type, const uint8_t* bytes, uint64_t length)
    {
        add("message " + std::to_string(type) + " " + text(bytes, length));
    }
    void value(int64_t v) { add("value " + std::to_string(v)); }
    void kindAndDictionary(int32_t kind, NDictionary* dictionary)
    {
        add("ask " + std::to_string(kind) + (dictionary ? " dict" : " none"));
    }
    void answer(int32_t v) { add("answer " + std::to_string(v)); }
    void priority(int64_t channel, uint8_t priority)
    {
        add("priority " + std::to_string(channel) + " " + std::to_string(priority));
    }
    void nothing() { add("event"); }
    void two(int64_t a, int64_t b) { add("two " + std::to_string(a) + " " + std::to_string(b)); }
    void curtain(bool on, NString* message) { add(std::string("curtain ") + (on ? "1 " : "0 ") + (message ? message->stdString() : "-")); }
    void status(bool a, bool b, int32_t v) { add("status " + std::to_string(a) + std::to_string(b) + " " + std::to_string(v)); }
    void peer(NDictionary*) { add("peer"); }
    void opened(int64_t channel, NData* name) { add("open " + std::to_string(channel) + " " + text(name->bytes(), name->length())); }
    void failed(int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failures.push_back(code);
        m_changed.notify_all();
    }
    // A recording's end pauses the reader for good; cancelling ends it.
    void ended()
    {
        add("end");
        m_source->cancel();
    }

    void listenTo(QVPTransportSrc* source)
    {
        m_source = source;
        source->addChannelHandler(1, this, nullptr);
        source->addChannelHandler(2, this, nullptr);
        source->addChannelZeroMessageListener(this, &FuzzEvents::message);
        source->addNetInfoRequestListener(this, &FuzzEvents::value);
        source->addAskAuthRequestListener(this, &FuzzEvents::kindAndDictionary);
        source->addAskAuthResponseListener(this, &FuzzEvents::answer);
        source->addChannelPriorityListener(this, &FuzzEvents::priority);
        source->addInjectSASListener(this, &FuzzEvents::nothing);
        source->addFileServerStatsListener(this, &FuzzEvents::two);
        source->addCurtainModeListener(this, &FuzzEvents::curtain);
        source->addCurtainModeStatusListener(this, &FuzzEvents::status);
        source->addQueryCurtainModeStatusListener(this, &FuzzEvents::nothing);
        source->addPeerInfoListener(this, &FuzzEvents::peer);
        source->addFailureListener(this, &FuzzEvents::failed);
        source->addRecordedChannelOpenListener(this, &FuzzEvents::opened);
        source->addRecordedChannelCloseListener(this, &FuzzEvents::value);
        source->addRecordedMarkerListener(this, &FuzzEvents::nothing);
        source->addRecordedEndListener(this, &FuzzEvents::ended);
    }

    std::string events()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    // Waits for the reader thread to end with a failure; its codes.
    std::vector<int32_t> waitForFailure()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return !m_failures.empty(); });
        return m_failures;
    }

    QVPTransportSrc* m_source = nullptr;

private:
    static std::string text(const uint8_t* bytes, uint64_t length)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (uint64_t i = 0; i < length; ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out;
    }
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events += event;
        m_events += '\n';
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_events;
    std::vector<int32_t> m_failures;
};

struct FuzzRun {
    std::string events;
    int32_t result = 0;
};

// A source without destination, its events going to `events`.
NSmartPtr<QVPTransportSrc> fuzzSource(bool varint, FuzzEvents* events)
{
    NSmartPtr<QVPTransportSrc> source;
    QVPTransportSrc::create(nullptr, source);
    if (varint)
        source->setVarintFraming();
    events->listenTo(source);
    return source;
}

FuzzRun parsePackets(bool varint, const uint8_t* data, size_t size, bool inPieces)
{
    NSmartPtr<FuzzEvents> events = NMakeObject<FuzzEvents>();
    NSmartPtr<QVPTransportSrc> source = fuzzSource(varint, events);
    FuzzRun run;
    size_t position = 0;
    uint32_t state = uint32_t(size) * 2654435761u + 1;
    while (position < size || position == 0) {
        size_t piece = size - position;
        if (inPieces) {
            state = state * 1103515245u + 12345u;
            size_t limit = (state >> 16) % 3 == 0 ? 4 : 300;
            piece = std::min<size_t>(piece, 1 + (state >> 8) % limit);
        }
        NResult result = source->processInput(data + position, piece);
        position += piece;
        if (result.failed()) {
            run.result = result.m_code;
            break;
        }
        if (size == 0)
            break;
    }
    source->cancel();
    run.events = events->events();
    return run;
}

void checkRawPhase(bool varint, const uint8_t* data, size_t size)
{
    // The reference: the messages the parser finds, and how it stops.
    QVPChannelZeroFraming framing = varint ? QVPChannelZeroFraming::Varint : QVPChannelZeroFraming::Legacy;
    std::string expected;
    int32_t expectedEnd = kNResultEOF;
    NSmartPtr<FuzzEvents> reference = NMakeObject<FuzzEvents>();
    size_t position = 0;
    for (;;) {
        QVPChannelZeroMessage message;
        NResult result = QVPParseChannelZeroMessage(framing, data + position, size - position, message);
        if (result.m_code == kNResultInsufficientData)
            break;
        if (result.failed()) {
            expectedEnd = result.m_code;
            break;
        }
        reference->message(message.type, message.body, message.length);
        position += message.size;
    }
    expected = reference->events();

    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withBytes(data, size, stream);
    NSmartPtr<FuzzEvents> events = NMakeObject<FuzzEvents>();
    NSmartPtr<QVPTransportSrc> source = fuzzSource(varint, events);
    source->setInputStream(stream);
    source->start();
    std::vector<int32_t> failures = events->waitForFailure();
    source->cancel();
    if (failures.size() != 1 || failures[0] != expectedEnd)
        std::abort();
    if (events->events() != expected)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
    if (size < 1)
        return 0;
    bool varint = data[0] & 1;
    bool raw = data[0] & 2;
    data += 1;
    size -= 1;
    if (raw) {
        checkRawPhase(varint, data, size);
        return 0;
    }
    FuzzRun whole = parsePackets(varint, data, size, false);
    FuzzRun pieces = parsePackets(varint, data, size, true);
    if (whole.result != pieces.result || whole.events != pieces.events)
        std::abort();
    return 0;
}
