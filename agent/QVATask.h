#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"

class NDictionary;
class NString;
class QVATask;

// (task, result, finished): one report of a running task.
using QVATaskResultListeners = NSelectorList<void(NSmartPtr<QVATask>, NSmartPtr<NDictionary>, bool)>;

// A task the gateway asks the agent to run, found by its tag among the
// class factory's implementations of "QVATask". The dispatcher gives it the
// request's token, binds its result listeners and runs it; every result the
// task reports goes back to the gateway.
class QVATask : public NObject, public MCancellable {
    N_CLASS(QVATask, NObject, MCancellable)
public:
    ~QVATask() override;

    // The action tag the class serves.
    virtual void tag(NSmartPtr<NString>& out) = 0;
    // Starts the task with the request's parameters; `timeout` bounds its
    // network work in seconds.
    virtual void run(NDictionary* params, double timeout) = 0;
    void cancel() override = 0;
    // Whether the task must run in a session agent instead of here.
    virtual bool wantsSessionAgent(NDictionary* params);

    void setToken(NString* token);
    void token(NSmartPtr<NString>& out);

    QVATaskResultListeners resultListeners;

protected:
    NMutexInlineRec m_mutex;
    NSmartPtr<NString> m_token;
    uint64_t m_seq = 0;
};

// Ends processes: "pids" (numbers) with the kill "type" of the request.
// The platform's way of ending one is a subclass's killProcess.
class QVATaskKillProcess : public QVATask {
    N_CLASS(QVATaskKillProcess, QVATask)
public:
    ~QVATaskKillProcess() override;

    void tag(NSmartPtr<NString>& out) override;
    // Reports once, finished: "status" 0 when at least one process was
    // ended, else -1, and "errors" with {"pid", "status"} per failure.
    void run(NDictionary* params, double timeout) override;
    void cancel() override { }
    // 0 or more when the process was ended; negative on failure.
    virtual int32_t killProcess(int32_t pid, NString* type) = 0;
};
