#include "ZuShared/net/NWebSocketClientGeneric.h"

#include <cctype>
#include <string>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/coding/NSHA.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NHTTPMessageInputStream.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/net/NSocketConnector.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NWebSocketClientGeneric"

N_REGISTER_CLASS(NWebSocketClientGeneric, NWebSocketClient, 1);

namespace {

constexpr int32_t kWsStatusSwitchingProtocols = 101;
constexpr const char* kWsAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kWsKeyBytes = 16;

std::string wsLower(NString* text)
{
    std::string value = text ? text->stdString() : std::string();
    for (char& c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

std::string wsTrim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Whether a Connection value's token list names "upgrade".
bool wsConnectionUpgrades(NString* value)
{
    std::string tokens = wsLower(value);
    size_t start = 0;
    while (start <= tokens.size()) {
        size_t comma = tokens.find(',', start);
        if (comma == std::string::npos)
            comma = tokens.size();
        if (wsTrim(tokens.substr(start, comma - start)) == "upgrade")
            return true;
        start = comma + 1;
    }
    return false;
}

// The URL's host without the brackets of an IPv6 address.
void wsBareHost(NURL* url, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!url)
        return;
    NSmartPtr<NString> host;
    url->host(host);
    if (!host || !host->length())
        return;
    std::string text = host->stdString();
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        NString::withCString(text.substr(1, text.size() - 2).c_str(), out);
        return;
    }
    out = host;
}

void wsDescribe(NObject* object, std::string& out)
{
    NSmartPtr<NString> description;
    if (object)
        object->description(description);
    out = description ? description->stdString() : std::string("(none)");
}

} // namespace

NWebSocketClientGeneric::NWebSocketClientGeneric()
{
    uint8_t random[kWsKeyBytes] = {};
    if (NRandom::systemRandomBytes(random, sizeof random) != 0)
        NLog(kModule, this, 1, "no random bytes for the websocket key");
    NSmartPtr<NMutableString> key;
    NBase64EncodeBytes(random, sizeof random, key);
    m_key = key.get();
}

NWebSocketClientGeneric::~NWebSocketClientGeneric()
{
    close();
}

void NWebSocketClientGeneric::key(NSmartPtr<NString>& out)
{
    out = m_key;
}

void NWebSocketClientGeneric::setProxy(NProxyInfo* proxy)
{
    NMutexLocker locker(m_mutex);
    m_proxy = proxy;
}

void NWebSocketClientGeneric::setExtraHeaders(NDictionary* headers)
{
    NMutexLocker locker(m_mutex);
    m_extraHeaders = headers;
}

void NWebSocketClientGeneric::setTLSFlags(uint32_t flags)
{
    NMutexLocker locker(m_mutex);
    m_tlsFlags = flags;
}

void NWebSocketClientGeneric::url(NSmartPtr<NURL>& out)
{
    out = m_url;
}

void NWebSocketClientGeneric::inputStream(NSmartPtr<NWebSocketInputStream>& out)
{
    out = m_inputStream;
}

void NWebSocketClientGeneric::outputStream(NSmartPtr<NWebSocketOutputStream>& out)
{
    out = m_outputStream;
}

void NWebSocketClientGeneric::cancel()
{
    NMutexLocker locker(m_mutex);
    if (m_connector)
        m_connector->cancel();
    NSmartPtr<NInputStream> input = m_transportInput;
    NSmartPtr<NOutputStream> output = m_transportOutput;
    locker.unlock();
    // A blocking connect past the connector waits on these.
    if (input)
        input->close();
    if (output)
        output->close();
}

