#include "protocol/QVPControlRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using namespace protocoltest;

namespace {

NSmartPtr<NString> text(const char* utf8)
{
    NSmartPtr<NString> out;
    if (utf8)
        NString::withUTF8String(utf8, out);
    return out;
}

std::string textOf(NString* string)
{
    return string ? string->stdString() : "(none)";
}

} // namespace

TEST(QVPControlRecords, FixedWidthBodies)
{
    struct Case {
        const char* name;
        QVPControlRecord* record;
        const char* body;
        int32_t result;
        // The fields read back, encoded again (empty: the body itself).
        const char* reencoded = "";
    };
    QVPCmdStartRelay relay;
    QVPCmdRelayStarted relayStarted;
    QVPCmdStartEncryption encryption;
    QVPCmdEncryptionStarted encryptionStarted;
    QVPCmdVirtualDispatcherStarted dispatcherStarted;
    QVPCmdNetworkInfo networkInfo;
    const Case cases[] = {
        { "relay", &relay, "01 01 39 30", 0 },
        { "relay with more bytes", &relay, "00 00 50 00 ff", 0, "00 00 50 00" },
        { "relay of 3 bytes", &relay, "01 01 39", kNResultInsufficientData },
        { "relay started", &relayStarted, "00 00 00 00 01", 0 },
        { "relay started of 4 bytes", &relayStarted, "00 00 00 00", kNResultInsufficientData },
        { "encryption", &encryption, "01", 0 },
        { "encryption with more bytes", &encryption, "02 ff", 0, "02" },
        { "empty encryption request", &encryption, "", kNResultIncomplete },
        { "encryption started", &encryptionStarted, "00 00 00 00 00", 0 },
        { "encryption refused", &encryptionStarted, "ff ff ff ff 00", 0 },
        { "encryption started of 4 bytes", &encryptionStarted, "ff ff ff ff", kNResultInsufficientData },
        { "dispatcher started", &dispatcherStarted, "00 00 00 00", 0 },
        { "dispatcher started of 3 bytes", &dispatcherStarted, "00 00 00", kNResultInsufficientData },
        { "network info", &networkInfo, "01 00 00 00 88 27", 0 },
        { "network info without time", &networkInfo, "01 00 00 00", kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded decoded = decodeHex(*c.record, c.body);
        EXPECT_EQ(decoded.result, c.result);
        if (c.result)
            continue;
        EXPECT_EQ(encodedHex(*c.record), *c.reencoded ? c.reencoded : c.body);
    }
    EXPECT_EQ(relay.m_encryption, 0);
    EXPECT_EQ(relay.m_port, 80);
    EXPECT_EQ(encryptionStarted.m_status, -1);
    EXPECT_EQ(networkInfo.m_hasInfo, 1);
    EXPECT_EQ(networkInfo.m_roundTripTime, 2500);
}

TEST(QVPControlRecords, ClientInfoWithAndWithoutItsOptionalTail)
{
    struct Case {
        const char* name;
        const char* body;
        int32_t result;
        const char* first = "";
        const char* second = "";
        std::vector<int64_t> firstList = {};
        const char* third = "(none)";
        std::vector<int64_t> secondList = {};
    };
    const Case cases[] = {
        { "two strings only", "06 61 62 63 02 31", 0, "abc", "1" },
        { "absent strings", "00 00", 0, "(none)", "(none)" },
        { "with the first list", "06 61 62 63 02 31 04 02 04", 0, "abc", "1", { 1, 2 } },
        { "whole", "06 61 62 63 02 31 04 02 04 02 78 02 7c", 0, "abc", "1", { 1, 2 }, "x", { 62 } },
        // A negative list count is an empty list.
        { "negative list count", "00 00 01 00 02 7c", 0, "(none)", "(none)", {}, "(none)", { 62 } },
        { "list cut short", "00 00 04 02", kNResultInsufficientData },
        { "string longer than the body", "06 61 62", kNResultInsufficientData },
        { "no second string", "06 61 62 63", kNResultInsufficientData },
        { "list count beyond the body", "00 00 fe ff ff ff ff ff ff ff ff 01", kNResultInsufficientData },
        { "varint without end", "00 00 02 ff ff ff ff ff ff ff ff ff ff 01", kNResultFail },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdClientInfo info;
        EXPECT_EQ(decodeHex(info, c.body).result, c.result);
        if (c.result)
            continue;
        EXPECT_EQ(textOf(info.m_firstString), c.first);
        EXPECT_EQ(textOf(info.m_secondString), c.second);
        EXPECT_EQ(info.m_firstList, c.firstList);
        EXPECT_EQ(textOf(info.m_thirdString), c.third);
        EXPECT_EQ(info.m_secondList, c.secondList);
    }

    // The writer writes all five, an absent third string as count 0.
    QVPCmdClientInfo shortInfo;
    shortInfo.m_firstString = text("abc");
    shortInfo.m_secondString = text("1");
    shortInfo.m_secondList = { 62 };
    EXPECT_EQ(encodedHex(shortInfo), "06 61 62 63 02 31 00 00 02 7c");
}

TEST(QVPControlRecords, ServerInfo)
{
    QVPCmdServerInfo info;
    info.m_osName = text("Linux");
    info.m_osVersion = text("6.1");
    info.m_commands = { 50, 52, 42, 44, 53, 62, 63, 64 };
    info.m_flags = { 0 };
    const char* expected = "0a 4c 69 6e 75 78 06 36 2e 31 10 64 68 54 58 6a 7c 7e 80 01 02 00";
    EXPECT_EQ(encodedHex(info), expected);

    QVPCmdServerInfo decoded;
    ASSERT_EQ(decodeHex(decoded, expected).result, 0);
    EXPECT_EQ(textOf(decoded.m_osName), "Linux");
    EXPECT_EQ(textOf(decoded.m_osVersion), "6.1");
    EXPECT_EQ(decoded.m_commands, info.m_commands);
    EXPECT_EQ(decoded.m_flags, info.m_flags);
    EXPECT_EQ(decodeHex(decoded, "0a 4c 69 6e 75 78 06 36 2e 31 10 64").result, kNResultInsufficientData);
}

TEST(QVPControlRecords, SessionList)
{
    // No list is sent as an empty "sessions" array.
    QVPCmdSessionList none;
    NWriteByteBuffer empty;
    ASSERT_EQ(none.encode(empty).m_code, 0);
    QVPCmdSessionList decodedEmpty;
    NByteReader emptyReader { empty.bytes(), empty.length(), 0 };
    ASSERT_EQ(decodedEmpty.decode(emptyReader).m_code, 0);
    ASSERT_TRUE(decodedEmpty.m_sessions);
    EXPECT_EQ(decodedEmpty.m_sessions->count(), 0u);
    EXPECT_EQ(emptyReader.m_position, empty.length());

    NSmartPtr<NDictionary> session;
    NDictionary::withObjectForKey(text("__console__"), NSTR("sessionID"), session);
    QVPCmdSessionList list;
    NArray::withObject(session, list.m_sessions);
    NWriteByteBuffer written;
    ASSERT_EQ(list.encode(written).m_code, 0);
    // A varint length, then exactly that many bytes of "bplist00".
    NByteReader reader { written.bytes(), written.length(), 0 };
    int64_t length = 0;
    ASSERT_EQ(reader.readVarint(&length).m_code, 0);
    EXPECT_EQ(uint64_t(length), written.length() - reader.m_position);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.bytes() + reader.m_position), 8), "bplist00");

    QVPCmdSessionList decoded;
    reader.m_position = 0;
    ASSERT_EQ(decoded.decode(reader).m_code, 0);
    ASSERT_TRUE(decoded.m_sessions);
    ASSERT_EQ(decoded.m_sessions->count(), 1u);
    NDictionary* first = NCast<NDictionary>(decoded.m_sessions->objectAtIndexNoRetain(0));
    ASSERT_TRUE(first);
    NSmartPtr<NString> id;
    first->getString(NSTR("sessionID"), id);
    EXPECT_EQ(textOf(id), "__console__");

    // A property list whose root is not a dictionary with a "sessions" array.
    NSmartPtr<NMutableData> array;
    NPropertyList::binaryData(list.m_sessions, array);
    ASSERT_TRUE(array);
    NWriteByteBuffer arrayBody;
    ASSERT_EQ(arrayBody.writeVarint(int64_t(array->length())).m_code, 0);
    ASSERT_EQ(arrayBody.writeBytes(array->bytes(), array->length()).m_code, 0);
    std::string notADictionary = hex(arrayBody.bytes(), arrayBody.length());

    struct Case {
        const char* name;
        std::string body;
        int32_t result;
    };
    const Case cases[] = {
        { "negative length", "01 00", kNResultOverflow },
        { "length beyond the body", "08 62 70", kNResultInsufficientData },
        { "no property list", "08 62 70 6c 69", kNResultFail },
        { "array at the root", notADictionary, kNResultFail },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdSessionList refused;
        EXPECT_EQ(decodeHex(refused, c.body).result, c.result);
    }
}

