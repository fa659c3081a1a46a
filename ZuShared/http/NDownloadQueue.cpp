#include "ZuShared/http/NDownloadQueue.h"

#include <cstdio>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"

#define kModule "DownloadQueueItem"

namespace {

constexpr int32_t kDownloadBadURLOrStatus = -600;
constexpr int32_t kDownloadStoreFailed = -500;

void closeAndDeleteDownload(NDownloadQueueItem* item)
{
    if (!item->m_file)
        return;
    (void)item->m_file->close();
    item->m_file = nullptr;
    if (item->m_destinationPath && item->m_destinationPath->utf8String())
        std::remove(item->m_destinationPath->utf8String());
}

// An item's delegate, retained for one call; empty once the delegate has
// gone.
class HeldDelegate {
public:
    explicit HeldDelegate(NDownloadQueueItem* item)
    {
        if (item->m_delegate)
            item->m_delegate->get(m_object);
        m_delegate = NCast<MDownloadQueueDelegate>(m_object.get());
    }
    explicit operator bool() const { return m_delegate; }
    MDownloadQueueDelegate* operator->() const { return m_delegate; }

private:
    NSmartPtr<NObject> m_object;
    MDownloadQueueDelegate* m_delegate = nullptr;
};

} // namespace

NDownloadQueueItem::NDownloadQueueItem(NString* url, NObject* context)
    : m_url(url)
    , m_context(context)
{
    NMutableData::withCapacity(0, m_data);
}

NDownloadQueueItem::NDownloadQueueItem(NString* url, NString* destinationPath, NObject* context)
    : m_url(url)
    , m_context(context)
    , m_destinationPath(destinationPath)
{
}

NDownloadQueueItem::~NDownloadQueueItem()
{
    m_data = nullptr;
    if (m_file)
        (void)m_file->close();
    m_file = nullptr;
    m_destinationPath = nullptr;
    m_response = nullptr;
    m_context = nullptr;
    m_url = nullptr;
}

int64_t NDownloadQueueItem::expectedLength()
{
    if (!m_response)
        return -1;
    NSmartPtr<NHTTPHeader> header;
    m_response->header(header);
    NSmartPtr<NString> value;
    if (header)
        header->value(NSTR("content-length"), value);
    const char* text = value ? value->utf8String() : nullptr;
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    if (!end || *end || parsed < INT32_MIN || parsed > INT32_MAX)
        return -1;
    return parsed;
}

NDownloadQueue::NDownloadQueue()
{
    NMutableArray::create(m_items);
}

NDownloadQueue::~NDownloadQueue()
{
    NSmartPtr<NHTTPConnection> connection;
    {
        NMutexLocker locker(m_lock);
        connection = std::move(m_connection);
    }
    if (connection)
        connection->cancel();
}

void NDownloadQueue::setCookieManager(NHTTPCookieManager* jar)
{
    NMutexLocker locker(m_lock);
    m_cookieJar = jar;
}

uint64_t NDownloadQueue::count()
{
    NMutexLocker locker(m_lock);
    return m_items->count();
}

void NDownloadQueue::addItem(NDownloadQueueItem* item, MDownloadQueueDelegate* delegate)
{
    if (!item)
        return;
    NSmartPtr<NWeakReference> reference;
    if (delegate)
        delegate->primaryObject()->weakReference(reference);
    {
        NMutexLocker locker(m_lock);
        item->m_delegate = reference;
        m_items->addObject(item);
    }
    startNext();
}

void NDownloadQueue::startNext()
{
    NSmartPtr<NDownloadQueue> protectedThis(this);
    for (;;) {
        NMutexLocker locker(m_lock);
        if (m_running || !m_items->count())
            return;
        NSmartPtr<NDownloadQueueItem> item(NCast<NDownloadQueueItem>(m_items->objectAtIndexNoRetain(0)));
        NLog(kModule, this, 3, "starting [%N].", item->m_url.get());
        NSmartPtr<NURL> url;
        if (item->m_url)
            NURL::withString(item->m_url, url);
        NSmartPtr<NHTTPRequest> request;
        if (url)
            NHTTPRequest::create(url, NSTR("GET"), request);
        NSmartPtr<NHTTPConnection> connection;
        if (request)
            NHTTPConnection::newInstance(request, 0, connection);
        if (!connection) {
            m_items->removeObjectAtIndex(0);
            locker.unlock();
            if (HeldDelegate delegate { item })
                delegate->downloadFailed(this, item, kDownloadBadURLOrStatus);
            continue;
        }
        NSmartPtr<NHTTPConnection> previous = std::move(m_connection);
        m_connection = connection;
        connection->responseListeners().addWeak(this, &NDownloadQueue::onResponse);
        connection->dataListeners().addWeak(this, &NDownloadQueue::onData);
        connection->finishedListeners().addWeak(this, &NDownloadQueue::onFinished);
        connection->failureListeners().addWeak(this, &NDownloadQueue::onFailure);
        connection->setRedirectDecision(NHTTPRedirectDecision::createWeak(this, &NDownloadQueue::onRedirect));
        connection->setCookieManager(m_cookieJar);
        m_running = true;
        locker.unlock();
        // The previous connection has ended; dropping it here only frees it.
        previous = nullptr;
        connection->start();
        return;
    }
}

