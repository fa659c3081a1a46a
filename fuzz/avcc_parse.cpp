// fuzz-link: zu_media
// Reads arbitrary bytes as decoder configuration, which can come from the
// wire: an avcC record (to start codes and to a format description), an
// hvcC record, and an Annex B stream (to an avcC record). The sanitizers
// catch any read outside the bytes; what converts must convert back.

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaHelpersApple.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NMediaTypeConverter.h"
#include "fuzz/FuzzSupport.h"
#include "platform/media/FormatDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* p = bytes.data();

    int32_t nalLength = 0;
    NSmartPtr<NData> annexB;
    NMediaTypeConverter::annexBFromAVCC(p, size, &nalLength, annexB);
    if (annexB) {
        fuzzCheck(nalLength >= 1 && nalLength <= 4);
        fuzzCheck(NMediaTypeConverter::findStartCode(annexB->bytes(), annexB->length()) == 0
            || annexB->length() < 5);
    }

    NSmartPtr<vmac::FormatDescription> description;
    NMediaHelpersApple::formatDescriptionFromAVCC(p, size, description);
    if (description) {
        NSmartPtr<NMediaType> type;
        NMediaHelpersApple::mediaTypeFromFormatDescription(description, type);
        fuzzCheck(type && type->intForKey(kNMediaTypeWidth) > 0);
        NSmartPtr<NData> record;
        type->dataForKey(kNMediaTypeExtraDataAVCC, record);
        fuzzCheck(bool(record));
        NSmartPtr<vmac::FormatDescription> again;
        NMediaHelpersApple::formatDescriptionFromAVCC(record->bytes(), record->length(), again);
        fuzzCheck(again && again->width() == description->width() && again->height() == description->height());
    }
    NMediaHelpersApple::formatDescriptionFromHVCC(p, size, description);
    if (description)
        fuzzCheck(description->width() > 0 && description->height() > 0);

    NSmartPtr<NData> record;
    NMediaTypeConverter::avccFromAnnexB(p, size, 4, record);
    if (record) {
        NSmartPtr<NData> back;
        NMediaTypeConverter::annexBFromAVCC(record->bytes(), record->length(), &nalLength, back);
        fuzzCheck(back && nalLength == 4);
    }
    return 0;
}
