// Inflates arbitrary bytes as raw deflate, zlib or gzip data (the first byte
// picks the framing, the second the piece size), the way compressed HTTP
// bodies and embedded data are read: whole with NZLibHelper::inflateData and
// as a stream with NGUnZipStream, fed in pieces. Both readings must agree:
// the same bytes when the whole input is one complete stream, a failure from
// both otherwise, never more than the bound. What inflated completely must
// deflate and inflate back to itself.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NGUnZipStream.h"
#include "ZuShared/stream/NGZipStream.h"
#include "ZuShared/stream/NZLibHelper.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr uint64_t kInflateFuzzLimit = 1 << 20;

// Reads the stream to its end, a failure or the bound; answers the last result.
NResult inflateFuzzReadStream(NGUnZipStream* stream, size_t piece, std::vector<uint8_t>& out)
{
    std::vector<uint8_t> buffer(piece);
    for (int round = 0; round < 1000000; ++round) {
        uint64_t got = 0;
        NResult result = stream->read(buffer.data(), buffer.size(), &got);
        fuzzCheck(got <= buffer.size());
        out.insert(out.end(), buffer.begin(), buffer.begin() + int64_t(got));
        if (result.failed())
            return result;
        if (out.size() > kInflateFuzzLimit)
            return NResult { kNResultOverflow };
        // A source of bytes in memory always has more or has ended.
        if (got == 0)
            fuzzCheck(stream->wait(0).m_code == 0);
    }
    fuzzCheck(false);
    return NResult { kNResultFail };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 2)
        return 0;
    NZLibFormat format = NZLibFormat(data[0] % 3);
    size_t piece = 1 + data[1] % 64 * 97;
    const uint8_t* bytes = data + 2;
    size_t length = size - 2;

    NSmartPtr<NData> input;
    NData::withBytes(bytes, length, input);
    NSmartPtr<NMutableData> whole;
    NResult wholeResult = NZLibHelper::inflateData(input, format, whole, kInflateFuzzLimit);
    fuzzCheck(whole && whole->length() <= kInflateFuzzLimit);

    NSmartPtr<NDataInputStream> source;
    NDataInputStream::withBytes(bytes, length, source);
    NSmartPtr<NGUnZipStream> stream = NMakeObject<NGUnZipStream>(format);
    fuzzCheck(stream->setSource(source).m_code == 0);
    std::vector<uint8_t> streamed;
    NResult streamResult = inflateFuzzReadStream(stream, piece, streamed);

    // What both gave agrees as far as both got.
    size_t common = std::min<size_t>(streamed.size(), size_t(whole->length()));
    fuzzCheck(std::equal(streamed.begin(), streamed.begin() + int64_t(common), whole->bytes()));
    if (wholeResult.m_code == kNResultOverflow || streamResult.m_code == kNResultOverflow)
        return 0;
    fuzzCheck((wholeResult.m_code == 0) == (streamResult.m_code == kNResultEOF));
    if (wholeResult.m_code != 0)
        return 0;
    fuzzCheck(streamed.size() == whole->length());

    // Deflated again in the same framing, it inflates back to itself.
    NSmartPtr<NMutableData> packed;
    NMutableData::create(packed);
    NSmartPtr<NDataOutputStream> sink;
    NDataOutputStream::withData(packed, sink);
    NSmartPtr<NGZipStream> zip = NMakeObject<NGZipStream>(format);
    fuzzCheck(zip->setDestination(sink).m_code == 0);
    if (whole->length())
        fuzzCheck(zip->write(whole->bytes(), whole->length()).m_code >= 0);
    fuzzCheck(zip->finish().m_code == 0);
    NSmartPtr<NMutableData> again;
    fuzzCheck(NZLibHelper::inflateData(packed, format, again, kInflateFuzzLimit).m_code == 0);
    fuzzCheck(again->length() == whole->length()
        && std::equal(again->bytes(), again->bytes() + again->length(), whole->bytes()));
    return 0;
}
