#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "filetransfer/MQVClipboardProvider.h"

class NMutableDictionary;
class NString;

// The platform-neutral part of the local clipboard provider: the
// availability flags, the two listener lists and the reading of a clipboard
// by types. The platform's provider registers with the class factory under
// "QVAgentUserPBHelper"; the clipboard servers share its one instance.
//
// m_mutex guards the flags and the listener lists; listeners are called
// with it released.
class QVAgentUserPBHelper : public NObject, public MQVClipboardProvider {
    N_CLASS(QVAgentUserPBHelper, NObject, MQVClipboardProvider)
public:
    ~QVAgentUserPBHelper() override;

    // The pasteboard item of the type as {type: item}, or null.
    virtual void itemForType(NString* type, NSmartPtr<NMutableDictionary>& out) = 0;
    // Withdraws the promises of the data source when it is the current one.
    virtual void cancelPromiseKeeping(MQVClipboardPromiseKeeperDataSource* dataSource) = 0;

    bool isAutoSyncAvailable() override;
    bool isGetSetAvailable() override;
    bool supportsPromises() override { return false; }
    bool acceptsEmptyPromiseData() override { return false; }
    bool hasFilesFolder() override { return false; }
    // Merges itemForType of every type into one clipboard (file types
    // filtered); null for a null list or when no type gave an item.
    void clipboardWithTypes(NArray* types, NSmartPtr<QVClipboard>& out) override;

    using MQVClipboardProvider::addClipboardModifiedListener;
    using MQVClipboardProvider::addStatusChangedListener;
    void addClipboardModifiedListener(NSmartPtr<QVClipboardProviderListener> listener) override;
    void removeClipboardModifiedListeners(const void* target) override;
    void addStatusChangedListener(NSmartPtr<QVClipboardProviderListener> listener) override;
    void removeStatusChangedListeners(const void* target) override;

    // Whether clipboard synchronisation is allowed at all (it is at first).
    void setEnabled(bool enabled);

protected:
    QVAgentUserPBHelper();

    // Calls every entry of the list, in order, with m_mutex released.
    void invokeListeners(NSelectorList<void()>& list);

    NMutexInlineRec m_mutex;
    NSelectorList<void()> m_clipboardModifiedListeners;
    NSelectorList<void()> m_statusChangedListeners;
    bool m_enabled = true;
    bool m_autoSyncAvailable = false;
    // The next local change notice is the provider's own write.
    bool m_skipNextChange = false;
    bool m_getSetAvailable = false;
};
