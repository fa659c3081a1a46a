#include "display/QVDisplayManager.h"

#include <algorithm>

#include "ZuShared/object/NClassFactory.h"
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

QVDisplayManager::ModeRecord* QVDisplayManager::recordOriginalLocked(int32_t displayId)
{
    auto known = m_modeRecords.find(displayId);
    if (known != m_modeRecords.end())
        return &known->second;
    int32_t current = 0;
    if (systemModeId(displayId, current).failed())
        return nullptr;
    ModeRecord& record = m_modeRecords[displayId];
    record.originalModeId = current;
    record.appliedModeId = current;
    return &record;
}

void QVDisplayManager::restoreLocked(int32_t displayId)
{
    auto found = m_modeRecords.find(displayId);
    if (found == m_modeRecords.end())
        return;
    ModeRecord record = found->second;
    // Forgotten whatever comes of it: a display that cannot be put back now
    // must not be put back by a later restore over what was chosen since.
    m_modeRecords.erase(found);
    int32_t current = 0;
    if (systemModeId(displayId, current).failed())
        return;
    if (current != record.appliedModeId) {
        // The person (or another program) chose this mode after ours.
        NLog(kModule, this, kNLogLevelInfo, "display %d shows mode %d, set since; not putting back mode %d",
            int(displayId), int(current), int(record.originalModeId));
        return;
    }
    if (current == record.originalModeId || !m_currentConfig)
        return;
    NSmartPtr<QVDisplayMode> mode;
    m_currentConfig->copyMode(displayId, record.originalModeId, mode);
    if (mode)
        (void)applyMode(displayId, mode);
    // The record applyMode made again belongs to nobody.
    m_modeRecords.erase(displayId);
}

void QVDisplayManager::restoreOriginalModes()
{
    NMutexLocker locker(m_mutex);
    std::vector<int32_t> displays;
    for (const auto& entry : m_modeRecords)
        displays.push_back(entry.first);
    for (int32_t displayId : displays) {
        auto found = m_modeRecords.find(displayId);
        if (found == m_modeRecords.end())
            continue;
        // Every record, whoever holds it: the applied mode is taken as the
        // one shown, so that the original comes back in any case.
        int32_t current = 0;
        if (systemModeId(displayId, current).ok())
            found->second.appliedModeId = current;
        restoreLocked(displayId);
    }
}

NResult QVDisplayManager::applyModeFor(const void* owner, int32_t displayId, QVDisplayMode* mode)
{
    NMutexLocker locker(m_mutex);
    NResult result = applyMode(displayId, mode);
    if (result.failed())
        return result;
    auto found = m_modeRecords.find(displayId);
    if (found != m_modeRecords.end()) {
        std::vector<const void*>& owners = found->second.owners;
        if (std::find(owners.begin(), owners.end(), owner) == owners.end())
            owners.push_back(owner);
    }
    return result;
}

void QVDisplayManager::restoreModesOf(const void* owner)
{
    NMutexLocker locker(m_mutex);
    std::vector<int32_t> lastHeld;
    for (auto& entry : m_modeRecords) {
        std::vector<const void*>& owners = entry.second.owners;
        auto held = std::find(owners.begin(), owners.end(), owner);
        if (held == owners.end())
            continue;
        owners.erase(held);
        if (owners.empty())
            lastHeld.push_back(entry.first);
    }
    for (int32_t displayId : lastHeld)
        restoreLocked(displayId);
}

void QVDisplayManager::forgetModesOf(const void* owner)
{
    NMutexLocker locker(m_mutex);
    for (auto it = m_modeRecords.begin(); it != m_modeRecords.end();) {
        std::vector<const void*>& owners = it->second.owners;
        auto held = std::find(owners.begin(), owners.end(), owner);
        if (held == owners.end()) {
            ++it;
            continue;
        }
        owners.erase(held);
        // The mode it set is the display's own now: no later restore goes
        // back past it.
        if (owners.empty())
            it = m_modeRecords.erase(it);
        else
            ++it;
    }
}
