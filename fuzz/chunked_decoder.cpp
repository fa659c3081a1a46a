// Decodes arbitrary bytes as a chunked HTTP body, the way response bodies
// from servers are read: once with the whole input available and a large
// buffer, once with the source handing out one byte at a time between
// "nothing yet" answers and a small buffer. Both must end with the same
// code, a whole body must come out the same, nothing may be delivered that
// was not in the input, and the end or a failure must stay.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/http/NHTTPChunkedInputStream.h"
#include "ZuShared/system/NLog.h"
#include "fuzz/FuzzSupport.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Hands out at most `step` bytes per read; with `gaps`, every other read
// answers "nothing yet".
class FuzzChunkSource : public NInputStream {
    N_CLASS(FuzzChunkSource, NInputStream)
public:
    FuzzChunkSource(const uint8_t* data, size_t size, uint64_t step, bool gaps)
        : m_data(data)
        , m_size(size)
        , m_step(step)
        , m_gaps(gaps)
    {
    }
    NResult wait(double) override { return NResult { m_position < m_size ? kNResultOK : kNResultEOF }; }
    NResult read(void* buffer, uint64_t length, uint64_t* got) override
    {
        *got = 0;
        if (m_gaps && (m_toggle = !m_toggle))
            return NResult { kNResultSocketEmpty };
        if (m_position >= m_size)
            return NResult { kNResultEOF };
        uint64_t n = std::min<uint64_t>({ length, m_step, m_size - m_position });
        std::memcpy(buffer, m_data + m_position, n);
        m_position += n;
        *got = n;
        return NResult { kNResultOK };
    }
    uint64_t position() const { return m_position; }

private:
    const uint8_t* m_data;
    size_t m_size;
    uint64_t m_step;
    bool m_gaps;
    bool m_toggle = false;
    uint64_t m_position = 0;
};

int32_t decode(const uint8_t* data, size_t size, uint64_t step, bool gaps, uint64_t bufferSize, std::string& out)
{
    NSmartPtr<FuzzChunkSource> source = NMakeObject<FuzzChunkSource>(data, size, step, gaps);
    NSmartPtr<NHTTPChunkedInputStream> stream;
    NHTTPChunkedInputStream::create(stream);
    check(stream->setSource(source).m_code == 0);
    std::vector<char> buffer(bufferSize);
    int32_t code = 0;
    // Every read takes at least one source byte or answers a gap, so this
    // ends.
    for (size_t reads = 0; reads < 4 * size + 8; ++reads) {
        uint64_t got = 0;
        NResult result = stream->read(buffer.data(), buffer.size(), &got);
        check(got <= buffer.size());
        if (result.m_code == kNResultSocketEmpty)
            continue;
        out.append(buffer.data(), got);
        if (result.failed()) {
            code = result.m_code;
            break;
        }
    }
    check(code != 0);
    check(out.size() <= size);
    check(source->position() <= size);
    // The end, or the failure, stays.
    char byte;
    uint64_t got = 0;
    check(stream->read(&byte, 1, &got).m_code == code);
    return code;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Fuzzing writes no log lines: the logger keeps no outputs.
    fuzzQuiet();
    std::string whole;
    std::string bytewise;
    int32_t first = decode(data, size, UINT64_MAX, false, 65536, whole);
    int32_t second = decode(data, size, 1, true, 3, bytewise);
    check(first == second);
    if (first == kNResultEOF)
        check(whole == bytewise);
    return 0;
}
