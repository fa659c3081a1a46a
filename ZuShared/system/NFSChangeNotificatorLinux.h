#pragma once

#include "ZuShared/system/NFSChangeNotificator.h"
#include "ZuShared/thread/MRunLoopSource.h"
#include "ZuShared/thread/NRunLoop.h"

// The change watcher on inotify. Its inotify descriptor is a native source
// of the run loop it is given: a write to a watched file, or an entry
// created, removed or renamed in a watched directory, makes the descriptor
// readable, and the loop's thread then drains every pending event and calls
// the listeners once.
//
// Run loops here have no notion of "the current thread's loop", so the loop
// that shall deliver is given with setRunLoop before start. The loop holds
// the descriptor's source, not the watcher (it reaches the watcher through
// a weak reference): a watcher let go while it runs is destroyed, and its
// destruction stops it, as stop() would. Let go of on the loop's thread.
class NFSChangeNotificatorLinux : public NFSChangeNotificator {
    N_CLASS(NFSChangeNotificatorLinux, NFSChangeNotificator)
public:
    ~NFSChangeNotificatorLinux() override;

    // A new, stopped watcher.
    static void create(NSmartPtr<NFSChangeNotificatorLinux>& out);

    // The loop whose thread shall call the listeners; takes effect at the
    // next start.
    void setRunLoop(NRunLoop* runLoop);

    // 0 (also when already running); -120 without a run loop; -5 without a
    // path; the errno's code when the path cannot be watched (-506 for a
    // missing one); -1 when the loop refuses the source.
    NResult start() override;
    // Stops watching; a later start watches anew.
    void stop() override;
    bool isRunning() const { return m_running; }

    // The inotify descriptor, -1 while stopped.
    int descriptor() const { return m_inotify; }

private:
    void sourceReady(MRunLoopSource* source, uint32_t events);
    void closeDescriptors();

    NSmartPtr<NRunLoop> m_runLoop;
    // The loop, path and source of the running watch.
    NSmartPtr<NRunLoop> m_activeRunLoop;
    NSmartPtr<NString> m_activePath;
    NSmartPtr<NObject> m_source;
    int m_inotify = -1;
    bool m_running = false;
};
