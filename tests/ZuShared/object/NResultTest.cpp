#include "ZuShared/object/NResult.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(NResult, Texts)
{
    struct Case {
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        { 0, "OK" },
        { -6, "Incomlete" },
        { -14, "Unknown" },
        { -12345, "Unknown" },
        { -102, "Socket: Empty" },
        { -103, "EOF" },
        { -506, "File: no such file or directory" },
        { -10055, "GS: no tunnels can be connected" },
        // The networking codes that log lines everywhere show; each its own.
        { -602, "HTTP: header line too long" },
        { -603, "HTTP: Content-Length too large" },
        { -606, "HTTP: redirect failed" },
        { -607, "HTTP: body too large" },
        { -700, "Proxy: failed" },
        { -701, "Proxy: bad credentials" },
        { -702, "Proxy: credentials refused" },
        { -703, "Proxy: authentication required" },
        { -12000, "SSL: negotiation failed" },
        { -12001, "SSL: certificate chain not trusted" },
        { -12002, "SSL: certificate common name does not match the host" },
        { -12003, "SSL: self-signed certificate" },
        { -12004, "SSL: no certificate name matches the host" },
        { -12005, "Unknown" },
    };
    for (const Case& c : cases)
        EXPECT_STREQ(NResultText(c.code), c.text) << c.code;
}

TEST(NResult, FromErrno)
{
    struct Case {
        int error;
        int32_t code;
    };
    const Case cases[] = {
        { ETIMEDOUT, -2 }, { ENOENT, -506 }, { EINTR, -1 }, { EPERM, -8 }, { EPIPE, -109 },
        { ECONNREFUSED, -104 }, { EOPNOTSUPP, -114 }, { EDQUOT, -507 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(NResultFromErrno(c.error), c.code) << c.error;
    errno = EACCES;
    EXPECT_EQ(NResultFromLastErrno(), -501);
    EXPECT_EQ(NResultFromStatus(0), 0);
    EXPECT_EQ(NResultFromStatus(17), -1);
}

} // namespace
