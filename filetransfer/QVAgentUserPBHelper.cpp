#include "filetransfer/QVAgentUserPBHelper.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVClipboard.h"
#include "protocol/QVPServerCalls.h"

#define kModule "PBHelper"

QVAgentUserPBHelper::QVAgentUserPBHelper() = default;

QVAgentUserPBHelper::~QVAgentUserPBHelper() = default;

bool QVAgentUserPBHelper::isAutoSyncAvailable()
{
    NMutexLocker locker(m_mutex);
    return m_enabled && m_autoSyncAvailable;
}

bool QVAgentUserPBHelper::isGetSetAvailable()
{
    NMutexLocker locker(m_mutex);
    return m_enabled && m_getSetAvailable;
}

void QVAgentUserPBHelper::setEnabled(bool enabled)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, "set enabled to %d.", int(enabled));
    m_enabled = enabled;
}

void QVAgentUserPBHelper::clipboardWithTypes(NArray* types, NSmartPtr<QVClipboard>& out)
{
    out = nullptr;
    if (!types)
        return;
    NSmartPtr<NMutableDictionary> merged;
    NMutableDictionary::create(merged);
    for (uint64_t i = 0; i < types->count(); ++i) {
        NString* type = NCast<NString>(types->objectAtIndexNoRetain(i));
        if (!type)
            continue;
        NSmartPtr<NMutableDictionary> item;
        itemForType(type, item);
        if (item)
            merged->addEntriesFromDictionary(item);
    }
    if (merged->count() == 0)
        return;
    QVClipboard::create(out);
    out->setItems(merged, QVClipboard::FileTypes::Skip);
}

void QVAgentUserPBHelper::addClipboardModifiedListener(NSmartPtr<QVClipboardProviderListener> listener)
{
    NMutexLocker locker(m_mutex);
    m_clipboardModifiedListeners.add(std::move(listener));
}

void QVAgentUserPBHelper::removeClipboardModifiedListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    m_clipboardModifiedListeners.removeTarget(target);
}

void QVAgentUserPBHelper::addStatusChangedListener(NSmartPtr<QVClipboardProviderListener> listener)
{
    NMutexLocker locker(m_mutex);
    m_statusChangedListeners.add(std::move(listener));
}

void QVAgentUserPBHelper::removeStatusChangedListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    m_statusChangedListeners.removeTarget(target);
}

void QVAgentUserPBHelper::invokeListeners(NSelectorList<void()>& list)
{
    // A listener may call back into the provider from this or another
    // thread: the calls are taken under the lock and made without it.
    QVPServerCalls calls;
    {
        NMutexLocker locker(m_mutex);
        calls.add(list);
    }
    calls.invoke();
}
