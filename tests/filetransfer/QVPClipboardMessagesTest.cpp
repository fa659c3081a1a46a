#include "filetransfer/QVPClipboardMessages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVClipboard.h"
#include "protocol/QVPChannelMessage.h"
#include "tests/support/NScalingTiming.h"

namespace {

std::string cbmHex(const uint8_t* bytes, uint64_t length)
{
    std::string out;
    char two[4];
    for (uint64_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        out += two;
    }
    return out;
}

std::string cbmEncode(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    NResult encoded = buffer.encode(message);
    EXPECT_EQ(encoded.m_code, 0);
    return cbmHex(buffer.bytes(), buffer.length());
}

std::vector<uint8_t> cbmBytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Decodes the bytes as the receiving module does: type from field 0, the
// class with its receiving defaults, then its decode.
NResult cbmDecode(const std::vector<uint8_t>& bytes, NSmartPtr<QVPClipboardMessage>& out)
{
    NBinaryDecoder decoder;
    uint8_t type = 0;
    NResult opened = QVPChannelMessageOpen(decoder, bytes.data(), bytes.size(), type);
    if (opened.failed())
        return opened;
    QVPClipboardMessageCreate(type, out);
    if (!out)
        return NResult { kNResultFail };
    return out->decode(&decoder);
}

NSmartPtr<QVClipboard> cbmClipboard(const std::vector<std::pair<std::string, std::string>>& items)
{
    NSmartPtr<QVClipboard> clipboard;
    QVClipboard::create(clipboard);
    for (const auto& item : items) {
        NSmartPtr<NString> type;
        NString::withCString(item.first.c_str(), type);
        NSmartPtr<NData> data;
        if (!item.second.empty())
            NData::withBytes(item.second.data(), item.second.size(), data);
        clipboard->setDataForType(type, data);
    }
    return clipboard;
}

std::string cbmDataOf(QVClipboard* clipboard, const char* type)
{
    NSmartPtr<NString> name;
    NString::withCString(type, name);
    NSmartPtr<NData> data;
    clipboard->dataForType(name, data);
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string("<none>");
}

} // namespace

// The worked examples of the channel's description, byte for byte.
TEST(QVPClipboardMessages, EncodesWorkedExamples)
{
    NSmartPtr<QVClipboard> hi = cbmClipboard({ { "a", "hi" } });
    struct Case {
        const char* name;
        NSmartPtr<MDataCoding> message;
        const char* bytes;
    };
    NSmartPtr<QVPClipboardMessagePromises> promises = NMakeObject<QVPClipboardMessagePromises>(1u, hi.get());
    promises->m_fileContractId = 0;
    const Case cases[] = {
        { "close -1", NMakeObject<QVPClipboardMessageFileContractClose>(-1).get(), "00 10 10 01" },
        { "proposal new", NMakeObject<QVPClipboardMessageFileContractProposalNew>().get(), "00 12" },
        { "proposal accept", NMakeObject<QVPClipboardMessageFileContractProposalAccept>().get(), "00 14" },
        { "proposal cancel", NMakeObject<QVPClipboardMessageFileContractProposalCancel>().get(), "00 16" },
        { "data a=hi", NMakeObject<QVPClipboardMessageData>(1u, hi.get()).get(),
            "00 08 10 02 2C 0E 08 02 61 16 04 68 69" },
        { "request nothing", NMakeObject<QVPClipboardMessageDataRequest>(2u, nullptr).get(), "00 06 10 04 2C 00" },
        { "promises with contract 0", promises.get(), "00 04 10 02 2C 0E 08 02 61 16 04 68 69 30 00" },
        { "status 6", NMakeObject<QVPClipboardMessageStatus>(1u, uint8_t(6)).get(), "00 0A 10 02 20 0C" },
        { "block state 1 without data",
            NMakeObject<QVPClipboardMessageFileContractBlock>(3, 7, 3, int8_t(1), int64_t(0), nullptr).get(),
            "00 0C 10 06 20 0E 30 06 40 02 50 00" },
        { "block request", NMakeObject<QVPClipboardMessageFileContractBlockRequest>(0, 0, 0, int64_t(1) << 20, 0).get(),
            "00 0E 10 00 20 00 30 00 40 80 80 80 01 50 00" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cbmEncode(c.message.get()), c.bytes);
    }
}

