#pragma once

#include <functional>
#include <thread>

#include "ZuShared/object/NObject.h"

// Brings the termination signals (SIGINT, SIGTERM, SIGHUP) and the report
// request (SIGUSR2) to the main loop as ordinary calls. blockTerminationSignals() runs on the main thread
// before any other thread starts, so every thread inherits the blocked set
// and no blocking call anywhere is cut short by a signal; the watcher's own
// thread takes the signals from a signalfd and performs the handler on the
// main thread. A program the process starts inherits the blocked set unless
// it is spawned with an empty mask (POSIX_SPAWN_SETSIGMASK).
//
// start() and stop() on the main thread; the handler runs there too.
class QVQSignalWatcher : public NObject {
    N_CLASS(QVQSignalWatcher, NObject)
public:
    using Handler = std::function<void(int signalNumber)>;

    // False (with errno) when the mask cannot be changed.
    static bool blockTerminationSignals();

    explicit QVQSignalWatcher(Handler handler);
    ~QVQSignalWatcher() override;

    // On the calling thread, the termination signals (not SIGUSR2) take
    // their default action again: for a host whose watcher could not start,
    // so that it can still be ended.
    static void unblockTerminationSignals();

    // False when the descriptors or the thread cannot be made; the signals
    // then stay blocked and pending.
    bool start();
    // Joins the thread; signals that arrive later stay pending.
    void stop();

private:
    void readLoop();
    void deliver(int signalNumber);

    Handler m_handler;
    std::thread m_thread;
    int m_signalFd = -1;
    int m_stopPipe[2] = { -1, -1 };
};
