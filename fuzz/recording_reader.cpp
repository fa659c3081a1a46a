// fuzz-link: zu_transport
// Opens arbitrary bytes as a session recording, the way playback does: the
// version string, the trailer length from the end, the trailer's version and
// property list. The answer must be one of the documented codes; a recording
// that opens has its information and is left right after the version string,
// and playback then refuses or accepts the same bytes alike.

#include <cstdint>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "fuzz/FuzzSupport.h"
#include "transport/QVPRecordingHeader.h"
#include "transport/QVPTransportSrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NDataInputStream> input;
    NDataInputStream::withBytes(data, size, input);
    QVPRecordingHeader version;
    NSmartPtr<NDictionary> information;
    NResult result = QVPTransportSrc::openRecording(input, version, information);
    fuzzCheck(result.m_code == 0 || result.m_code == kNResultInsufficientData || result.m_code == kNResultFail
        || result.m_code == kNResultIncompatibleVersion);
    fuzzCheck((result.m_code == 0) == (information.get() != nullptr));
    if (result.ok())
        fuzzCheck(input->tell() == QVPRecordingHeader::kLength);

    NDataInputStream::withBytes(data, size, input);
    NSmartPtr<QVPTransportSrc> source;
    QVPTransportSrc::create(nullptr, source);
    NResult played = source->startPlayback(input, version, information);
    fuzzCheck(played.m_code == (result.ok() ? 0 : kNResultBadRecording));
    return 0;
}
