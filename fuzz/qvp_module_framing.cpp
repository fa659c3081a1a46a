// fuzz-link: zu_protocol
// Feeds arbitrary channel data to a channel module's framing and decodes
// every message it hands over as a tagged channel message (its type code
// and then every field by kind). The first byte picks where the data is
// cut in two pieces; the rest is the data.
//
// The module must hand over the same messages and report the same failures
// whether the data comes whole or cut, and must never read outside it.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPServerModule.h"

namespace {

class FuzzFramingModule : public QVPServerModule {
    N_CLASS(FuzzFramingModule, QVPServerModule)
public:
    bool acceptsChannel(int64_t, NData*) override { return false; }
    bool requiresRemoteControl() override { return false; }
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override
    {
        // A copy of exactly the message, so that a read past its end stops.
        std::vector<uint8_t> copy(bytes, bytes + length);
        m_seen.push_back(std::string(copy.begin(), copy.end()));
        NBinaryDecoder decoder;
        uint8_t type = 0;
        NResult opened = QVPChannelMessageOpen(decoder, copy.data(), copy.size(), type);
        if (opened.failed())
            return opened;
        for (uint64_t i = 0; i < decoder.fieldCount(); ++i) {
            int64_t field = decoder.fieldNumberAtIndex(i);
            if (field < 0 || field > INT32_MAX)
                continue;
            NSmartPtr<NObject> value;
            NResult read = decoder.decodeObject(value, int32_t(field), 0);
            (void)read;
        }
        return NResult { type == 0xFF ? kNResultFail : kNResultOK };
    }
    NResult start(QVPChannelParams*) override { return NResult { kNResultOK }; }
    void stop() override { }

    void failed(QVPServerModule*, int32_t code, NString*, bool) { m_seen.push_back("failure " + std::to_string(code)); }

    std::vector<std::string> m_seen;
};

std::vector<std::string> run(const uint8_t* data, size_t size, size_t cut)
{
    NSmartPtr<FuzzFramingModule> module = NMakeObject<FuzzFramingModule>();
    module->addFailureListener(
        NSelectorBase<QVPServerModuleFailureEvent>::createWeak(module.get(), &FuzzFramingModule::failed));
    std::vector<uint8_t> first(data, data + cut);
    std::vector<uint8_t> second(data + cut, data + size);
    NResult result = module->onChannelData(1, first.data(), first.size());
    fuzzCheck(result.m_code == 0);
    result = module->onChannelData(1, second.data(), second.size());
    fuzzCheck(result.m_code == 0);
    return module->m_seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    size_t length = size - 1;
    size_t cut = length == 0 ? 0 : data[0] % (length + 1);
    const uint8_t* bytes = data + 1;
    fuzzCheck(run(bytes, length, cut) == run(bytes, length, length));
    return 0;
}
