#include "platform/process/ProcessTable.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NProcessLookup.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Scenario.h"
#include "platform/notifications/DistributedNotifications.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(ProcessTable, Service, 1);

namespace {

bool findVirtualProcesses(const char* name, pid_t* pids, size_t capacity, size_t* count)
{
    NSmartPtr<ProcessTable> table;
    ProcessTable::current(table);
    if (!table)
        return true;
    for (pid_t pid : table->findByName(name, kNProcessNameLength)) {
        if (*count == capacity)
            return false;
        pids[(*count)++] = pid;
    }
    return true;
}

char* virtualProcessName(pid_t pid)
{
    NSmartPtr<ProcessTable> table;
    ProcessTable::current(table);
    if (!table)
        return nullptr;
    std::string name = table->nameOf(pid);
    return name.empty() ? nullptr : strdup(name.c_str());
}

const NProcessSource kVirtualProcesses { findVirtualProcesses, virtualProcessName };

uint64_t postedCountOf(const std::string& name)
{
    if (name.empty())
        return 0;
    NSmartPtr<DistributedNotifications> center;
    DistributedNotifications::current(center);
    return center ? center->postedCount(name.c_str()) : 0;
}

} // namespace

ProcessTable::ProcessTable() = default;

ProcessTable::~ProcessTable() = default;

void ProcessTable::current(NSmartPtr<ProcessTable>& out)
{
    Machine::service(out);
}

NResult ProcessTable::configure(ScenarioSection& section)
{
    NSmartPtr<NArray> list;
    NResult result = section.readArray("list", list);
    if (result.failed())
        return result;
    for (uint64_t i = 0; list && i < list->count(); ++i) {
        auto* name = NCast<NString>(list->objectAtIndexNoRetain(i));
        std::string where = section.name() + ".list[" + std::to_string(i) + "]";
        if (!name || name->length() == 0)
            return ScenarioSection::refuse(where, "a process needs a name");
        if (m_processes.size() >= kMostProcesses)
            return ScenarioSection::refuse(where, "too many processes");
        std::string shortName = name->stdString().substr(0, kShortNameLength);
        m_processes.push_back(Process { m_nextID++, shortName, 0, std::string(), 0, false });
    }
    return NResult {};
}

void ProcessTable::activated()
{
    setNProcessSource(&kVirtualProcesses);
}

pid_t ProcessTable::launch(const Launch& launch)
{
    if (launch.name.empty())
        return 0;
    // Read before taking the lock: the centre has a lock of its own.
    uint64_t posted = postedCountOf(launch.endsOnNotification);
    NMutexLocker locker(m_mutex);
    settleLocked();
    if (m_processes.size() >= kMostProcesses)
        return 0;
    pid_t pid = m_nextID++;
    m_processes.push_back(Process { pid, launch.name.substr(0, kShortNameLength), launch.appearsAt,
        launch.endsOnNotification, posted, false });
    return pid;
}

bool ProcessTable::terminate(pid_t pid)
{
    NMutexLocker locker(m_mutex);
    settleLocked();
    for (Process& process : m_processes) {
        if (process.pid == pid && !process.ended) {
            process.ended = true;
            settleLocked();
            return true;
        }
    }
    return false;
}

bool ProcessTable::isRunning(pid_t pid)
{
    double now = Machine::now();
    NMutexLocker locker(m_mutex);
    settleLocked();
    return std::any_of(m_processes.begin(), m_processes.end(),
        [&](const Process& process) { return process.pid == pid && runningLocked(process, now); });
}

bool ProcessTable::isLaunched(pid_t pid)
{
    NMutexLocker locker(m_mutex);
    settleLocked();
    return std::any_of(m_processes.begin(), m_processes.end(),
        [&](const Process& process) { return process.pid == pid; });
}

std::vector<pid_t> ProcessTable::findByName(const char* name, size_t length)
{
    std::vector<pid_t> found;
    if (!name)
        return found;
    double now = Machine::now();
    NMutexLocker locker(m_mutex);
    settleLocked();
    for (const Process& process : m_processes) {
        if (runningLocked(process, now) && std::strncmp(process.name.c_str(), name, length) == 0)
            found.push_back(process.pid);
    }
    return found;
}

std::string ProcessTable::nameOf(pid_t pid)
{
    double now = Machine::now();
    NMutexLocker locker(m_mutex);
    settleLocked();
    for (const Process& process : m_processes) {
        if (process.pid == pid && runningLocked(process, now))
            return process.name;
    }
    return std::string();
}

void ProcessTable::settleLocked()
{
    for (Process& process : m_processes) {
        if (!process.ended && !process.endsOnNotification.empty()
            && postedCountOf(process.endsOnNotification) != process.postedAtLaunch)
            process.ended = true;
    }
    m_processes.erase(std::remove_if(m_processes.begin(), m_processes.end(),
                          [](const Process& process) { return process.ended; }),
        m_processes.end());
}

bool ProcessTable::runningLocked(const Process& process, double now) const
{
    return !process.ended && now >= process.appearsAt;
}

} // namespace vmac
