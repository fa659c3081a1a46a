#include "ZuShared/media/NMediaType.h"

#include <unordered_map>

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"

#define kModule "NMediaType"

N_REGISTER_CLASS_NAME(NMediaType);

namespace {

struct MediaTypeName {
    int32_t value;
    const char* name;
};

const MediaTypeName kSubTypeNames[] = {
    { kNMediaTypeRGB565BE, "kNMediaTypeRGB565BE" },
    { kNMediaTypeRGB565LE, "kNMediaTypeRGB565LE" },
    { kNMediaTypeRGB555BE, "kNMediaTypeRGB555BE" },
    { kNMediaTypeRGB555LE, "kNMediaTypeRGB555LE" },
    { kNMediaTypeARGB, "kNMediaTypeARGB" },
    { kNMediaTypeRGBA, "kNMediaTypeRGBA" },
    { kNMediaTypeRGB24, "kNMediaTypeRGB24" },
    { kNMediaTypeYV12, "kNMediaTypeYV12" },
    { kNMediaType2VUY, "kNMediaType2VUY" },
    { kNMediaTypeNV12, "kNMediaTypeNV12" },
    { kNMediaTypeH264, "h264" },
    { kNMediaTypeJPEG, "kNMediaTypeJPEG" },
    { kNMediaTypeMPG4, "kNMediaTypeMPG4" },
    { kNMediaTypeXVID, "kNMediaTypeXVID" },
    { kNMediaTypeMSMPEG4V3, "kNMediaTypeMSMPEG4V3" },
    { kNMediaTypeCinepak, "kNMediaTypeCinepak" },
    { kNMediaTypeMPEG2Video, "kNMediaTypeMPEG2Video" },
    { kNMediaTypeSVQ3, "kNMediaTypeSVQ3" },
    { kNMediaTypeRFBDiff, "kNMediaTypeRFBDiff" },
    { kNMediaTypeAVCC, "kNMediaTypeAVCC" },
    { kNMediaTypeNVS, "nvs" },
    { kNMediaTypeProgressive, "progressive" },
    { kNMediaTypeHEVC, "hevc" },
    { kNMediaTypePCM, "pcm" },
    { kNMediaTypePCM_U8, "kNMediaTypePCM_U8" },
    { kNMediaTypeMP2, "kNMediaTypeMP2" },
    { kNMediaTypeMP3, "mp3" },
    { kNMediaTypeMP4A, "mp4a" },
    { kNMediaTypeADTS, "kNMediaTypeADTS" },
    { kNMediaTypeQDM2, "kNMediaTypeQDM2" },
    { kNMediaTypeOpus, "opus" },
};

// Keys 12 and 24 have no name.
const char* const kAttributeKeyNames[] = {
    "kNMediaTypeFrameRate",
    "kNMediaTypeWidth",
    "kNMediaTypeHeight",
    "kNMediaTypeAspectWidth",
    "kNMediaTypeAspectHeight",
    "kNMediaTypeScale",
    "kNMediaTypeYOffset",
    "kNMediaTypeYPitch",
    "kNMediaTypeUOffset",
    "kNMediaTypeUPitch",
    "kNMediaTypeVOffset",
    "kNMediaTypeVPitch",
    nullptr,
    "kNMediaTypeUVPitch",
    "kNMediaTypePitch",
    "kNMediaTypeSize",
    "kNMediaTypeExtraDataAnnexB",
    "kNMediaTypeExtraDataAVCC",
    "kNMediaTypeSampleRate",
    "kNMediaTypeChannels",
    "kNMediaTypeDepthBits",
    "kNMediaTypeBlockAlign",
    "kNMediaTypeAvgBytesPerSec",
    "kNMediaTypeOSTypeInternalDescriptionData",
};

// A little-endian FourCC: the first character in the lowest byte.
constexpr uint32_t littleFourCC(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16
        | uint32_t(uint8_t(code[3])) << 24;
}

struct SubTypeCode {
    uint32_t code;
    int32_t fromCode;  // the sub type setSubTypeFromCode gives, 0 for none
    int32_t forSubType; // the sub type codeForSubType answers it for, 0 for none
};

const SubTypeCode kSubTypeCodes[] = {
    { 0, 0, kNMediaTypeRGB565LE },
    { 1, kNMediaTypePCM, kNMediaTypePCM },
    { 85, kNMediaTypeMP3, kNMediaTypeMP3 },
    { littleFourCC("NV12"), kNMediaTypeNV12, 0 },
    { littleFourCC("YV12"), kNMediaTypeYV12, kNMediaTypeYV12 },
    { littleFourCC("MPG4"), kNMediaTypeMPG4, kNMediaTypeMPG4 },
    { littleFourCC("MP4A"), kNMediaTypeMP4A, 0 },
    { littleFourCC("XVID"), kNMediaTypeXVID, kNMediaTypeXVID },
};

void mediaTypeKey(int64_t key, NSmartPtr<NNumber>& out)
{
    if (key >= INT32_MIN && key <= INT32_MAX)
        NNumber::withInt(int32_t(key), out);
    else
        NNumber::withInt64(key, out);
}

bool isAudioDescribedSubType(int32_t subType)
{
    return subType == kNMediaTypePCM || subType == kNMediaTypeMP4A || subType == kNMediaTypeOpus;
}

} // namespace

