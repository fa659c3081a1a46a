#include "ZuShared/media/NVTH264Encoder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/codec/CompressionSession.h"
#include "platform/media/FormatDescription.h"

#define kModule "NVTH264Encoder"

namespace {

struct VTProfileLevel {
    const char* name;
    int32_t profile;
    int32_t level;
};

// Profile 1 Baseline, 2 Main, 3 Extended, 4 High; level 0 is automatic.
const VTProfileLevel kVTProfileLevels[] = {
    { "H264_Baseline_1_3", 1, 13 }, { "H264_Baseline_3_0", 1, 30 }, { "H264_Baseline_3_1", 1, 31 },
    { "H264_Baseline_3_2", 1, 32 }, { "H264_Baseline_4_0", 1, 40 }, { "H264_Baseline_4_1", 1, 41 },
    { "H264_Baseline_4_2", 1, 42 }, { "H264_Baseline_5_0", 1, 50 }, { "H264_Baseline_5_1", 1, 51 },
    { "H264_Baseline_5_2", 1, 52 }, { "H264_Baseline_AutoLevel", 1, 0 },
    { "H264_Main_3_0", 2, 30 }, { "H264_Main_3_1", 2, 31 }, { "H264_Main_3_2", 2, 32 }, { "H264_Main_4_0", 2, 40 },
    { "H264_Main_4_1", 2, 41 }, { "H264_Main_4_2", 2, 42 }, { "H264_Main_5_0", 2, 50 }, { "H264_Main_5_1", 2, 51 },
    { "H264_Main_5_2", 2, 52 }, { "H264_Main_AutoLevel", 2, 0 },
    { "H264_Extended_5_0", 3, 50 }, { "H264_Extended_AutoLevel", 3, 0 },
    { "H264_High_3_0", 4, 30 }, { "H264_High_3_1", 4, 31 }, { "H264_High_3_2", 4, 32 }, { "H264_High_4_0", 4, 40 },
    { "H264_High_4_1", 4, 41 }, { "H264_High_4_2", 4, 42 }, { "H264_High_5_0", 4, 50 }, { "H264_High_5_1", 4, 51 },
    { "H264_High_5_2", 4, 52 }, { "H264_High_AutoLevel", 4, 0 },
};

// The first 4K-capable model of each family.
const char* const kVT4KCapableModels[] = { "iMac17,1", "iMacPro1,1", "MacBook9,1", "MacBookPro13,1" };

// A model identifier as family and version (major x 100 + minor); false for
// one without a family or a number.
bool splitVTModel(const std::string& model, std::string& family, int64_t& version)
{
    size_t letters = 0;
    while (letters < model.size() && std::isalpha(uint8_t(model[letters])))
        ++letters;
    if (letters == 0 || letters == model.size())
        return false;
    family = model.substr(0, letters);
    std::string rest = model.substr(letters);
    size_t comma = rest.find(',');
    std::string major = rest.substr(0, comma);
    std::string minor = comma == std::string::npos ? "0" : rest.substr(comma + 1);
    auto digitsOnly = [](const std::string& text) {
        return !text.empty() && text.size() <= 6
            && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(uint8_t(c)) != 0; });
    };
    if (!digitsOnly(major) || !digitsOnly(minor))
        return false;
    version = std::stoll(major) * 100 + std::stoll(minor);
    return true;
}

NSmartPtr<NNumber> vtNumber(int64_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    return number;
}

NSmartPtr<NNumber> vtFlag(bool value)
{
    NSmartPtr<NNumber> number;
    NNumber::withBool(value, number);
    return number;
}

} // namespace

NObject* NVTH264EncoderCreate()
{
    return NClassFactoryConstruct<NVTH264Encoder>();
}

NVTH264Encoder::NVTH264Encoder() = default;
NVTH264Encoder::~NVTH264Encoder() = default;

const char* NVTH264Encoder::profileLevelConstant(int32_t profile, int32_t level)
{
    for (const VTProfileLevel& entry : kVTProfileLevels) {
        if (entry.profile == profile && entry.level == level)
            return vmac::H264ProfileLevelName(entry.name);
    }
    return nullptr;
}

