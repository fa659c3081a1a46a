#pragma once

#include <cstdint>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/object/NObject.h"

class NData;
class NDictionary;
class NMutableDictionary;
class NString;

// Major types.
enum : int32_t {
    NMediaMajorTypeAudio = 1,
    NMediaMajorTypeVideo = 2,
};

// Sub types: pixel layouts, codecs and PCM layouts.
enum : int32_t {
    kNMediaTypeRGB565BE = 100,
    kNMediaTypeRGB565LE = 101,
    kNMediaTypeRGB555BE = 102,
    kNMediaTypeRGB555LE = 103,
    kNMediaTypeARGB = 200,
    kNMediaTypeRGBA = 201,
    kNMediaTypeRGB24 = 202,
    kNMediaTypeYV12 = 300,
    kNMediaType2VUY = 301,
    kNMediaType420v = 302,
    kNMediaType420f = 303,
    kNMediaTypeNV12 = 304,
    kNMediaTypeH264 = 400,
    kNMediaTypeJPEG = 401,
    kNMediaTypeMPG4 = 402,
    kNMediaTypeXVID = 403,
    kNMediaTypeMSMPEG4V3 = 404,
    kNMediaTypeCinepak = 405,
    kNMediaTypeMPEG2Video = 406,
    kNMediaTypeSVQ3 = 407,
    kNMediaTypeRFBDiff = 409,
    kNMediaTypeAVCC = 410,
    kNMediaTypeNVS = 414,
    kNMediaTypeProgressive = 416,
    kNMediaTypeHEVC = 418,
    kNMediaTypeHVCC = 419,
    kNMediaTypePCM = 1000,
    kNMediaTypePCM_U8 = 1001,
    kNMediaTypeMP2 = 1101,
    kNMediaTypeMP3 = 1102,
    kNMediaTypeMP4A = 1103,
    kNMediaTypeADTS = 1104,
    kNMediaTypeQDM2 = 1105,
    kNMediaTypeOpus = 1106,
};

// Attribute keys.
enum : int32_t {
    kNMediaTypeFrameRate = 0,
    kNMediaTypeWidth = 1,
    kNMediaTypeHeight = 2,
    kNMediaTypeAspectWidth = 3,
    kNMediaTypeAspectHeight = 4,
    kNMediaTypeScale = 5,
    kNMediaTypeYOffset = 6,
    kNMediaTypeYPitch = 7,
    kNMediaTypeUOffset = 8,
    kNMediaTypeUPitch = 9,
    kNMediaTypeVOffset = 10,
    kNMediaTypeVPitch = 11,
    kNMediaTypeUVOffset = 12,
    kNMediaTypeUVPitch = 13,
    kNMediaTypePitch = 14,
    kNMediaTypeSize = 15,
    kNMediaTypeExtraDataAnnexB = 16,
    kNMediaTypeExtraDataAVCC = 17,
    kNMediaTypeSampleRate = 18,
    kNMediaTypeChannels = 19,
    kNMediaTypeDepthBits = 20,
    kNMediaTypeBlockAlign = 21,
    kNMediaTypeAvgBytesPerSec = 22,
    kNMediaTypeOSTypeInternalDescriptionData = 23,
    kNMediaTypeExtraDataHVCC = 24,
};

// What a stream of media samples holds: a major type (audio or video), a sub
// type (pixel layout, codec or PCM layout) and attributes keyed by small
// integers (integer NNumber keys; NNumber or NData values). Built mutable by
// its producer (NMutableMediaType) and then shared read-only between
// threads without a lock; a consumer copies it to change it.
//
// Two types with equal contents are isEqual but keep the identity hash:
// they must not serve as dictionary keys.
class NMediaType : public NObject, public MDataCoding {
    N_CLASS(NMediaType, NObject, MDataCoding)
public:
    // Major and sub type 0, no attributes (the class factory's creator).
    NMediaType();
    // Starts from a mutable copy of `attributes` (may be null).
    NMediaType(int32_t majorType, int32_t subType, NDictionary* attributes);
    ~NMediaType() override;

    // Audio, sub type PCM, with channels (19), sample rate (18) and depth (20).
    static void createPCM(int32_t channels, int32_t sampleRate, int32_t depthBits, NSmartPtr<NMediaType>& out);
    static void createVideo(int32_t subType, NSmartPtr<NMediaType>& out);
    static void createAudio(int32_t subType, NSmartPtr<NMediaType>& out);

    int32_t majorType() const { return m_majorType; }
    int32_t subType() const { return m_subType; }

    bool hasKey(int32_t key);
    // The NNumber under the key converted; 0 when absent or not a number.
    int32_t intForKey(int32_t key);
    int64_t int64ForKey(int32_t key);
    double doubleForKey(int32_t key);
    // The value when it is of the kind; null otherwise.
    void stringForKey(int32_t key, NSmartPtr<NString>& out);
    void dataForKey(int32_t key, NSmartPtr<NData>& out);
    void objectForKey(int32_t key, NSmartPtr<NObject>& out);
    // The attribute dictionary itself, for reading (never null).
    NDictionary* attributes() const;

    // The size of one frame or of one second of PCM in bytes, -1 when the
    // type does not say.
    int32_t dataSize();
    // The FourCC (first character in the lowest byte) or WAVE format tag of
    // the sub type; 0xFFFFFFFF when it has none.
    uint32_t codeForSubType() const;

    // The names of the tables; null when unnamed.
    static void nameOfSubType(int32_t subType, NSmartPtr<NString>& out);
    static void nameOfAttributeKey(int32_t key, NSmartPtr<NString>& out);

    // Same major and sub type and, for PCM, equal rate, channels and depth.
    bool isSamePCMFormat(NMediaType* other);
    // Same major and sub type, and every attribute of `other` present here
    // with an equal value.
    bool matchesType(NMediaType* other);

    bool isEqual(NObject* other) override;
    void description(NSmartPtr<NString>& out) override;
    // A new NMutableMediaType sharing the attribute values.
    void mutableCopy(NSmartPtr<NObject>& out) override;

    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

protected:
    void setInt(int32_t key, int32_t value);
    void setObject(int32_t key, NObject* value);

    int32_t m_majorType = 0;
    int32_t m_subType = 0;
    NSmartPtr<NMutableDictionary> m_attributes;
};

// The producer's side of a media type.
class NMutableMediaType : public NMediaType {
    N_CLASS(NMutableMediaType, NMediaType)
public:
    NMutableMediaType() = default;
    NMutableMediaType(int32_t majorType, int32_t subType, NDictionary* attributes);

    static void create(int32_t majorType, int32_t subType, NSmartPtr<NMutableMediaType>& out);
    static void createAudio(int32_t subType, NSmartPtr<NMutableMediaType>& out);
    static void createVideo(int32_t subType, NSmartPtr<NMutableMediaType>& out);

    void setSubType(int32_t subType) { m_subType = subType; }
    // Each replaces a value under the same key.
    void setIntForKey(int32_t key, int32_t value);
    void setInt64ForKey(int32_t key, int64_t value);
    void setDoubleForKey(int32_t key, double value);
    void setDataForKey(int32_t key, NData* value);
    void setObjectForKey(int32_t key, NObject* value);
    // 0, or -1 (sub type unchanged) for a code without a sub type. Code 0
    // is refused although sub type 101 answers it in codeForSubType.
    NResult setSubTypeFromCode(uint32_t code);
};
