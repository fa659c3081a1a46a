#include "platform/machine/Threads.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/support/NLogCapture.h"

namespace {

// The system's own refusal (a default stack larger than any address space)
// and the fault point are answered alike: a failed result, an empty thread,
// the body never run, a line naming what could not start. Nothing is
// thrown, and the next start runs its body.
TEST(StartThread, AThreadThatCannotBeMadeIsAnAnswer)
{
    struct Case {
        const char* name;
        bool hugeStack;
        int32_t armed;
        int32_t expected;
        const char* reason;
    };
    const Case cases[] = {
        { "refused by the system", true, 0, kNResultFail, "no thread for the test body: " },
        { "fault point", false, -42, -42, "no thread for the test body: Resource temporarily unavailable" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        NSmartPtr<vmac::Faults> faults;
        vmac::Faults::current(faults);
        if (c.armed)
            faults->failNext("test.thread", c.armed, 1);
        pthread_attr_t saved;
        if (c.hugeStack) {
            ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
            pthread_attr_t huge;
            pthread_attr_init(&huge);
            pthread_attr_setstacksize(&huge, size_t(1) << 46);
            ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
            pthread_attr_destroy(&huge);
        }
        std::atomic<bool> ran { false };
        std::thread thread;
        NLogCapture log;
        NResult started = vmac::startThread("test.thread", "the test body", [&ran] { ran = true; }, thread);
        if (c.hugeStack) {
            ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
            pthread_attr_destroy(&saved);
        }
        EXPECT_EQ(started.m_code, c.expected);
        EXPECT_FALSE(thread.joinable());
        EXPECT_FALSE(ran.load());
        EXPECT_TRUE(log.contains(c.reason)) << log.text();

        ASSERT_EQ(vmac::startThread("test.thread", "the test body", [&ran] { ran = true; }, thread).m_code, 0);
        ASSERT_TRUE(thread.joinable());
        thread.join();
        EXPECT_TRUE(ran.load());
    }
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

} // namespace
