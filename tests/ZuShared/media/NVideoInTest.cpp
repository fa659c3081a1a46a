#include "ZuShared/media/NVideoIn.h"

#include <gtest/gtest.h>

#include <functional>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"

namespace {

// A source whose frame notices the test raises.
class NoticedVideoIn : public NVideoIn {
    N_CLASS(NoticedVideoIn, NVideoIn)
public:
    void copyOutputTypes(NSmartPtr<NArray>& out) override { out = nullptr; }
    NResult setOutputType(NMediaType*) override { return NResult { kNResultOK }; }
    void copyOutputType(NSmartPtr<NMediaType>& out) override { out = nullptr; }
    NResult setState(int32_t) override { return NResult { kNResultOK }; }
    NResult copyLatestSample(NSmartPtr<NMediaSample>& out, bool& flag) override
    {
        out = nullptr;
        flag = true;
        return NResult { kNResultOK };
    }
    void frameArrived() { notifySampleAvailable(); }
};

int gFrameCalls = 0;
int gListenersGone = 0;

class FrameListener : public NObject {
    N_CLASS(FrameListener, NObject)
public:
    ~FrameListener() override { ++gListenersGone; }
    void onFrame(NVideoIn* source)
    {
        ++gFrameCalls;
        if (m_onFrame)
            m_onFrame(source);
    }
    std::function<void(NVideoIn*)> m_onFrame;
};

} // namespace

// A listener removed while a frame notice is delivered, whose owner lets go
// of it at once (as the video server lets go of its capture proxy on
// another thread), is called on a live object and freed after the call.
TEST(NVideoIn, ListenerRemovedDuringANoticeIsCalledAlive)
{
    gFrameCalls = 0;
    gListenersGone = 0;
    NSmartPtr<NoticedVideoIn> source = NMakeObject<NoticedVideoIn>();
    NSmartPtr<FrameListener> first = NMakeObject<FrameListener>();
    NSmartPtr<FrameListener> second = NMakeObject<FrameListener>();
    FrameListener* removed = second.get();
    first->m_onFrame = [&](NVideoIn* notifying) {
        notifying->removeListeners(removed);
        second = nullptr;
    };
    source->addSampleListener(first.get(), &FrameListener::onFrame);
    source->addSampleListener(second.get(), &FrameListener::onFrame);
    source->frameArrived();
    EXPECT_EQ(gFrameCalls, 2);
    EXPECT_EQ(gListenersGone, 1);
    // Removed: the next notice reaches the first listener only.
    first->m_onFrame = nullptr;
    source->frameArrived();
    EXPECT_EQ(gFrameCalls, 3);
}
