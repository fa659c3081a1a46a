#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class MQVClipboardPromiseKeeperDataSource;
class NArray;
class QVClipboard;
class QVFileContract;

// A callback of the provider's listener lists: no arguments.
using QVClipboardProviderListener = NSelectorBase<void()>;

// The local clipboard as the clipboard server sees it: what the local side
// can do, a notice when the local clipboard changed, reading and writing it,
// and keeping promises (types of a remote clipboard offered to local
// applications without their data, fetched when one of them pastes).
//
// Every operation may be called from any thread. Listeners are called
// without the provider's lock held, on the thread that noticed the change.
class MQVClipboardProvider : public MObject {
    N_INTERFACE(MQVClipboardProvider, MObject)
public:
    // Local changes can be detected and pushed to the other side.
    virtual bool isAutoSyncAvailable() = 0;
    // The clipboard can be read and written on request.
    virtual bool isGetSetAvailable() = 0;
    // Remote clipboards can be offered to local applications as promises.
    virtual bool supportsPromises() = 0;
    // A kept promise for which no data arrived is no failure.
    virtual bool acceptsEmptyPromiseData() = 0;
    // A folder for received files exists.
    virtual bool hasFilesFolder() = 0;
    // Writes the clipboard to the local pasteboard: 0 or a negative code.
    virtual NResult setClipboard(QVClipboard* clipboard) = 0;
    // Offers the types to local applications on behalf of the data source,
    // or, with a receiving file contract, hands the contract to a runner.
    virtual NResult makePromises(MQVClipboardPromiseKeeperDataSource* dataSource, NArray* types,
        QVFileContract* contract, NArray* sourceIds)
        = 0;
    // The data of the type last asked for has arrived.
    virtual NResult keepPromise(MQVClipboardPromiseKeeperDataSource* dataSource, QVClipboard* clipboard) = 0;
    // Withdraws the promises of the data source when they are the current ones.
    virtual void cancel(MQVClipboardPromiseKeeperDataSource* dataSource) = 0;
    // Withdraws the promises and refuses every later request. Nothing here.
    virtual void stopPromiseKeeping() { }
    // A new clipboard with the data of every local type, or null.
    virtual void clipboard(NSmartPtr<QVClipboard>& out) = 0;
    // A new clipboard listing the local types without their data, with the
    // file-contract proposal of copied files; or null.
    virtual void promisedClipboard(NSmartPtr<QVClipboard>& out) = 0;
    // A new clipboard with the data of these types, or null.
    virtual void clipboardWithTypes(NArray* types, NSmartPtr<QVClipboard>& out) = 0;

    // The local clipboard changed.
    virtual void addClipboardModifiedListener(NSmartPtr<QVClipboardProviderListener> listener) = 0;
    virtual void removeClipboardModifiedListeners(const void* target) = 0;
    // The availability flags changed.
    virtual void addStatusChangedListener(NSmartPtr<QVClipboardProviderListener> listener) = 0;
    virtual void removeStatusChangedListeners(const void* target) = 0;

    template<typename T, typename Method>
    void addClipboardModifiedListener(T* target, Method method)
    {
        addClipboardModifiedListener(QVClipboardProviderListener::create(target, method));
    }
    template<typename T, typename Method>
    void addStatusChangedListener(T* target, Method method)
    {
        addStatusChangedListener(QVClipboardProviderListener::create(target, method));
    }
};
