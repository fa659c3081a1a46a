#pragma once

#include <cstdint>

#include "ZuShared/object/NSmartPtr.h"
#include "protocol/QVPChannelMessage.h"

class NMediaSample;
class NMediaType;
class NSampleWindowList;
class NString;

// The messages that carry the picture, host to viewer: the media type of
// the frames that follow, the frames themselves and the window list of a
// captured frame. The frame markers are in QVPVideoMessages.h.

// 6: field 1 the sub type (copied from the type when built; not read),
// field 2 the media type in its own coding (nested, required).
class QVPVideoMessageMediaType : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageMediaType, NObject, MDataCoding)
public:
    QVPVideoMessageMediaType();
    explicit QVPVideoMessageMediaType(NMediaType* mediaType);
    ~QVPVideoMessageMediaType() override;
    // -5 without a media type.
    NResult encode(MDataEncoder* encoder) override;
    // The decoded type replaces the held one only when its decode succeeds.
    NResult decode(MDataDecoder* decoder) override;

    int64_t m_subType = 0;
    NSmartPtr<NMediaType> m_mediaType;
};

// 7: one encoded frame. Fields 1 the sub type of the sample's type and 2 a
// reserved 0 (neither read), 3 the sample in its own coding (nested,
// required), 4 whether the host expects an acknowledgement (required).
// With statistics (m_hasStats, not on the wire) encode adds 5 the capture
// latency, 6 the encode time, 9 the encoder's detail value and 12 the total
// latency always, 7 the quality and 11 the bit rate when their presence
// flags are set, 8 the encoder's and 10 the capture source's names when
// they exist. Decode reads 3 and 4, then each of 5 to 12 that is present.
class QVPVideoMessageFrameData : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageFrameData, NObject, MDataCoding)
public:
    QVPVideoMessageFrameData();
    // Holds the sample, copies its type's sub type; no statistics.
    QVPVideoMessageFrameData(NMediaSample* sample, bool ackRequired);
    ~QVPVideoMessageFrameData() override;

    // Sets m_hasStats and the six fields (the strings retained).
    void setStats(int64_t captureLatency, int64_t encodeTime, NString* encoderName, int64_t encoderDetail,
        NString* captureName, int64_t totalLatency);

    // -5 without a sample.
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    int64_t m_subType = 0;
    NSmartPtr<NMediaSample> m_sample;
    bool m_ackRequired = false;
    bool m_hasStats = false;
    int64_t m_captureLatency = 0;
    int64_t m_encodeTime = 0;
    bool m_hasQuality = false;
    double m_quality = 0;
    NSmartPtr<NString> m_encoderName;
    int64_t m_encoderDetail = 0;
    NSmartPtr<NString> m_captureName;
    bool m_hasBitrate = false;
    int64_t m_bitrate = 0;
    int64_t m_totalLatency = 0;
};

// 11: field 1 the window list (nested, required).
class QVPVideoMessageWindowList : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageWindowList, NObject, MDataCoding)
public:
    QVPVideoMessageWindowList();
    explicit QVPVideoMessageWindowList(NSampleWindowList* windowList);
    ~QVPVideoMessageWindowList() override;
    // -5 without a list.
    NResult encode(MDataEncoder* encoder) override;
    // Holds a new empty list, then fills it from field 1.
    NResult decode(MDataDecoder* decoder) override;

    NSmartPtr<NSampleWindowList> m_windowList;
};
