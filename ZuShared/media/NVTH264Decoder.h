#pragma once

#include <cstdint>

#include "ZuShared/media/NVTDecoder.h"

// Decodes H.264 access units of 4-byte NAL lengths (sub type 410 with the
// avcC record) with the machine's decompression session. Registered as the
// "NVideoDecoder"; the host itself only encodes. Its level is 5.2 on a
// 4K-capable Mac, else 4.2, both Main profile.
class NVTH264Decoder : public NVTDecoder, public MH264DecoderParams {
    N_CLASS(NVTH264Decoder, NVTDecoder, MH264DecoderParams)
public:
    NVTH264Decoder();
    ~NVTH264Decoder() override;

    // "Apple H264".
    void copyName(NSmartPtr<NString>& out) override;

    int32_t extradataKey() override;
    // Video, sub type 410, with the avcC record.
    bool acceptsInputType(NMediaType* type) override;
    // From the avcC record's first SPS and PPS; null when it holds none.
    void createFormatDescription(NData* extradata, NSmartPtr<vmac::FormatDescription>& out) override;

    // Either output may be null.
    NResult getProfileLevel(int32_t* profile, int32_t* level) override;
    NResult maxSize(int32_t* width, int32_t* height) override;
    NResult maxMacroblocks(int32_t* count) override;
};