NSmartPtr<NDownloadQueueItem> NDownloadQueue::currentHead(NHTTPConnection* connection)
{
    NMutexLocker locker(m_lock);
    if (!m_running || connection != m_connection.get() || !m_items->count())
        return nullptr;
    return NSmartPtr<NDownloadQueueItem>(NCast<NDownloadQueueItem>(m_items->objectAtIndexNoRetain(0)));
}

void NDownloadQueue::endHead(NDownloadQueueItem* item, int32_t code)
{
    NSmartPtr<NDownloadQueue> protectedThis(this);
    NSmartPtr<NDownloadQueueItem> held(item);
    {
        NMutexLocker locker(m_lock);
        if (!m_items->count() || m_items->objectAtIndexNoRetain(0) != item)
            return;
        m_items->removeObjectAtIndex(0);
    }
    if (HeldDelegate delegate { item }) {
        if (code == 0)
            delegate->downloadFinished(this, item);
        else
            delegate->downloadFailed(this, item, code);
    }
    {
        NMutexLocker locker(m_lock);
        m_running = false;
    }
    startNext();
}

void NDownloadQueue::onResponse(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPResponse> response)
{
    NSmartPtr<NDownloadQueueItem> item = currentHead(connection.get());
    if (!item)
        return;
    item->m_response = response;
    int32_t status = response ? response->statusCode() : 0;
    if (status < 200 || status > 206)
        endHead(item, kDownloadBadURLOrStatus);
}

NResult NDownloadQueue::storeChunk(NDownloadQueueItem* item, NData* data)
{
    uint64_t length = data ? data->length() : 0;
    if (item->m_data) {
        if (length)
            item->m_data->appendBytes(data->bytes(), length);
        return NResult { kNResultOK };
    }
    if (!item->m_file) {
        NResult opened = NFileHandle::openForWriting(item->m_destinationPath, item->m_file);
        if (opened.m_code != 0 || !item->m_file) {
            item->m_file = nullptr;
            return opened.m_code ? opened : NResult { kNResultFail };
        }
    }
    uint64_t written = 0;
    NResult result = length ? item->m_file->write(data->bytes(), length, &written) : NResult { kNResultOK };
    if (result.m_code != 0)
        return result;
    if (written < length)
        return NResult { kNResultFail };
    return NResult { kNResultOK };
}

void NDownloadQueue::onData(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NData> data)
{
    NSmartPtr<NDownloadQueueItem> item;
    NResult stored { kNResultOK };
    {
        // Under the lock, so that a cancel cannot close the file mid-write.
        NMutexLocker locker(m_lock);
        item = currentHead(connection.get());
        if (!item)
            return;
        stored = storeChunk(item, data);
    }
    if (stored.m_code != 0) {
        NLog(kModule, this, 3, "failed to write %N, error %s.", item->m_url.get(), NResultText(stored.m_code));
        endHead(item, kDownloadStoreFailed);
        return;
    }
    item->m_received += int64_t(data ? data->length() : 0);
    if (HeldDelegate delegate { item })
        delegate->downloadProgress(this, item);
}

void NDownloadQueue::onFinished(NSmartPtr<NHTTPConnection> connection)
{
    NSmartPtr<NDownloadQueueItem> item = currentHead(connection.get());
    if (!item)
        return;
    if (item->m_file) {
        (void)item->m_file->close();
        item->m_file = nullptr;
    }
    endHead(item, 0);
}

void NDownloadQueue::onFailure(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NError> error)
{
    NSmartPtr<NDownloadQueueItem> item = currentHead(connection.get());
    if (!item)
        return;
    int32_t code = error ? error->code() : kNResultFail;
    if (code >= 0)
        code = kNResultFail;
    NLog(kModule, this, 3, "failed to download %N, error %s.", item->m_url.get(), NResultText(code));
    endHead(item, code);
}

NSmartPtr<NHTTPRequest> NDownloadQueue::onRedirect(NSmartPtr<NHTTPConnection>, NSmartPtr<NHTTPRequest> proposed,
    NSmartPtr<NHTTPResponse>)
{
    return proposed;
}

void NDownloadQueue::cancelItem(NDownloadQueueItem* item)
{
    if (!item)
        return;
    NSmartPtr<NHTTPConnection> cancelled;
    {
        NMutexLocker locker(m_lock);
        if (m_running && m_items->count() && m_items->objectAtIndexNoRetain(0) == item) {
            cancelled = std::move(m_connection);
            NSmartPtr<NDownloadQueueItem> held(item);
            closeAndDeleteDownload(item);
            m_items->removeObjectAtIndex(0);
            m_running = false;
        } else {
            m_items->removeObject(item);
        }
    }
    if (cancelled) {
        cancelled->cancel();
        startNext();
    }
}

void NDownloadQueue::cancelAll()
{
    NSmartPtr<NHTTPConnection> cancelled;
    {
        NMutexLocker locker(m_lock);
        cancelled = std::move(m_connection);
        for (uint64_t i = 0; i < m_items->count(); ++i) {
            if (auto* item = NCast<NDownloadQueueItem>(m_items->objectAtIndexNoRetain(i)))
                closeAndDeleteDownload(item);
        }
        m_items->removeAllObjects();
        m_running = false;
    }
    if (cancelled)
        cancelled->cancel();
}