void NWebSocketClientGeneric::close()
{
    NMutexLocker locker(m_mutex);
    m_completion = nullptr;
    NSmartPtr<NSocketConnector> connector = m_connector;
    NSmartPtr<NHTTPMessageInputStream> reader = m_responseReader;
    MOutputStreamAsyncWrite* writer = m_writing ? m_transportAsyncWriter : nullptr;
    NSmartPtr<NOutputStream> writerOwner = m_transportOutput; // keeps the writer alive
    NSmartPtr<NWebSocketInputStream> input = m_inputStream;
    NSmartPtr<NWebSocketOutputStream> output = m_outputStream;
    m_writing = false;
    locker.unlock();
    if (connector)
        connector->stopAsync();
    if (reader) {
        reader->cancelRead();
        reader->headerListeners().removeTarget(this);
    }
    if (writer)
        writer->cancelAsyncWrite();
    if (input)
        input->cancelAsyncRead();
    if (output)
        output->cancelAsyncWrite();
}

void NWebSocketClientGeneric::buildUpgradeRequest(NURL* url, NString* key, NSmartPtr<NData>& out)
{
    out = nullptr;
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(url, NSTR("GET"), NSTR("HTTP/1.1"), nullptr, nullptr, nullptr, request);
    if (!request)
        return;
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    (void)header->setValue(NSTR("Upgrade"), NSTR("websocket"));
    (void)header->setValue(NSTR("Sec-WebSocket-Key"), key);
    (void)header->setValue(NSTR("Sec-WebSocket-Version"), NSTR("13"));
    (void)header->setValue(NSTR("Connection"), NSTR("Upgrade"));
    NSmartPtr<NDictionary> extras;
    {
        NMutexLocker locker(m_mutex);
        extras = m_extraHeaders;
    }
    if (extras) {
        NSmartPtr<NMutableArray> names;
        extras->allKeys(names);
        for (uint64_t i = 0; names && i < names->count(); ++i) {
            NString* name = NCast<NString>(names->objectAtIndexNoRetain(i));
            NSmartPtr<NObject> value;
            extras->objectForKey(names->objectAtIndexNoRetain(i), value);
            NString* text = NCast<NString>(value.get());
            if (!name || !text)
                continue;
            if (header->setValue(name, text).failed())
                NLog(kModule, this, 1, "extra header %N refused", name);
        }
    }
    request->message(false, out);
}

