// hyper-discover HOST:PORT HOST:PORT...: the UDP discovery of the peer
// broker against the given reflectors: prints "nat N" (the NAT type, 0 to
// 5) and the candidates found, one per line, as the broker would send them.

#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tools/ntool/NToolCommand.h"
#include "transport/QVHyperSettings.h"
#include "transport/QVHyperUDP.h"

namespace {

class DiscoverAnswer : public NObject {
    N_CLASS(DiscoverAnswer, NObject)
public:
    void done(NSmartPtr<QVHyperUDP>, int32_t type, NSmartPtr<NArray> candidates)
    {
        m_done = true;
        m_type = type;
        for (uint64_t i = 0; candidates && i < candidates->count(); ++i) {
            if (NString* text = NCast<NString>(candidates->objectAtIndexNoRetain(i)))
                m_candidates.push_back(text->stdString());
        }
    }
    void failed(NSmartPtr<QVHyperUDP>)
    {
        m_done = true;
        m_failed = true;
    }
    bool m_done = false;
    bool m_failed = false;
    int32_t m_type = -1;
    std::vector<std::string> m_candidates;
};

int hyperDiscover(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ntool hyper-discover HOST:PORT HOST:PORT...\n");
        return 2;
    }
    NSmartPtr<NMutableArray> reflectors;
    NMutableArray::create(reflectors);
    for (int i = 1; i < argc; ++i) {
        std::string text = argv[i];
        size_t colon = text.rfind(':');
        long port = colon == std::string::npos ? 0 : std::strtol(text.c_str() + colon + 1, nullptr, 10);
        if (colon == std::string::npos || colon == 0 || port < 1 || port > 65535) {
            std::fprintf(stderr, "ntool hyper-discover: \"%s\" is no HOST:PORT\n", argv[i]);
            return 2;
        }
        NSmartPtr<NString> host;
        NString::withStdString(text.substr(0, colon), kNStringEncodingUTF8, host);
        NSmartPtr<NHostEndpoint> endpoint;
        NHostEndpoint::create(host.get(), port, endpoint);
        reflectors->addObject(endpoint.get());
    }
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<DiscoverAnswer> answer = NMakeObject<DiscoverAnswer>();
    NSmartPtr<QVHyperUDP> discovery
        = NMakeObject<QVHyperUDP>(NSTR("ntool"), reflectors.get(), QVHyperSettings::defaultPorts(), false, 10.0);
    discovery->doneListeners().add(answer.get(), &DiscoverAnswer::done);
    discovery->failureListeners().add(answer.get(), &DiscoverAnswer::failed);
    discovery->start(loop);
    for (int round = 0; round < 300 && !answer->m_done; ++round)
        (void)loop->run(0.05);
    discovery->stop();
    if (!answer->m_done || answer->m_failed) {
        std::fprintf(stderr, "ntool hyper-discover: no result\n");
        return 1;
    }
    std::printf("nat %d\n", answer->m_type);
    for (const std::string& candidate : answer->m_candidates)
        std::printf("%s\n", candidate.c_str());
    return 0;
}

NToolCommandRegistration gHyperDiscoverCommand { "hyper-discover",
    "HOST:PORT HOST:PORT...: NAT type and candidates from UDP reflectors", hyperDiscover };

} // namespace
