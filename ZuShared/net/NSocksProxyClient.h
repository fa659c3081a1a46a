#pragma once

#include <cstdint>

#include "ZuShared/net/NProxyClient.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"

class NArray;
class NInputStreamAsyncReader;
class NMutableArray;
class NSocketAddressResolver;

// The proxy client for SOCKS proxies: version 5 (RFC 1928, with the user
// name and password method of RFC 1929) for the schemes "socks" and
// "socks5", version 4 for "socks4". SOCKS5 sends the target by name and lets
// the proxy resolve it; SOCKS4 resolves it here and asks for its IPv4
// addresses one after another until the proxy grants one.
//
// Every reply is read to its exact length, never further: the first bytes
// that the target sends behind the proxy's last reply stay in the input
// stream, whichever handshake ran and however the reply was split across
// reads. A SOCKS4 proxy that closes the connection after refusing an address
// ends the handshake at once with the stream's code.
//
// One handshake per client. Every operation takes the client's mutex, which
// is released around blocking reads, writes and the resolve and around the
// completion. The asynchronous handshake runs on its run loop's thread (the
// SOCKS4 resolve answers there too); release the last reference there, or
// after cancelAsync.
class NSocksProxyClient : public NProxyClient {
    N_CLASS(NSocksProxyClient, NProxyClient)
public:
    NSocksProxyClient();
    ~NSocksProxyClient() override;

    // True for "socks", "socks4" and "socks5", exactly so written.
    bool canHandle(NProxyInfo* proxy) override;
    NResult connect(NString* scheme, NInputStream* input, NOutputStream* output, NHostEndpoint* target,
        NString* user, NString* password) override;
    NResult connectAsync(NRunLoop* runLoop, NString* scheme, NInputStream* input, NOutputStream* output,
        NHostEndpoint* target, NString* user, NString* password,
        NSmartPtr<NProxyClientCompletion> completion) override;
    void cancelAsync() override;
    void inputStream(NSmartPtr<NInputStream>& out) override;
    void outputStream(NSmartPtr<NOutputStream>& out) override;
    // Closes both streams and ends a blocking handshake (-3 when it was
    // resolving).
    void cancel() override;

    // True for "socks" and "socks5"; anything else means SOCKS4.
    static bool isSocks5(NString* scheme);
    // Credentials count when both are present and neither is empty.
    static bool hasCredentials(NString* user, NString* password);
    // 0x01, length, user name, length, password (UTF-8); -1 (logged) for a
    // name or password of 256 bytes or more.
    static NResult buildAuthMessage(NGrowableArray<uint8_t>& buffer, NString* user, NString* password);
    // CONNECT by domain name: 05 01 00 03, length, name (UTF-8), port
    // (big-endian); -1 (logged) for a name over 255 bytes, an empty one or a
    // port outside 0-65535.
    static NResult buildConnectMessage(NGrowableArray<uint8_t>& buffer, NHostEndpoint* target);

private:
    // The asynchronous steps, each waiting for one exact-length reply.
    enum class Step : int64_t {
        Greeting = 0,       // greeting sent, 2 bytes of method reply expected
        Credentials = 1,    // user name and password sent, 2 bytes expected
        ConnectHead = 2,    // connect request sent, version and code expected
        ConnectType = 4,    // reserved byte and address type expected
        ConnectLength = 5,  // the length byte of a domain-name address expected
        ConnectAddress = 6, // the bound address and port expected
        Socks4 = 3,         // SOCKS4 request sent, 8 bytes expected
    };

    NResult connectSocks5(NSmartPtr<NInputStream> input, NSmartPtr<NOutputStream> output, NHostEndpoint* target,
        NString* user, NString* password);
    NResult connectSocks4(NSmartPtr<NInputStream> input, NSmartPtr<NOutputStream> output, NHostEndpoint* target);

    // Writes `bytes` asynchronously; onWritten reads the reply of `step`.
    void sendAsync(const uint8_t* bytes, uint64_t length, Step step, uint64_t replyLength);
    void readReplyAsync(uint64_t length);
    void onWritten(NSmartPtr<NOutputStream> stream, NResult result);
    void onReply(int32_t result);
    // The reply of the current step is complete in m_reply: 1 when the next
    // write or read was started, else the handshake's outcome.
    int32_t handleReply();
    int32_t handleSocks4Reply();
    void onResolved(int64_t resolveId, NString* host, NArray* addresses);
    // Sends the request for the next IPv4 address: 1 when sent, else -700.
    int32_t sendSocks4Request();
    // Takes the completion out and calls it without the mutex.
    void finishAsync(int32_t code);

    NMutexInlineRec m_mutex;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NInputStreamAsyncReader> m_reader;
    NSmartPtr<NOutputStream> m_output;
    bool m_cancelled = false;
    bool m_writing = false;
    NSmartPtr<NProxyClientCompletion> m_completion;
    NSmartPtr<NRunLoop> m_runLoop;
    // 255 bytes of a domain name and the 2-byte port are the longest reply.
    uint8_t m_reply[260] = {};
    uint64_t m_replyLength = 0;
    NGrowableArray<uint8_t> m_authMessage = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable);
    NGrowableArray<uint8_t> m_connectMessage = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable);
    Step m_step = Step::Greeting;
    bool m_credentialsOffered = false;
    NSmartPtr<NMutableArray> m_addresses;
    NSmartPtr<NSocketAddressResolver> m_resolver; // blocking SOCKS4
    int64_t m_resolveId = -1;                     // asynchronous SOCKS4
};
