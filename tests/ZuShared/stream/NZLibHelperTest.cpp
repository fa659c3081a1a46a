#include "ZuShared/stream/NZLibHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace ZLibHelperTest {

using Bytes = std::vector<uint8_t>;

// Text that compresses well, random bytes that do not, and a long run of
// zeros that compresses about a thousandfold.
Bytes sample(const std::string& kind, size_t size)
{
    Bytes bytes(size);
    std::mt19937 random { uint32_t(size) };
    for (size_t i = 0; i < size; ++i) {
        if (kind == "text")
            bytes[i] = uint8_t("the quick brown fox jumps over the lazy dog "[i % 44]);
        else if (kind == "random")
            bytes[i] = uint8_t(random());
        else
            bytes[i] = 0;
    }
    return bytes;
}

int windowBitsOf(NZLibFormat format)
{
    return format == kNZLibFormatRaw ? -15 : format == kNZLibFormatGZip ? 31 : 15;
}

// Python's zlib compresses in the framing asked for.
bool pythonCompress(const Bytes& input, NZLibFormat format, Bytes& out)
{
    std::string program = "import sys, zlib\n"
                          "c = zlib.compressobj(6, zlib.DEFLATED, "
        + std::to_string(windowBitsOf(format))
        + ")\n"
          "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())\n";
    std::string output;
    if (!NOracle::python(program, input, output))
        return false;
    out.assign(output.begin(), output.end());
    return true;
}

bool pythonDecompress(const Bytes& input, NZLibFormat format, Bytes& out)
{
    std::string program = "import sys, zlib\n"
                          "sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), "
        + std::to_string(windowBitsOf(format)) + "))\n";
    std::string output;
    if (!NOracle::python(program, input, output))
        return false;
    out.assign(output.begin(), output.end());
    return true;
}

NSmartPtr<NData> dataOf(const Bytes& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

Bytes bytesOf(NData* data)
{
    return data ? Bytes(data->bytes(), data->bytes() + data->length()) : Bytes();
}

const NZLibFormat kFormats[] = { kNZLibFormatRaw, kNZLibFormatZLib, kNZLibFormatGZip };

TEST(NZLibHelper, InflatesWhatPythonCompresses)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    struct Case {
        const char* kind;
        size_t size;
    };
    const Case cases[] = { { "text", 0 }, { "text", 1 }, { "text", 100000 }, { "random", 70000 },
        // 4 MiB of zeros come from a few kilobytes: the input runs out long
        // before the output does.
        { "zeros", 4 << 20 } };
    for (NZLibFormat format : kFormats) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size) + " format " + std::to_string(format));
            Bytes plain = sample(c.kind, c.size);
            Bytes packed;
            ASSERT_TRUE(pythonCompress(plain, format, packed));
            NSmartPtr<NMutableData> out;
            EXPECT_EQ(NZLibHelper::inflateData(dataOf(packed), format, out).m_code, 0);
            ASSERT_TRUE(out);
            EXPECT_TRUE(bytesOf(out) == plain);

            // Bytes after the end of the stream are reported, with the
            // stream's bytes kept.
            Bytes trailing = packed;
            trailing.insert(trailing.end(), { 1, 2, 3 });
            NLogCapture log;
            EXPECT_EQ(NZLibHelper::inflateData(dataOf(trailing), format, out).m_code, kNResultZLibError);
            EXPECT_TRUE(bytesOf(out) == plain);
            EXPECT_TRUE(log.contains("inflateData(): 3 bytes after the end of the compressed stream")) << log.text();
        }
    }
}