// Every class reads back what it wrote.
TEST(QVPClipboardMessages, RoundTripsEveryClass)
{
    NSmartPtr<QVClipboard> clipboard = cbmClipboard({ { "public.utf8-plain-text", "hello" }, { "public.html", "" } });
    NSmartPtr<QVPClipboardMessage> decoded;

    NSmartPtr<QVPClipboardMessagePromises> promises = NMakeObject<QVPClipboardMessagePromises>(7u, clipboard.get());
    promises->m_fileContractId = -2;
    ASSERT_EQ(cbmDecode(cbmBytes(cbmEncode(promises.get())), decoded).m_code, 0);
    auto* readPromises = NCast<QVPClipboardMessagePromises>(decoded.get());
    ASSERT_TRUE(readPromises);
    EXPECT_EQ(readPromises->m_transactionId, 7u);
    EXPECT_EQ(readPromises->m_fileContractId, -2);
    EXPECT_EQ(cbmDataOf(readPromises->m_clipboard, "public.utf8-plain-text"), "hello");
    // A promised type comes back without data, as an item without "data".
    EXPECT_EQ(cbmDataOf(readPromises->m_clipboard, "public.html"), "<none>");
    NSmartPtr<NString> html;
    NString::withCString("public.html", html);
    NSmartPtr<NMutableDictionary> item;
    readPromises->m_clipboard->itemForType(html, item);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->count(), 0u);

    NSmartPtr<NData> block;
    NData::withBytes("\x00\x01\x02", 3, block);
    ASSERT_EQ(cbmDecode(cbmBytes(cbmEncode(NMakeObject<QVPClipboardMessageFileContractBlock>(2, 9, 2, int8_t(0),
                                     int64_t(1) << 40, block.get()))),
                  decoded)
                  .m_code,
        0);
    auto* readBlock = NCast<QVPClipboardMessageFileContractBlock>(decoded.get());
    ASSERT_TRUE(readBlock);
    EXPECT_EQ(readBlock->m_fileId, 2);
    EXPECT_EQ(readBlock->m_contractId, 9);
    EXPECT_EQ(readBlock->m_state, 0);
    EXPECT_EQ(readBlock->m_offset, int64_t(1) << 40);
    ASSERT_TRUE(readBlock->m_data);
    EXPECT_TRUE(readBlock->m_data->isEqual(block));

    ASSERT_EQ(cbmDecode(cbmBytes(cbmEncode(NMakeObject<QVPClipboardMessageFileContractBlockRequest>(1, 2, 3,
                                     int64_t(1) << 62, int64_t(-1)))),
                  decoded)
                  .m_code,
        0);
    auto* request = NCast<QVPClipboardMessageFileContractBlockRequest>(decoded.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->m_size, int64_t(1) << 62);
    EXPECT_EQ(request->m_offset, -1);
    EXPECT_EQ(request->m_blockId, 3);

    ASSERT_EQ(cbmDecode(cbmBytes(cbmEncode(NMakeObject<QVPClipboardMessageStatus>(4u, uint8_t(2)))), decoded).m_code, 0);
    auto* status = NCast<QVPClipboardMessageStatus>(decoded.get());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->m_transactionId, 4u);
    EXPECT_EQ(status->m_status, 2);

    // Capabilities: booleans travel as the varints 0 and 1.
    NSmartPtr<NMutableDictionary> caps;
    NMutableDictionary::create(caps);
    caps->setBoolForKey(true, kQVPClipboardCapAutoSyncAvailable);
    caps->setBoolForKey(false, kQVPClipboardCapFiles);
    ASSERT_EQ(cbmDecode(cbmBytes(cbmEncode(NMakeObject<QVPClipboardMessageClientCaps>(caps.get()))), decoded).m_code, 0);
    auto* clientCaps = NCast<QVPClipboardMessageClientCaps>(decoded.get());
    ASSERT_TRUE(clientCaps);
    EXPECT_EQ(clientCaps->m_capabilities->count(), 2u);
    EXPECT_TRUE(clientCaps->m_capabilities->boolForKey(kQVPClipboardCapAutoSyncAvailable));
    EXPECT_FALSE(clientCaps->m_capabilities->boolForKey(kQVPClipboardCapFiles));
    ASSERT_EQ(cbmDecode(cbmBytes(cbmEncode(NMakeObject<QVPClipboardMessageServerCaps>(caps.get()))), decoded).m_code, 0);
    EXPECT_TRUE(NCast<QVPClipboardMessageServerCaps>(decoded.get()));

    // The family base and the coding interface are reachable by name.
    EXPECT_TRUE(NCast<QVPClipboardMessage>(decoded.get()));
    EXPECT_TRUE(NCast<MDataCoding>(decoded.get()));
    EXPECT_STREQ(decoded->className(), "QVPClipboardMessageServerCaps");
}

