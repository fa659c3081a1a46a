#include "ZuShared/stream/NGZipStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace GZipStreamTest {

using Bytes = std::vector<uint8_t>;

// Records every write; fails from the n-th on.
class RecordingStream : public NOutputStream {
    N_CLASS(RecordingStream, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        if (++m_writes >= m_failFrom)
            return NResult { kNResultSocketBrokenPipe };
        m_largest = std::max<uint64_t>(m_largest, length);
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
        return NResult { kNResultOK };
    }
    Bytes m_bytes;
    int m_writes = 0;
    int m_failFrom = 1 << 30;
    uint64_t m_largest = 0;
};

bool pythonDecompress(const Bytes& input, const char* how, Bytes& out)
{
    std::string program = std::string("import gzip, sys, zlib\ndata = sys.stdin.buffer.read()\nsys.stdout.buffer.write(")
        + how + ")\n";
    std::string output;
    if (!NOracle::python(program, input, output))
        return false;
    out.assign(output.begin(), output.end());
    return true;
}

Bytes text(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t("pack my box with five dozen liquor jugs. "[i % 41] ^ (i % 997 == 0 ? 1 : 0));
    return bytes;
}

TEST(NGZipStream, PythonReadsWhatItWrites)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = text(200000);
    struct Case {
        NZLibFormat format;
        const char* how;
    };
    const Case cases[] = {
        { kNZLibFormatGZip, "gzip.decompress(data)" },
        { kNZLibFormatZLib, "zlib.decompress(data)" },
        { kNZLibFormatRaw, "zlib.decompress(data, -15)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        NSmartPtr<RecordingStream> sink = NMakeObject<RecordingStream>();
        NSmartPtr<NGZipStream> zip = NMakeObject<NGZipStream>(c.format);
        ASSERT_EQ(zip->setDestination(sink.get()).m_code, 0);
        ASSERT_EQ(zip->write(plain.data(), 1).m_code, 0);
        ASSERT_EQ(zip->write(plain.data() + 1, plain.size() - 1).m_code, 0);
        ASSERT_EQ(zip->finish().m_code, 0);
        // Output goes on in pieces of at most 128 bytes.
        EXPECT_LE(sink->m_largest, 128u);
        EXPECT_LT(sink->m_bytes.size(), plain.size() / 10);
        Bytes back;
        ASSERT_TRUE(pythonDecompress(sink->m_bytes, c.how, back));
        EXPECT_TRUE(back == plain);
        // Finishing again adds nothing.
        size_t before = sink->m_bytes.size();
        EXPECT_EQ(zip->finish().m_code, 0);
        EXPECT_EQ(sink->m_bytes.size(), before);
    }
}

TEST(NGZipStream, FlushModeKeepsTheStreamOpen)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = text(5000);
    NSmartPtr<RecordingStream> sink = NMakeObject<RecordingStream>();
    NSmartPtr<NGZipStream> zip = NMakeObject<NGZipStream>(kNZLibFormatZLib);
    ASSERT_EQ(zip->setDestination(sink.get()).m_code, 0);
    ASSERT_EQ(zip->setFinishMode(1).m_code, 0);
    ASSERT_EQ(zip->setCompressionLevel(1).m_code, 0);
    ASSERT_EQ(zip->write(plain.data(), plain.size()).m_code, 0);
    ASSERT_EQ(zip->finish().m_code, 0);
    // Flushed: everything written so far can be inflated, but the stream
    // has not ended.
    Bytes back;
    ASSERT_TRUE(pythonDecompress(sink->m_bytes, "zlib.decompressobj().decompress(data)", back));
    EXPECT_TRUE(back == plain);
    Bytes ignored;
    EXPECT_FALSE(pythonDecompress(sink->m_bytes, "zlib.decompress(data)", ignored));
    // More data, then the real end.
    ASSERT_EQ(zip->write(plain.data(), plain.size()).m_code, 0);
    ASSERT_EQ(zip->setFinishMode(0).m_code, 0);
    ASSERT_EQ(zip->finish().m_code, 0);
    ASSERT_TRUE(pythonDecompress(sink->m_bytes, "zlib.decompress(data)", back));
    Bytes twice = plain;
    twice.insert(twice.end(), plain.begin(), plain.end());
    EXPECT_TRUE(back == twice);
}

TEST(NGZipStream, Failures)
{
    NSmartPtr<RecordingStream> sink = NMakeObject<RecordingStream>();
    NSmartPtr<NGZipStream> zip = NMakeObject<NGZipStream>(kNZLibFormatGZip);
    uint8_t byte = 0;
    // No destination yet, then a write of nothing.
    EXPECT_EQ(zip->write(&byte, 1).m_code, kNResultFail);
    ASSERT_EQ(zip->setDestination(sink.get()).m_code, 0);
    EXPECT_EQ(zip->write(&byte, 0).m_code, kNResultFail);

    // The destination's failure is passed on (bytes that do not compress
    // make output at once).
    Bytes plain(100000);
    uint32_t state = 1;
    for (uint8_t& b : plain) {
        state = state * 1103515245 + 12345;
        b = uint8_t(state >> 16);
    }
    sink->m_failFrom = 3;
    EXPECT_EQ(zip->write(plain.data(), plain.size()).m_code, kNResultSocketBrokenPipe);

    // A level zlib refuses fails this stream for good.
    NSmartPtr<NGZipStream> refused = NMakeObject<NGZipStream>(kNZLibFormatGZip);
    NSmartPtr<RecordingStream> other = NMakeObject<RecordingStream>();
    ASSERT_EQ(refused->setDestination(other.get()).m_code, 0);
    ASSERT_EQ(refused->setCompressionLevel(42).m_code, 0);
    EXPECT_EQ(refused->write(plain.data(), 10).m_code, kNResultZLibError);
    ASSERT_EQ(refused->setCompressionLevel(6).m_code, 0);
    EXPECT_EQ(refused->write(plain.data(), 10).m_code, kNResultZLibError);
}

} // namespace GZipStreamTest
