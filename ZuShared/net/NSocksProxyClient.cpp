#include "ZuShared/net/NSocksProxyClient.h"

#include <cstring>
#include <string>
#include <utility>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NInputStreamAsyncReader.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NSocksProxy"

N_REGISTER_CLASS(NSocksProxyClient, NProxyClient, 1);

namespace {

constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kSocks4Version = 0x04;
constexpr uint8_t kSocksCommandConnect = 0x01;
constexpr uint8_t kSocksMethodNone = 0x00;
constexpr uint8_t kSocksMethodUserPassword = 0x02;
constexpr uint8_t kSocksMethodNoneAcceptable = 0xFF;
constexpr uint8_t kSocksAuthVersion = 0x01;
constexpr uint8_t kSocksAddressIPv4 = 0x01;
constexpr uint8_t kSocksAddressDomain = 0x03;
constexpr uint8_t kSocksAddressIPv6 = 0x04;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint64_t kSocks4RequestHead = 4; // version, command, port
constexpr uint64_t kSocks4ReplyLength = 8;
// What a reply's handler answers when it has started the next write or read.
constexpr int32_t kSocksStepStarted = 1;

void socksAppend(NGrowableArray<uint8_t>& buffer, const void* bytes, uint64_t length)
{
    buffer.replace(buffer.count, 0, static_cast<const uint8_t*>(bytes), length);
}

// The whole text, a zero included.
std::string socksUTF8(NString* text)
{
    return text ? text->encodedBytes() : std::string();
}

// The bytes of a bound address after its type byte, the port included; 0
// for a type this client does not know (a domain name is counted apart).
uint64_t socksBoundAddressLength(uint8_t type)
{
    if (type == kSocksAddressIPv4)
        return 4 + 2;
    if (type == kSocksAddressIPv6)
        return 16 + 2;
    return 0;
}

// A stream whose peer has closed it: its end or failure code; 0 while it
// may still carry a reply. A socket at its end reads as readable with
// nothing to read.
int32_t socksStreamEnded(NInputStream* input)
{
    NResult ready = input->wait(0);
    if (ready.m_code == kNResultSocketEmpty)
        return kNResultOK;
    if (ready.failed())
        return ready.m_code;
    NSmartPtr<NSocket> socket;
    if (MStreamSocketInfo* info = NCast<MStreamSocketInfo>(input))
        info->socket(socket);
    if (socket && socket->bytesAvailable() == 0)
        return kNResultEOF;
    return kNResultOK;
}

} // namespace

NSocksProxyClient::NSocksProxyClient() = default;

NSocksProxyClient::~NSocksProxyClient()
{
    // Nothing may call back into a client that is gone.
    if (m_writing) {
        if (MOutputStreamAsyncWrite* writer = NCast<MOutputStreamAsyncWrite>(m_output))
            writer->cancelAsyncWrite();
    }
    if (m_reader)
        m_reader->cancel();
    if (m_runLoop) {
        if (m_resolveId >= 0)
            m_runLoop->removeResolve(m_resolveId);
        m_runLoop->cancelPerformSelectors(this);
    }
    m_authMessage.freeStorage();
    m_connectMessage.freeStorage();
}

bool NSocksProxyClient::canHandle(NProxyInfo* proxy)
{
    if (!proxy)
        return false;
    NSmartPtr<NString> scheme;
    proxy->scheme(scheme);
    return scheme
        && (scheme->isEqual(NSTR("socks")) || scheme->isEqual(NSTR("socks4")) || scheme->isEqual(NSTR("socks5")));
}

bool NSocksProxyClient::isSocks5(NString* scheme)
{
    return scheme && (scheme->isEqual(NSTR("socks")) || scheme->isEqual(NSTR("socks5")));
}

bool NSocksProxyClient::hasCredentials(NString* user, NString* password)
{
    return user && password && user->length() && password->length();
}

NResult NSocksProxyClient::buildAuthMessage(NGrowableArray<uint8_t>& buffer, NString* user, NString* password)
{
    std::string name = socksUTF8(user);
    std::string secret = socksUTF8(password);
    if (name.size() >= 256) {
        NLog(kModule, nullptr, 3, "username too long");
        return NResult { kNResultFail };
    }
    if (secret.size() >= 256) {
        NLog(kModule, nullptr, 3, "password too long");
        return NResult { kNResultFail };
    }
    buffer.resize(0);
    buffer.append(kSocksAuthVersion);
    buffer.append(uint8_t(name.size()));
    socksAppend(buffer, name.data(), name.size());
    buffer.append(uint8_t(secret.size()));
    socksAppend(buffer, secret.data(), secret.size());
    return NResult { kNResultOK };
}