// Received bytes that decode to defaults, or fail with the right code.
TEST(QVPClipboardMessages, DecodesEdgeCases)
{
    struct Case {
        const char* name;
        const char* bytes;
        int32_t result;
    };
    const Case cases[] = {
        // Three keys and two values.
        { "caps count mismatch", "00 00 18 02 61 20 02 18 02 62 20 02 18 02 63", kNResultFail },
        { "caps null value", "00 00 18 02 61 2A", kNResultNotFound },
        { "caps empty", "00 00", kNResultOK },
        { "promises without contract id", "00 04 10 02 2C 00", kNResultOK },
        { "promises without record", "00 04 10 02", kNResultNotFound },
        { "promises record is a string", "00 04 10 02 28 00", kNResultNotFound },
        { "record with a type but no data", "00 08 10 02 2C 06 08 02 61", kNResultNotFound },
        { "record data past the end", "00 08 10 02 2C 0E 08 02 61 16 40 68 69", kNResultFail },
        { "request without transaction", "00 06 2C 00", kNResultNotFound },
        { "status without status", "00 0A 10 02", kNResultNotFound },
        { "block without data", "00 0C 10 06 20 0E 30 06 40 02 50 00", kNResultOK },
        { "block without offset", "00 0C 10 06 20 0E 30 06 40 02", kNResultNotFound },
        { "request without size", "00 0E 10 00 20 00 30 00 50 00", kNResultNotFound },
        { "close without id", "00 10", kNResultNotFound },
        { "proposal accept with extra", "00 14 10 02", kNResultOK },
        { "unknown field skipped", "00 10 10 01 F0 01 02", kNResultOK },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVPClipboardMessage> message;
        EXPECT_EQ(cbmDecode(cbmBytes(c.bytes), message).m_code, c.result);
    }

    NSmartPtr<QVPClipboardMessage> message;
    ASSERT_EQ(cbmDecode(cbmBytes("00 04 10 02 2C 00"), message).m_code, 0);
    auto* promises = NCast<QVPClipboardMessagePromises>(message.get());
    ASSERT_TRUE(promises);
    EXPECT_EQ(promises->m_fileContractId, -1);
    ASSERT_TRUE(promises->m_clipboard);
    EXPECT_TRUE(promises->m_clipboard->isEmpty());

    // A failed record leaves an empty clipboard, not the last one.
    ASSERT_EQ(cbmDecode(cbmBytes("00 08 10 02 2C 06 08 02 61"), message).m_code, kNResultNotFound);
    auto* data = NCast<QVPClipboardMessageData>(message.get());
    ASSERT_TRUE(data && data->m_clipboard);
    EXPECT_TRUE(data->m_clipboard->isEmpty());

    // Capabilities read before a failure are kept.
    ASSERT_EQ(cbmDecode(cbmBytes("00 00 18 02 61 20 02 18 02 62 2A"), message).m_code, kNResultNotFound);
    auto* caps = NCast<QVPClipboardMessageClientCaps>(message.get());
    ASSERT_TRUE(caps && caps->m_capabilities);
    EXPECT_EQ(caps->m_capabilities->count(), 1u);

    // A block without field 6 keeps no data; the receiving defaults stand
    // for what is absent.
    ASSERT_EQ(cbmDecode(cbmBytes("00 0C 10 06 20 0E 30 06 40 02 50 00"), message).m_code, 0);
    auto* block = NCast<QVPClipboardMessageFileContractBlock>(message.get());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->m_state, 1);
    EXPECT_FALSE(block->m_data);

    // A type code above 11 has no class.
    NSmartPtr<QVPClipboardMessage> none;
    QVPClipboardMessageCreate(12, none);
    EXPECT_FALSE(none);
}