// The session list against Python's plistlib, both ways: Python reads the
// body we write, and we read the body Python writes.
TEST(QVPControlRecords, SessionListAgreesWithPython)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    const std::string readVarint = "import sys, plistlib\n"
                                   "data = sys.stdin.buffer.read()\n"
                                   "u = shift = i = 0\n"
                                   "while True:\n"
                                   "    b = data[i]; i += 1; u |= (b & 127) << shift; shift += 7\n"
                                   "    if b < 128: break\n"
                                   "n = (u >> 1) ^ -(u & 1)\n"
                                   "assert n == len(data) - i\n"
                                   "root = plistlib.loads(data[i:])\n"
                                   "text = ','.join(s['sessionID'] for s in root['sessions'])\n"
                                   "sys.stdout.buffer.write(text.encode('utf-8') + b'\\n')\n";
    NSmartPtr<NDictionary> console;
    NDictionary::withObjectForKey(text("__console__"), NSTR("sessionID"), console);
    NSmartPtr<NDictionary> other;
    NDictionary::withObjectForKey(text("s\u00e9ance 2"), NSTR("sessionID"), other);
    QVPCmdSessionList list;
    NArray::withObjects({ console.get(), other.get() }, list.m_sessions);
    NWriteByteBuffer written;
    ASSERT_EQ(list.encode(written).m_code, 0);
    std::string output;
    ASSERT_TRUE(NOracle::python(readVarint, std::vector<uint8_t>(written.bytes(), written.bytes() + written.length()),
        output))
        << output;
    EXPECT_EQ(output, "__console__,s\u00e9ance 2\n");

    const std::string writeBody = "import sys, plistlib\n"
                                  "p = plistlib.dumps({'sessions': [{'sessionID': 'a', 'isConsole': True},"
                                  " {'sessionID': 'b'}]}, fmt=plistlib.FMT_BINARY)\n"
                                  "u = len(p) << 1\n"
                                  "out = bytearray()\n"
                                  "while u > 127:\n"
                                  "    out.append((u & 127) | 128); u >>= 7\n"
                                  "out.append(u)\n"
                                  "sys.stdout.write((bytes(out) + p).hex())\n";
    ASSERT_TRUE(NOracle::python(writeBody, {}, output)) << output;
    QVPCmdSessionList decoded;
    ASSERT_EQ(decodeHex(decoded, output).result, 0);
    ASSERT_TRUE(decoded.m_sessions);
    ASSERT_EQ(decoded.m_sessions->count(), 2u);
    NSmartPtr<NString> id;
    NCast<NDictionary>(decoded.m_sessions->objectAtIndexNoRetain(1))->getString(NSTR("sessionID"), id);
    EXPECT_EQ(textOf(id), "b");
}

