#include "display/QVDisplayManager.h"

#include <algorithm>
#include <map>
#include <vector>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NLog.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayMode.h"

#define kModule "QVDisplayManager"

QVDisplayManager::QVDisplayManager() = default;

QVDisplayManager::~QVDisplayManager() = default;

void QVDisplayManager::newInstance(NSmartPtr<QVDisplayManager>& out)
{
    NClassFactory::newInstanceOf(out);
}

void QVDisplayManager::copyCurrentConfig(NSmartPtr<QVDisplayConfig>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_currentConfig;
}

namespace {

// A display changed through a manager.
struct DisplayModeRecord {
    // The mode it had before its first change, and the one last set.
    int32_t originalModeId = 0;
    int32_t appliedModeId = 0;
    // The owners that changed it and have not let go of it, and the one
    // whose change it shows.
    std::vector<const void*> owners;
    const void* appliedBy = nullptr;
};

// The displays changed through the managers of the process and not yet
// put back or let go of, by display id, for the display system they are of.
struct DisplayModeTable {
    NMutexInlineRec mutex;
    NSmartPtr<NWeakReference> system;
    std::map<int32_t, DisplayModeRecord> records;
};

DisplayModeTable& displayModeTable()
{
    // Never destroyed: a manager may go as the process ends.
    static DisplayModeTable* table = new DisplayModeTable;
    return *table;
}

// The table's records for `system` (its mutex held): those of another
// system, or of one that has gone, are forgotten.
std::map<int32_t, DisplayModeRecord>& displayModeRecords(NObject* system)
{
    DisplayModeTable& table = displayModeTable();
    bool same = table.system && system && table.system->isAlive() && table.system->identity() == system;
    if (!same && system) {
        table.records.clear();
        system->weakReference(table.system);
    }
    return table.records;
}

} // namespace

void QVDisplayManager::recordOriginal(int32_t displayId)
{
    NSmartPtr<NObject> system;
    currentSystem(system);
    NMutexLocker locker(displayModeTable().mutex);
    std::map<int32_t, DisplayModeRecord>& records = displayModeRecords(system.get());
    if (records.count(displayId))
        return;
    int32_t current = 0;
    if (systemModeId(displayId, current).failed())
        return;
    DisplayModeRecord& record = records[displayId];
    record.originalModeId = current;
    record.appliedModeId = current;
}

void QVDisplayManager::recordApplied(int32_t displayId, int32_t modeId)
{
    NSmartPtr<NObject> system;
    currentSystem(system);
    NMutexLocker locker(displayModeTable().mutex);
    std::map<int32_t, DisplayModeRecord>& records = displayModeRecords(system.get());
    // Looked up again: the record may have gone meanwhile.
    auto known = records.find(displayId);
    if (known != records.end())
        known->second.appliedModeId = modeId;
}

void QVDisplayManager::restoreRecorded(int32_t displayId)
{
    NSmartPtr<NObject> system;
    currentSystem(system);
    std::map<int32_t, DisplayModeRecord>& records = displayModeRecords(system.get());
    auto found = records.find(displayId);
    if (found == records.end())
        return;
    DisplayModeRecord record = found->second;
    // Forgotten whatever comes of it: a display that cannot be put back now
    // must not be put back by a later restore over what was chosen since.
    records.erase(found);
    int32_t current = 0;
    if (systemModeId(displayId, current).failed())
        return;
    if (current != record.appliedModeId) {
        // The person (or another program) chose this mode after ours.
        NLog(kModule, this, kNLogLevelInfo, "display %d shows mode %d, set since; not putting back mode %d",
            int(displayId), int(current), int(record.originalModeId));
        return;
    }
    NSmartPtr<QVDisplayConfig> config;
    {
        NMutexLocker locker(m_mutex);
        config = m_currentConfig;
    }
    if (current == record.originalModeId || !config)
        return;
    NSmartPtr<QVDisplayMode> mode;
    config->copyMode(displayId, record.originalModeId, mode);
    if (mode)
        (void)applyMode(displayId, mode);
    // The record applyMode made again belongs to nobody.
    displayModeRecords(system.get()).erase(displayId);
}

