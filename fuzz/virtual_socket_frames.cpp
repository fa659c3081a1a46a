// fuzz-link: zu_transport
// Reads arbitrary bytes as the frames a peer sends to a virtual-socket
// dispatcher that listens on port 0 (backlog 1) and port 1 (no limit). After
// every frame each pending connection is accepted and every connection read
// empty, as the protocol server's modules would. The dispatcher must stop at
// the first frame it cannot take (an incomplete one ends the input), never
// let a connection hold more than it received, and answer only with whole
// frames of the known types.

#include <cstdint>
#include <mutex>
#include <vector>

#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "fuzz/FuzzSupport.h"
#include "transport/NSocketDispatcherVirtual.h"
#include "transport/NSocketVirtual.h"
#include "transport/NSocketVirtualFrame.h"

namespace {

// Keeps what the dispatcher writes.
class FuzzFrameSink : public NOutputStream {
    N_CLASS(FuzzFrameSink, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
        return NResult { kNResultOK };
    }
    std::vector<uint8_t> bytes()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bytes;
    }

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NDataInputStream> input;
    NDataInputStream::withBytes(nullptr, 0, input);
    NSmartPtr<FuzzFrameSink> sink = NMakeObject<FuzzFrameSink>();
    NSmartPtr<NSocketDispatcherVirtual> dispatcher;
    NSocketDispatcherVirtual::create(input, sink, dispatcher);
    NSmartPtr<NSocketVirtual> listeners[2];
    dispatcher->listen(0, listeners[0]);
    dispatcher->listen(1, listeners[1]);
    fuzzCheck(listeners[0]->listen(1).ok() && listeners[1]->listen(-1).ok());

    std::vector<NSmartPtr<NSocket>> connections;
    uint64_t dataBytes = 0;
    uint64_t receivedBytes = 0;
    size_t position = 0;
    while (position < size) {
        uint64_t used = 0;
        NResult result = dispatcher->processFrame(data + position, size - position, &used);
        if (result.m_code == kNResultInsufficientData)
            break;
        fuzzCheck(used >= NSocketVirtualFrame::kHeaderLength && used <= size - position);
        NSocketVirtualFrame frame = NSocketVirtualFrame::decode(data + position);
        if (frame.type == kNSocketVirtualData)
            dataBytes += frame.length;
        position += size_t(used);
        if (result.failed()) {
            fuzzCheck(result.m_code == kNResultFail
                && (frame.type == kNSocketVirtualError || frame.type == kNSocketVirtualConnect));
            break;
        }
        for (NSmartPtr<NSocketVirtual>& listener : listeners) {
            while (listener->pollReadWithTimeout(0).ok()) {
                NSmartPtr<NSocket> accepted;
                fuzzCheck(listener->accept(accepted).ok() && accepted);
                connections.push_back(accepted);
            }
        }
        for (NSmartPtr<NSocket>& connection : connections) {
            uint8_t buffer[4096];
            uint64_t got = 0;
            while (connection->receive(buffer, sizeof buffer, &got, nullptr).ok() && got)
                receivedBytes += got;
        }
        fuzzCheck(receivedBytes <= dataBytes);
    }
    connections.clear();
    dispatcher->cancel();
    // Everything written is whole frames of the six types.
    std::vector<uint8_t> written = sink->bytes();
    size_t offset = 0;
    while (offset < written.size()) {
        fuzzCheck(written.size() - offset >= NSocketVirtualFrame::kHeaderLength);
        NSocketVirtualFrame frame = NSocketVirtualFrame::decode(written.data() + offset);
        fuzzCheck(frame.type <= kNSocketVirtualError);
        offset += NSocketVirtualFrame::kHeaderLength + frame.length;
    }
    fuzzCheck(offset == written.size());
    return 0;
}
