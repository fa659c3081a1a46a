#include "ZuShared/mac/NBonjourPublisher.h"

#include <gtest/gtest.h>

#include "ZuShared/object/NClassFactory.h"

namespace {

// Two publishers registered for this test program only; both unavailable
// unless a test says otherwise, as on a machine without the service.
bool gFirstAvailable = false;
bool gSecondAvailable = false;
int gLivePublishers = 0;

class TestPublisher : public NBonjourPublisher {
    N_CLASS(TestPublisher, NBonjourPublisher)
public:
    TestPublisher() { ++gLivePublishers; }
    ~TestPublisher() override { --gLivePublishers; }
    NResult publish(NString*, NString*, NString*, uint32_t, uint16_t, NData*, NSmartPtr<NBonjourPublication>& out) override
    {
        out = nullptr;
        return NResult { kNResultNotSupported };
    }
};

class FirstPublisher : public TestPublisher {
    N_CLASS(FirstPublisher, TestPublisher)
public:
    bool isAvailable() override { return gFirstAvailable; }
};

class SecondPublisher : public TestPublisher {
    N_CLASS(SecondPublisher, TestPublisher)
public:
    bool isAvailable() override { return gSecondAvailable; }
};

N_REGISTER_CLASS(FirstPublisher, NBonjourPublisher, 1);
N_REGISTER_CLASS(SecondPublisher, NBonjourPublisher, 2);

TEST(NBonjourPublisher, FirstAvailableImplementationWins)
{
    struct Case {
        bool first;
        bool second;
        const char* chosen;
    };
    const Case cases[] = {
        { false, false, "null" },
        { false, true, "SecondPublisher" },
        { true, true, "FirstPublisher" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        gFirstAvailable = c.first;
        gSecondAvailable = c.second;
        NSmartPtr<NBonjourPublisher> publisher;
        NBonjourPublisher::newInstance(publisher);
        EXPECT_STREQ(publisher ? publisher->className() : "null", c.chosen);
        // Those passed over were let go.
        EXPECT_EQ(gLivePublishers, publisher ? 1 : 0);
    }
    gFirstAvailable = gSecondAvailable = false;
}

} // namespace
