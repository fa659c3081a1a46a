#include "ZuShared/coding/NSHA.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/NDigestSamples.h"
#include "tests/support/NOracle.h"

namespace {

std::string shaHex(int sizeBits, const void* bytes, size_t length)
{
    uint8_t out[NSHA::kMaxDigestLength];
    EXPECT_EQ(NSHA::digestBytes(sizeBits, bytes, length, out).m_code, 0);
    return NOracle::hex(out, size_t(sizeBits / 8));
}

TEST(NSHA, PublishedValues)
{
    struct Case {
        int size;
        const char* text;
        const char* digest;
    };
    const char* twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Case cases[] = {
        { 160, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { 224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f" },
        { 256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { 160, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { 224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7" },
        { 256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { 160, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { 224, twoBlocks, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525" },
        { 256, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.text);
        EXPECT_EQ(shaHex(c.size, c.text, std::strlen(c.text)), c.digest);
        NSHA sha(c.size);
        ASSERT_EQ(sha.update(c.text, std::strlen(c.text)).m_code, 0);
        std::vector<uint8_t> out(sha.digestLength());
        ASSERT_EQ(sha.finish(out.data(), out.size()).m_code, 0);
        EXPECT_EQ(NOracle::hex(out), c.digest);
        EXPECT_EQ(sha.bytesHashed(), std::strlen(c.text));
    }
}

TEST(NSHA, SizesAndCreators)
{
    NSmartPtr<NSHA> sha1, sha224, sha256;
    NSHA::createSHA1(sha1);
    NSHA::createSHA224(sha224);
    NSHA::createSHA256(sha256);
    EXPECT_EQ(sha1->digestLength(), 20u);
    EXPECT_EQ(sha1->outputWords(), 5);
    EXPECT_EQ(sha224->digestLength(), 28u);
    EXPECT_EQ(sha224->outputWords(), 7);
    EXPECT_EQ(sha256->digestLength(), 32u);
    EXPECT_EQ(sha256->outputWords(), 8);
    EXPECT_STREQ(sha1->className(), "NSHA");
}

TEST(NSHA, UnknownSizeFailsEverything)
{
    NSHA sha(512);
    EXPECT_EQ(sha.update("abc", 3).m_code, kNResultFail);
    uint8_t out[64] = { 1 };
    EXPECT_EQ(sha.finish(out, 64).m_code, kNResultFail);
    EXPECT_EQ(sha.finish(out, 32).m_code, kNResultFail);
    EXPECT_EQ(NSHA::digestBytes(512, "abc", 3, out).m_code, kNResultFail);
    EXPECT_EQ(NSHA::digestBytes(0, "abc", 3, out).m_code, kNResultFail);
}

TEST(NSHA, FinishChecksTheOutputSizeAndRepeats)
{
    NSHA sha(256);
    ASSERT_EQ(sha.update("abc", 3).m_code, 0);
    uint8_t out[32];
    EXPECT_EQ(sha.finish(out, 20).m_code, kNResultFail);
    ASSERT_EQ(sha.finish(out, 32).m_code, 0);
    std::string first = NOracle::hex(out, 32);
    EXPECT_EQ(first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha.update("d", 1).m_code, kNResultFail);
    ASSERT_EQ(sha.finish(out, 32).m_code, 0);
    EXPECT_EQ(NOracle::hex(out, 32), first);
}

TEST(NSHA, PiecesGiveTheSameDigestAsOneCall)
{
    for (const auto& bytes : NDigestSamples::inputs()) {
        for (int size : { 160, 224, 256 }) {
            std::string whole = shaHex(size, bytes.data(), bytes.size());
            for (size_t piece : { size_t(1), size_t(7), size_t(64) }) {
                SCOPED_TRACE(testing::Message() << size << ": " << bytes.size() << " bytes in pieces of " << piece);
                NSHA sha(size);
                for (size_t at = 0; at < bytes.size(); at += piece)
                    ASSERT_EQ(sha.update(bytes.data() + at, std::min(piece, bytes.size() - at)).m_code, 0);
                std::vector<uint8_t> out(sha.digestLength());
                ASSERT_EQ(sha.finish(out.data(), out.size()).m_code, 0);
                EXPECT_EQ(NOracle::hex(out), whole);
            }
        }
    }
}

TEST(NSHA, MatchesPythonHashlib)
{
    if (!NOracle::available(NOracle::kPython))
        GTEST_SKIP() << "no /usr/bin/python3";
    std::vector<std::vector<uint8_t>> samples = NDigestSamples::inputs();
    std::string output;
    ASSERT_TRUE(NOracle::python(NDigestSamples::pythonLoop("import hashlib",
                                    "hashlib.sha1(b).hexdigest(), hashlib.sha224(b).hexdigest(), hashlib.sha256(b).hexdigest()"),
        NDigestSamples::framed(samples), output));
    std::vector<std::string> expected = NDigestSamples::lines(output);
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& b = samples[i];
        std::string ours = shaHex(160, b.data(), b.size()) + " " + shaHex(224, b.data(), b.size()) + " "
            + shaHex(256, b.data(), b.size());
        EXPECT_EQ(ours, expected[i]) << b.size() << " bytes";
    }
}

} // namespace

#include "ZuShared/collections/NData.h"

namespace {

std::string dataHex(NData* data)
{
    return data ? NOracle::hex(data->bytes(), size_t(data->length())) : "null";
}

TEST(NSHA, DataForms)
{
    NSmartPtr<NData> abc;
    NData::withBytes("abc", 3, abc);
    NSmartPtr<NData> out;
    NSHA::sha1OfData(abc, out);
    EXPECT_EQ(dataHex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
    NSHA::sha224OfData(abc, out);
    EXPECT_EQ(dataHex(out), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    NSHA::sha256OfData(abc, out);
    EXPECT_EQ(dataHex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    NSHA::sha256OfBytes("", 0, out);
    EXPECT_EQ(dataHex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    NSHA::digestOfBytes(512, "abc", 3, out);
    EXPECT_FALSE(out);

    NSmartPtr<NSHA> sha;
    NSHA::createSHA256(sha);
    ASSERT_EQ(sha->update(abc).m_code, 0);
    sha->digest(out);
    EXPECT_EQ(dataHex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    NSHA unknown(512);
    EXPECT_EQ(unknown.update(abc).m_code, kNResultFail);
    unknown.digest(out);
    EXPECT_FALSE(out);
}

} // namespace
