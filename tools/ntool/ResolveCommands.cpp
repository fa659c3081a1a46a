// resolve HOST: the host's addresses, one per line in the system's own text
// form, resolved the way every connection of the host resolves: through a run
// loop's asynchronous resolve, answered on the loop's thread.

#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tools/ntool/NToolCommand.h"

namespace {

class ResolveAnswer : public NObject {
    N_CLASS(ResolveAnswer, NObject)
public:
    void resolved(int64_t id, NString* host, NArray* addresses)
    {
        m_done = true;
        m_resolved = addresses != nullptr;
        for (uint64_t i = 0; addresses && i < addresses->count(); ++i) {
            NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
            NSmartPtr<NString> text;
            if (address)
                address->stringValue(text);
            if (text)
                m_lines.push_back(text->stdString());
        }
    }

    bool m_done = false;
    bool m_resolved = false;
    std::vector<std::string> m_lines;
};

int resolve(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ntool resolve HOST\n");
        return 2;
    }
    NSmartPtr<NString> host;
    NString::withCString(argv[1], host);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    if (!host || !loop) {
        std::fprintf(stderr, "ntool resolve: cannot start\n");
        return 1;
    }
    NSmartPtr<ResolveAnswer> answer = NMakeObject<ResolveAnswer>();
    int64_t id = loop->addResolve(host, NRunLoopResolveCallback::create(answer.get(), &ResolveAnswer::resolved), "ntool");
    if (id < 0) {
        std::fprintf(stderr, "ntool resolve: no resolution started (%lld)\n", static_cast<long long>(id));
        return 1;
    }
    // The system's own time-outs end a lookup; this only keeps the command
    // from hanging for ever on a resolver that never answers.
    for (int round = 0; round < 1200 && !answer->m_done; ++round) {
        NResult result = loop->run(0.05);
        (void)result;
    }
    if (!answer->m_done) {
        std::fprintf(stderr, "ntool resolve: no answer for \"%s\"\n", argv[1]);
        loop->removeResolve(id);
        return 1;
    }
    if (!answer->m_resolved) {
        std::fprintf(stderr, "ntool resolve: \"%s\" does not resolve\n", argv[1]);
        return 1;
    }
    for (const std::string& line : answer->m_lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

NToolCommandRegistration gResolveCommand { "resolve", "HOST: its addresses, one per line", resolve };

} // namespace
