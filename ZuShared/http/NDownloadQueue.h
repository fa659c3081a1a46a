#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NDownloadQueue;
class NError;
class NFileHandle;
class NHTTPConnection;
class NHTTPCookieManager;
class NHTTPRequest;
class NHTTPResponse;
class NMutableArray;
class NMutableData;
class NString;
class NDownloadQueueItem;
class NWeakReference;

// Told about the items of a download queue, on the exchange thread of the
// item's connection. The queue holds it weakly and retains it for each
// call: an owner that lets go of it meanwhile (or cancels) is never called
// after it has gone, and one whose call is under way goes after the call.
class MDownloadQueueDelegate : public MObject {
    N_INTERFACE(MDownloadQueueDelegate, MObject)
public:
    // A body chunk was stored; received, response and data are current.
    virtual void downloadProgress(NDownloadQueue* queue, NDownloadQueueItem* item) = 0;
    // Complete; already out of the queue, its file closed.
    virtual void downloadFinished(NDownloadQueue* queue, NDownloadQueueItem* item) = 0;
    // Failed with the code (-600 bad URL or status, -500 storing failed, or
    // the connection's failure); already out of the queue.
    virtual void downloadFailed(NDownloadQueue* queue, NDownloadQueueItem* item, int32_t code) = 0;
};

// One download: into memory, or into a file at the destination path.
class NDownloadQueueItem : public NObject {
    N_CLASS(NDownloadQueueItem, NObject)
public:
    NDownloadQueueItem(NString* url, NObject* context);
    NDownloadQueueItem(NString* url, NString* destinationPath, NObject* context);
    ~NDownloadQueueItem() override;

    // The response's Content-Length (any letter case); -1 before a
    // response, without one or when it is no number.
    int64_t expectedLength();

    NSmartPtr<NString> m_url;
    NSmartPtr<NObject> m_context;
    NSmartPtr<NHTTPResponse> m_response;
    NSmartPtr<NWeakReference> m_delegate; // the delegate's, set by addItem
    int64_t m_received = 0;
    NSmartPtr<NString> m_destinationPath;
    NSmartPtr<NFileHandle> m_file;
    NSmartPtr<NMutableData> m_data;
};

// Downloads its items one after another over HTTP. addItem, cancelItem and
// cancelAll may come from any thread while a download's handlers run on its
// connection's thread: a lock guards the items, the running flag and the
// connection, and callbacks of a connection the queue has replaced or
// dropped are ignored. The delegate is called without the lock.
class NDownloadQueue : public NObject {
    N_CLASS(NDownloadQueue, NObject)
public:
    NDownloadQueue();
    ~NDownloadQueue() override;

    void setCookieManager(NHTTPCookieManager* jar);
    void addItem(NDownloadQueueItem* item, MDownloadQueueDelegate* delegate);
    void cancelItem(NDownloadQueueItem* item);
    void cancelAll();
    uint64_t count();

protected:
    virtual void onResponse(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPResponse> response);
    virtual void onData(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NData> data);
    virtual void onFinished(NSmartPtr<NHTTPConnection> connection);
    virtual void onFailure(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NError> error);
    virtual NSmartPtr<NHTTPRequest> onRedirect(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPRequest> proposed,
        NSmartPtr<NHTTPResponse> response);

private:
    void startNext();
    // The head when `connection` is the current one and the queue runs.
    NSmartPtr<NDownloadQueueItem> currentHead(NHTTPConnection* connection);
    // Removes the head, tells the delegate (nothing for code 0 means
    // finished), clears running and starts the next item.
    void endHead(NDownloadQueueItem* item, int32_t code);
    static NResult storeChunk(NDownloadQueueItem* item, NData* data);

    NMutexInlineRec m_lock;
    NSmartPtr<NMutableArray> m_items;
    NSmartPtr<NHTTPCookieManager> m_cookieJar;
    NSmartPtr<NHTTPConnection> m_connection;
    bool m_running = false;
};