NResult NSocksProxyClient::buildConnectMessage(NGrowableArray<uint8_t>& buffer, NHostEndpoint* target)
{
    std::string host = target ? socksUTF8(target->hostNoRetain()) : std::string();
    if (host.size() > 255) {
        NLog(kModule, nullptr, 3, "address too long");
        return NResult { kNResultFail };
    }
    // A name that goes on after a zero would reach the proxy as another
    // host than the one asked for, or as one no resolver knows.
    if (host.find('\0') != std::string::npos) {
        NLog(kModule, nullptr, 3, "a host name with a zero character refused");
        return NResult { kNResultFail };
    }
    if (host.empty() || target->port() < 0 || target->port() > 65535) {
        NLog(kModule, nullptr, 3, "no target to connect to");
        return NResult { kNResultFail };
    }
    const uint8_t head[] = { kSocks5Version, kSocksCommandConnect, 0x00, kSocksAddressDomain, uint8_t(host.size()) };
    buffer.resize(0);
    socksAppend(buffer, head, sizeof head);
    socksAppend(buffer, host.data(), host.size());
    buffer.append(uint8_t(target->port() >> 8));
    buffer.append(uint8_t(target->port() & 0xFF));
    return NResult { kNResultOK };
}

NResult NSocksProxyClient::connect(NString* scheme, NInputStream* input, NOutputStream* output,
    NHostEndpoint* target, NString* user, NString* password)
{
    NMutexLocker locker(m_mutex);
    m_input = input;
    m_output = output;
    if (!input || !output)
        return NResult { kNResultFail };
    NSmartPtr<NInputStream> in = m_input;
    NSmartPtr<NOutputStream> out = m_output;
    locker.unlock();
    if (isSocks5(scheme))
        return connectSocks5(in, out, target, user, password);
    return connectSocks4(in, out, target);
}

NResult NSocksProxyClient::connectSocks5(NSmartPtr<NInputStream> input, NSmartPtr<NOutputStream> output,
    NHostEndpoint* target, NString* user, NString* password)
{
    bool credentials = hasCredentials(user, password);
    NGrowableArray<uint8_t> message = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable);
    struct Release {
        NGrowableArray<uint8_t>& array;
        ~Release() { array.freeStorage(); }
    } release { message };

    const uint8_t greetingPlain[] = { kSocks5Version, 0x01, kSocksMethodNone };
    const uint8_t greetingAuth[] = { kSocks5Version, 0x02, kSocksMethodNone, kSocksMethodUserPassword };
    NResult result = credentials ? output->write(greetingAuth, sizeof greetingAuth)
                                 : output->write(greetingPlain, sizeof greetingPlain);
    if (result.failed())
        return result;
    uint8_t reply[260];
    uint64_t got = 0;
    result = input->readFully(reply, 2, &got);
    if (result.failed())
        return result;
    if (reply[0] != kSocks5Version) {
        NLog(kModule, this, 3, "wrong socks version reply");
        return NResult { kNResultProxyFailed };
    }
    if (reply[1] == kSocksMethodNoneAcceptable) {
        NLog(kModule, this, 3, "no valid auth");
        return NResult { kNResultProxyInvalidAuthType };
    }
    if (reply[1] == kSocksMethodUserPassword && credentials) {
        if (buildAuthMessage(message, user, password).failed())
            return NResult { kNResultFail };
        result = output->write(message.items, message.count);
        if (result.failed())
            return result;
        result = input->readFully(reply, 2, &got);
        if (result.failed())
            return result;
        if (reply[1] != 0)
            return NResult { kNResultProxyBadCredentials };
    } else if (reply[1] != kSocksMethodNone) {
        return NResult { kNResultProxyBadCredentials };
    }

    if (buildConnectMessage(message, target).failed())
        return NResult { kNResultFail };
    result = output->write(message.items, message.count);
    if (result.failed())
        return result;
    result = input->readFully(reply, 4, &got);
    if (result.failed())
        return result;
    if (reply[0] != kSocks5Version || reply[1] != 0)
        return NResult { kNResultProxyFailed };
    uint64_t rest = socksBoundAddressLength(reply[3]);
    if (reply[3] == kSocksAddressDomain) {
        result = input->readFully(reply, 1, &got);
        if (result.failed())
            return result;
        rest = uint64_t(reply[0]) + 2;
    } else if (!rest) {
        return NResult { kNResultProxyFailed };
    }
    return input->readFully(reply, rest, &got);
}

