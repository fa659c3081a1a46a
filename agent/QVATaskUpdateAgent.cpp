#include "agent/QVATaskUpdateAgent.h"

#include <sys/stat.h>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NSystemDirectories.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/thread/NThread.h"
#include "ZuShared/thread/NTimer.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "QVATaskUpdateAgent"

namespace {

#define kUpdateTokenKey NSTR("updateAgentTaskToken")
#define kUpdateLogPathKey NSTR("updateAgentTaskLogPath")
#define kUpdateSeqKey NSTR("updateAgentTaskSeq")

// States of a report.
constexpr int32_t kUpdateStateWorking = 0;
constexpr int32_t kUpdateStateLaunched = 1;
constexpr int32_t kUpdateStateFinished = 2;
constexpr int32_t kUpdateStateFailed = 3;
// A failed HTTP exchange: the response's status was no success.
constexpr int32_t kUpdateHTTPStatusError = -600;
// The installer's log sent after the restart is at most this long.
constexpr int64_t kUpdateMaxLogLength = int64_t(4) << 20;

void updateNumber(int64_t value, NSmartPtr<NNumber>& out)
{
    NNumber::withInt64(value, out);
}

NSmartPtr<NAppSettings>& updateStoreOverride()
{
    static NSmartPtr<NAppSettings> store;
    return store;
}

void updateStore(NSmartPtr<NAppSettings>& out)
{
    out = updateStoreOverride();
    if (!out)
        NAppSettings::sharedInstance(out);
}

} // namespace

QVATaskUpdateAgent::QVATaskUpdateAgent() = default;

QVATaskUpdateAgent::~QVATaskUpdateAgent()
{
    if (m_progressTimer)
        m_progressTimer->invalidate();
}

void QVATaskUpdateAgent::tag(NSmartPtr<NString>& out)
{
    out = NSTR("updateAgent");
}

void QVATaskUpdateAgent::setStoreForTesting(NAppSettings* store)
{
    updateStoreOverride() = store;
}

void QVATaskUpdateAgent::setTemporaryDirectoryForTesting(NString* path)
{
    NMutexLocker lock(m_mutex);
    m_temporaryDirectory = path;
}

void QVATaskUpdateAgent::setMaximumInstallerLengthForTesting(int64_t bytes)
{
    NMutexLocker lock(m_mutex);
    m_maxInstallerLength = bytes;
}

void QVATaskUpdateAgent::installerPath(NSmartPtr<NString>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_installerPath;
}

void QVATaskUpdateAgent::report(int32_t status, int32_t state, NDictionary* extra, bool finished)
{
    NMutexLocker lock(m_mutex);
    if (m_cancelled)
        return;
    NSmartPtr<NMutableDictionary> result;
    NMutableDictionary::create(result);
    NSmartPtr<NNumber> seq, code, stateNumber;
    NNumber::withUInt64(m_seq++, seq);
    NNumber::withInt(status, code);
    NNumber::withInt(state, stateNumber);
    result->setObjectForKey(seq, NSTR("seq"));
    result->setObjectForKey(code, NSTR("status"));
    result->setObjectForKey(stateNumber, NSTR("state"));
    if (extra)
        result->addEntriesFromDictionary(extra);
    NSmartPtr<QVATask> self(this);
    resultListeners.invoke(self, NSmartPtr<NDictionary>(result.get()), finished);
}

void QVATaskUpdateAgent::reportLine(int32_t status, int32_t state, NString* line, bool finished, NDictionary* extra)
{
    NSmartPtr<NMutableDictionary> entries;
    NMutableDictionary::create(entries);
    if (extra)
        entries->addEntriesFromDictionary(extra);
    NSmartPtr<NMutableDictionary> lines;
    NMutableDictionary::create(lines);
    lines->setObjectForKey(line, NSTR("__internal__"));
    entries->setObjectForKey(lines, NSTR("log_lines"));
    report(status, state, entries, finished);
}

void QVATaskUpdateAgent::fail(int32_t status, NString* line)
{
    NMutexLocker lock(m_mutex);
    m_done = true;
    stopProgress();
    if (m_connection)
        m_connection->cancel();
    reportLine(status, kUpdateStateFailed, line, true);
}

void QVATaskUpdateAgent::stopProgress()
{
    NMutexLocker lock(m_mutex);
    if (m_progressTimer)
        m_progressTimer->invalidate();
    m_progressTimer = nullptr;
}

