#include "app/QVQSignalWatcher.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "tests/support/NLogCapture.h"

namespace {

bool blockedHere(int signalNumber)
{
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, signalNumber) == 1;
}

// A watcher whose thread cannot be made does not start and says so; the
// next start works. A host left without one gets its termination signals'
// default action back on the calling thread; the report request (SIGUSR2)
// stays blocked, as its default action would end the host.
TEST(QVQSignalWatcher, NoThreadNoWatcherAndTheSignalsCanBeUnblocked)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("app.signalThread", -1, 1);
    sigset_t saved;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &saved), 0);
    ASSERT_TRUE(QVQSignalWatcher::blockTerminationSignals());
    {
        NSmartPtr<QVQSignalWatcher> watcher = NMakeObject<QVQSignalWatcher>([](int) { });
        NLogCapture log;
        EXPECT_FALSE(watcher->start());
        EXPECT_TRUE(log.contains("no thread for watching termination signals")) << log.text();
        EXPECT_EQ(watcher->retainCount(), 1);
        EXPECT_TRUE(watcher->start());
        watcher->stop();
        EXPECT_EQ(watcher->retainCount(), 1);
    }
    QVQSignalWatcher::unblockTerminationSignals();
    for (int signalNumber : { SIGINT, SIGTERM, SIGHUP })
        EXPECT_FALSE(blockedHere(signalNumber)) << signalNumber;
    EXPECT_TRUE(blockedHere(SIGUSR2));
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

} // namespace