NResult NSocksProxyClient::connectSocks4(NSmartPtr<NInputStream> input, NSmartPtr<NOutputStream> output,
    NHostEndpoint* target)
{
    if (!target || target->port() < 0 || target->port() > 65535)
        return NResult { kNResultFail };
    NSmartPtr<NSocketAddressResolverPosix> resolver;
    NSocketAddressResolverPosix::create(resolver);
    NMutexLocker locker(m_mutex);
    if (m_cancelled)
        return NResult { kNResultCancelled };
    m_resolver = resolver.get();
    locker.unlock();
    NSmartPtr<NArray> addresses;
    resolver->resolveAndWait(target->hostNoRetain(), addresses);
    locker.relock();
    m_resolver = nullptr;
    if (m_cancelled)
        return NResult { kNResultCancelled };
    locker.unlock();
    if (!addresses || !addresses->count())
        return NResult { kNResultFail };

    uint8_t request[9] = { kSocks4Version, kSocksCommandConnect, uint8_t(target->port() >> 8),
        uint8_t(target->port() & 0xFF), 0, 0, 0, 0, 0x00 };
    for (uint64_t i = 0; i < addresses->count(); ++i) {
        NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
        if (!address || address->type() != kNSocketAddressTypeIPv4)
            continue;
        uint32_t ipv4 = address->ipv4Address(); // network byte order
        std::memcpy(request + 4, &ipv4, 4);
        NResult result = output->write(request, 8);
        if (result.failed())
            return result;
        result = output->write(request + 8, 1);
        if (result.failed())
            return result;
        uint8_t reply[kSocks4ReplyLength];
        uint64_t got = 0;
        result = input->readFully(reply, sizeof reply, &got);
        if (result.failed())
            return result;
        if (reply[0] != 0)
            return NResult { kNResultProxyFailed };
        if (reply[1] == kSocks4Granted)
            return NResult { kNResultOK };
        NLog(kModule, this, 3, "socks4 answer %d", int(reply[1]));
        // A proxy that closed the connection after its refusal cannot take
        // the next address.
        int32_t ended = socksStreamEnded(input);
        if (ended < 0)
            return NResult { ended };
    }
    return NResult { kNResultFail };
}

NResult NSocksProxyClient::connectAsync(NRunLoop* runLoop, NString* scheme, NInputStream* input,
    NOutputStream* output, NHostEndpoint* target, NString* user, NString* password,
    NSmartPtr<NProxyClientCompletion> completion)
{
    NMutexLocker locker(m_mutex);
    if (!runLoop || !input || !output || !NCast<MOutputStreamAsyncWrite>(output))
        return NResult { kNResultFail };
    m_runLoop = runLoop;
    m_input = input;
    m_output = output;
    m_step = Step::Greeting;
    if (isSocks5(scheme)) {
        // Every message is prepared first: one that cannot be built sends
        // nothing at all.
        m_credentialsOffered = hasCredentials(user, password);
        if (m_credentialsOffered && buildAuthMessage(m_authMessage, user, password).failed())
            return NResult { kNResultFail };
        if (buildConnectMessage(m_connectMessage, target).failed())
            return NResult { kNResultFail };
        m_completion = completion;
        const uint8_t greetingPlain[] = { kSocks5Version, 0x01, kSocksMethodNone };
        const uint8_t greetingAuth[] = { kSocks5Version, 0x02, kSocksMethodNone, kSocksMethodUserPassword };
        if (m_credentialsOffered)
            sendAsync(greetingAuth, sizeof greetingAuth, Step::Greeting, 2);
        else
            sendAsync(greetingPlain, sizeof greetingPlain, Step::Greeting, 2);
        return NResult { kNResultOK };
    }

    if (!target || target->port() < 0 || target->port() > 65535)
        return NResult { kNResultFail };
    const uint8_t head[kSocks4RequestHead] = { kSocks4Version, kSocksCommandConnect, uint8_t(target->port() >> 8),
        uint8_t(target->port() & 0xFF) };
    m_connectMessage.resize(0);
    socksAppend(m_connectMessage, head, sizeof head);
    m_completion = completion;
    // The answer comes to this loop's thread, where the rest of the
    // handshake runs.
    m_resolveId = runLoop->addResolve(target->hostNoRetain(),
        NRunLoopResolveCallback::create(this, &NSocksProxyClient::onResolved), "NSocksProxy");
    if (m_resolveId < 0) {
        int32_t code = int32_t(m_resolveId);
        m_resolveId = -1;
        m_completion = nullptr;
        return NResult { code };
    }
    return NResult { kNResultOK };
}

