// fuzz-link: zu_filetransfer
// Reads arbitrary bytes as clipboard scrap data, the way a viewer's
// clipboard arrives. The import never fails as a whole; whatever it keeps
// must write out as scrap data that reads back to the same clipboard (types
// with dynamic identifiers travel without their names, so the second
// writing equals the first byte for byte).

#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/media/graphics/NImageDecoderLinux.h"
#include "filetransfer/QVClipboard.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    // Drag images are decoded: keep a header that claims a huge picture cheap.
    static const bool limited = (NImageDecoderLinux::setMaximumSideForTesting(512), true);
    (void)limited;
    NSmartPtr<NData> bytes;
    NData::withBytes(data, size, bytes);
    QVClipboard first;
    fuzzCheck(first.setScrapData(bytes).m_code == 0);
    NSmartPtr<NData> written;
    first.scrapData(written);
    fuzzCheck(written != nullptr);

    QVClipboard second;
    fuzzCheck(second.setScrapData(written).m_code == 0);
    NSmartPtr<NArray> firstTypes;
    NSmartPtr<NArray> secondTypes;
    first.types(firstTypes);
    second.types(secondTypes);
    fuzzCheck(firstTypes->count() == secondTypes->count());
    NSmartPtr<NData> again;
    second.scrapData(again);
    fuzzCheck(again && again->isEqual(written));
    fuzzCheck(second.totalDataSize() == first.totalDataSize());
    return 0;
}
