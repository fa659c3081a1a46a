#include "filetransfer/QVPBHelperController.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/stream/NFileInputStream.h"
#include "ZuShared/stream/NFileOutputStream.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "protocol/QVPServerCalls.h"

#define kModule "PBHelperController"

namespace {

// Where the installed helper lives.
#define kQVPBHelperInstalledPath NSTR("/usr/lib/zu/QVPBHelper")

// How long the reader waits at a time before it looks whether its thread
// was cancelled.
constexpr double kPBHelperReaderSlice = 0.5;

void pbhcSetCloseOnExec(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFD);
    int result = flags < 0 ? -1 : fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    if (result < 0)
        NLog(kModule, nullptr, kNLogLevelInfo, "fcntl F_GETFD error %s (result %d).", strerror(errno), result);
}

void pbhcClose(int& descriptor)
{
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
}

// The reader thread's body: waits for the helper's one-byte answer on its
// own reference to the answer stream, so that the thread never keeps the
// controller alive; the controller is reached only through its weak
// reference once the answer is there.
class QVPBHelperAnswerReader : public NObject {
    N_CLASS(QVPBHelperAnswerReader, NObject)
public:
    QVPBHelperAnswerReader(NFileInputStream* stream, NWeakReference* controller)
        : m_stream(stream)
        , m_controller(controller)
    {
    }

    void run()
    {
        NLog(kModule, this, kNLogLevelDebug, "helper thread started.");
        uint8_t answer = 0;
        uint64_t got = 0;
        NResult result = waitForAnswer();
        if (result.ok())
            result = m_stream->read(&answer, 1, &got);
        if (result.failed() || got != 1) {
            NLog(kModule, this, kNLogLevelDebug, "result %s.", NResultText(result.failed() ? result.m_code : kNResultEOF));
            NLog(kModule, this, kNLogLevelDebug, "helper thread finished.");
            return;
        }
        NLog(kModule, this, kNLogLevelDebug, "data from helper: %x, %d.", unsigned(answer), int(got));
        NSmartPtr<NObject> held;
        m_controller->get(held);
        if (QVPBHelperController* controller = NCast<QVPBHelperController>(held.get()))
            controller->answerReceived(answer);
    }

private:
    NResult waitForAnswer()
    {
        for (;;) {
            NResult result = m_stream->wait(kPBHelperReaderSlice);
            if (result.m_code != kNResultSocketEmpty)
                return result;
            if (NThread::isCurrentThreadCancelled())
                return NResult { kNResultCancelled };
        }
    }

    NSmartPtr<NFileInputStream> m_stream;
    NSmartPtr<NWeakReference> m_controller;
};

} // namespace

QVPBHelperController::QVPBHelperController()
{
    NLog(kModule, this, kNLogLevelDebug, "constructor.");
}

QVPBHelperController::~QVPBHelperController()
{
    NMutexLocker locker(m_mutex);
    terminateHelperLocked();
    // Closing the answer stream ends a reader still waiting on it.
    if (m_answerStream)
        m_answerStream->close();
    m_answerStream = nullptr;
    m_commandStream = nullptr;
    m_readerThread = nullptr;
}

void QVPBHelperController::setHelperPathForTesting(NString* path)
{
    NMutexLocker locker(m_mutex);
    m_helperPath = path;
}

void QVPBHelperController::terminateHelperLocked()
{
    if (!m_helperRunning)
        return;
    kill(m_helperPid, SIGTERM);
    m_helperRunning = false;
}

int QVPBHelperController::answerDescriptor()
{
    NMutexLocker locker(m_mutex);
    return m_answerPipe[0];
}

int QVPBHelperController::commandDescriptor()
{
    NMutexLocker locker(m_mutex);
    return m_commandPipe[1];
}

pid_t QVPBHelperController::helperPid()
{
    NMutexLocker locker(m_mutex);
    return m_helperPid;
}

NResult QVPBHelperController::spawnHelperLocked(int commandRead, int answerWrite)
{
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signalNumber : { SIGHUP, SIGINT, SIGABRT, SIGTERM })
        sigaddset(&defaults, signalNumber);
    int error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error != 0) {
        NLog(kModule, this, kNLogLevelInfo, "(openConnection) posix_spawnattr_setsigdefault %d.", error);
        posix_spawnattr_destroy(&attributes);
        return NResult { kNResultFail };
    }
    // Nor does the helper inherit signals this thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (error != 0) {
        NLog(kModule, this, kNLogLevelInfo, "(openConnection) posix_spawnattr_setflags %d.", error);
        posix_spawnattr_destroy(&attributes);
        return NResult { kNResultFail };
    }
    error = posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        NLog(kModule, this, kNLogLevelInfo, "(openConnection) posix_spawn_file_actions_init %d.", error);
        posix_spawnattr_destroy(&attributes);
        return NResult { kNResultFail };
    }
    error = posix_spawn_file_actions_adddup2(&actions, commandRead, STDIN_FILENO);
    if (error != 0)
        NLog(kModule, this, kNLogLevelInfo, "(openConnection) posix_spawn_file_actions_adddup2 stdin %d.", error);
    int stdoutError = error == 0 ? posix_spawn_file_actions_adddup2(&actions, answerWrite, STDOUT_FILENO) : 0;
    if (stdoutError != 0)
        NLog(kModule, this, kNLogLevelInfo, "(openConnection) posix_spawn_file_actions_adddup2 stdout %d.",
            stdoutError);
    if (error != 0 || stdoutError != 0) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return NResult { kNResultFail };
    }

    NString* path = m_helperPath ? m_helperPath.get() : kQVPBHelperInstalledPath;
    const char* program = path->fileSystemRepresentation();
    // The helper gets its own name as its only argument and no environment.
    char* arguments[] = { const_cast<char*>(program ? program : ""), nullptr };
    char* environment[] = { nullptr };
    pid_t pid = -1;
    error = program ? posix_spawn(&pid, program, &actions, &attributes, arguments, environment) : ENOENT;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        NLog(kModule, this, kNLogLevelWarn, "helper process spawn error: %d.", error);
        return NResult { kNResultNotFound };
    }
    m_helperPid = pid;
    m_helperRunning = true;
    return NResult { kNResultOK };
}