TEST(NZLibHelper, InflatesEveryMemberOfAGZipFile)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    // What `cat a.gz b.gz c.gz` makes, c empty; Python's gzip module reads
    // every member, as gzip -d does.
    Bytes joined;
    for (const Bytes& plain : { sample("text", 100000), sample("random", 70000), Bytes() }) {
        Bytes member;
        ASSERT_TRUE(pythonCompress(plain, kNZLibFormatGZip, member));
        joined.insert(joined.end(), member.begin(), member.end());
    }
    std::string expected;
    ASSERT_TRUE(NOracle::python("import sys, gzip\nsys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))\n",
        joined, expected));
    ASSERT_EQ(expected.size(), 170000u);
    NSmartPtr<NMutableData> out;
    EXPECT_EQ(NZLibHelper::inflateData(dataOf(joined), kNZLibFormatGZip, out).m_code, 0);
    EXPECT_TRUE(bytesOf(out) == Bytes(expected.begin(), expected.end()));

    // After the last member only another member may follow.
    Bytes spoiled = joined;
    spoiled.insert(spoiled.end(), { 'x', 'y' });
    NLogCapture log;
    EXPECT_EQ(NZLibHelper::inflateData(dataOf(spoiled), kNZLibFormatGZip, out).m_code, kNResultZLibError);
    EXPECT_TRUE(bytesOf(out) == Bytes(expected.begin(), expected.end()));
    EXPECT_TRUE(log.contains("2 bytes after the end")) << log.text();
}

TEST(NZLibHelper, InflateDataReportsWhatGoesWrong)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = sample("text", 100000);
    Bytes gzip;
    ASSERT_TRUE(pythonCompress(plain, kNZLibFormatGZip, gzip));

    // The wrong framing: nothing comes out, and it says so.
    {
        NLogCapture log;
        NSmartPtr<NMutableData> out;
        EXPECT_EQ(NZLibHelper::inflateData(dataOf(gzip), kNZLibFormatRaw, out).m_code, kNResultZLibError);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->length(), 0u);
        EXPECT_TRUE(log.contains("inflateData(): inflate error")) << log.text();
    }
    // Cut short by 10 bytes: what came before, and a failure.
    {
        NLogCapture log;
        Bytes cut(gzip.begin(), gzip.end() - 10);
        NSmartPtr<NMutableData> out;
        EXPECT_EQ(NZLibHelper::inflateData(dataOf(cut), kNZLibFormatGZip, out).m_code, kNResultIncomplete);
        EXPECT_GT(out->length(), 0u);
        EXPECT_LE(out->length(), plain.size());
        EXPECT_TRUE(Bytes(plain.begin(), plain.begin() + int64_t(out->length())) == bytesOf(out));
        EXPECT_TRUE(log.contains("compressed data ends before its stream")) << log.text();
    }
    // Empty or null input is no stream at all.
    NSmartPtr<NMutableData> out;
    EXPECT_EQ(NZLibHelper::inflateData(nullptr, kNZLibFormatZLib, out).m_code, kNResultIncomplete);
    EXPECT_EQ(NZLibHelper::inflateData(dataOf({}), kNZLibFormatZLib, out).m_code, kNResultIncomplete);
    // A bound on what may come out.
    Bytes zeros;
    ASSERT_TRUE(pythonCompress(sample("zeros", 1 << 20), kNZLibFormatZLib, zeros));
    EXPECT_EQ(NZLibHelper::inflateData(dataOf(zeros), kNZLibFormatZLib, out, 100000).m_code, kNResultOverflow);
    EXPECT_LE(out->length(), 100000u);
    EXPECT_EQ(NZLibHelper::inflateData(dataOf(zeros), kNZLibFormatZLib, out, 1 << 20).m_code, 0);
    // Unknown formats are zlib.
    EXPECT_EQ(NZLibHelper::inflateData(dataOf(zeros), 7, out).m_code, 0);
    EXPECT_EQ(NZLibHelper::windowBits(7), 15);
}

