#include "ZuShared/stream/NGUnZipStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NGZipStream.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NScriptedInputStream.h"
#include "tests/support/NTestRealServers.h"

namespace GUnZipStreamTest {

using Bytes = std::vector<uint8_t>;

Bytes body(size_t size)
{
    Bytes bytes(size);
    std::mt19937 random(5);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (i / 64) % 3 == 0 ? uint8_t(random()) : uint8_t("lorem ipsum dolor sit amet "[i % 27]);
    return bytes;
}

// Python's gzip module writes a whole member (header with a time and the
// name field, CRC-32 and length trailer); zlib framings come from zlib.
bool pythonCompress(const Bytes& input, const char* how, Bytes& out)
{
    std::string program = std::string("import gzip, sys, zlib\n") + "data = sys.stdin.buffer.read()\n"
        + "sys.stdout.buffer.write(" + how + ")\n";
    std::string output;
    if (!NOracle::python(program, input, output))
        return false;
    out.assign(output.begin(), output.end());
    return true;
}

// The three framings and the Python expression that makes each.
struct Framing {
    const char* how;
    NZLibFormat format;
};
const Framing kFramings[] = {
    { "gzip.compress(data)", kNZLibFormatGZip },
    { "zlib.compress(data)", kNZLibFormatZLib },
    { "(lambda o: o.compress(data) + o.flush())(zlib.compressobj(9, zlib.DEFLATED, -15))", kNZLibFormatRaw },
};

// Reads the stream to its end in pieces of `piece` bytes; the last result
// (-103 at a clean end) in `result`.
Bytes readAll(NGUnZipStream* stream, size_t piece, NResult& result)
{
    Bytes out;
    std::vector<uint8_t> buffer(piece);
    for (int rounds = 0; rounds < 1000000; ++rounds) {
        uint64_t got = 0;
        result = stream->read(buffer.data(), buffer.size(), &got);
        out.insert(out.end(), buffer.begin(), buffer.begin() + int64_t(result.ok() || got ? got : 0));
        if (result.failed())
            return out;
    }
    ADD_FAILURE() << "the stream never ended";
    return out;
}

NSmartPtr<NGUnZipStream> over(const Bytes& compressed, NZLibFormat format, int64_t expected)
{
    NSmartPtr<NDataInputStream> source;
    NDataInputStream::withBytes(compressed.data(), compressed.size(), source);
    NSmartPtr<NGUnZipStream> stream = NMakeObject<NGUnZipStream>(format);
    EXPECT_EQ(stream->setSource(source).m_code, 0);
    if (expected != -1)
        stream->setCompressedLength(expected);
    return stream;
}

TEST(NGUnZipStream, InflatesABodyThenEnds)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = body(300000);
    for (const Framing& c : kFramings) {
        SCOPED_TRACE(c.how);
        Bytes compressed;
        ASSERT_TRUE(pythonCompress(plain, c.how, compressed));
        for (size_t piece : { size_t(1), size_t(1000), size_t(65536) }) {
            if (piece == 1 && c.format != kNZLibFormatGZip)
                continue; // one byte at a time once is enough
            for (int64_t expected : { int64_t(-1), int64_t(compressed.size()) }) {
                SCOPED_TRACE(std::to_string(piece) + " " + std::to_string(expected));
                NSmartPtr<NGUnZipStream> stream = over(compressed, c.format, expected);
                NResult result;
                Bytes out = readAll(stream, piece, result);
                EXPECT_EQ(result.m_code, kNResultEOF);
                EXPECT_TRUE(out == plain) << out.size();
                // Every later read says the same.
                uint8_t byte;
                uint64_t got = 77;
                EXPECT_EQ(stream->read(&byte, 1, &got).m_code, kNResultEOF);
                EXPECT_EQ(got, 77u);
                EXPECT_EQ(stream->wait(0).m_code, 0);
            }
        }
    }
}

