#include "ZuShared/stream/NWriteByteBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "tests/support/NAllocationHook.h"

namespace {

std::vector<uint8_t> contentsOf(const NWriteByteBuffer& buffer)
{
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

// An output stream that accepts a number of writes, then fails with a code.
class FailingOutputStream : public NOutputStream {
    N_CLASS(FailingOutputStream, NOutputStream)
public:
    FailingOutputStream(int acceptedWrites, int32_t failure)
        : m_accepted(acceptedWrites)
        , m_failure(failure)
    {
    }
    NResult write(const void* buffer, uint64_t length) override
    {
        if (m_accepted-- <= 0)
            return NResult { m_failure };
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        m_written.insert(m_written.end(), p, p + length);
        return NResult { kNResultOK };
    }
    int m_accepted;
    int32_t m_failure;
    std::vector<uint8_t> m_written;
};

TEST(NWriteByteBuffer, WritesTheVarintExamples)
{
    struct Case {
        int64_t value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        { 0, { 0x00 } },
        { -1, { 0x01 } },
        { 1, { 0x02 } },
        { 300, { 0xD8, 0x04 } },
        { INT64_MAX, { 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
        { INT64_MIN, { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
    };
    NWriteByteBuffer all;
    for (const Case& c : cases) {
        NWriteByteBuffer buffer;
        ASSERT_EQ(buffer.writeVarint(c.value).m_code, 0);
        EXPECT_EQ(contentsOf(buffer), c.bytes) << c.value;
        ASSERT_EQ(all.writeVarint(c.value).m_code, 0);
    }
    NByteReader reader;
    reader.m_data = all.bytes();
    reader.m_length = all.length();
    for (const Case& c : cases) {
        int64_t value = 0;
        ASSERT_EQ(reader.readVarint(&value).m_code, 0);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(reader.m_position, all.length());
}

TEST(NWriteByteBuffer, KeepsExactly2048BytesInline)
{
    std::vector<uint8_t> bytes(2049);
    std::iota(bytes.begin(), bytes.end(), uint8_t(3));
    NWriteByteBuffer buffer;
    ASSERT_EQ(buffer.writeBytes(bytes.data(), 2000).m_code, 0);
    ASSERT_EQ(buffer.writeBytes(bytes.data() + 2000, 48).m_code, 0);
    EXPECT_TRUE(buffer.isInline());
    EXPECT_EQ(buffer.length(), 2048u);
    ASSERT_EQ(buffer.writeBytes(bytes.data() + 2048, 1).m_code, 0);
    EXPECT_FALSE(buffer.isInline());
    EXPECT_EQ(contentsOf(buffer), bytes);
    // Later writes append to the data.
    ASSERT_EQ(buffer.writeVarint(300).m_code, 0);
    EXPECT_EQ(buffer.length(), 2051u);
    EXPECT_EQ(buffer.bytes()[2050], 0x04);
}

TEST(NWriteByteBuffer, VarintThatWouldPassTheInlineSizeMovesOut)
{
    std::vector<uint8_t> bytes(2047, 0xAB);
    NWriteByteBuffer buffer;
    ASSERT_EQ(buffer.writeBytes(bytes.data(), bytes.size()).m_code, 0);
    ASSERT_EQ(buffer.writeVarint(300).m_code, 0); // two bytes: 2049 in all
    EXPECT_FALSE(buffer.isInline());
    EXPECT_EQ(buffer.length(), 2049u);
    EXPECT_EQ(buffer.bytes()[2047], 0xD8);
}

TEST(NWriteByteBuffer, NullSourceWritesZeros)
{
    NWriteByteBuffer buffer;
    ASSERT_EQ(buffer.writeBytes("ab", 2).m_code, 0);
    ASSERT_EQ(buffer.writeBytes(nullptr, 3).m_code, 0);
    EXPECT_EQ(contentsOf(buffer), (std::vector<uint8_t> { 'a', 'b', 0, 0, 0 }));

    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<NDataOutputStream> output;
    NDataOutputStream::withData(data, output);
    NWriteByteBuffer passing(output);
    ASSERT_EQ(passing.writeBytes(nullptr, 700).m_code, 0);
    EXPECT_EQ(data->length(), 700u);
    EXPECT_EQ(std::vector<uint8_t>(data->bytes(), data->bytes() + 700), std::vector<uint8_t>(700, 0));
}

TEST(NWriteByteBuffer, SmallMessageDoesNotAllocate)
{
    if (!NAllocationHook::available())
        GTEST_SKIP() << "needs the AddressSanitizer allocation hook";
    std::vector<uint8_t> payload(1500, 0x42);
    uint64_t before = NAllocationHook::count();
    {
        NWriteByteBuffer buffer;
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(buffer.writeVarint(int64_t(i) * 1000003).m_code, 0);
        ASSERT_EQ(buffer.writeBytes(payload.data(), payload.size()).m_code, 0);
        ASSERT_EQ(buffer.write(payload.data(), 100).m_code, 0);
        EXPECT_TRUE(buffer.isInline());
    }
    EXPECT_EQ(NAllocationHook::count() - before, 0u);
}

TEST(NWriteByteBuffer, OverAStreamAnswersItsFailures)
{
    NSmartPtr<FailingOutputStream> output = NMakeObject<FailingOutputStream>(2, kNResultSocketBrokenPipe);
    NWriteByteBuffer buffer(output);
    EXPECT_FALSE(buffer.isInline());
    ASSERT_EQ(buffer.writeBytes("abc", 3).m_code, 0);
    ASSERT_EQ(buffer.writeVarint(-300).m_code, 0);
    EXPECT_EQ(output->m_written, (std::vector<uint8_t> { 'a', 'b', 'c', 0xD7, 0x04 }));
    EXPECT_EQ(buffer.writeVarint(1).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(buffer.writeBytes("d", 1).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(buffer.writeBytes(nullptr, 10).m_code, kNResultSocketBrokenPipe);
    // The stream operation reports the failure too, not 0.
    NOutputStream* asStream = &buffer;
    EXPECT_EQ(asStream->write("e", 1).m_code, kNResultSocketBrokenPipe);
    // Not collecting in memory: nothing to hand out.
    EXPECT_EQ(buffer.bytes(), nullptr);
    EXPECT_EQ(buffer.length(), 0u);
}

TEST(NWriteByteBuffer, CastsAsAnOutputStream)
{
    NSmartPtr<NWriteByteBuffer> buffer = NMakeObject<NWriteByteBuffer>();
    EXPECT_EQ(NCast<NOutputStream>(buffer.get()), buffer.get());
    EXPECT_EQ(NCast<NStream>(buffer.get()), buffer.get());
    EXPECT_STREQ(buffer->className(), "NWriteByteBuffer");
}

TEST(NDataOutputStream, AppendsToItsData)
{
    NSmartPtr<NMutableData> data;
    NMutableData::withBytes("x", 1, data);
    NSmartPtr<NDataOutputStream> output;
    NDataOutputStream::withData(data, output);
    ASSERT_EQ(output->write("yz", 2).m_code, 0);
    ASSERT_EQ(output->write(nullptr, 0).m_code, 0);
    EXPECT_EQ(data->byteString(), "xyz");
    EXPECT_EQ(output->data(), data.get());
    EXPECT_EQ(NCast<NOutputStream>(output.get()), output.get());
}

} // namespace