bool NVTH264Encoder::isModel4KCapable(NString* model)
{
    std::string family;
    int64_t version = 0;
    if (!model || !splitVTModel(model->stdString(), family, version))
        return false;
    for (const char* entry : kVT4KCapableModels) {
        std::string entryFamily;
        int64_t entryVersion = 0;
        if (splitVTModel(entry, entryFamily, entryVersion) && entryFamily == family && version >= entryVersion)
            return true;
    }
    return false;
}

bool NVTH264Encoder::isThisMac4KCapable()
{
    NSmartPtr<NDeviceInfo> device;
    NDeviceInfo::sharedInstance(device);
    NSmartPtr<NString> model;
    if (device)
        device->copyModel(model);
    return isModel4KCapable(model);
}

NResult NVTH264Encoder::setInputType(NMediaType* type)
{
    if (!type || (type->subType() != kNMediaType420v && type->subType() != kNMediaType420f)
        || !type->hasKey(kNMediaTypeWidth) || !type->hasKey(kNMediaTypeHeight))
        return NResult { kNResultFail };
    {
        NMutexLocker locker(m_mutex);
        m_inputType = type;
    }
    vmac::EncoderOptions options { true, true };
    NSmartPtr<vmac::CompressionSession> created;
    int32_t status = vmac::CompressionSession::create(type->intForKey(kNMediaTypeWidth),
        type->intForKey(kNMediaTypeHeight), vmac::kVideoCodecH264, &options, &NVTEncoder::outputCallback, this,
        created);
    if (status != vmac::kVideoStatusOK) {
        NLog(kModule, nullptr, kNLogLevelDebug, "VTCompressionSessionCreate fail");
        NLog(kModule, nullptr, kNLogLevelDebug, "encoder init error %d", status);
        return NResult { kNResultFail };
    }
    status = created->setProperty(vmac::kCompressionPropertyAllowFrameReordering, vtFlag(m_allowFrameReordering));
    if (status != vmac::kVideoStatusOK) {
        NLog(kModule, nullptr, kNLogLevelDebug, "set frame reorder fail");
        NLog(kModule, nullptr, kNLogLevelDebug, "encoder init error %d", status);
        created->invalidate();
        return NResult { kNResultFail };
    }
    status = created->setProperty(vmac::kCompressionPropertyRealTime, vtFlag(true));
    if (status != vmac::kVideoStatusOK) {
        NLog(kModule, nullptr, kNLogLevelDebug, "realtime fail");
        NLog(kModule, nullptr, kNLogLevelDebug, "encoder init error %d", status);
        created->invalidate();
        return NResult { kNResultFail };
    }
    if (created->setProperty(vmac::kCompressionPropertyMaxFrameDelayCount, vtNumber(0)) != vmac::kVideoStatusOK)
        NLog(kModule, nullptr, kNLogLevelDebug, "max frame delay fail");
    setSession(created);
    return NResult { kNResultOK };
}

void NVTH264Encoder::copyOutputTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMediaType> type;
    NMediaType::createVideo(kNMediaTypeH264, type);
    NSmartPtr<NMutableArray> types;
    NMutableArray::create(types);
    types->addObject(type);
    out = types.get();
}

NResult NVTH264Encoder::setOutputType(NMediaType* type)
{
    return NResult { type && type->subType() == kNMediaTypeH264 ? kNResultOK : kNResultFail };
}

void NVTH264Encoder::copyName(NSmartPtr<NString>& out)
{
    NString::withUTF8String(isUsingHardware() ? "VTH264 (hw)" : "VTH264 (sw)", out);
}

void NVTH264Encoder::maxSize(int32_t& width, int32_t& height)
{
    bool wide = isThisMac4KCapable();
    width = wide ? 4096 : 1920;
    height = wide ? 2160 : 1080;
}

int32_t NVTH264Encoder::maxMacroblocks()
{
    return isThisMac4KCapable() ? 0x9000 : 8192;
}

NResult NVTH264Encoder::setSessionProperty(const char* key, NObject* value)
{
    NSmartPtr<vmac::CompressionSession> current;
    session(current);
    if (!current)
        return NResult { kNResultFail };
    return NResult { current->setProperty(key, value) == vmac::kVideoStatusOK ? kNResultOK : kNResultFail };
}

