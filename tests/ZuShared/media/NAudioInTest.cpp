#include "ZuShared/media/NAudioIn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"

namespace {

// The smallest source: it delivers what the test hands it.
class ScriptedAudioIn : public NAudioIn {
    N_CLASS(ScriptedAudioIn, NAudioIn)
public:
    NResult setDevice(NAudioDevice*) override { return NResult { kNResultNotImplemented }; }
    void copyOutputTypes(NSmartPtr<NArray>& out) override { out = nullptr; }
    NResult setOutputType(NMediaType*) override { return NResult { kNResultOK }; }
    NResult setState(int32_t) override { return NResult { kNResultOK }; }

    void deliver(NMediaSample* sample) { notifySample(sample); }
    void report(int32_t code) { notifyStatus(code); }
};

class AudioListener : public NObject {
    N_CLASS(AudioListener, NObject)
public:
    explicit AudioListener(std::vector<std::string>* log, const char* name)
        : m_log(log)
        , m_name(name)
    {
    }
    void onSample(NAudioIn* input, NMediaSample* sample)
    {
        // The source and the sample are held for the call.
        EXPECT_GE(input->retainCount(), 2);
        EXPECT_GE(sample->retainCount(), 2);
        m_log->push_back(m_name + " sample " + std::to_string(sample->length()));
        if (removeOnSample)
            input->removeListeners(this);
    }
    void onStatus(NAudioIn*, int32_t code) { m_log->push_back(m_name + " status " + std::to_string(code)); }

    bool removeOnSample = false;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

} // namespace

TEST(NAudioIn, ListenersAreCalledInOrderWithTheSourceHeld)
{
    NSmartPtr<ScriptedAudioIn> input = NMakeObject<ScriptedAudioIn>();
    EXPECT_TRUE(NCast<NAudioIn>(input.get()));
    NSmartPtr<NObject> object;
    input->copyObject(object);
    EXPECT_FALSE(object);

    std::vector<std::string> log;
    NSmartPtr<AudioListener> a = NMakeObject<AudioListener>(&log, "a");
    NSmartPtr<AudioListener> b = NMakeObject<AudioListener>(&log, "b");
    a->removeOnSample = true;
    input->addSampleListener(a.get(), &AudioListener::onSample);
    input->addStatusListener(a.get(), &AudioListener::onStatus);
    input->addSampleListener(b.get(), &AudioListener::onSample);
    input->addStatusListener(b.get(), &AudioListener::onStatus);

    NSmartPtr<NMediaType> pcm;
    NMediaType::createPCM(2, 48000, 16, pcm);
    NSmartPtr<NMediaSample> block;
    NMediaSample::createWithBytes(pcm, "abcd", 4, 0, nullptr, 0, block);
    input->deliver(block);
    input->report(-4100);
    input->deliver(block);
    // a left the lists during its first sample call.
    const std::vector<std::string> expected = { "a sample 4", "b sample 4", "b status -4100", "b sample 4" };
    EXPECT_EQ(log, expected);
}

TEST(NAudioIn, CreateAnswersThePlatformCapture)
{
    NSmartPtr<NAudioIn> input;
    NAudioIn::create(input);
    ASSERT_TRUE(input);
    EXPECT_STREQ(input->className(), "NAUAudioIn");
}
