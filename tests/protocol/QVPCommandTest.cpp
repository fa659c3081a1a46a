#include "protocol/QVPCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPControlRecords.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "transport/QVPMultichannelFormat.h"

using namespace protocoltest;

namespace {

// The framed command: the record's body in the framing, as spaced hex.
std::string framedHex(QVPChannelZeroFraming framing, int32_t code, const QVPControlRecord* record)
{
    NWriteByteBuffer body;
    if (record && record->encode(body).failed())
        return "body error";
    NWriteByteBuffer framed;
    NResult result = QVPFrameChannelZeroMessage(framing, code, body.bytes(), body.length(), framed);
    if (result.failed())
        return "error " + std::to_string(result.m_code);
    return hex(framed.bytes(), framed.length());
}

} // namespace

// A client hello as it arrives: a legacy-framed message whose body must be
// the 14 characters and the zero byte exactly.
TEST(QVPCommand, ReadsTheClientHelloFromItsLegacyFrame)
{
    struct Case {
        const char* name;
        std::string frame;
        int32_t result;
        int32_t major = 0;
        int32_t minor = 0;
        int32_t patch = 0;
    };
    const std::string version = "51 56 50 30 30 31 2e 30 30 34 2e 30 30 30"; // QVP001.004.000
    const Case cases[] = {
        { "15 bytes", "00 00 0f 00 " + version + " 00", 0, 1, 4, 0 },
        { "14 bytes", "00 00 0e 00 " + version, kNResultInsufficientData },
        { "16 bytes", "00 00 10 00 " + version + " 00 00", kNResultFail },
        { "wrong zero byte", "00 00 0f 00 " + version + " 20", kNResultFail },
        { "empty", "00 00 00 00", kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = fromHex(c.frame);
        QVPChannelZeroMessage message;
        ASSERT_EQ(QVPParseChannelZeroMessage(QVPChannelZeroFraming::Legacy, bytes.data(), bytes.size(), message).m_code,
            0);
        EXPECT_EQ(message.type, QVPCmd_ClientHello);
        NByteReader reader { message.body, message.length, 0 };
        QVPRecordingHeader hello;
        EXPECT_EQ(hello.decode(reader).m_code, c.result);
        if (c.result)
            continue;
        EXPECT_EQ(hello.m_major, c.major);
        EXPECT_EQ(hello.m_minor, c.minor);
        EXPECT_EQ(hello.m_patch, c.patch);
    }
}

TEST(QVPCommand, AnswersTheHelloWithVersionOnePointFour)
{
    QVPRecordingHeader server = QVPServerVersion();
    EXPECT_EQ(framedHex(QVPChannelZeroFraming::Legacy, QVPCmd_ServerHello, &server),
        "01 00 0f 00 51 56 50 30 30 31 2e 30 30 34 2e 30 30 30 00");
}

// Only major and minor count: 1.2.999 stays in the legacy framing.
TEST(QVPCommand, ComparesClientVersions)
{
    struct Case {
        const char* text;
        bool varintFraming;
        bool wideAuthSet;
    };
    const Case cases[] = {
        { "QVP000.009.000", false, false },
        { "QVP001.002.000", false, false },
        { "QVP001.002.999", false, false },
        { "QVP001.003.000", true, false },
        { "QVP001.003.999", true, false },
        { "QVP001.004.000", true, true },
        { "QVP002.000.000", true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> bytes(c.text, c.text + 15); // with the zero byte
        NByteReader reader { bytes.data(), bytes.size(), 0 };
        QVPRecordingHeader version;
        ASSERT_EQ(version.decode(reader).m_code, 0);
        EXPECT_EQ(QVPVersionUsesVarintFraming(version), c.varintFraming);
        EXPECT_EQ(QVPVersionUsesWideAuthSet(version), c.wideAuthSet);
    }
}

// Whole commands as they leave in the varint framing.
TEST(QVPCommand, FramesCommandsInTheVarintFraming)
{
    QVPCmdIntents remoteControl;
    remoteControl.m_intents = { 101 };
    QVPCmdAuthMethodRequest accessCode;
    accessCode.m_method = 5;
    QVPCmdStartEncryption aes;
    aes.m_mode = QVPCmdStartEncryption::kModeAES;
    QVPCmdEncryptionStarted started;
    QVPCmdOpenChannelResult opened;
    opened.m_channel = 1;
    QVPCmdDisconnect graceful(-10108);

    struct Case {
        const char* name;
        int32_t code;
        const QVPControlRecord* record;
        const char* expected;
    };
    const Case cases[] = {
        // No body: the length 02 and the code's one varint byte.
        { "start multichannel", QVPCmd_StartMultichannel, nullptr, "02 14" },
        { "ping", QVPCmd_Ping, nullptr, "02 7c" },
        { "session list request", QVPCmd_SessionListRequest, nullptr, "02 54" },
        { "code 64 takes two bytes", QVPCmd_NotifyObserveMode, nullptr, "04 80 01" },
        { "intents", QVPCmd_Intents, &remoteControl, "06 16 02 65" },
        { "auth method request", QVPCmd_AuthMethodRequest, &accessCode, "04 1a 05" },
        { "start encryption", QVPCmd_StartEncryption, &aes, "04 0c 01" },
        { "encryption started", QVPCmd_EncryptionStarted, &started, "0c 0e 00 00 00 00 00" },
        { "open channel result", QVPCmd_OpenChannelResult, &opened, "06 66 02 00" },
        { "disconnect", QVPCmd_Disconnect, &graceful, "08 6a f7 9d 01" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(framedHex(QVPChannelZeroFraming::Varint, c.code, c.record), c.expected);
    }
}

TEST(QVPCommand, NamesAFailedModule)
{
    struct Case {
        const char* detail;
        const char* expected;
    };
    const Case cases[] = {
        { nullptr, "Module QVPVideoServer failure" },
        { "no display", "Module QVPVideoServer failure (no display)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        NSmartPtr<NString> detail;
        if (c.detail)
            NString::withUTF8String(c.detail, detail);
        NSmartPtr<NString> text;
        QVPModuleFailureText("QVPVideoServer", detail, text);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->stdString(), c.expected);
    }
}