TEST(QVPControlRecords, StringBodies)
{
    struct Case {
        const char* name;
        const char* body;
        int32_t result;
        const char* id = "(none)";
    };
    const Case cases[] = {
        { "console", "16 5f 5f 63 6f 6e 73 6f 6c 65 5f 5f", 0, "__console__" },
        { "absent", "00", 0 },
        { "negative count", "03", 0 },
        { "cut", "16 5f 5f", kNResultInsufficientData },
        { "empty body", "", kNResultInsufficientData },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdSelectSession select;
        EXPECT_EQ(decodeHex(select, c.body).result, c.result);
        if (!c.result)
            EXPECT_EQ(textOf(select.m_sessionId), c.id);
    }
    QVPCmdSelectSession newSession;
    newSession.m_sessionId = kQVPSessionNew;
    EXPECT_EQ(encodedHex(newSession), "1c 5f 5f 6e 65 77 53 65 73 73 69 6f 6e 5f 5f");

    QVPCmdError error(-8, NSTR("RC intent is disabled"));
    EXPECT_EQ(encodedHex(error), "0f 2a 52 43 20 69 6e 74 65 6e 74 20 69 73 20 64 69 73 61 62 6c 65 64");
    QVPCmdError decoded;
    ASSERT_EQ(decodeHex(decoded, "f3 9d 01 00").result, 0);
    EXPECT_EQ(decoded.m_code, -10106);
    EXPECT_FALSE(decoded.m_text);
    EXPECT_EQ(decodeHex(decoded, "").result, kNResultInsufficientData);
}