void NSocksProxyClient::sendAsync(const uint8_t* bytes, uint64_t length, Step step, uint64_t replyLength)
{
    m_step = step;
    m_replyLength = replyLength;
    m_writing = true;
    MOutputStreamAsyncWrite* writer = NCast<MOutputStreamAsyncWrite>(m_output);
    NResult started = writer->writeAsync(m_runLoop, bytes, length,
        NOutputStreamWriteCompletion::create(this, &NSocksProxyClient::onWritten));
    if (started.failed()) {
        // Reported from the loop like every other outcome.
        m_writing = false;
        m_runLoop->performSelector(
            NSelectorWithTarget::create(this, &NSocksProxyClient::finishAsync, started.m_code), false);
    }
}

void NSocksProxyClient::readReplyAsync(uint64_t length)
{
    m_replyLength = length;
    if (!m_reader)
        m_reader = NMakeObject<NInputStreamAsyncReader>();
    m_reader->readFully(m_input, m_runLoop, m_reply, length,
        NInputStreamReadCompletion::create(this, &NSocksProxyClient::onReply));
}

void NSocksProxyClient::onWritten(NSmartPtr<NOutputStream>, NResult result)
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
    readReplyAsync(m_replyLength);
}

void NSocksProxyClient::onReply(int32_t result)
{
    NMutexLocker locker(m_mutex);
    if (!m_completion)
        return;
    int32_t code = result < 0 ? result : handleReply();
    if (code == kSocksStepStarted)
        return;
    locker.unlock();
    finishAsync(code);
}

int32_t NSocksProxyClient::handleReply()
{
    switch (m_step) {
    case Step::Greeting:
        if (m_reply[0] != kSocks5Version) {
            NLog(kModule, this, 3, "wrong socks version reply");
            return kNResultProxyFailed;
        }
        if (m_reply[1] == kSocksMethodNoneAcceptable) {
            NLog(kModule, this, 3, "no valid auth");
            return kNResultProxyInvalidAuthType;
        }
        if (m_reply[1] == kSocksMethodUserPassword && m_credentialsOffered) {
            sendAsync(m_authMessage.items, m_authMessage.count, Step::Credentials, 2);
            return kSocksStepStarted;
        }
        if (m_reply[1] == kSocksMethodNone) {
            sendAsync(m_connectMessage.items, m_connectMessage.count, Step::ConnectHead, 2);
            return kSocksStepStarted;
        }
        return kNResultProxyBadCredentials;
    case Step::Credentials:
        if (m_reply[1] != 0) {
            NLog(kModule, this, 3, "auth is failed");
            return kNResultProxyBadCredentials;
        }
        sendAsync(m_connectMessage.items, m_connectMessage.count, Step::ConnectHead, 2);
        return kSocksStepStarted;
    case Step::ConnectHead:
        if (m_reply[0] != kSocks5Version) {
            NLog(kModule, this, 3, "wrong socks version reply");
            return kNResultProxyFailed;
        }
        if (m_reply[1] != 0) {
            NLog(kModule, this, 3, "not request granted, error code %d", int(m_reply[1]));
            return kNResultProxyFailed;
        }
        m_step = Step::ConnectType;
        readReplyAsync(2);
        return kSocksStepStarted;
    case Step::ConnectType:
        if (m_reply[1] == kSocksAddressDomain) {
            m_step = Step::ConnectLength;
            readReplyAsync(1);
            return kSocksStepStarted;
        }
        if (!socksBoundAddressLength(m_reply[1])) {
            NLog(kModule, this, 3, "unknown address type %d", int(m_reply[1]));
            return kNResultProxyFailed;
        }
        m_step = Step::ConnectAddress;
        readReplyAsync(socksBoundAddressLength(m_reply[1]));
        return kSocksStepStarted;
    case Step::ConnectLength:
        m_step = Step::ConnectAddress;
        readReplyAsync(uint64_t(m_reply[0]) + 2);
        return kSocksStepStarted;
    case Step::ConnectAddress:
        // The whole reply is read; the next byte is the target's.
        return kNResultOK;
    case Step::Socks4:
        return handleSocks4Reply();
    }
    return kNResultProxyFailed;
}