NResult NWebSocketClientGeneric::checkResponse(NHTTPResponse* response)
{
    if (!response || response->statusCode() != kWsStatusSwitchingProtocols)
        return NResult { kNResultFail };
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    NSmartPtr<NString> connection, upgrade, accept;
    if (header) {
        header->value(NSTR("connection"), connection);
        header->value(NSTR("upgrade"), upgrade);
        header->value(NSTR("sec-websocket-accept"), accept);
    }
    if (!wsConnectionUpgrades(connection) || wsTrim(wsLower(upgrade)) != "websocket" || !accept) {
        NLog(kModule, this, 3, "web socket response fail");
        return NResult { kNResultFail };
    }
    std::string keyed = m_key->stdString() + kWsAcceptGUID;
    NSmartPtr<NData> keyBytes, expected, received;
    NData::withBytes(keyed.data(), keyed.size(), keyBytes);
    NSHA::sha1OfData(keyBytes, expected);
    NBase64Decode(accept, received);
    if (!expected || !received || !expected->isEqual(received)) {
        NLog(kModule, this, 3, "accept key fail");
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}

int32_t NWebSocketClientGeneric::prepare(NURL* url, NSmartPtr<NString>& host, int64_t* port)
{
    m_url = url;
    m_inputStream = nullptr;
    m_outputStream = nullptr;
    m_transportInput = nullptr;
    m_transportOutput = nullptr;
    m_transportAsyncWriter = nullptr;
    m_responseReader = nullptr;
    if (!url)
        return kNResultFail;
    NSmartPtr<NNumber> number;
    url->port(number);
    wsBareHost(url, host);
    if (!number || !host)
        return kNResultFail;
    *port = number->int64Value();
    NSmartPtr<NString> scheme;
    url->scheme(scheme);
    std::string name = wsLower(scheme);
    m_useTLS = name == "wss" || name == "https";
    NSocketConnector::create(m_connector);
    m_connector->setProxy(m_proxy);
    return kNResultOK;
}

int32_t NWebSocketClientGeneric::startTransport(const char* missingMessage)
{
    m_connector->inputStream(m_transportInput);
    m_connector->outputStream(m_transportOutput);
    if (!m_transportInput || !m_transportOutput)
        return kNResultFail;
    if (!m_useTLS)
        return kNResultOK;
    NSmartPtr<NSSLStream> tls;
    NSSLStream::newInstance(tls);
    if (!tls) {
        NLog(kModule, this, 2, "%s", missingMessage);
        return kNResultFail;
    }
    NSmartPtr<NString> host;
    wsBareHost(m_url, host);
    NResult started = tls->startClient(m_transportInput, m_transportOutput, host, m_tlsFlags);
    if (started.failed())
        return started.m_code;
    NSmartPtr<NSSLInputStream> input;
    NSmartPtr<NSSLOutputStream> output;
    tls->inputStream(input);
    tls->outputStream(output);
    m_transportInput = input.get();
    m_transportOutput = output.get();
    return kNResultOK;
}

void NWebSocketClientGeneric::makeFramingStreams(NInputStream* input)
{
    NWebSocketInputStream::create(input, m_inputStream);
    NWebSocketOutputStream::create(m_transportOutput, NWebSocketRole::Client, m_outputStream);
}

NResult NWebSocketClientGeneric::connect(NURL* url, double seconds)
{
    NSmartPtr<NString> host;
    int64_t port = 0;
    NSmartPtr<NSocketConnector> connector;
    {
        NMutexLocker locker(m_mutex);
        if (prepare(url, host, &port) < 0)
            return NResult { kNResultFail };
        connector = m_connector;
    }
    NSmartPtr<NHostEndpoint> endpoint;
    NHostEndpoint::create(host, port, endpoint);
    NResult connected = connector->connect(endpoint, nullptr, seconds);
    if (connected.failed())
        return connected;

    NSmartPtr<NData> request;
    NSmartPtr<NInputStream> input;
    NSmartPtr<NOutputStream> output;
    {
        NMutexLocker locker(m_mutex);
        int32_t started = startTransport("SSL requested, but failed to create SSL stream");
        if (started < 0)
            return NResult { started };
        input = m_transportInput;
        output = m_transportOutput;
    }
    buildUpgradeRequest(url, m_key, request);
    if (!request)
        return NResult { kNResultFail };
    // On TLS this first write runs the handshake and the server's check.
    NResult written = output->write(request->bytes(), request->length());
    if (written.failed())
        return written;
    // One byte at a time: the first frames stay in the stream.
    NSmartPtr<NHTTPMessage> answer;
    NHTTPMessage::createResponseParser(answer);
    NResult read = answer->readHeaderFrom(input);
    if (read.failed())
        return read;
    NSmartPtr<NHTTPResponse> response;
    NHTTPResponse::createWithMessage(answer, response);
    if (!response)
        return NResult { kNResultFail };
    if (checkResponse(response).failed()) {
        std::string description;
        wsDescribe(response, description);
        NLog(kModule, this, 3, "Check response failed %s", description.c_str());
        return NResult { kNResultFail };
    }
    NMutexLocker locker(m_mutex);
    makeFramingStreams(input);
    return NResult { kNResultOK };
}

NResult NWebSocketClientGeneric::connectAsync(NRunLoop* runLoop, NURL* url,
    NSmartPtr<NWebSocketClientCompletion> completion)
{
    NSmartPtr<NString> host;
    int64_t port = 0;
    NSmartPtr<NSocketConnector> connector;
    {
        NMutexLocker locker(m_mutex);
        if (!runLoop || prepare(url, host, &port) < 0)
            return NResult { kNResultFail };
        m_completion = std::move(completion);
        m_runLoop = runLoop;
        connector = m_connector;
    }
    return connector->connectAsync(runLoop, host, port,
        NSocketConnectorCompletion::create(this, &NWebSocketClientGeneric::onConnected), nullptr);
}

void NWebSocketClientGeneric::onConnected(NSmartPtr<NSocketConnector>, NResult result)
{
    if (result.failed()) {
        NLog(kModule, this, 3, "TCP connect failed");
        finish(result.m_code);
        return;
    }
    NMutexLocker locker(m_mutex);
    int32_t started = startTransport("Failed to create SSL stream");
    if (started < 0) {
        if (m_useTLS)
            NLog(kModule, this, 3, "SSL stream init fail");
        locker.unlock();
        finish(started);
        return;
    }
    m_transportAsyncWriter = NCast<MOutputStreamAsyncWrite>(m_transportOutput.get());
    if (!m_transportAsyncWriter) {
        NLog(kModule, this, 3, "async write is required");
        locker.unlock();
        finish(kNResultFail);
        return;
    }
    NSmartPtr<NData> request;
    NSmartPtr<NURL> url = m_url;
    buildUpgradeRequest(url, m_key, request);
    if (!request) {
        locker.unlock();
        finish(kNResultFail);
        return;
    }
    MOutputStreamAsyncWrite* writer = m_transportAsyncWriter;
    NSmartPtr<NOutputStream> writerOwner = m_transportOutput;
    NSmartPtr<NRunLoop> runLoop = m_runLoop;
    m_writing = true;
    locker.unlock();
    // With TLS this starts the handshake; its failure reaches
    // onRequestWritten, perhaps before this returns.
    NResult writing = writer->writeAsync(runLoop, request->bytes(), request->length(),
        NOutputStreamWriteCompletion::create(this, &NWebSocketClientGeneric::onRequestWritten));
    if (writing.failed()) {
        NLog(kModule, this, 3, "Write request failed");
        finish(writing.m_code);
    }
}

void NWebSocketClientGeneric::onRequestWritten(NSmartPtr<NOutputStream>, NResult result)
{
    NMutexLocker locker(m_mutex);
    m_writing = false;
    if (!m_completion)
        return; // closed meanwhile
    if (result.failed()) {
        NLog(kModule, this, 3, "Write request failed");
        locker.unlock();
        finish(result.m_code);
        return;
    }
    if (m_responseReader)
        return; // the answer is already being read
    NHTTPMessageInputStream::create(m_transportInput, NHTTPMessageMode::Response, m_responseReader);
    m_responseReader->headerListeners().add(this, &NWebSocketClientGeneric::onResponse);
    NSmartPtr<NHTTPMessageInputStream> reader = m_responseReader;
    NSmartPtr<NRunLoop> runLoop = m_runLoop;
    // Unlocked: buffered bytes reach the listener from inside the call.
    locker.unlock();
    reader->readMessageAsync(runLoop);
}

void NWebSocketClientGeneric::onResponse(NSmartPtr<NHTTPMessageInputStream> stream, NResult result)
{
    NMutexLocker locker(m_mutex);
    if (!m_completion || stream != m_responseReader)
        return;
    if (result.failed()) {
        NLog(kModule, this, 3, "Read response failed");
        locker.unlock();
        finish(result.m_code);
        return;
    }
    NSmartPtr<NHTTPResponse> response;
    stream->response(response);
    locker.unlock();
    if (checkResponse(response).failed()) {
        std::string description;
        wsDescribe(response, description);
        NLog(kModule, this, 3, "check response failed %s", description.c_str());
        finish(kNResultFail);
        return;
    }
    {
        NMutexLocker relock(m_mutex);
        makeFramingStreams(m_responseReader);
    }
    finish(kNResultOK);
}

void NWebSocketClientGeneric::finish(int32_t code)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NWebSocketClientCompletion> completion = std::move(m_completion);
    locker.unlock();
    if (!completion || !completion->retainTargetUnlessReleased())
        return;
    completion->invoke(this, NResult { code });
    completion->releaseTarget();
}