NMediaType::NMediaType()
{
    NMutableDictionary::create(m_attributes);
}

NMediaType::NMediaType(int32_t majorType, int32_t subType, NDictionary* attributes)
    : m_majorType(majorType)
    , m_subType(subType)
{
    if (attributes)
        NMutableDictionary::mutableCopyOf(attributes, m_attributes);
    if (!m_attributes)
        NMutableDictionary::create(m_attributes);
}

NMediaType::~NMediaType() = default;

void NMediaType::createPCM(int32_t channels, int32_t sampleRate, int32_t depthBits, NSmartPtr<NMediaType>& out)
{
    NSmartPtr<NMediaType> type = NMakeObject<NMediaType>(NMediaMajorTypeAudio, kNMediaTypePCM, nullptr);
    type->setInt(kNMediaTypeChannels, channels);
    type->setInt(kNMediaTypeSampleRate, sampleRate);
    type->setInt(kNMediaTypeDepthBits, depthBits);
    out = type.get();
}

void NMediaType::createVideo(int32_t subType, NSmartPtr<NMediaType>& out)
{
    out = NMakeObject<NMediaType>(NMediaMajorTypeVideo, subType, nullptr);
}

void NMediaType::createAudio(int32_t subType, NSmartPtr<NMediaType>& out)
{
    out = NMakeObject<NMediaType>(NMediaMajorTypeAudio, subType, nullptr);
}

NDictionary* NMediaType::attributes() const
{
    return m_attributes.get();
}

void NMediaType::objectForKey(int32_t key, NSmartPtr<NObject>& out)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt(key, number);
    m_attributes->objectForKey(number, out);
}

bool NMediaType::hasKey(int32_t key)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    return bool(value);
}

int32_t NMediaType::intForKey(int32_t key)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    NNumber* number = NCast<NNumber>(value);
    return number ? number->intValue() : 0;
}

int64_t NMediaType::int64ForKey(int32_t key)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    NNumber* number = NCast<NNumber>(value);
    return number ? number->int64Value() : 0;
}

double NMediaType::doubleForKey(int32_t key)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    NNumber* number = NCast<NNumber>(value);
    return number ? number->doubleValue() : 0;
}

void NMediaType::stringForKey(int32_t key, NSmartPtr<NString>& out)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    out = NCast<NString>(value);
}

void NMediaType::dataForKey(int32_t key, NSmartPtr<NData>& out)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    out = NCast<NData>(value);
}

void NMediaType::setInt(int32_t key, int32_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt(value, number);
    setObject(key, number);
}

void NMediaType::setObject(int32_t key, NObject* value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt(key, number);
    m_attributes->setObjectForKey(value, number);
}

int32_t NMediaType::dataSize()
{
    int64_t size = -1;
    if (m_majorType == NMediaMajorTypeVideo && m_subType == kNMediaTypeYV12) {
        if (hasKey(kNMediaTypeSize))
            return intForKey(kNMediaTypeSize);
        if (hasKey(kNMediaTypeWidth) && hasKey(kNMediaTypeHeight) && hasKey(kNMediaTypeYOffset)
            && hasKey(kNMediaTypeUOffset) && hasKey(kNMediaTypeVOffset)) {
            int64_t uOffset = intForKey(kNMediaTypeUOffset);
            size = uOffset + uOffset / 2;
        }
    } else if (m_majorType == NMediaMajorTypeVideo && m_subType == kNMediaTypeRGB565LE && hasKey(kNMediaTypeWidth)
        && hasKey(kNMediaTypeHeight)) {
        if (__builtin_mul_overflow(int64_t(intForKey(kNMediaTypeWidth)), int64_t(intForKey(kNMediaTypeHeight)), &size)
            || __builtin_mul_overflow(size, int64_t(2), &size))
            size = INT64_MAX;
    } else if (m_majorType == NMediaMajorTypeAudio && m_subType == kNMediaTypePCM) {
        if (hasKey(kNMediaTypeSize))
            return intForKey(kNMediaTypeSize);
        if (hasKey(kNMediaTypeSampleRate) && hasKey(kNMediaTypeChannels) && hasKey(kNMediaTypeDepthBits))
            if (__builtin_mul_overflow(int64_t(intForKey(kNMediaTypeSampleRate)), int64_t(intForKey(kNMediaTypeChannels)), &size)
                || __builtin_mul_overflow(size, int64_t(intForKey(kNMediaTypeDepthBits) / 8), &size))
                size = INT64_MAX;
    }
    // Sizes from a viewer's type may not fit: no size rather than a wrapped one.
    if (size < INT32_MIN || size > INT32_MAX) {
        NLog(kModule, this, 1, "frame size %lld out of range", (long long)size);
        return -1;
    }
    return int32_t(size);
}