NResult QVPBHelperController::openConnection()
{
    NMutexLocker locker(m_mutex);
    terminateHelperLocked();
    m_helperPid = -1;
    // The previous reader, if it still waits, ends with its stream.
    if (m_answerStream)
        m_answerStream->close();

    int answerPipe[2] = { -1, -1 };
    int commandPipe[2] = { -1, -1 };
    if (pipe(answerPipe) != 0 || pipe(commandPipe) != 0) {
        NLog(kModule, this, kNLogLevelWarn, "pipe error %s.", strerror(errno));
        pbhcClose(answerPipe[0]);
        pbhcClose(answerPipe[1]);
        return NResult { kNResultFail };
    }
    for (int descriptor : { answerPipe[0], answerPipe[1], commandPipe[0], commandPipe[1] })
        pbhcSetCloseOnExec(descriptor);

    NResult spawned = spawnHelperLocked(commandPipe[0], answerPipe[1]);
    // The helper's ends belong to the helper alone now.
    pbhcClose(answerPipe[1]);
    pbhcClose(commandPipe[0]);
    if (spawned.m_code == kNResultFail) {
        pbhcClose(answerPipe[0]);
        pbhcClose(commandPipe[1]);
        return spawned;
    }
    if (spawned.failed()) {
        // The reader finds no stream to read and ends at once.
        pbhcClose(answerPipe[0]);
        pbhcClose(commandPipe[1]);
    }
    m_answerPipe[0] = answerPipe[0];
    m_answerPipe[1] = -1;
    m_commandPipe[0] = -1;
    m_commandPipe[1] = commandPipe[1];

    // The streams' handles own the descriptors from here on.
    NSmartPtr<NFileHandle> answerHandle;
    NSmartPtr<NFileHandle> commandHandle;
    if (m_answerPipe[0] >= 0)
        NFileHandle::withFileDescriptor(m_answerPipe[0], true, answerHandle);
    if (m_commandPipe[1] >= 0)
        NFileHandle::withFileDescriptor(m_commandPipe[1], true, commandHandle);
    NFileInputStream::create(m_answerStream);
    (void)m_answerStream->setFileHandle(answerHandle);
    NFileOutputStream::create(m_commandStream);
    (void)m_commandStream->setFileHandle(commandHandle);

    NSmartPtr<NWeakReference> self;
    weakReference(self);
    NSmartPtr<QVPBHelperAnswerReader> reader = NMakeObject<QVPBHelperAnswerReader>(m_answerStream.get(), self.get());
    NThread::create(NSelectorWithTarget::create(reader.get(), &QVPBHelperAnswerReader::run), "QVPBHelperController",
        true, m_readerThread);
    if (m_readerThread)
        m_readerThread->start();
    return NResult { kNResultOK };
}

void QVPBHelperController::writeFrameField(const void* bytes, uint64_t length, const char* success)
{
    NResult result = m_commandStream ? m_commandStream->write(bytes, length) : NResult { kNResultNotReady };
    if (result.failed())
        NLog(kModule, this, kNLogLevelDebug, "result %s.", NResultText(result.m_code));
    else
        NLog(kModule, this, kNLogLevelDebug, success, int(length));
}

NResult QVPBHelperController::sendCommand(NData* payload, bool promises)
{
    // One frame at a time: frames from two threads must not interleave.
    NMutexLocker locker(m_mutex);
    uint64_t length = payload ? payload->length() : 0;
    if (length > UINT32_MAX) {
        NLog(kModule, this, kNLogLevelWarn, "payload of %llu bytes does not fit a frame.",
            (unsigned long long)length);
        return NResult { kNResultOverflow };
    }
    uint8_t command = promises ? kCommandPromises : kCommandPasteboard;
    NLog(kModule, this, kNLogLevelDebug, "sending %s to PBHelper.", promises ? "promises" : "pasteboard");
    NLog(kModule, this, kNLogLevelDebug, "sending command 0x%x.", unsigned(command));
    writeFrameField(&command, 1, "write data 1.");
    uint32_t size = uint32_t(length);
    NLog(kModule, this, kNLogLevelDebug, "sending size %d.", int(size));
    writeFrameField(&size, sizeof(size), "write data 4");
    NLog(kModule, this, kNLogLevelDebug, "sending promises data.");
    if (length > 0)
        writeFrameField(payload->bytes(), length, "write data (%d).");
    else
        NLog(kModule, this, kNLogLevelDebug, "write data (%d).", 0);
    return NResult { kNResultOK };
}

void QVPBHelperController::addListener(NSmartPtr<QVPBHelperControllerListener> listener)
{
    NMutexLocker locker(m_mutex);
    m_listeners.add(std::move(listener));
}

void QVPBHelperController::removeListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    m_listeners.removeTarget(target);
}

void QVPBHelperController::answerReceived(uint8_t)
{
    NSmartPtr<NNumber> answer;
    NNumber::withInt(kHelperAnswered, answer);
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        calls.add(m_listeners, answer.get());
    }
    calls.invoke();
}
