// avcc-from-annexb [NAL-LENGTH]: H.264 parameter sets with start codes on
//   standard input (an SPS, then PPSs) as an avcC record (NAL length size 4
//   unless given).
// annexb-from-avcc: an avcC record on standard input as its parameter sets
//   with start codes; the record's NAL length size on standard error.
// media-type: a coded media type (tagged binary coding) on standard input,
//   described on one line, with its frame size.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NMediaTypeConverter.h"
#include "ZuShared/text/NString.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

bool readInput(char** argv, std::vector<uint8_t>& input)
{
    if (NToolBytes::readAll(STDIN_FILENO, input))
        return true;
    std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
    return false;
}

int avccFromAnnexB(int argc, char** argv)
{
    int32_t nalLength = argc > 1 ? int32_t(std::atoi(argv[1])) : 4;
    std::vector<uint8_t> input;
    if (!readInput(argv, input))
        return 1;
    NSmartPtr<NData> record;
    NMediaTypeConverter::avccFromAnnexB(input.data(), input.size(), nalLength, record);
    if (!record) {
        std::fprintf(stderr, "ntool %s: not an SPS and PPSs with start codes\n", argv[0]);
        return 1;
    }
    return NToolBytes::writeAll(STDOUT_FILENO, record->bytes(), record->length()) ? 0 : 1;
}

int annexBFromAVCC(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!readInput(argv, input))
        return 1;
    NSmartPtr<NData> sets;
    int32_t nalLength = 0;
    NMediaTypeConverter::annexBFromAVCC(input.data(), input.size(), &nalLength, sets);
    if (!sets) {
        std::fprintf(stderr, "ntool %s: not an avcC record\n", argv[0]);
        return 1;
    }
    std::fprintf(stderr, "NAL length size %d\n", nalLength);
    return NToolBytes::writeAll(STDOUT_FILENO, sets->bytes(), sets->length()) ? 0 : 1;
}

int mediaType(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!readInput(argv, input))
        return 1;
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    NSmartPtr<NMediaType> type = NMakeObject<NMediaType>();
    NResult result = decoder->parse(input.data(), input.size());
    if (result.ok())
        result = type->decode(decoder);
    if (result.failed()) {
        std::fprintf(stderr, "ntool %s: not a media type (%d)\n", argv[0], result.m_code);
        return 1;
    }
    NSmartPtr<NString> text;
    type->description(text);
    std::string line = text->stdString() + " major " + std::to_string(type->majorType()) + " size "
        + std::to_string(type->dataSize()) + "\n";
    return NToolBytes::writeAll(STDOUT_FILENO, line.data(), line.size()) ? 0 : 1;
}

NToolCommandRegistration gAVCCFromAnnexB { "avcc-from-annexb", "H.264 parameter sets with start codes as avcC",
    avccFromAnnexB };
NToolCommandRegistration gAnnexBFromAVCC { "annexb-from-avcc", "avcC as H.264 parameter sets with start codes",
    annexBFromAVCC };
NToolCommandRegistration gMediaType { "media-type", "a coded media type, described", mediaType };

} // namespace