void QVATaskUpdateAgent::installerFileName(NString* url, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (url) {
        // The text after the last "/", so that nothing of the address can
        // climb out of the folder the installer is saved in.
        uint64_t length = url->length();
        uint64_t start = length;
        while (start > 0 && url->characterAtIndex(start - 1) != '/')
            --start;
        NSmartPtr<NString> name;
        url->substringFromIndex(start, name);
        bool usable = name && name->length() > 0 && !NIsEqual(name, NSTR(".")) && !NIsEqual(name, NSTR(".."));
        for (uint64_t i = 0; usable && i < name->length(); ++i) {
            NChar unit = name->characterAtIndex(i);
            if (unit == '\\' || unit == 0)
                usable = false;
        }
        if (usable)
            out = name;
    }
    if (!out)
        NString::withCString(kFallbackInstallerName, out);
}

void QVATaskUpdateAgent::run(NDictionary* params, double timeout)
{
    NMutexLocker lock(m_mutex);
    if (params) {
        params->getString(NSTR("installer_url"), m_installerURL);
        params->getString(NSTR("log_path"), m_logPath);
    }
    if (!m_installerURL)
        defaultInstallerURL(m_installerURL);
    if (!m_logPath)
        defaultLogPath(m_logPath);
    NLog(kModule, this, 3, "loading installer from [%N].", m_installerURL.get());
    NSmartPtr<NString> line;
    NString::withFormat(line, "downloading installer from [%N]", m_installerURL.get());
    reportLine(0, kUpdateStateWorking, line, false);

    NMutableData::create(m_data);
    m_expectedLength = -1;
    NSmartPtr<NURL> url;
    if (m_installerURL)
        NURL::withString(m_installerURL, url);
    NSmartPtr<NHTTPRequest> request;
    if (url)
        NHTTPRequest::create(url, NSTR("GET"), request);
    if (request)
        NHTTPConnection::newInstance(request, 0, m_connection);
    if (!m_connection) {
        fail(kNResultInvalidArguments, NSTR("invalid URL"));
        return;
    }
    m_connection->responseListeners().addWeak(this, &QVATaskUpdateAgent::onResponse);
    m_connection->dataListeners().addWeak(this, &QVATaskUpdateAgent::onData);
    m_connection->finishedListeners().addWeak(this, &QVATaskUpdateAgent::onFinished);
    m_connection->failureListeners().addWeak(this, &QVATaskUpdateAgent::onFailure);
    m_connection->setRedirectDecision(NHTTPRedirectDecision::createWeak(this, &QVATaskUpdateAgent::onRedirect));
    m_connection->setTimeout(timeout);
    m_connection->start();
}

NSmartPtr<NHTTPRequest> QVATaskUpdateAgent::onRedirect(NSmartPtr<NHTTPConnection>, NSmartPtr<NHTTPRequest> proposed,
    NSmartPtr<NHTTPResponse>)
{
    NLog(kModule, this, 3, "http wants to redirect.");
    return proposed;
}

void QVATaskUpdateAgent::onResponse(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPResponse> response)
{
    NMutexLocker lock(m_mutex);
    if (m_done || m_cancelled || connection.get() != m_connection.get() || !response)
        return;
    NLog(kModule, this, 3, "http got response:");
    NLog(kModule, this, 3, "%N", response.get());
    int32_t status = response->statusCode();
    if (status != 200) {
        NSmartPtr<NString> line;
        NString::withFormat(line, "download error: HTTP status [%d]", status);
        fail(kUpdateHTTPStatusError, line);
        return;
    }
    NSmartPtr<NMutableString> line;
    NMutableString::create(line);
    line->appendUTF8String("got HTTP 200 response");
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    NSmartPtr<NString> lengthText;
    if (header)
        header->value(NSTR("Content-Length"), lengthText);
    int64_t length = -1;
    if (!lengthText || lengthText->getInt64(&length, 10).failed() || length < 1) {
        NLog(kModule, this, 1, "invalid Content-Length: [%N].", lengthText.get());
    } else if (length > m_maxInstallerLength) {
        NSmartPtr<NString> tooLong;
        NString::withFormat(tooLong, "download error: [%lld] bytes is more than an installer may have",
            (long long)length);
        fail(kNResultFileTooLarge, tooLong);
        return;
    } else {
        m_expectedLength = length;
    }
    NSmartPtr<NMutableDictionary> extra;
    NMutableDictionary::create(extra);
    if (m_expectedLength > 0) {
        NSmartPtr<NNumber> expected;
        updateNumber(m_expectedLength, expected);
        extra->setObjectForKey(expected, NSTR("bytes_to_download"));
        NSmartPtr<NString> bytesLine;
        NString::withFormat(bytesLine, "\n[%lld] bytes to download", (long long)m_expectedLength);
        line->appendString(bytesLine);
    }
    NSmartPtr<NObject> frozen;
    line->copy(frozen);
    reportLine(0, kUpdateStateWorking, NCast<NString>(frozen), false, extra);
    stopProgress();
    NTimer::scheduledTimer(NTimerCallback::create(this, &QVATaskUpdateAgent::onProgress), true, nullptr,
        m_progressInterval, m_progressTimer);
}