// A repeated type in a record keeps the last item.
TEST(QVPClipboardMessages, RepeatedTypeReplacesEarlierItem)
{
    NSmartPtr<QVPClipboardMessage> message;
    // Record: "a"="x", "a"="yz".
    ASSERT_EQ(cbmDecode(cbmBytes("00 08 10 02 2C 1A 08 02 61 16 02 78 08 02 61 16 04 79 7A"), message).m_code, 0);
    auto* data = NCast<QVPClipboardMessageData>(message.get());
    ASSERT_TRUE(data);
    NSmartPtr<NArray> types;
    data->m_clipboard->types(types);
    ASSERT_TRUE(types);
    EXPECT_EQ(types->count(), 1u);
    EXPECT_EQ(cbmDataOf(data->m_clipboard, "a"), "yz");
}

namespace {

// A Data message written field by field, not through a clipboard: `count`
// types, each with two bytes of data.
class CbmManyTypes : public NObject, public MDataCoding {
    N_CLASS(CbmManyTypes, NObject, MDataCoding)
public:
    explicit CbmManyTypes(int count)
        : m_count(count)
    {
    }
    NResult encode(MDataEncoder* encoder) override
    {
        NResult written = QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageData);
        if (written.ok())
            written = encoder->encodeUInt32(7, 1);
        NSmartPtr<MDataEncoder> record;
        encoder->createSubEncoder(record);
        for (int i = 0; written.ok() && i < m_count; ++i) {
            NSmartPtr<NString> type;
            NString::withCStringFormat(type, "public.type-%d", i);
            written = record->encodeString(type, 0);
            if (written.ok())
                written = record->encodeBytes("xy", 2, 1);
        }
        return written.ok() ? encoder->encodeSubEncoder(record, 2) : written;
    }
    NResult decode(MDataDecoder*) override { return NResult { kNResultNotImplemented }; }

private:
    int m_count;
};

std::vector<uint8_t> cbmManyTypes(int count)
{
    QVPChannelMessageBuffer buffer;
    NSmartPtr<CbmManyTypes> message = NMakeObject<CbmManyTypes>(count);
    EXPECT_EQ(buffer.encode(message.get()).m_code, 0);
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

} // namespace

// A Data message of many types is decoded and sent on in time that grows
// with its size: 20,000 types take about ten times what 2,000 take (each
// type looked up in the list of those before it, and each field found by a
// walk from the first, cost a hundred times).
TEST(QVPClipboardMessages, ManyTypesDecodeAndEncodeInLinearTime)
{
    auto roundTrip = [](const std::vector<uint8_t>& bytes, uint64_t count) {
        NSmartPtr<QVPClipboardMessage> message;
        ASSERT_EQ(cbmDecode(bytes, message).m_code, 0);
        auto* data = NCast<QVPClipboardMessageData>(message.get());
        ASSERT_TRUE(data);
        NSmartPtr<NArray> types;
        data->m_clipboard->types(types);
        ASSERT_EQ(types->count(), count);
        QVPChannelMessageBuffer again;
        ASSERT_EQ(again.encode(message.get()).m_code, 0);
        ASSERT_EQ(again.length(), bytes.size());
    };
    std::vector<uint8_t> small = cbmManyTypes(2000);
    std::vector<uint8_t> large = cbmManyTypes(20000);
    auto [smallSeconds, largeSeconds]
        = NScalingTiming::fastestOfEach(3, [&] { roundTrip(small, 2000); }, [&] { roundTrip(large, 20000); });
    EXPECT_LT(largeSeconds, 4 * 10 * smallSeconds + 0.02)
        << "2,000 types " << smallSeconds << " s, 20,000 types " << largeSeconds << " s";
}
