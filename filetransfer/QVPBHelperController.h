#pragma once

#include <sys/types.h>

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NFileInputStream;
class NFileOutputStream;
class NNumber;
class NString;
class NThread;

// Told about the helper's answer, on the reader thread.
using QVPBHelperControllerListener = NSelectorBase<void(NNumber*)>;

// Drives a separate pasteboard helper process: starts it with two pipes as
// its standard input and output, writes it command frames (a command byte,
// the payload's length in 4 bytes of host byte order, the payload) and
// reads its one-byte answer on a reader thread, which tells the listeners
// (with the number 100400).
//
// openConnection and sendCommand run on the caller's thread and are
// serialised by m_mutex; the listeners are called on the reader thread
// without it.
class QVPBHelperController : public NObject {
    N_CLASS(QVPBHelperController, NObject)
public:
    static constexpr uint8_t kCommandPromises = 0x12;
    static constexpr uint8_t kCommandPasteboard = 0x34;
    // What the listeners are given when the helper answered.
    static constexpr int32_t kHelperAnswered = 100400;

    QVPBHelperController();
    ~QVPBHelperController() override;

    // Starts the helper (a helper already running is sent SIGTERM first):
    // 0 once the streams and the reader exist, also when the spawn failed
    // (the reader then ends at once); -1 when the spawn could not be set up.
    NResult openConnection();
    // Writes one frame; failures are logged only. Answers 0.
    NResult sendCommand(NData* payload, bool promises);

    // The controller's own ends: where answers are read, where commands go.
    int answerDescriptor();
    int commandDescriptor();
    // The helper's process id; -1 before a successful spawn.
    pid_t helperPid();

    void addListener(NSmartPtr<QVPBHelperControllerListener> listener);
    template<typename T, typename Method>
    void addListener(T* target, Method method)
    {
        addListener(QVPBHelperControllerListener::create(target, method));
    }
    void removeListeners(const void* target);

    // Called by the reader thread with the answer byte.
    void answerReceived(uint8_t answer);

    // Tests: the helper executable in place of the installed one.
    void setHelperPathForTesting(NString* path);

private:
    void terminateHelperLocked();
    NResult spawnHelperLocked(int commandRead, int answerWrite);
    void writeFrameField(const void* bytes, uint64_t length, const char* success);

    NMutexInlineRec m_mutex;
    pid_t m_helperPid = -1;
    int m_answerPipe[2] = { -1, -1 };
    int m_commandPipe[2] = { -1, -1 };
    NSmartPtr<NFileInputStream> m_answerStream;
    NSmartPtr<NFileOutputStream> m_commandStream;
    NSmartPtr<NThread> m_readerThread;
    bool m_helperRunning = false;
    NSelectorList<void(NNumber*)> m_listeners;
    NSmartPtr<NString> m_helperPath;
};
