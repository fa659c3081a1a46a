// mc-decode [--varint]: reads a multichannel packet stream (what one side of
// a protocol connection sends after the switch to multichannel mode) from
// standard input and prints what a transport source makes of it, one line
// per event: channel data of channels 1 to 255, channel-zero messages (in
// the legacy framing, or the varint framing with --varint) and control
// packets. The last line says how the stream ended.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NString.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"
#include "transport/MQVPTransportCallback.h"
#include "transport/QVPTransportSrc.h"

namespace {

class MultichannelPrinter : public NObject, public MQVPTransportCallback {
    N_CLASS(MultichannelPrinter, NObject, MQVPTransportCallback)
public:
    NResult onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length) override
    {
        std::printf("data %" PRId64 " %" PRIu64 " %s\n", channel, length, NToolBytes::hex(bytes, size_t(length)).c_str());
        return NResult { kNResultOK };
    }
    void message(int32_t type, const uint8_t* bytes, uint64_t length)
    {
        std::printf("message %d %s\n", type, NToolBytes::hex(bytes, size_t(length)).c_str());
    }
    void netInfoRequest(int64_t interval) { std::printf("net-info-request %" PRId64 "\n", interval); }
    void askAuthRequest(int32_t kind, NDictionary* dictionary)
    {
        std::printf("ask-auth-request %d %s\n", kind, dictionary ? "dictionary" : "none");
    }
    void askAuthResponse(int32_t answer) { std::printf("ask-auth-response %d\n", answer); }
    void channelPriority(int64_t channel, uint8_t priority)
    {
        std::printf("channel-priority %" PRId64 " %d\n", channel, int(priority));
    }
    void injectSAS() { std::printf("inject-sas\n"); }
    void fileServerStats(int64_t first, int64_t second)
    {
        std::printf("file-server-stats %" PRId64 " %" PRId64 "\n", first, second);
    }
    void curtainMode(bool on, NString* text)
    {
        std::printf("curtain-mode %s%s%s\n", on ? "on" : "off", text ? " " : "", text ? text->utf8String() : "");
    }
    void curtainModeStatus(bool first, bool second, int32_t value)
    {
        std::printf("curtain-mode-status %d %d %d\n", int(first), int(second), value);
    }
    void queryCurtainModeStatus() { std::printf("query-curtain-mode-status\n"); }
    void peerInfo(NDictionary*) { std::printf("peer-info\n"); }
    void recordedOpen(int64_t channel, NData* name)
    {
        std::printf("recorded-open %" PRId64 " %s\n", channel, NToolBytes::hex(name->bytes(), size_t(name->length())).c_str());
    }
    void recordedClose(int64_t channel) { std::printf("recorded-close %" PRId64 "\n", channel); }
    void recordedMarker() { std::printf("recorded-marker\n"); }
    // The end of a recording pauses a source for good: stop here.
    void recordedEnd()
    {
        std::printf("recorded-end\n");
        m_source->cancel();
    }

    QVPTransportSrc* m_source = nullptr;
};

int multichannelDecode(int argc, char** argv)
{
    bool varint = argc == 2 && std::strcmp(argv[1], "--varint") == 0;
    if (argc > 2 || (argc == 2 && !varint)) {
        std::fprintf(stderr, "usage: ntool mc-decode [--varint] < stream\n");
        return 2;
    }
    NLogger::shared()->removeAllOutputs();
    std::vector<uint8_t> bytes;
    if (!NToolBytes::readAll(0, bytes)) {
        std::fprintf(stderr, "ntool mc-decode: cannot read standard input\n");
        return 1;
    }
    NSmartPtr<QVPTransportSrc> source;
    QVPTransportSrc::create(nullptr, source);
    if (varint)
        source->setVarintFraming();
    NSmartPtr<MultichannelPrinter> printer = NMakeObject<MultichannelPrinter>();
    printer->m_source = source;
    for (int64_t channel = 1; channel <= 255; ++channel)
        source->addChannelHandler(channel, printer.get(), nullptr);
    source->addChannelZeroMessageListener(printer.get(), &MultichannelPrinter::message);
    source->addNetInfoRequestListener(printer.get(), &MultichannelPrinter::netInfoRequest);
    source->addAskAuthRequestListener(printer.get(), &MultichannelPrinter::askAuthRequest);
    source->addAskAuthResponseListener(printer.get(), &MultichannelPrinter::askAuthResponse);
    source->addChannelPriorityListener(printer.get(), &MultichannelPrinter::channelPriority);
    source->addInjectSASListener(printer.get(), &MultichannelPrinter::injectSAS);
    source->addFileServerStatsListener(printer.get(), &MultichannelPrinter::fileServerStats);
    source->addCurtainModeListener(printer.get(), &MultichannelPrinter::curtainMode);
    source->addCurtainModeStatusListener(printer.get(), &MultichannelPrinter::curtainModeStatus);
    source->addQueryCurtainModeStatusListener(printer.get(), &MultichannelPrinter::queryCurtainModeStatus);
    source->addPeerInfoListener(printer.get(), &MultichannelPrinter::peerInfo);
    source->addRecordedChannelOpenListener(printer.get(), &MultichannelPrinter::recordedOpen);
    source->addRecordedChannelCloseListener(printer.get(), &MultichannelPrinter::recordedClose);
    source->addRecordedMarkerListener(printer.get(), &MultichannelPrinter::recordedMarker);
    source->addRecordedEndListener(printer.get(), &MultichannelPrinter::recordedEnd);
    NResult result = source->processInput(bytes.data(), bytes.size());
    source->cancel();
    if (result.m_code == kNResultCancelled) {
        std::printf("end of recording\n");
        return 0;
    }
    if (result.failed()) {
        std::printf("error %d\n", result.m_code);
        return 1;
    }
    std::printf("end\n");
    return 0;
}

NToolCommandRegistration gMultichannelDecode { "mc-decode",
    "[--varint] < STREAM: the channel data, channel-zero messages and control packets of a packet stream",
    multichannelDecode };

} // namespace
