#include "protocol/QVPAuthRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/stream/NWriteByteBuffer.h"
#include "protocol/QVPCommand.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "transport/QVPMultichannelFormat.h"

using namespace protocoltest;

namespace {

// A byte-list body: the count's varint, then `length` bytes counting up
// from `first` (fewer or more than the count when a case needs it).
std::string byteListHex(int64_t count, uint64_t length, uint8_t first = 0)
{
    NWriteByteBuffer writer;
    (void)writer.writeVarint(count);
    for (uint64_t i = 0; i < length; ++i) {
        uint8_t byte = uint8_t(first + i);
        (void)writer.writeBytes(&byte, 1);
    }
    return hex(writer.bytes(), writer.length());
}

std::string repeatedHex(const char* byte, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += ' ';
        out += byte;
    }
    return out;
}

std::string framedHex(int32_t code, const QVPControlRecord& record)
{
    NWriteByteBuffer body;
    if (record.encode(body).failed())
        return "body error";
    NWriteByteBuffer framed;
    if (QVPFrameChannelZeroMessage(QVPChannelZeroFraming::Varint, code, body.bytes(), body.length(), framed).failed())
        return "frame error";
    return hex(framed.bytes(), framed.length());
}

} // namespace

// Only the first intent counts; the list is read whole or not at all.
TEST(QVPAuthRecords, Intents)
{
    struct Case {
        const char* name;
        std::string body;
        int32_t result;
        int32_t intent = 0;
    };
    const Case cases[] = {
        { "file transfer, then remote control", "04 66 65", 0, QVPCmdIntents::kIntentFileTransfer },
        { "remote control", "02 65", 0, QVPCmdIntents::kIntentRemoteControl },
        { "empty list", "00", 0, QVPCmdIntents::kIntentNone },
        { "negative count", "01 65", kNResultOverflow },
        { "most negative count", "ff ff ff ff ff ff ff ff ff 01", kNResultOverflow },
        { "fewer bytes than the count", "06 65", kNResultInsufficientData },
        { "largest count", "fe ff ff ff ff ff ff ff ff 01 65", kNResultInsufficientData },
        { "empty body", "", kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdIntents intents;
        Decoded decoded = decodeHex(intents, c.body);
        EXPECT_EQ(decoded.result, c.result);
        if (c.result) {
            EXPECT_EQ(decoded.position, 0u);
            continue;
        }
        EXPECT_EQ(intents.intent(), c.intent);
    }
}

TEST(QVPAuthRecords, MethodsAndTheChosenMethod)
{
    QVPCmdAuthMethods methods;
    methods.m_methods = { 5, 2, 3, 9 };
    EXPECT_EQ(encodedHex(methods), "08 05 02 03 09");
    QVPCmdAuthMethods decoded;
    ASSERT_EQ(decodeHex(decoded, "08 05 02 03 09").result, 0);
    EXPECT_EQ(decoded.m_methods, methods.m_methods);
    EXPECT_EQ(decodeHex(decoded, "03").result, kNResultOverflow);
    EXPECT_EQ(decodeHex(decoded, "08 05").result, kNResultInsufficientData);

    QVPCmdAuthMethodRequest request;
    ASSERT_EQ(decodeHex(request, "05 09").result, 0);
    EXPECT_EQ(request.m_method, 5);
    EXPECT_EQ(decodeHex(request, "").result, kNResultInsufficientData);
}

TEST(QVPAuthRecords, DiffieHellmanParameters)
{
    QVPCmdDHParameters parameters;
    parameters.m_prime.assign(kQVPDHKeyLength, 0xff);
    // A key with a leading zero byte leaves out that byte: it is padded
    // back on the left.
    parameters.m_publicKey.assign(kQVPDHKeyLength - 1, 0x11);
    std::string expected = "8a 04 1c 02 00 80 00 " + repeatedHex("ff", 128) + " 00 " + repeatedHex("11", 127);
    EXPECT_EQ(framedHex(QVPCmd_DHParameters, parameters), expected);

    QVPCmdDHParameters tooLong;
    tooLong.m_prime.assign(4, 0xff);
    tooLong.m_publicKey.assign(5, 0x11);
    EXPECT_EQ(encodedHex(tooLong), "error -5");

    struct Case {
        const char* name;
        const char* body;
        int32_t result;
    };
    const Case cases[] = {
        { "two-byte numbers", "02 00 02 00 aa bb cc dd", 0 },
        { "key cut", "02 00 02 00 aa bb cc", kNResultInsufficientData },
        { "no length", "02 00", kNResultInsufficientData },
        { "largest length", "02 00 ff ff aa", kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdDHParameters decoded;
        EXPECT_EQ(decodeHex(decoded, c.body).result, c.result);
        if (c.result)
            continue;
        EXPECT_EQ(decoded.m_generator, 2);
        EXPECT_EQ(hex(decoded.m_prime), "aa bb");
        EXPECT_EQ(hex(decoded.m_publicKey), "cc dd");
    }
    QVPCmdDHParameters empty;
    ASSERT_EQ(decodeHex(empty, "05 00 00 00").result, 0);
    EXPECT_EQ(empty.m_generator, 5);
    EXPECT_TRUE(empty.m_prime.empty() && empty.m_publicKey.empty());
}

TEST(QVPAuthRecords, FirstDiffieHellmanResponse)
{
    struct Case {
        const char* name;
        size_t length;
        int32_t result;
    };
    const Case cases[] = {
        { "256 bytes", 256, 0 },
        { "bytes after 256 are ignored", 300, 0 },
        { "255 bytes", 255, kNResultInsufficientData },
        { "empty", 0, kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body;
        for (size_t i = 0; i < c.length; ++i)
            body += hex(std::vector<uint8_t>(1, uint8_t(i))) + " ";
        QVPCmdDHResponse response;
        Decoded decoded = decodeHex(response, body);
        EXPECT_EQ(decoded.result, c.result);
        if (c.result)
            continue;
        EXPECT_EQ(decoded.position, 256u);
        EXPECT_EQ(response.m_credentials[0], 0);
        EXPECT_EQ(response.m_credentials[127], 127);
        EXPECT_EQ(response.m_publicKey[0], 128);
        EXPECT_EQ(response.m_publicKey[127], 255);
    }
}

// The block must hold the key and whole 128-byte units before it; anything
// else is refused instead of being decrypted past its end.
TEST(QVPAuthRecords, SecondDiffieHellmanResponse)
{
    struct Case {
        const char* name;
        int64_t count;
        uint64_t length;
        int32_t result;
        uint64_t credentials = 0;
    };
    const Case cases[] = {
        { "one unit and the key", 256, 256, 0, 128 },
        { "the key alone", 128, 128, 0, 0 },
        { "largest whole block", 65408, 65408, 0, 65280 },
        { "127 bytes", 127, 127, kNResultOverflow },
        { "129 bytes", 129, 129, kNResultOverflow },
        { "255 bytes", 255, 255, kNResultOverflow },
        { "empty block", 0, 0, kNResultOverflow },
        { "65535 bytes", 65535, 65535, kNResultOverflow },
        { "count above 65535", 65536, 65536, kNResultOverflow },
        { "negative count", -1, 256, kNResultOverflow },
        { "fewer bytes than the count", 256, 200, kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdDHResponse2 response;
        Decoded decoded = decodeHex(response, byteListHex(c.count, c.length, 1));
        EXPECT_EQ(decoded.result, c.result);
        if (c.result) {
            EXPECT_EQ(decoded.position, 0u);
            continue;
        }
        EXPECT_EQ(response.m_credentials.size(), c.credentials);
        if (c.credentials)
            EXPECT_EQ(response.m_credentials[0], 1);
        // The key is the last 128 bytes.
        EXPECT_EQ(response.m_publicKey[127], uint8_t(c.length));
        EXPECT_EQ(response.m_publicKey[0], uint8_t(c.length - 127));
    }

    QVPCmdDHResponse2 response;
    response.m_credentials.assign(128, 0xaa);
    response.m_publicKey.fill(0xbb);
    EXPECT_EQ(framedHex(QVPCmd_DHResponse2, response),
        "86 04 22 80 04 " + repeatedHex("aa", 128) + " " + repeatedHex("bb", 128));
    response.m_credentials.resize(100);
    EXPECT_EQ(encodedHex(response), "error -5");
}

TEST(QVPAuthRecords, AuthResult)
{
    QVPCmdAuthResult refused;
    refused.m_result = -1;
    EXPECT_EQ(encodedHex(refused), "ff ff ff ff 00 00");

    QVPCmdAuthResult accepted;
    accepted.m_hasToken = true;
    for (size_t i = 0; i < accepted.m_token.size(); ++i)
        accepted.m_token[i] = uint8_t(0x40 + i);
    std::string token;
    for (size_t i = 0; i < 64; ++i)
        token += (i ? " " : "") + hex(std::vector<uint8_t>(1, uint8_t(0x40 + i)));
    std::string acceptedBody = "00 00 00 00 01 " + token + " 00";
    EXPECT_EQ(encodedHex(accepted), acceptedBody);
    EXPECT_EQ(fromHex(acceptedBody).size(), 70u);
    EXPECT_EQ(framedHex(QVPCmd_AuthResult, accepted), "8e 01 20 " + acceptedBody);

    struct Case {
        const char* name;
        std::string body;
        int32_t result;
        int32_t code = 0;
        bool hasToken = false;
        const char* text = "(none)";
    };
    const Case cases[] = {
        { "refusal of 6 bytes", "fe ff ff ff 00 00", 0, -2 },
        { "acceptance of 70 bytes", acceptedBody, 0, 0, true },
        { "with a text", "fb ff ff ff 00 01 06 61 62 63", 0, -5, false, "abc" },
        { "token cut", "00 00 00 00 01 " + token.substr(0, 63 * 3 - 1), kNResultInsufficientData },
        { "no has-text", "00 00 00 00 00", kNResultInsufficientData },
        { "text cut", "00 00 00 00 00 01 06 61", kNResultInsufficientData },
        { "result cut", "00 00 00", kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdAuthResult result;
        Decoded decoded = decodeHex(result, c.body);
        EXPECT_EQ(decoded.result, c.result);
        if (c.result) {
            EXPECT_EQ(decoded.position, 0u);
            continue;
        }
        EXPECT_EQ(result.m_result, c.code);
        EXPECT_EQ(result.m_hasToken, c.hasToken);
        if (c.hasToken)
            EXPECT_EQ(result.m_token, accepted.m_token);
        EXPECT_EQ(result.m_text ? result.m_text->stdString() : "(none)", c.text);
    }
}