NResult NVTH264Encoder::getProfileLevel(int32_t* profile, int32_t* level)
{
    if (profile)
        *profile = 0;
    if (level)
        *level = 0;
    NSmartPtr<vmac::CompressionSession> current;
    session(current);
    NSmartPtr<NObject> value;
    if (!current || current->copyProperty(vmac::kCompressionPropertyProfileLevel, value) != vmac::kVideoStatusOK)
        return NResult { kNResultFail };
    auto* name = NCast<NString>(value.get());
    if (!name)
        return NResult { kNResultFail };
    std::string text = name->stdString();
    for (const VTProfileLevel& entry : kVTProfileLevels) {
        if (text == entry.name) {
            if (profile)
                *profile = entry.profile;
            if (level)
                *level = entry.level;
            return NResult { kNResultOK };
        }
    }
    return NResult { kNResultFail };
}

NResult NVTH264Encoder::setProfileLevel(int32_t profile, int32_t level)
{
    const char* constant = profileLevelConstant(profile, level);
    if (!constant)
        return NResult { kNResultFail };
    NSmartPtr<NString> name;
    NString::withUTF8String(constant, name);
    return setSessionProperty(vmac::kCompressionPropertyProfileLevel, name);
}

NResult NVTH264Encoder::setMaxKeyFrameInterval(int64_t frames)
{
    return setSessionProperty(vmac::kCompressionPropertyMaxKeyFrameInterval, vtNumber(frames));
}

NResult NVTH264Encoder::getMaxKeyFrameInterval(int64_t* frames)
{
    NSmartPtr<vmac::CompressionSession> current;
    session(current);
    NSmartPtr<NObject> value;
    if (!current || current->copyProperty(vmac::kCompressionPropertyMaxKeyFrameInterval, value) != vmac::kVideoStatusOK)
        return NResult { kNResultFail };
    auto* number = NCast<NNumber>(value.get());
    if (!number)
        return NResult { kNResultFail };
    if (frames)
        *frames = int64_t(number->intValue());
    return NResult { kNResultOK };
}

NResult NVTH264Encoder::setMaxKeyFrameIntervalDuration(double seconds)
{
    NSmartPtr<NNumber> number;
    NNumber::withDouble(seconds, number);
    return setSessionProperty(vmac::kCompressionPropertyMaxKeyFrameIntervalDuration, number);
}

NResult NVTH264Encoder::getMaxKeyFrameIntervalDuration(double* seconds)
{
    NSmartPtr<vmac::CompressionSession> current;
    session(current);
    NSmartPtr<NObject> value;
    if (!current
        || current->copyProperty(vmac::kCompressionPropertyMaxKeyFrameIntervalDuration, value) != vmac::kVideoStatusOK)
        return NResult { kNResultFail };
    auto* number = NCast<NNumber>(value.get());
    if (!number)
        return NResult { kNResultFail };
    if (seconds)
        *seconds = double(number->floatValue());
    return NResult { kNResultOK };
}

NResult NVTH264Encoder::setAllowTemporalCompression(bool allow)
{
    return setSessionProperty(vmac::kCompressionPropertyAllowTemporalCompression, vtFlag(allow));
}

NResult NVTH264Encoder::setAllowFrameReordering(bool allow)
{
    return setSessionProperty(vmac::kCompressionPropertyAllowFrameReordering, vtFlag(allow));
}

int64_t NVTH264Encoder::getBitrate()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<vmac::CompressionSession> current;
    session(current);
    NSmartPtr<NObject> value;
    if (!current || current->copyProperty(vmac::kCompressionPropertyAverageBitRate, value) != vmac::kVideoStatusOK)
        return -1;
    auto* number = NCast<NNumber>(value.get());
    return number ? number->int64Value() : -1;
}

NResult NVTH264Encoder::setBitrate(int64_t bytesPerSecond)
{
    NSmartPtr<vmac::CompressionSession> current;
    session(current);
    if (!current)
        return NResult { kNResultFail };
    // At most that many bytes in any one second.
    NSmartPtr<NArray> limits;
    NArray::withObjects({ vtNumber(bytesPerSecond).get(), vtNumber(1).get() }, limits);
    return NResult { current->setProperty(vmac::kCompressionPropertyDataRateLimits, limits) == vmac::kVideoStatusOK
            ? kNResultOK
            : kNResultFail };
}
