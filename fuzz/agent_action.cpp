// fuzz-link: zu_agent
// Decodes the input as a binary property list and hands it to the agent's
// action dispatch as the gateway's answer to its long poll, with a fake
// agent server standing in for the module that takes connections. Every
// action type may arrive with any value classes; a connection request must
// never reach the agent server without a stream key.
//
// Host names in the answers (a gateway or proxy pushed with the settings,
// services to probe) are resolved from memory: numeric addresses as they
// are, "localhost" as the loopback address, every other name not at all.
// The system's resolver would send a real query for each made-up name.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NURL.h"
#include "agent/MQVAgentServer.h"
#include "agent/QVAgent.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPServerParams.h"
#include "transport/QVGSMessage.h"

namespace {

int gRequests = 0;
bool gKeyless = false;

class FuzzAgentServer : public NObject, public MQVAgentServerDesktop {
    N_CLASS(FuzzAgentServer, NObject, MQVAgentServerDesktop)
public:
    void start() override { }
    void stop() override { }
    void connectionRequest(NArray*, QVPServerParams* params, NDictionary*) override
    {
        ++gRequests;
        if (!params || !params->m_cryptKey || params->m_cryptKey->length() == 0)
            gKeyless = true;
    }
    void sessionAction(NString*, NString*, NObject*) override { }
    void updateSessionAgents(NDictionary*) override { }
    int32_t listenWebSocket(int32_t) override { return -1; }
    void setSettings(QVAgentSettings*, bool) override { }
    void setServices(NArray*) override { }
};

void fuzzLookup(const std::string& name, NSmartPtr<NArray>& out)
{
    out = nullptr;
    NSmartPtr<NString> text;
    NString::withCString(name == "localhost" ? "127.0.0.1" : name.c_str(), text);
    NSmartPtr<NSocketAddressPosix> address;
    if (text)
        NSocketAddressPosix::createWithString(text, address);
    if (address)
        NArray::withObject(address.get(), out);
}

NObject* createFuzzAgentServer()
{
    return new FuzzAgentServer();
}

QVAgent* fuzzAgent()
{
    static NSmartPtr<QVAgent> agent = [] {
        NSocketAddressResolverPosix::setLookupForTesting(&fuzzLookup);
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        factory->registerClass(FuzzAgentServer::kClassName, MQVAgentServer::kClassName, &createFuzzAgentServer, 1);
        NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
        NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(defaults.get());
        // No gateway: the dispatch runs without sending anything.
        NSmartPtr<NNumber> off;
        NNumber::withBool(false, off);
        settings->setObjectForKey(off, kQVAgentEnableCloudConnections);
        NSmartPtr<NMutableArray> capabilities;
        NMutableArray::create(capabilities);
        NSmartPtr<QVAgent> made = NMakeObject<QVAgent>(NSTR("fuzz"), NSTR("zoro-d"), NSTR("1"), true,
            capabilities.get(), NSTR("hw"), NSTR("sw"), nullptr);
        made->setTimerSchedulerForTesting([](NSmartPtr<NSelector>, double) { });
        made->applySettings(settings);
        made->start();
        return made;
    }();
    return agent.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NMutableData> bytes;
    NMutableData::withBytes(data, size, bytes);
    NSmartPtr<NObject> object;
    NPropertyList::withBinaryData(bytes, object);
    NDictionary* reply = NCast<NDictionary>(object.get());
    if (!reply)
        return 0;
    QVAgent* agent = fuzzAgent();
    NSmartPtr<NURL> base;
    NURL::withString(NSTR("http://127.0.0.1/gw"), base);
    NSmartPtr<QVGSMessage> message = NMakeObject<QVGSMessage>(base.get(), nullptr, NSTR("agentaction"), nullptr, true,
        nullptr);
    int before = gRequests;
    agent->onActionReply(message, reply);
    fuzzCheck(!gKeyless);
    // A request reached the server only for a "tunnelconnect" answer.
    if (gRequests != before) {
        NSmartPtr<NString> type;
        reply->getString(NSTR("msgtype"), type);
        fuzzCheck(type && type->stdString() == "tunnelconnect");
    }
    return 0;
}
