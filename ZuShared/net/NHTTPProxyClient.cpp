#include "ZuShared/net/NHTTPProxyClient.h"

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NHTTPMessageInputStream.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NHTTPProxyClient"

N_REGISTER_CLASS(NHTTPProxyClient, NProxyClient, 1);

namespace {

constexpr int32_t kProxyStatusOK = 200;
constexpr int32_t kProxyStatusAuthRequired = 407;

// The target's host as the request line and the Host field write it: an
// IPv6 address in brackets; null for a host that would break the line (a
// blank, a control character, text outside ASCII).
void proxyTargetHost(NString* host, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!host || !host->length())
        return;
    bool colon = false;
    for (uint64_t i = 0; i < host->length(); ++i) {
        NChar unit = host->characterAtIndex(i);
        if (unit <= 0x20 || unit >= 0x7F)
            return;
        colon = colon || unit == ':';
    }
    if (!colon || host->hasPrefix(NSTR("["))) {
        out = host;
        return;
    }
    NSmartPtr<NMutableString> bracketed;
    NMutableString::withString(NSTR("["), bracketed);
    bracketed->appendString(host);
    bracketed->appendUTF8String("]");
    out = bracketed.get();
}

// "Basic " and the Base64 form of the UTF-8 text user ":" password; null
// when the text cannot be encoded.
void proxyBasicCredentials(NString* user, NString* password, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NMutableString> joined;
    NMutableString::withString(user, joined);
    joined->appendUTF8String(":");
    joined->appendString(password);
    NSmartPtr<NData> bytes;
    joined->dataUsingEncoding(kNStringEncodingUTF8, bytes);
    if (!bytes)
        return;
    NSmartPtr<NString> encoded;
    NBase64Encode(bytes, encoded);
    NSmartPtr<NMutableString> value;
    NMutableString::withString(NSTR("Basic "), value);
    value->appendString(encoded);
    out = value.get();
}

} // namespace

NHTTPProxyClient::NHTTPProxyClient() = default;

NHTTPProxyClient::~NHTTPProxyClient()
{
    // Nothing may call back into a client that is gone.
    if (m_writing) {
        if (MOutputStreamAsyncWrite* writer = NCast<MOutputStreamAsyncWrite>(m_output))
            writer->cancelAsyncWrite();
    }
    stopResponseStream();
}

void NHTTPProxyClient::stopResponseStream()
{
    if (!m_responseStream)
        return;
    m_responseStream->cancelRead();
    m_responseStream->headerListeners().removeTarget(this);
}

bool NHTTPProxyClient::canHandle(NProxyInfo* proxy)
{
    if (!proxy)
        return false;
    NSmartPtr<NString> scheme;
    proxy->scheme(scheme);
    return scheme && (scheme->isEqual(NSTR("http")) || scheme->isEqual(NSTR("https")));
}

void NHTTPProxyClient::connectRequest(NHostEndpoint* target, NString* user, NString* password, NSmartPtr<NData>& out,
    bool* authorizes)
{
    out = nullptr;
    if (authorizes)
        *authorizes = false;
    if (!target || target->port() < 0 || target->port() > 65535)
        return;
    NSmartPtr<NString> host;
    proxyTargetHost(target->hostNoRetain(), host);
    if (!host)
        return;
    NSmartPtr<NNumber> port;
    NNumber::withInt64(target->port(), port);
    NSmartPtr<NURL> url;
    NURL::withComponents(NSTR("http"), host, port, nullptr, nullptr, nullptr, nullptr, url);
    if (!url)
        return;
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(url, NSTR("CONNECT"), nullptr, nullptr, nullptr, nullptr, request);
    if (user && password) {
        NSmartPtr<NString> credentials;
        proxyBasicCredentials(user, password, credentials);
        if (credentials) {
            NSmartPtr<NHTTPHeader> header;
            request->header(header);
            (void)header->setValue(NSTR("Proxy-Authorization"), credentials); // Base64 text only
            if (authorizes)
                *authorizes = true;
        } else {
            NLog(kModule, nullptr, 3, "Bad data in proxy username/password");
        }
    }
    request->message(false, out);
}

NResult NHTTPProxyClient::buildRequest(NHostEndpoint* target, NString* user, NString* password,
    NSmartPtr<NData>& out, bool* authorized)
{
    connectRequest(target, user, password, out, authorized);
    if (out)
        return NResult { kNResultOK };
    NLog(kModule, this, 1, "no CONNECT request can name the target %N", target);
    return NResult { kNResultInvalidArguments };
}

int32_t NHTTPProxyClient::resultForStatus(int32_t status, bool authorized)
{
    if (status == kProxyStatusOK)
        return kNResultOK;
    if (status == kProxyStatusAuthRequired)
        return authorized ? kNResultProxyInvalidAuthType : kNResultProxyAuthRequired;
    return kNResultProxyFailed;
}