int32_t NSocksProxyClient::handleSocks4Reply()
{
    if (m_reply[0] != 0) {
        NLog(kModule, this, 3, "wrong socks version reply");
        return kNResultProxyFailed;
    }
    if (m_reply[1] == kSocks4Granted)
        return kNResultOK;
    NLog(kModule, this, 3, "not request granted, error code %d", int(m_reply[1]));
    int32_t ended = socksStreamEnded(m_input);
    if (ended < 0)
        return ended;
    return sendSocks4Request();
}

void NSocksProxyClient::onResolved(int64_t, NString*, NArray* addresses)
{
    NMutexLocker locker(m_mutex);
    m_resolveId = -1;
    if (!m_completion)
        return;
    if (m_cancelled) {
        locker.unlock();
        finishAsync(kNResultCancelled);
        return;
    }
    if (!addresses || !addresses->count()) {
        NLog(kModule, this, 3, "resolver fail");
        locker.unlock();
        finishAsync(kNResultProxyFailed);
        return;
    }
    NMutableArray::create(m_addresses);
    for (uint64_t i = 0; i < addresses->count(); ++i) {
        NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
        if (address && address->type() == kNSocketAddressTypeIPv4)
            m_addresses->addObject(address);
    }
    int32_t code = sendSocks4Request();
    if (code == kSocksStepStarted)
        return;
    locker.unlock();
    finishAsync(code);
}

int32_t NSocksProxyClient::sendSocks4Request()
{
    if (!m_addresses || !m_addresses->count()) {
        NLog(kModule, this, 3, "out of addresses");
        return kNResultProxyFailed;
    }
    NSocketAddress* address = static_cast<NSocketAddress*>(m_addresses->objectAtIndexNoRetain(0));
    uint32_t ipv4 = address->ipv4Address();
    m_connectMessage.resize(kSocks4RequestHead);
    socksAppend(m_connectMessage, &ipv4, 4);
    m_connectMessage.append(0x00);
    m_addresses->removeObjectAtIndex(0);
    sendAsync(m_connectMessage.items, m_connectMessage.count, Step::Socks4, kSocks4ReplyLength);
    return kSocksStepStarted;
}

void NSocksProxyClient::finishAsync(int32_t code)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NProxyClientCompletion> completion = std::move(m_completion);
    locker.unlock();
    callCompletion(completion, code);
}

void NSocksProxyClient::cancelAsync()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
    m_completion = nullptr;
    if (m_reader)
        m_reader->cancel();
    if (m_writing) {
        if (MOutputStreamAsyncWrite* writer = NCast<MOutputStreamAsyncWrite>(m_output))
            writer->cancelAsyncWrite();
        m_writing = false;
    }
    NSmartPtr<NRunLoop> runLoop = std::move(m_runLoop);
    int64_t resolveId = m_resolveId;
    m_resolveId = -1;
    locker.unlock();
    if (runLoop) {
        if (resolveId >= 0)
            runLoop->removeResolve(resolveId);
        runLoop->cancelPerformSelectors(this);
    }
}

void NSocksProxyClient::inputStream(NSmartPtr<NInputStream>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_input;
}

void NSocksProxyClient::outputStream(NSmartPtr<NOutputStream>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_output;
}

void NSocksProxyClient::cancel()
{
    NMutexLocker locker(m_mutex);
    m_cancelled = true;
    NSmartPtr<NInputStream> input = m_input;
    NSmartPtr<NOutputStream> output = m_output;
    NSmartPtr<NSocketAddressResolver> resolver = m_resolver;
    locker.unlock();
    if (resolver)
        resolver->cancel();
    if (input)
        input->close();
    if (output)
        output->close();
}