TEST(NGUnZipStream, ReadsEveryGZipMember)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    // Three members, the middle one empty, as `cat a.gz b.gz c.gz` makes;
    // Python's gzip reads them all, as gzip -d does.
    const Bytes first = body(40000);
    const Bytes last = body(25000);
    Bytes joined;
    const Bytes none;
    for (const Bytes* plain : { &first, &none, &last }) {
        Bytes member;
        ASSERT_TRUE(pythonCompress(*plain, "gzip.compress(data)", member));
        joined.insert(joined.end(), member.begin(), member.end());
    }
    std::string expected;
    ASSERT_TRUE(NOracle::python("import sys, gzip\nsys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))\n",
        joined, expected));
    Bytes plain(expected.begin(), expected.end());
    ASSERT_EQ(plain.size(), first.size() + last.size());
    for (size_t piece : { size_t(1), size_t(1000), size_t(65536) }) {
        for (int64_t length : { int64_t(-1), int64_t(joined.size()) }) {
            SCOPED_TRACE(std::to_string(piece) + " " + std::to_string(length));
            NSmartPtr<NGUnZipStream> stream = over(joined, kNZLibFormatGZip, length);
            NResult result;
            Bytes out = readAll(stream, piece, result);
            EXPECT_EQ(result.m_code, kNResultEOF);
            EXPECT_TRUE(out == plain) << out.size();
        }
    }

    // Members arriving over time, the source waiting at a member's end.
    NSmartPtr<NScriptedInputStream> source = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NGUnZipStream> stream = NMakeObject<NGUnZipStream>(kNZLibFormatGZip);
    ASSERT_EQ(stream->setSource(source).m_code, 0);
    Bytes firstMember;
    ASSERT_TRUE(pythonCompress(first, "gzip.compress(data)", firstMember));
    source->feed(joined.data(), firstMember.size());
    std::vector<uint8_t> buffer(200000);
    uint64_t got = 0;
    Bytes out;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(stream->read(buffer.data(), buffer.size(), &got).m_code, 0);
        out.insert(out.end(), buffer.begin(), buffer.begin() + int64_t(got));
    }
    EXPECT_TRUE(out == first);
    source->feed(joined.data() + firstMember.size(), joined.size() - firstMember.size());
    source->end();
    NResult result;
    Bytes rest = readAll(stream, 7000, result);
    EXPECT_EQ(result.m_code, kNResultEOF);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_TRUE(out == plain);
}

TEST(NGUnZipStream, BytesAfterTheEndAreReported)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = body(30000);
    for (const Framing& c : kFramings) {
        Bytes compressed;
        ASSERT_TRUE(pythonCompress(plain, c.how, compressed));
        compressed.insert(compressed.end(), { 'j', 'u', 'n', 'k' });
        for (int64_t length : { int64_t(-1), int64_t(compressed.size()) }) {
            SCOPED_TRACE(std::string(c.how) + " " + std::to_string(length));
            NLogCapture log;
            NSmartPtr<NGUnZipStream> stream = over(compressed, c.format, length);
            NResult result;
            Bytes out = readAll(stream, 100000, result);
            EXPECT_EQ(result.m_code, kNResultZLibError);
            EXPECT_TRUE(out == plain) << out.size();
            EXPECT_TRUE(log.contains("bytes after the end of the compressed stream")) << log.text();
            uint8_t byte;
            EXPECT_EQ(stream->read(&byte, 1, nullptr).m_code, kNResultZLibError);
        }
    }
}

TEST(NGUnZipStream, ABodyCutShortFails)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = body(50000);
    Bytes compressed;
    ASSERT_TRUE(pythonCompress(plain, "gzip.compress(data)", compressed));
    Bytes cut(compressed.begin(), compressed.end() - 10);

    // The expected length is that of the whole body: the source ends first.
    {
        NLogCapture log;
        NSmartPtr<NGUnZipStream> stream = over(cut, kNZLibFormatGZip, int64_t(compressed.size()));
        NResult result;
        Bytes out = readAll(stream, 4096, result);
        EXPECT_EQ(result.m_code, kNResultIncomplete);
        EXPECT_LE(out.size(), plain.size());
        EXPECT_TRUE(log.contains("ends before its stream")) << log.text();
    }
    // The expected length is the cut length: it is used up first.
    {
        NSmartPtr<NGUnZipStream> stream = over(cut, kNZLibFormatGZip, int64_t(cut.size()));
        NResult result;
        Bytes out = readAll(stream, 4096, result);
        EXPECT_EQ(result.m_code, kNResultFail);
        EXPECT_TRUE(Bytes(plain.begin(), plain.begin() + int64_t(out.size())) == out);
    }
    // No expected length: the source's end before the stream's is a failure.
    {
        NSmartPtr<NGUnZipStream> stream = over(cut, kNZLibFormatGZip, -1);
        NResult result;
        readAll(stream, 4096, result);
        EXPECT_EQ(result.m_code, kNResultIncomplete);
    }
    // Damaged data.
    Bytes damaged = compressed;
    damaged[20] ^= 0xFF;
    damaged[21] ^= 0xFF;
    NLogCapture log;
    NSmartPtr<NGUnZipStream> stream = over(damaged, kNZLibFormatGZip, -1);
    NResult result;
    readAll(stream, 4096, result);
    EXPECT_TRUE(result.m_code == kNResultZLibError || result.m_code == kNResultIncomplete) << result.m_code;
}

