#pragma once

#include <cstdint>

#include "ZuShared/stream/MSubstreamInfo.h"
#include "ZuShared/stream/NInputStream.h"

class NData;

// An input stream that hands out some bytes already taken from another
// stream before that stream's own: a reader that read ahead of a switch
// (to an encrypted layer, say) gives back what it holds beyond the switch,
// and the new layer reads it first.
//
// Read by one thread; close() may come from any thread and closes the inner
// stream too.
class NPrefixedInputStream : public NInputStream, public MSubstreamInfo {
    N_CLASS(NPrefixedInputStream, NInputStream, MSubstreamInfo)
public:
    // Both retained; `prefix` may be null or empty.
    NPrefixedInputStream(NData* prefix, NInputStream* inner);
    ~NPrefixedInputStream() override;

    // The prefix's bytes first (0 at once while any are left), then the
    // inner stream's.
    NResult read(void* buffer, uint64_t length, uint64_t* got) override;
    NResult wait(double seconds) override;
    void close() override;
    void runLoopSource(NSmartPtr<MRunLoopSource>& out) override;
    void substream(NSmartPtr<NStream>& out) override;

private:
    NSmartPtr<NData> m_prefix;
    uint64_t m_prefixOffset = 0;
    NSmartPtr<NInputStream> m_inner;
};