uint32_t NMediaType::codeForSubType() const
{
    for (const SubTypeCode& entry : kSubTypeCodes) {
        if (entry.forSubType && entry.forSubType == m_subType)
            return entry.code;
    }
    return 0xFFFFFFFF;
}

void NMediaType::nameOfSubType(int32_t subType, NSmartPtr<NString>& out)
{
    out = nullptr;
    for (const MediaTypeName& entry : kSubTypeNames) {
        if (entry.value == subType) {
            NString::withUTF8String(entry.name, out);
            return;
        }
    }
}

void NMediaType::nameOfAttributeKey(int32_t key, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (key < 0 || uint64_t(key) >= sizeof kAttributeKeyNames / sizeof kAttributeKeyNames[0])
        return;
    if (const char* name = kAttributeKeyNames[key])
        NString::withUTF8String(name, out);
}

bool NMediaType::isSamePCMFormat(NMediaType* other)
{
    if (!other || other->m_majorType != m_majorType || other->m_subType != m_subType)
        return false;
    if (m_subType != kNMediaTypePCM)
        return true;
    for (int32_t key : { kNMediaTypeSampleRate, kNMediaTypeChannels, kNMediaTypeDepthBits }) {
        NSmartPtr<NObject> mine;
        NSmartPtr<NObject> theirs;
        objectForKey(key, mine);
        other->objectForKey(key, theirs);
        if (!NIsEqual(mine, theirs))
            return false;
    }
    return true;
}

bool NMediaType::matchesType(NMediaType* other)
{
    if (!other || other->m_majorType != m_majorType || other->m_subType != m_subType)
        return false;
    NDictionaryIterator it(other->m_attributes, NDictionaryWalk::Keys);
    NSmartPtr<NObject> key;
    NSmartPtr<NObject> theirs;
    for (it.nextKeyAndObject(key, theirs); key; it.nextKeyAndObject(key, theirs)) {
        NSmartPtr<NObject> mine;
        m_attributes->objectForKey(key, mine);
        if (!mine || !NIsEqual(mine, theirs))
            return false;
    }
    return true;
}

bool NMediaType::isEqual(NObject* other)
{
    if (!other)
        return false;
    if (other == this)
        return true;
    NMediaType* type = NCast<NMediaType>(other);
    if (!type)
        return false;
    return type->m_majorType == m_majorType && type->m_subType == m_subType
        && m_attributes->isEqual(type->m_attributes);
}

void NMediaType::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendUTF8String("<");
    NSmartPtr<NString> name;
    nameOfSubType(m_subType, name);
    text->appendString(name);
    text->appendUTF8String(" ");
    if (isAudioDescribedSubType(m_subType)) {
        if (hasKey(kNMediaTypeSampleRate))
            NMutableString::appendInt(text, intForKey(kNMediaTypeSampleRate))->appendUTF8String("x");
        if (hasKey(kNMediaTypeChannels))
            NMutableString::appendInt(text, intForKey(kNMediaTypeChannels))->appendUTF8String("x");
        if (hasKey(kNMediaTypeDepthBits))
            NMutableString::appendInt(text, intForKey(kNMediaTypeDepthBits));
    } else {
        NDictionaryIterator it(m_attributes, NDictionaryWalk::Keys);
        NSmartPtr<NObject> key;
        NSmartPtr<NObject> value;
        for (it.nextKeyAndObject(key, value); key; it.nextKeyAndObject(key, value)) {
            NNumber* number = NCast<NNumber>(key);
            NSmartPtr<NString> keyName;
            if (number)
                nameOfAttributeKey(number->intValue(), keyName);
            text->appendString(keyName);
            text->appendUTF8String(": ");
            NMutableString::appendDescription(text, value)->appendUTF8String(" ");
        }
    }
    text->appendUTF8String(">");
    out = text.get();
}

