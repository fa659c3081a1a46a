#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

namespace vmac {

// The processes the virtual Mac runs beside the real ones (the lock screen,
// say). The process lookup answers them as well as the processes in /proc:
// their ids start at kFirstProcessID, above any id Linux gives.
//
// A process may show up later than it is launched (its "appears at" time on
// the machine's clock, Machine::now()) and may end when a distributed
// notification of a given name is posted after its launch, as programs that
// quit on such a request do.
//
// Section "processes": { "list": [ name ] } (processes running from the
// start; default none).
//
// Any thread may call.
class ProcessTable : public Service {
    N_CLASS_NAMED(ProcessTable, "vmac::ProcessTable", Service)
public:
    static constexpr char kSectionName[] = "processes";
    static constexpr pid_t kFirstProcessID = 0x40000000;
    // The system keeps this many characters of a process's short name.
    static constexpr size_t kShortNameLength = 16;
    static constexpr size_t kMostProcesses = 1024;

    struct Launch {
        std::string name;
        // Machine::now() from which the process is listed (0: at once).
        double appearsAt = 0;
        // Posting this distributed notification ends the process (empty:
        // only terminate() does).
        std::string endsOnNotification;
    };

    ProcessTable();
    ~ProcessTable() override;

    static void current(NSmartPtr<ProcessTable>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;
    // Makes this table the one the process lookup consults.
    void activated() override;

    // Starts a process; its id, or 0 when the table is full or the name is
    // empty. The name is cut to kShortNameLength characters.
    pid_t launch(const Launch& launch);
    // Ends the process; false when it is not running.
    bool terminate(pid_t pid);
    // Whether the process has appeared and not ended.
    bool isRunning(pid_t pid);
    // Whether the process was launched and has not ended (it may not have
    // appeared yet).
    bool isLaunched(pid_t pid);
    // The running processes whose names agree with `name` on `length`
    // characters.
    std::vector<pid_t> findByName(const char* name, size_t length);
    // The short name of a running process, or empty.
    std::string nameOf(pid_t pid);

private:
    struct Process {
        pid_t pid;
        std::string name;
        double appearsAt;
        std::string endsOnNotification;
        uint64_t postedAtLaunch;
        bool ended;
    };

    // Marks the processes whose ending notification was posted; prunes those
    // ended.
    void settleLocked();
    bool runningLocked(const Process& process, double now) const;

    NMutexInlineRec m_mutex;
    std::vector<Process> m_processes;
    pid_t m_nextID = kFirstProcessID;
};

} // namespace vmac
