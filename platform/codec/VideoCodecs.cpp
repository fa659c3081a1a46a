#include "platform/codec/VideoCodecs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(VideoCodecs, Service, 1);

namespace {

std::atomic<VideoEncoderEngineMaker>& videoEncoderMakerSlot()
{
    static std::atomic<VideoEncoderEngineMaker> maker { nullptr };
    return maker;
}

// "drop", "fail", "invalidate" or "delay:SECONDS" (0 to 10).
bool parseVideoCodecStep(const std::string& text, VideoCodecStep& out)
{
    if (text == "drop") {
        out = { VideoCodecStep::Kind::Drop, 0, 0 };
        return true;
    }
    if (text == "fail") {
        out = { VideoCodecStep::Kind::Fail, 0, 0 };
        return true;
    }
    if (text == "invalidate") {
        out = { VideoCodecStep::Kind::Invalidate, kVideoErrorInvalidSession, 0 };
        return true;
    }
    if (text.compare(0, 6, "delay:") != 0)
        return false;
    const char* number = text.c_str() + 6;
    char* end = nullptr;
    double seconds = std::strtod(number, &end);
    if (end == number || *end != '\0' || !(seconds >= 0) || seconds > 10)
        return false;
    out = { VideoCodecStep::Kind::Delay, 0, seconds };
    return true;
}

NResult readVideoCodecScript(ScenarioSection& section, const char* key, std::deque<VideoCodecStep>& out)
{
    NSmartPtr<NArray> steps;
    NResult result = section.readArray(key, steps);
    if (result.failed() || !steps)
        return result;
    for (uint64_t i = 0; i < steps->count(); ++i) {
        auto* text = NCast<NString>(steps->objectAtIndexNoRetain(i));
        VideoCodecStep step;
        if (!text || !parseVideoCodecStep(text->stdString(), step))
            return ScenarioSection::refuse(section.name() + "." + key,
                "each step is \"drop\", \"fail\", \"invalidate\" or \"delay:SECONDS\"");
        out.push_back(step);
    }
    return NResult {};
}

bool takeFirstVideoCodecStep(std::deque<VideoCodecStep>& script, VideoCodecStep& out)
{
    if (script.empty())
        return false;
    out = script.front();
    script.pop_front();
    return true;
}

} // namespace

VideoEncoderEngine::~VideoEncoderEngine() = default;
VideoDecoderEngine::~VideoDecoderEngine() = default;

VideoCodecs::VideoCodecs() = default;
VideoCodecs::~VideoCodecs() = default;

void VideoCodecs::current(NSmartPtr<VideoCodecs>& out)
{
    Machine::service(out);
}

NResult VideoCodecs::configure(ScenarioSection& section)
{
    Fact<bool> hardware;
    NResult result = section.readBool("hardwareH264", hardware);
    if (result.failed())
        return result;
    m_hardwareH264 = hardware.source == FactSource::Given && hardware.value;
    result = readVideoCodecScript(section, "encoderScript", m_encoderScript);
    if (result.failed())
        return result;
    return readVideoCodecScript(section, "decoderScript", m_decoderScript);
}

void VideoCodecs::registerH264EncoderEngine(VideoEncoderEngineMaker maker)
{
    videoEncoderMakerSlot().store(maker);
}

VideoEncoderEngineMaker VideoCodecs::h264EncoderEngineMaker()
{
    return videoEncoderMakerSlot().load();
}

bool VideoCodecs::hasHardwareH264Encoder()
{
    NMutexLocker locker(m_mutex);
    return m_hardwareH264;
}

void VideoCodecs::setHardwareH264EncoderForTesting(bool present)
{
    NMutexLocker locker(m_mutex);
    m_hardwareH264 = present;
}

void VideoCodecs::scriptEncoder(const std::vector<VideoCodecStep>& steps)
{
    NMutexLocker locker(m_mutex);
    m_encoderScript.insert(m_encoderScript.end(), steps.begin(), steps.end());
}

void VideoCodecs::scriptDecoder(const std::vector<VideoCodecStep>& steps)
{
    NMutexLocker locker(m_mutex);
    m_decoderScript.insert(m_decoderScript.end(), steps.begin(), steps.end());
}

bool VideoCodecs::takeEncoderStep(VideoCodecStep& out)
{
    NMutexLocker locker(m_mutex);
    return takeFirstVideoCodecStep(m_encoderScript, out);
}

bool VideoCodecs::takeDecoderStep(VideoCodecStep& out)
{
    NMutexLocker locker(m_mutex);
    return takeFirstVideoCodecStep(m_decoderScript, out);
}

} // namespace vmac
