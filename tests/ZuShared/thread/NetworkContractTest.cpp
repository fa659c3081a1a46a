// The networking declarations that the run loop and the HTTP code rely on
// must compile together with the foundation and keep the class names that
// casts compare.

#include <gtest/gtest.h>

#include <cstring>

#include "ZuShared/http/NHTTPCookie.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NHTTPMessageInputStream.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/net/NSocketConnector.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"

namespace {

// Compiling this file is most of the check: the declarations include one
// another and the foundation without conflict (a socket carries the run-loop
// source interface twice, once as a plain source and once as a native one).
static_assert(std::is_base_of_v<MRunLoopSourceNative, NSocketPosix>);
static_assert(std::is_base_of_v<NServerSocket, NSocketPosix>);
static_assert(std::is_base_of_v<MCancellable, NSocketAddressResolverPosix>);
static_assert(std::is_base_of_v<MCancellable, NSocketConnector>);
static_assert(std::is_base_of_v<NProxySettings, NProxySettingsCustom>);
// The stream classes: a socket-backed stream answers its socket, every
// output stream that writes on a run loop is an asynchronous writer.
static_assert(std::is_base_of_v<NInputStream, NSocketInputStream>);
static_assert(std::is_base_of_v<MStreamSocketInfo, NSocketInputStream>);
static_assert(std::is_base_of_v<NOutputStream, NSocketOutputStream>);
static_assert(std::is_base_of_v<MStreamSocketInfo, NSocketOutputStream>);
static_assert(std::is_base_of_v<MOutputStreamAsyncWrite, NSocketOutputStream>);
static_assert(std::is_base_of_v<MStreamSocketInfo, NWebSocketInputStream>);
static_assert(std::is_base_of_v<MOutputStreamAsyncWrite, NWebSocketOutputStream>);
static_assert(std::is_base_of_v<MStreamSocketInfo, NHTTPMessageInputStream>);
static_assert(std::is_base_of_v<MCancellable, NHTTPMessageInputStream>);

TEST(NetworkContract, NamesThatOtherLayersCompareByTextStayFixed)
{
    EXPECT_STREQ(NSocketPosix::kClassName, "NSocketPosix");
    EXPECT_STREQ(NSocketAddressResolver::kClassName, "NSocketAddressResolver");
    EXPECT_STREQ(NHTTPRequest::kClassName, "NHTTPRequest");
    EXPECT_EQ(kNSSLFlagNoVerify, 16u);
    EXPECT_EQ(kNResultHTTPLineTooLong, -602);
    EXPECT_STREQ(NSocketInputStream::kClassName, "NSocketInputStream");
    EXPECT_STREQ(NSocketOutputStream::kClassName, "NSocketOutputStream");
    EXPECT_STREQ(NWebSocketInputStream::kClassName, "NWebSocketInputStream");
    EXPECT_STREQ(NWebSocketOutputStream::kClassName, "NWebSocketOutputStream");
    EXPECT_STREQ(NHTTPMessageInputStream::kClassName, "NHTTPMessageInputStream");
    EXPECT_STREQ(MOutputStreamAsyncWrite::kClassName, "MOutputStreamAsyncWrite");
    EXPECT_STREQ(MStreamSocketInfo::kClassName, "MStreamSocketInfo");
    EXPECT_EQ(kNResultWebSocketControlFrame, -150);
    EXPECT_EQ(kNResultWebSocketTextFrame, -151);
}

// The callback types of the stream contracts bind to an owner's methods and
// carry their arguments through, also when bound for later.
class StreamContractOwner : public NObject {
    N_CLASS(StreamContractOwner, NObject)
public:
    void onWritten(NSmartPtr<NOutputStream> stream, NResult result)
    {
        m_stream = stream.get();
        m_code = result.m_code;
    }
    void onMessage(NSmartPtr<NHTTPMessageInputStream> stream, NResult result) { m_code = result.m_code; }
    void onFrame(NSmartPtr<NWebSocketInputStream>, NResult result, int32_t opcode, const uint8_t* bytes, uint64_t count,
        bool final)
    {
        m_code = result.m_code;
        m_opcode = opcode;
        m_count = count;
        m_final = final;
        m_firstByte = count ? bytes[0] : 0;
    }

    NOutputStream* m_stream = nullptr;
    int32_t m_code = 1;
    int32_t m_opcode = 0;
    uint64_t m_count = 0;
    bool m_final = false;
    uint8_t m_firstByte = 0;
};

TEST(NetworkContract, StreamCallbacksCarryTheirArguments)
{
    NSmartPtr<StreamContractOwner> owner = NMakeObject<StreamContractOwner>();

    NSmartPtr<NOutputStreamWriteCompletion> written
        = NOutputStreamWriteCompletion::create(owner.get(), &StreamContractOwner::onWritten);
    written->invoke(nullptr, NResult { kNResultEOF });
    EXPECT_EQ(owner->m_code, kNResultEOF);
    NSmartPtr<NSelector> later = written->bind(nullptr, NResult { kNResultOK });
    later->invoke();
    EXPECT_EQ(owner->m_code, kNResultOK);

    NHTTPMessageInputStreamListeners listeners;
    listeners.add(owner.get(), &StreamContractOwner::onMessage);
    listeners.invoke(nullptr, NResult { kNResultHTTPLineTooLong });
    EXPECT_EQ(owner->m_code, kNResultHTTPLineTooLong);

    const uint8_t payload[] = { 0x42, 0x43 };
    NSmartPtr<NWebSocketReadCompletion> frame = NWebSocketReadCompletion::create(owner.get(), &StreamContractOwner::onFrame);
    frame->invoke(nullptr, NResult { kNResultOK }, 9, payload, sizeof payload, true);
    EXPECT_EQ(owner->m_opcode, 9);
    EXPECT_EQ(owner->m_count, 2u);
    EXPECT_TRUE(owner->m_final);
    EXPECT_EQ(owner->m_firstByte, 0x42);
}

} // namespace