void QVDisplayManager::forgetChangedSince(int32_t displayId, NObject* system)
{
    std::map<int32_t, DisplayModeRecord>& records = displayModeRecords(system);
    auto found = records.find(displayId);
    if (found == records.end())
        return;
    int32_t current = 0;
    if (systemModeId(displayId, current).failed() || current == found->second.appliedModeId)
        return;
    // The person (or another program) chose this mode after the last one
    // set through a manager: it is the display's own now, the mode to put
    // back once the coming change is let go of. The owners of the earlier
    // changes hold nothing of it any more.
    NLog(kModule, this, kNLogLevelInfo, "display %d shows mode %d, set since; it is the mode to put back now",
        int(displayId), int(current));
    records.erase(found);
}

void QVDisplayManager::restoreOriginalModes()
{
    NSmartPtr<NObject> system;
    currentSystem(system);
    NMutexLocker locker(displayModeTable().mutex);
    std::map<int32_t, DisplayModeRecord>& records = displayModeRecords(system.get());
    std::vector<int32_t> displays;
    for (const auto& entry : records)
        displays.push_back(entry.first);
    for (int32_t displayId : displays) {
        auto found = records.find(displayId);
        if (found == records.end())
            continue;
        // Every record, whoever holds it: the applied mode is taken as the
        // one shown, so that the original comes back in any case.
        int32_t current = 0;
        if (systemModeId(displayId, current).ok())
            found->second.appliedModeId = current;
        restoreRecorded(displayId);
    }
}

NResult QVDisplayManager::applyModeFor(const void* owner, int32_t displayId, QVDisplayMode* mode)
{
    // The table's mutex is held across the change: changes and restores of
    // all connections come one after the other.
    NMutexLocker locker(displayModeTable().mutex);
    NSmartPtr<NObject> system;
    currentSystem(system);
    forgetChangedSince(displayId, system.get());
    NResult result = applyMode(displayId, mode);
    if (result.failed())
        return result;
    std::map<int32_t, DisplayModeRecord>& records = displayModeRecords(system.get());
    auto found = records.find(displayId);
    if (found != records.end()) {
        std::vector<const void*>& owners = found->second.owners;
        if (std::find(owners.begin(), owners.end(), owner) == owners.end())
            owners.push_back(owner);
        found->second.appliedBy = owner;
    }
    return result;
}

void QVDisplayManager::restoreModesOf(const void* owner)
{
    NSmartPtr<NObject> system;
    currentSystem(system);
    NMutexLocker locker(displayModeTable().mutex);
    std::vector<int32_t> lastHeld;
    for (auto& entry : displayModeRecords(system.get())) {
        std::vector<const void*>& owners = entry.second.owners;
        auto held = std::find(owners.begin(), owners.end(), owner);
        if (held == owners.end())
            continue;
        owners.erase(held);
        if (owners.empty())
            lastHeld.push_back(entry.first);
    }
    for (int32_t displayId : lastHeld)
        restoreRecorded(displayId);
}

void QVDisplayManager::forgetModesOf(const void* owner)
{
    NSmartPtr<NObject> system;
    currentSystem(system);
    NMutexLocker locker(displayModeTable().mutex);
    std::map<int32_t, DisplayModeRecord>& records = displayModeRecords(system.get());
    for (auto it = records.begin(); it != records.end();) {
        std::vector<const void*>& owners = it->second.owners;
        auto held = std::find(owners.begin(), owners.end(), owner);
        if (held == owners.end()) {
            ++it;
            continue;
        }
        owners.erase(held);
        // The mode it set, when the display shows it, is the display's own
        // now: no later restore, of this owner or another, goes back past
        // it.
        if (owners.empty() || it->second.appliedBy == owner)
            it = records.erase(it);
        else
            ++it;
    }
}
