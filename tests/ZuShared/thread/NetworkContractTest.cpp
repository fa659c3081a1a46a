// The networking declarations that the run loop and the HTTP code rely on
// must compile together with the foundation and keep the class names that
// casts compare.

#include <gtest/gtest.h>

#include <cstring>

#include "ZuShared/http/NHTTPCookie.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/net/NSocketConnector.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"

namespace {

// Compiling this file is most of the check: the declarations include one
// another and the foundation without conflict (a socket carries the run-loop
// source interface twice, once as a plain source and once as a native one).
static_assert(std::is_base_of_v<MRunLoopSourceNative, NSocketPosix>);
static_assert(std::is_base_of_v<NServerSocket, NSocketPosix>);
static_assert(std::is_base_of_v<MCancellable, NSocketAddressResolverPosix>);
static_assert(std::is_base_of_v<MCancellable, NSocketConnector>);
static_assert(std::is_base_of_v<NProxySettings, NProxySettingsCustom>);

TEST(NetworkContract, NamesThatOtherLayersCompareByTextStayFixed)
{
    EXPECT_STREQ(NSocketPosix::kClassName, "NSocketPosix");
    EXPECT_STREQ(NSocketAddressResolver::kClassName, "NSocketAddressResolver");
    EXPECT_STREQ(NHTTPRequest::kClassName, "NHTTPRequest");
    EXPECT_EQ(kNSSLFlagNoVerify, 16u);
    EXPECT_EQ(kNResultHTTPLineTooLong, -602);
}

} // namespace