TEST(QVPControlRecords, VarintBodies)
{
    struct Case {
        const char* name;
        int64_t value;
        const char* body;
    };
    const Case cases[] = {
        { "notification off", 0, "00" },
        { "notification on", 1, "02" },
        { "session not found", -1, "01" },
        { "channel 64", 64, "80 01" },
        { "graceful disconnect", -10108, "f7 9d 01" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdVarint record;
        ASSERT_EQ(decodeHex(record, c.body).result, 0);
        EXPECT_EQ(record.m_value, c.value);
        EXPECT_EQ(encodedHex(QVPCmdVarint(c.value)), c.body);
    }
    QVPCmdVarint record;
    EXPECT_EQ(decodeHex(record, "").result, kNResultInsufficientData);
    EXPECT_EQ(decodeHex(record, "80").result, kNResultInsufficientData);
    EXPECT_EQ(decodeHex(record, "ff ff ff ff ff ff ff ff ff ff 01").result, kNResultFail);
}

TEST(QVPControlRecords, OpenChannel)
{
    struct Case {
        const char* name;
        const char* body;
        int32_t result;
        int64_t channel = 0;
        const char* channelName = "";
    };
    const Case cases[] = {
        { "video on channel 1", "02 0a 56 49 44 45 4f", 0, 1, "VIDEO" },
        { "empty name", "04 00", 0, 2, "" },
        { "name with more bytes", "02 02 41 42", 0, 1, "A" },
        // A negative length fails before anything is sized for it.
        { "negative name length", "02 01 41", kNResultOverflow },
        { "most negative length", "02 ff ff ff ff ff ff ff ff ff 01", kNResultOverflow },
        { "name cut", "02 0a 56 49", kNResultInsufficientData },
        { "huge name length", "02 fe ff ff ff ff ff ff ff ff 01", kNResultInsufficientData },
        { "no name length", "02", kNResultInsufficientData },
        { "not UTF-8", "02 04 ff fe", kNResultFail },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPCmdOpenChannel open;
        EXPECT_EQ(decodeHex(open, c.body).result, c.result);
        if (c.result)
            continue;
        EXPECT_EQ(open.m_channel, c.channel);
        EXPECT_EQ(textOf(open.m_name), c.channelName);
    }
    QVPCmdOpenChannel video;
    video.m_channel = 1;
    video.m_name = text("VIDEO");
    EXPECT_EQ(encodedHex(video), "02 0a 56 49 44 45 4f");

    QVPCmdOpenChannelResult result;
    result.m_channel = 3;
    result.m_status = -10102;
    EXPECT_EQ(encodedHex(result), "06 eb 9d 01");
    QVPCmdOpenChannelResult decoded;
    ASSERT_EQ(decodeHex(decoded, "06 eb 9d 01").result, 0);
    EXPECT_EQ(decoded.m_channel, 3);
    EXPECT_EQ(decoded.m_status, -10102);
    EXPECT_EQ(decodeHex(decoded, "06").result, kNResultInsufficientData);
}