void NMediaType::mutableCopy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NMutableMediaType>(m_majorType, m_subType, m_attributes).get();
}

NResult NMediaType::encode(MDataEncoder* encoder)
{
    NResult result = encoder->encodeUInt8(uint8_t(m_majorType), 0);
    if (result.failed())
        return result;
    result = encoder->encodeUInt32(uint32_t(m_subType), 1);
    if (result.failed())
        return result;
    NSmartPtr<MDataEncoder> attributes;
    encoder->createSubEncoder(attributes);
    NDictionaryIterator it(m_attributes, NDictionaryWalk::Keys);
    NSmartPtr<NObject> key;
    NSmartPtr<NObject> value;
    for (it.nextKeyAndObject(key, value); key; it.nextKeyAndObject(key, value)) {
        NNumber* number = NCast<NNumber>(key);
        if (!number || number->int64Value() < 0 || number->int64Value() > INT32_MAX) {
            NLog(kModule, this, 1, "attribute key %N cannot be coded", key.get());
            return NResult { kNResultInvalidArguments };
        }
        result = attributes->encodeObject(value, number->intValue());
        if (result.failed())
            return result;
    }
    return encoder->encodeSubEncoder(attributes, 2);
}

NResult NMediaType::decode(MDataDecoder* decoder)
{
    uint8_t major = 0;
    NResult result = decoder->decodeUInt8(major, 0, 0);
    if (result.failed())
        return result;
    m_majorType = major;
    uint32_t sub = 0;
    result = decoder->decodeUInt32(sub, 1, 0);
    if (result.failed())
        return result;
    m_subType = int32_t(sub);

    NSmartPtr<MDataDecoder> record;
    result = decoder->decodeSubDecoder(record, 2, 0);
    if (result.failed())
        return result;
    NSmartPtr<NMutableDictionary> attributes;
    NMutableDictionary::create(attributes);
    // Field numbers come from the peer: keyed, so that none can be chosen
    // to share the table's buckets.
    std::unordered_map<int64_t, int32_t, NHashKeyedWord> occurrences;
    uint64_t count = record->fieldCount();
    for (uint64_t i = 0; i < count; ++i) {
        int64_t field = record->fieldNumberAtIndex(i);
        if (field < 0 || field > INT32_MAX) {
            NLog(kModule, this, 1, "attribute field %lld out of range", (long long)field);
            return NResult { kNResultFail };
        }
        NSmartPtr<NObject> value;
        result = record->decodeObject(value, int32_t(field), occurrences[field]++);
        if (result.failed())
            return result;
        NSmartPtr<NNumber> key;
        mediaTypeKey(field, key);
        attributes->setObjectForKey(value, key);
    }
    m_attributes = attributes;
    return NResult { kNResultOK };
}

NMutableMediaType::NMutableMediaType(int32_t majorType, int32_t subType, NDictionary* attributes)
    : NMediaType(majorType, subType, attributes)
{
}

void NMutableMediaType::create(int32_t majorType, int32_t subType, NSmartPtr<NMutableMediaType>& out)
{
    out = NMakeObject<NMutableMediaType>(majorType, subType, nullptr);
}

void NMutableMediaType::createAudio(int32_t subType, NSmartPtr<NMutableMediaType>& out)
{
    create(NMediaMajorTypeAudio, subType, out);
}

void NMutableMediaType::createVideo(int32_t subType, NSmartPtr<NMutableMediaType>& out)
{
    create(NMediaMajorTypeVideo, subType, out);
}

void NMutableMediaType::setIntForKey(int32_t key, int32_t value)
{
    setInt(key, value);
}

void NMutableMediaType::setInt64ForKey(int32_t key, int64_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    setObject(key, number);
}

void NMutableMediaType::setDoubleForKey(int32_t key, double value)
{
    NSmartPtr<NNumber> number;
    NNumber::withDouble(value, number);
    setObject(key, number);
}

void NMutableMediaType::setDataForKey(int32_t key, NData* value)
{
    setObject(key, value);
}

void NMutableMediaType::setObjectForKey(int32_t key, NObject* value)
{
    setObject(key, value);
}

NResult NMutableMediaType::setSubTypeFromCode(uint32_t code)
{
    for (const SubTypeCode& entry : kSubTypeCodes) {
        if (entry.code == code && entry.fromCode) {
            m_subType = entry.fromCode;
            return NResult { kNResultOK };
        }
    }
    return NResult { kNResultFail };
}