TEST(NGUnZipStream, ASourceWithNothingYetGivesWhatWasInflated)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = body(20000);
    Bytes compressed;
    ASSERT_TRUE(pythonCompress(plain, "gzip.compress(data)", compressed));
    NSmartPtr<NScriptedInputStream> source = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NGUnZipStream> stream = NMakeObject<NGUnZipStream>(kNZLibFormatGZip);
    ASSERT_EQ(stream->setSource(source).m_code, 0);

    std::vector<uint8_t> buffer(100000);
    uint64_t got = 99;
    // Nothing at all yet: 0 with no bytes, and wait reports the source's -102.
    EXPECT_EQ(stream->read(buffer.data(), buffer.size(), &got).m_code, 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->wait(0).m_code, kNResultSocketEmpty);

    // Half the body: what it inflates to, then 0 again.
    size_t half = compressed.size() / 2;
    source->feed(compressed.data(), half);
    EXPECT_EQ(stream->wait(0).m_code, 0);
    Bytes out;
    for (int i = 0; i < 100; ++i) {
        NResult result = stream->read(buffer.data(), buffer.size(), &got);
        ASSERT_EQ(result.m_code, 0);
        out.insert(out.end(), buffer.begin(), buffer.begin() + int64_t(got));
        if (got == 0)
            break;
    }
    EXPECT_GT(out.size(), 0u);
    EXPECT_TRUE(Bytes(plain.begin(), plain.begin() + int64_t(out.size())) == out);

    source->feed(compressed.data() + half, compressed.size() - half);
    source->end();
    NResult result;
    Bytes rest = readAll(stream, 3000, result);
    EXPECT_EQ(result.m_code, kNResultEOF);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_TRUE(out == plain);

    // A source that fails passes its code on.
    NSmartPtr<NScriptedInputStream> failing = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NGUnZipStream> broken = NMakeObject<NGUnZipStream>(kNZLibFormatGZip);
    ASSERT_EQ(broken->setSource(failing).m_code, 0);
    failing->fail(kNResultSocketResetByPeer);
    EXPECT_EQ(broken->read(buffer.data(), 10, &got).m_code, kNResultSocketResetByPeer);
    EXPECT_EQ(broken->wait(0).m_code, kNResultSocketResetByPeer);

    // A source that claims data but gives none cannot make a read spin.
    NSmartPtr<NScriptedInputStream> stuck = NMakeObject<NScriptedInputStream>();
    stuck->setStuck(true);
    NSmartPtr<NGUnZipStream> patient = NMakeObject<NGUnZipStream>(kNZLibFormatGZip);
    ASSERT_EQ(patient->setSource(stuck).m_code, 0);
    EXPECT_EQ(patient->read(buffer.data(), 10, &got).m_code, 0);
    EXPECT_EQ(got, 0u);
}

TEST(NGUnZipStream, ReadsWhatNGZipStreamWrites)
{
    Bytes plain = body(100000);
    for (NZLibFormat format : { kNZLibFormatRaw, kNZLibFormatZLib, kNZLibFormatGZip }) {
        SCOPED_TRACE(format);
        NSmartPtr<NMutableData> packed;
        NMutableData::create(packed);
        NSmartPtr<NDataOutputStream> sink;
        NDataOutputStream::withData(packed, sink);
        NSmartPtr<NGZipStream> zip = NMakeObject<NGZipStream>(format);
        ASSERT_EQ(zip->setDestination(sink).m_code, 0);
        for (size_t at = 0; at < plain.size(); at += 777)
            ASSERT_EQ(zip->write(plain.data() + at, std::min<size_t>(777, plain.size() - at)).m_code, 0);
        ASSERT_EQ(zip->finish().m_code, 0);

        Bytes compressed(packed->bytes(), packed->bytes() + packed->length());
        NSmartPtr<NGUnZipStream> stream = over(compressed, format, -1);
        NResult result;
        Bytes out = readAll(stream, 5000, result);
        EXPECT_EQ(result.m_code, kNResultEOF);
        EXPECT_TRUE(out == plain);
    }
}

TEST(NGUnZipStream, ZeroLengthAndNoSource)
{
    NSmartPtr<NGUnZipStream> stream = NMakeObject<NGUnZipStream>(kNZLibFormatGZip);
    uint8_t byte;
    uint64_t got = 5;
    EXPECT_EQ(stream->read(&byte, 0, &got).m_code, 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->read(&byte, 1, &got).m_code, kNResultNotReady);
    EXPECT_EQ(stream->wait(0).m_code, kNResultNotReady);
    NSmartPtr<MRunLoopSource> source;
    stream->runLoopSource(source);
    EXPECT_FALSE(source);
}

} // namespace GUnZipStreamTest