NResult NHTTPProxyClient::connect(NString* scheme, NInputStream* input, NOutputStream* output, NHostEndpoint* target,
    NString* user, NString* password)
{
    NMutexLocker locker(m_mutex);
    m_input = input;
    m_output = output;
    if (scheme && scheme->isEqual(NSTR("http")))
        return NResult { kNResultOK };
    if (!scheme || !scheme->isEqual(NSTR("https"))) {
        NLog(kModule, this, 3, "Unknown scheme for http proxy %N, ignoring", scheme);
        return NResult { kNResultOK };
    }
    if (!input || !output)
        return NResult { kNResultFail };
    NSmartPtr<NData> request;
    bool authorized = false;
    NResult built = buildRequest(target, user, password, request, &authorized);
    if (built.failed())
        return built;
    NSmartPtr<NInputStream> in = m_input;
    NSmartPtr<NOutputStream> out = m_output;
    locker.unlock();
    NResult written = out->write(request->bytes(), request->length());
    if (written.failed())
        return written;
    // One byte at a time: the tunnel's first bytes stay in the stream.
    NSmartPtr<NHTTPMessage> answer;
    NHTTPMessage::createResponseParser(answer);
    NResult read = answer->readHeaderFrom(in);
    if (read.failed())
        return read;
    return NResult { resultForStatus(answer->statusCode(), authorized) };
}

NResult NHTTPProxyClient::connectAsync(NRunLoop* runLoop, NString* scheme, NInputStream* input,
    NOutputStream* output, NHostEndpoint* target, NString* user, NString* password,
    NSmartPtr<NProxyClientCompletion> completion)
{
    NMutexLocker locker(m_mutex);
    m_runLoop = runLoop;
    m_input = input;
    m_output = output;
    m_user = user;
    if (scheme && scheme->isEqual(NSTR("http"))) {
        locker.unlock();
        callCompletion(completion, kNResultOK);
        return NResult { kNResultOK };
    }
    if (!scheme || !scheme->isEqual(NSTR("https")) || !runLoop || !input || !output)
        return NResult { kNResultFail };
    MOutputStreamAsyncWrite* writer = NCast<MOutputStreamAsyncWrite>(output);
    if (!writer)
        return NResult { kNResultFail };
    NSmartPtr<NData> request;
    bool authorized = false;
    NResult built = buildRequest(target, user, password, request, &authorized);
    if (built.failed())
        return built;
    m_completion = completion;
    m_authorized = authorized;
    m_tunnelReady = false;
    m_writing = true;
    NResult started = writer->writeAsync(runLoop, request->bytes(), request->length(),
        NOutputStreamWriteCompletion::create(this, &NHTTPProxyClient::onRequestWritten));
    if (started.failed()) {
        m_writing = false;
        m_completion = nullptr;
        return started;
    }
    return NResult { kNResultOK };
}

void NHTTPProxyClient::onRequestWritten(NSmartPtr<NOutputStream>, NResult result)
{
    NMutexLocker locker(m_mutex);
    m_writing = false;
    if (!m_completion)
        return; // cancelled meanwhile
    if (result.failed()) {
        locker.unlock();
        finishAsync(result.m_code);
        return;
    }
    stopResponseStream();
    NHTTPMessageInputStream::create(m_input, NHTTPMessageMode::Response, m_responseStream);
    m_responseStream->headerListeners().add(this, &NHTTPProxyClient::onResponseHeader);
    NSmartPtr<NHTTPMessageInputStream> responseStream = m_responseStream;
    NSmartPtr<NRunLoop> runLoop = m_runLoop;
    // Unlocked: buffered bytes would reach the listener from inside the call.
    locker.unlock();
    responseStream->readMessageAsync(runLoop);
}

void NHTTPProxyClient::onResponseHeader(NSmartPtr<NHTTPMessageInputStream> stream, NResult result)
{
    NMutexLocker locker(m_mutex);
    if (!m_completion || stream != m_responseStream)
        return;
    int32_t code = result.m_code;
    if (result.ok()) {
        NSmartPtr<NHTTPResponse> response;
        stream->response(response);
        if (!response) {
            code = kNResultProxyFailed;
        } else {
            code = resultForStatus(response->statusCode(), m_authorized);
            if (code < 0) {
                NSmartPtr<NString> phrase;
                response->reasonPhrase(phrase);
                NLog(kModule, this, 3, "proxy refused the tunnel: %d %N", response->statusCode(), phrase);
            }
        }
        m_tunnelReady = code == kNResultOK;
    }
    locker.unlock();
    finishAsync(code);
}

void NHTTPProxyClient::finishAsync(int32_t code)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NProxyClientCompletion> completion = std::move(m_completion);
    locker.unlock();
    callCompletion(completion, code);
}

void NHTTPProxyClient::cancelAsync()
{
    NMutexLocker locker(m_mutex);
    m_completion = nullptr;
    NSmartPtr<NHTTPMessageInputStream> responseStream = m_responseStream;
    locker.unlock();
    if (responseStream)
        responseStream->cancelRead();
}

void NHTTPProxyClient::inputStream(NSmartPtr<NInputStream>& out)
{
    NMutexLocker locker(m_mutex);
    if (m_tunnelReady && m_responseStream)
        out = m_responseStream.get();
    else
        out = m_input;
}

void NHTTPProxyClient::outputStream(NSmartPtr<NOutputStream>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_output;
}

void NHTTPProxyClient::cancel()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NInputStream> input = m_input;
    NSmartPtr<NOutputStream> output = m_output;
    NSmartPtr<NHTTPMessageInputStream> responseStream = m_responseStream;
    locker.unlock();
    if (responseStream)
        responseStream->close();
    if (input)
        input->close();
    if (output)
        output->close();
}