void QVATaskUpdateAgent::onProgress(NTimer* timer)
{
    NMutexLocker lock(m_mutex);
    if (m_done || m_cancelled || timer != m_progressTimer.get())
        return;
    NSmartPtr<NMutableDictionary> extra;
    NMutableDictionary::create(extra);
    NSmartPtr<NNumber> expected, received;
    if (m_expectedLength > 0) {
        updateNumber(m_expectedLength, expected);
        extra->setObjectForKey(expected, NSTR("bytes_to_download"));
    }
    updateNumber(int64_t(m_data ? m_data->length() : 0), received);
    extra->setObjectForKey(received, NSTR("downloaded_bytes"));
    report(0, kUpdateStateWorking, extra, false);
}

void QVATaskUpdateAgent::onData(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NData> data)
{
    NMutexLocker lock(m_mutex);
    if (m_done || m_cancelled || connection.get() != m_connection.get() || !data)
        return;
    // Without a bound a server could fill memory with an endless body.
    if (int64_t(m_data->length() + data->length()) > m_maxInstallerLength) {
        NSmartPtr<NString> line;
        NString::withFormat(line, "download error: more than [%lld] bytes", (long long)m_maxInstallerLength);
        fail(kNResultFileTooLarge, line);
        return;
    }
    m_data->appendData(data);
}

void QVATaskUpdateAgent::onFinished(NSmartPtr<NHTTPConnection> connection)
{
    NMutexLocker lock(m_mutex);
    if (m_done || m_cancelled || connection.get() != m_connection.get())
        return;
    NLog(kModule, this, 3, "http finished loading.");
    stopProgress();
    if (m_data->length() == 0) {
        fail(kNResultFail, NSTR("download error: empty data"));
        return;
    }
    if (m_expectedLength > 0 && int64_t(m_data->length()) != m_expectedLength) {
        NSmartPtr<NString> line;
        NString::withFormat(line, "download error: [%llu] of [%lld] bytes", (unsigned long long)m_data->length(),
            (long long)m_expectedLength);
        fail(kNResultIncomplete, line);
        return;
    }
    m_done = true;
    m_connection = nullptr;

    NSmartPtr<NString> name, directory;
    installerFileName(m_installerURL, name);
    directory = m_temporaryDirectory;
    if (!directory) {
        NSmartPtr<NSystemDirectories> directories;
        NSystemDirectories::newInstance(directories);
        if (directories)
            directories->temporaryDirectory(directory);
    }
    if (directory && directory->length() > 0)
        directory->stringByAppendingPathComponent(name, m_installerPath);
    else
        m_installerPath = name;
    NLog(kModule, this, 3, "saving installer file to [%N].", m_installerPath.get());
    NSmartPtr<NString> line;
    NString::withFormat(line, "saving installer to [%N]", m_installerPath.get());
    reportLine(0, kUpdateStateWorking, line, false);

    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    NResult written = files ? files->writeFile(m_installerPath, m_data) : NResult { kNResultFail };
    if (written.failed()) {
        NSmartPtr<NString> saveLine;
        NString::withFormat(saveLine, "file save error: [%s]", NResultText(written.m_code));
        reportLine(written.m_code, kUpdateStateFailed, saveLine, true);
        return;
    }
    reportLine(0, kUpdateStateLaunched, NSTR("launching installer."), false);
    savePostMortem();
    NLog(kModule, this, 3, "starting installer thread.");
    NThread::create(NSelectorWithTarget::create(this, &QVATaskUpdateAgent::installerThreadBody), "QVATaskUpdateAgent",
        true, m_installerThread);
    if (m_installerThread)
        m_installerThread->start();
}

