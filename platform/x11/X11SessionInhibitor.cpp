#include "platform/x11/X11SessionInhibitor.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ZuShared/system/NLog.h"
#include "platform/gnome/GnomeIdleInhibitor.h"
#include "platform/gnome/GnomeModule.h"
#include "platform/machine/DesktopIdleNotice.h"
#include "platform/machine/Threads.h"

#define kModule "vmac.X11SessionInhibitor"

namespace vmac {

namespace {

// The threads that have not ended, for the tests' wait. Never destroyed: a
// thread may still end while the process exits.
struct Running {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
};

Running& running()
{
    static Running* running = new Running;
    return *running;
}

} // namespace

// What the owner wants and what the thread did, under `mutex`. The thread
// holds a reference: it outlives the owner when the bus keeps it waiting.
struct X11SessionInhibitor::Shared {
    const GnomeModule* module = nullptr;
    std::string address;
    std::mutex mutex;
    std::condition_variable changed;
    bool wanted = false;
    bool closing = false;
    // What was last done; equal to `wanted` once the thread caught up.
    bool applied = false;
    bool busy = false;
    bool inhibiting = false;
    bool ended = false;

    void run();
};

X11SessionInhibitor::X11SessionInhibitor(const GnomeModule* module, std::string address)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->module = module;
    m_shared->address = std::move(address);
    std::shared_ptr<Shared> shared = m_shared;
    {
        std::lock_guard<std::mutex> lock(running().mutex);
        ++running().count;
    }
    std::thread thread;
    NResult started = startThread("x11.sessionBusThread", "the X session bus's idle inhibitor",
        [shared] { shared->run(); }, thread);
    if (started.failed()) {
        std::lock_guard<std::mutex> lock(running().mutex);
        --running().count;
        running().changed.notify_all();
        std::lock_guard<std::mutex> sharedLock(m_shared->mutex);
        m_shared->ended = true;
        return;
    }
    thread.detach();
}

X11SessionInhibitor::~X11SessionInhibitor()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->closing = true;
    m_shared->changed.notify_all();
}

void X11SessionInhibitor::keepAwake(bool awake)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->wanted = awake;
    m_shared->changed.notify_all();
}

bool X11SessionInhibitor::isInhibiting() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->inhibiting;
}

bool X11SessionInhibitor::waitForTesting(double seconds) const
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] {
        return m_shared->ended || (!m_shared->busy && m_shared->applied == m_shared->wanted);
    });
}

size_t X11SessionInhibitor::runningForTesting()
{
    std::lock_guard<std::mutex> lock(running().mutex);
    return running().count;
}

bool X11SessionInhibitor::waitForAllToEndForTesting(double seconds)
{
    std::unique_lock<std::mutex> lock(running().mutex);
    return running().changed.wait_for(lock, std::chrono::duration<double>(seconds),
        [] { return running().count == 0; });
}

void X11SessionInhibitor::Shared::run()
{
    pthread_setname_np(pthread_self(), "X11 session bus");
    void* inhibitor = nullptr;
    // An Inhibit given up on at its time bound awaits its late answer.
    bool lateAwaited = false;
    // A bus that did not finish the connection in time is tried again
    // while the display is to be kept awake.
    bool reconnect = false;
    std::unique_lock<std::mutex> lock(mutex);
    auto asked = [this] { return closing || wanted != applied; };
    for (;;) {
        // Work nobody asked for: the bus answered an Inhibit given up on,
        // or is due to be tried again, while the display is still to be
        // kept awake. A viewer that came while the bus did not answer is
        // kept awake once it does.
        bool again = false;
        if (lateAwaited) {
            changed.wait_for(lock, std::chrono::milliseconds(GnomeIdleInhibitor::kLateAnswerPollMs), asked);
            lock.unlock();
            lateAwaited = module->zu_gnome_idle_inhibitor_collect(inhibitor);
            lock.lock();
            again = !lateAwaited && wanted && applied;
        } else if (reconnect) {
            bool woken = changed.wait_for(lock, std::chrono::milliseconds(kReconnectIntervalMs), asked);
            again = !woken && wanted && applied;
        } else {
            changed.wait(lock, asked);
        }
        if (closing)
            break;
        if (!asked() && !again)
            continue;
        bool awake = wanted;
        busy = true;
        lock.unlock();
        // Why the session's idle timers are not held, for the person.
        std::string notHeld;
        // The connection is made at a keep-awake; a bus that could not be
        // reached then is tried again at the next one, and one that did
        // not answer in time every kReconnectIntervalMs meanwhile.
        reconnect = false;
        if (awake && !inhibitor) {
            std::string why;
            if (!module)
                module = GnomeModule::shared(why);
            int32_t opened = module
                ? module->zu_gnome_idle_inhibitor_open(address.c_str(), kSessionBusTimeoutMs, inhibitor, why)
                : int32_t(kNResultNotFound);
            if (opened != 0) {
                // Said once for a keep-awake, not at every try.
                NLog(kModule, nullptr, again ? kNLogLevelDebug : kNLogLevelWarn,
                    "the session's idle inhibitors cannot be asked: %s", why.c_str());
                notHeld = "the desktop cannot be asked to keep it awake (" + why + ")";
                inhibitor = nullptr;
                reconnect = opened == kNResultTimeout;
            }
        }
        bool held = false;
        lock.lock();
        // Closed while the bus was being reached: nothing more is asked,
        // and nobody is left to keep awake.
        bool closed = closing;
        lock.unlock();
        if (closed)
            break;
        if (inhibitor) {
            std::string why;
            held = module->zu_gnome_idle_inhibitor_keep_awake(inhibitor, awake, why);
            if (awake && !held)
                notHeld = why;
            lateAwaited = module->zu_gnome_idle_inhibitor_collect(inhibitor);
        }
        lock.lock();
        // Told before the owner's wait ends; nobody is left to tell once
        // the owner has gone.
        if (!notHeld.empty() && !closing)
            tellDesktopIdleTimersNotHeld(notHeld);
        applied = awake;
        inhibiting = held;
        busy = false;
        changed.notify_all();
    }
    if (lock.owns_lock())
        lock.unlock();
    // Gives the inhibitor back, and what a late answer brings (the session
    // also drops them with the connection).
    if (inhibitor)
        module->zu_gnome_idle_inhibitor_close(inhibitor);
    lock.lock();
    inhibiting = false;
    ended = true;
    changed.notify_all();
    lock.unlock();
    std::lock_guard<std::mutex> runningLock(running().mutex);
    --running().count;
    running().changed.notify_all();
}

} // namespace vmac