// The size a caller gives, or a gzip trailer states, is where the result
// starts: right, too small, too large, or wrong in the trailer (the last of
// several members, or a forged one), the bytes come out the same, within
// the bound on what may come out.
TEST(NZLibHelper, SizeGivenOrStatedIsOnlyAStart)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = sample("text", 300000);
    Bytes zlibPacked;
    Bytes gzipPacked;
    ASSERT_TRUE(pythonCompress(plain, kNZLibFormatZLib, zlibPacked));
    ASSERT_TRUE(pythonCompress(plain, kNZLibFormatGZip, gzipPacked));
    Bytes small = sample("text", 1000);
    Bytes smallPacked;
    ASSERT_TRUE(pythonCompress(small, kNZLibFormatGZip, smallPacked));
    Bytes twoMembers = gzipPacked;
    twoMembers.insert(twoMembers.end(), smallPacked.begin(), smallPacked.end());
    Bytes twoPlain = plain;
    twoPlain.insert(twoPlain.end(), small.begin(), small.end());
    Bytes forged = gzipPacked;
    forged[forged.size() - 1] = 0x7F; // a stated size far beyond the truth
    struct Case {
        const char* name;
        const Bytes* packed;
        NZLibFormat format;
        uint64_t expected;
        uint64_t maxLength;
        const Bytes* plain;
        int32_t result;
    };
    const Case cases[] = {
        { "zlib, size given", &zlibPacked, kNZLibFormatZLib, plain.size(), kNZLibInflateDataMaxLength, &plain, 0 },
        { "zlib, too small", &zlibPacked, kNZLibFormatZLib, 10, kNZLibInflateDataMaxLength, &plain, 0 },
        { "zlib, too large", &zlibPacked, kNZLibFormatZLib, 5000000, kNZLibInflateDataMaxLength, &plain, 0 },
        { "zlib, unknown", &zlibPacked, kNZLibFormatZLib, 0, kNZLibInflateDataMaxLength, &plain, 0 },
        { "gzip, from its trailer", &gzipPacked, kNZLibFormatGZip, 0, kNZLibInflateDataMaxLength, &plain, 0 },
        { "gzip, two members", &twoMembers, kNZLibFormatGZip, 0, kNZLibInflateDataMaxLength, &twoPlain, 0 },
        { "gzip, forged trailer", &forged, kNZLibFormatGZip, 0, kNZLibInflateDataMaxLength, &plain, kNResultZLibError },
        { "exactly the bound", &zlibPacked, kNZLibFormatZLib, plain.size(), plain.size(), &plain, 0 },
        { "one byte over the bound", &zlibPacked, kNZLibFormatZLib, plain.size(), plain.size() - 1, &plain,
            kNResultOverflow },
        { "size beyond the bound", &gzipPacked, kNZLibFormatGZip, 0, 70000, &plain, kNResultOverflow },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NLogCapture log;
        NSmartPtr<NMutableData> out;
        EXPECT_EQ(NZLibHelper::inflateData(dataOf(*c.packed), c.format, out, c.maxLength, c.expected).m_code, c.result);
        ASSERT_TRUE(out);
        Bytes got = bytesOf(out);
        EXPECT_LE(got.size(), c.maxLength);
        EXPECT_LE(got.size(), c.plain->size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), c.plain->begin())) << "a prefix of the plain bytes";
        if (c.result == 0)
            EXPECT_EQ(got.size(), c.plain->size());
        if (c.result == kNResultOverflow)
            EXPECT_EQ(got.size(), c.maxLength);
    }
}

TEST(NZLibHelper, CompressedPartsDecompressInPython)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = sample("text", 50000);
    Bytes randomPart = sample("random", 5000);
    plain.insert(plain.end(), randomPart.begin(), randomPart.end());
    for (NZLibFormat format : kFormats) {
        SCOPED_TRACE(format);
        NSmartPtr<NZLibHelper> helper = NMakeObject<NZLibHelper>();
        Bytes packed;
        uint8_t chunk[700];
        // Input in pieces of 1000, output in pieces of 700, then finish.
        for (size_t at = 0; at < plain.size(); at += 1000) {
            const uint8_t* input = plain.data() + at;
            uint32_t inputLength = uint32_t(std::min<size_t>(1000, plain.size() - at));
            while (inputLength > 0) {
                uint8_t* output = chunk;
                uint32_t outputLength = sizeof chunk;
                NResult result = helper->compressBufferPart(&input, &inputLength, &output, &outputLength, Z_NO_FLUSH,
                    format, 9);
                ASSERT_TRUE(result.ok() || result.m_code == kNResultZLibBufError) << result.m_code;
                packed.insert(packed.end(), chunk, output);
            }
        }
        for (;;) {
            uint8_t* output = chunk;
            uint32_t outputLength = sizeof chunk;
            NResult result = helper->compressBufferPart(nullptr, nullptr, &output, &outputLength, Z_FINISH, format, 9);
            packed.insert(packed.end(), chunk, output);
            if (result.m_code == kNResultEOF)
                break;
            ASSERT_EQ(result.m_code, 0);
        }
        if (format == kNZLibFormatGZip) {
            ASSERT_GE(packed.size(), 2u);
            EXPECT_EQ(packed[0], 0x1F);
            EXPECT_EQ(packed[1], 0x8B);
        }
        Bytes back;
        ASSERT_TRUE(pythonDecompress(packed, format, back));
        EXPECT_TRUE(back == plain);
    }
}

