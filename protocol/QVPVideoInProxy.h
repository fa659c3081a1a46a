#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NCondition;
class NString;
class NVideoIn;

// Stands between a capture source and the video server: it takes the
// source's frame and failure callbacks on the capture threads, records them
// under its own mutex and wakes the "video server" thread, so that no
// capture callback ever waits for the video server's mutex. The thread
// polls what was recorded.
class QVPVideoInProxy : public NObject {
    N_CLASS(QVPVideoInProxy, NObject)
public:
    // `wakeup` is the video server's condition, not owned: the server
    // clears it (clearWakeup) before it lets the source go.
    explicit QVPVideoInProxy(NCondition* wakeup);
    ~QVPVideoInProxy() override;

    // A new frame is waiting.
    void onFrame(NVideoIn* source);
    void onFailure(NVideoIn* source, int32_t code, NString* error);
    void onLogonError(int32_t code);

    // The failure code (it stays set) with its error, and the logon error,
    // which is reset to 0.
    int32_t poll(NSmartPtr<NString>& error, int32_t& logonError);
    void clearWakeup();

private:
    void broadcast();

    NMutexInlineRec m_mutex;
    NCondition* m_wakeup;
    int32_t m_logonError = 0;
    int32_t m_failCode = 0;
    NSmartPtr<NString> m_failError;
};