void QVATaskUpdateAgent::installerThreadBody()
{
    NMutexLocker lock(m_mutex);
    launchInstaller(m_installerPath);
    NLog(kModule, this, 3, "installer thread finished.");
}

void QVATaskUpdateAgent::onFailure(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NError> error)
{
    NMutexLocker lock(m_mutex);
    if (m_done || m_cancelled || connection.get() != m_connection.get())
        return;
    NLog(kModule, this, 1, "http failed: [%N].", error.get());
    NSmartPtr<NString> line;
    NString::withFormat(line, "download error: HTTP error: [%N]", error.get());
    fail(kNResultFail, line);
}

void QVATaskUpdateAgent::cancel()
{
    NMutexLocker lock(m_mutex);
    NLog(kModule, this, 3, "canceling.");
    m_cancelled = true;
    if (m_connection)
        m_connection->cancel();
    stopProgress();
    cancelInstaller();
}

void QVATaskUpdateAgent::savePostMortem()
{
    NSmartPtr<NAppSettings> store;
    updateStore(store);
    if (!store)
        return;
    NMutexLocker lock(m_mutex);
    store->setOrRemoveObjectForKey(m_token, kUpdateTokenKey);
    store->setOrRemoveObjectForKey(m_logPath, kUpdateLogPathKey);
    NSmartPtr<NNumber> seq;
    NNumber::withUInt64(m_seq, seq);
    store->setObjectForKey(seq, kUpdateSeqKey);
    if (store->synchronize().failed())
        NLog(kModule, this, 1, "failed to save the post-mortem record");
}

void QVATaskUpdateAgent::postMortemToken(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NAppSettings> store;
    updateStore(store);
    if (!store)
        return;
    NSmartPtr<NObject> value;
    store->objectForKey(kUpdateTokenKey, value);
    out = NCast<NString>(value);
}

uint64_t QVATaskUpdateAgent::postMortemSeq()
{
    NSmartPtr<NAppSettings> store;
    updateStore(store);
    if (!store)
        return 0;
    NSmartPtr<NObject> value;
    store->objectForKey(kUpdateSeqKey, value);
    NNumber* seq = NCast<NNumber>(value);
    return seq ? seq->uint64Value() : 0;
}

void QVATaskUpdateAgent::postMortemResult(NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NMutableDictionary> result;
    NMutableDictionary::create(result);
    NSmartPtr<NNumber> status, state;
    NNumber::withInt(0, status);
    NNumber::withInt(kUpdateStateFinished, state);
    result->setObjectForKey(status, NSTR("status"));
    result->setObjectForKey(state, NSTR("state"));
    out = result.get();

    NSmartPtr<NAppSettings> store;
    updateStore(store);
    NSmartPtr<NObject> value;
    if (store)
        store->objectForKey(kUpdateLogPathKey, value);
    NString* path = NCast<NString>(value);
    if (!path)
        return;
    struct stat info {};
    if (stat(path->utf8String(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    if (info.st_size > kUpdateMaxLogLength) {
        NLog(kModule, nullptr, 1, "installer log of %lld bytes left out", (long long)info.st_size);
        return;
    }
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    NSmartPtr<NData> bytes;
    if (files)
        files->contentsAtPath(path, bytes);
    NSmartPtr<NString> text;
    if (bytes)
        NString::withData(bytes, kNStringEncodingUTF8, text);
    if (!text)
        return;
    NSmartPtr<NMutableDictionary> lines;
    NMutableDictionary::create(lines);
    lines->setObjectForKey(text, NSTR("__external__"));
    result->setObjectForKey(lines, NSTR("log_lines"));
}

void QVATaskUpdateAgent::clearPostMortem()
{
    NLog(kModule, nullptr, 3, "clearing post-mortem.");
    NSmartPtr<NAppSettings> store;
    updateStore(store);
    if (!store)
        return;
    store->removeObjectForKey(kUpdateTokenKey);
    store->removeObjectForKey(kUpdateLogPathKey);
    store->removeObjectForKey(kUpdateSeqKey);
    if (store->synchronize().failed())
        NLog(kModule, nullptr, 1, "failed to clear the post-mortem record");
}