TEST(NZLibHelper, DecompressBufferPartWritesItsCountsBack)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = sample("text", 3000);
    Bytes packed;
    ASSERT_TRUE(pythonCompress(plain, kNZLibFormatRaw, packed));
    packed.insert(packed.end(), { 0xAA, 0xBB });

    NSmartPtr<NZLibHelper> helper = NMakeObject<NZLibHelper>();
    Bytes out(4000);
    const uint8_t* input = packed.data();
    uint32_t inputLength = 10;
    uint8_t* output = out.data();
    uint32_t outputLength = uint32_t(out.size());
    // A first piece: progress, not the end.
    EXPECT_EQ(helper->decompressBufferPart(&input, &inputLength, &output, &outputLength, false, kNZLibFormatRaw).m_code, 0);
    EXPECT_EQ(input, packed.data() + 10);
    EXPECT_EQ(inputLength, 0u);
    // The rest: the end of the stream, with the two extra bytes left over.
    inputLength = uint32_t(packed.size() - 10);
    EXPECT_EQ(helper->decompressBufferPart(&input, &inputLength, &output, &outputLength, true, kNZLibFormatRaw).m_code,
        kNResultEOF);
    EXPECT_EQ(inputLength, 2u);
    EXPECT_EQ(input, packed.data() + packed.size() - 2);
    EXPECT_EQ(outputLength, out.size() - plain.size());
    EXPECT_TRUE(Bytes(out.data(), output) == plain);

    // No room and no input: zlib's buffer error.
    NSmartPtr<NZLibHelper> stalled = NMakeObject<NZLibHelper>();
    input = packed.data();
    inputLength = 0;
    output = out.data();
    outputLength = 100;
    EXPECT_EQ(stalled->decompressBufferPart(&input, &inputLength, &output, &outputLength, false, kNZLibFormatRaw).m_code,
        kNResultZLibBufError);

    // Damaged data is a zlib error.
    NLogCapture log;
    NSmartPtr<NZLibHelper> damaged = NMakeObject<NZLibHelper>();
    Bytes junk = { 0xFF, 0xFF, 0xFF, 0xFF };
    input = junk.data();
    inputLength = 4;
    output = out.data();
    outputLength = 100;
    EXPECT_EQ(damaged->decompressBufferPart(&input, &inputLength, &output, &outputLength, false, kNZLibFormatZLib).m_code,
        kNResultZLibError);
    EXPECT_TRUE(log.contains("decompressBufferPart(): inflate error")) << log.text();
}

TEST(NZLibHelper, DecompressBufferAndUncompress)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    Bytes plain = sample("text", 20000);
    Bytes packed;
    ASSERT_TRUE(pythonCompress(plain, kNZLibFormatZLib, packed));

    NSmartPtr<NZLibHelper> helper = NMakeObject<NZLibHelper>();
    Bytes out(plain.size());
    // The first half makes progress; the second reaches the stream's end.
    size_t half = packed.size() / 2;
    EXPECT_EQ(helper->decompressBuffer(packed.data(), half, out.data(), out.size()).m_code, 0);
    NResult end = helper->decompressBuffer(packed.data() + half, packed.size() - half, out.data(), out.size());
    EXPECT_EQ(end.m_code, kNResultEOF);

    uint64_t length = plain.size();
    Bytes whole(plain.size());
    EXPECT_EQ(NZLibHelper::uncompress(packed.data(), packed.size(), whole.data(), &length).m_code, 0);
    EXPECT_EQ(length, plain.size());
    EXPECT_TRUE(whole == plain);
    length = plain.size() - 1;
    EXPECT_EQ(NZLibHelper::uncompress(packed.data(), packed.size(), whole.data(), &length).m_code, kNResultZLibBufError);
    // Cut in half, the stream cannot be complete: a failure, not a short
    // success.
    length = plain.size();
    EXPECT_EQ(NZLibHelper::uncompress(packed.data(), packed.size() / 2, whole.data(), &length).m_code, kNResultFail);
}

} // namespace ZLibHelperTest
