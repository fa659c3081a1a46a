#include "ZuShared/coding/NSHA.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/coding/NMD5.h"

#include "tests/support/NDigestSamples.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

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

// Digest objects take their contexts from a few kept per thread: many at
// once (more than are kept), fed in turns, finished in another order, some
// abandoned half way, with MD5 objects among them, each gives the digest of
// its own bytes alone.
TEST(NSHA, InterleavedObjectsKeepTheirOwnState)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 9; ++i)
        texts.push_back(std::string(size_t(40 + 13 * i), char('a' + i)));
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<NSHA>> digests;
        std::vector<std::unique_ptr<NMD5>> md5s;
        for (size_t i = 0; i < texts.size(); ++i) {
            digests.push_back(std::make_unique<NSHA>(i % 2 ? 256 : 160));
            md5s.push_back(std::make_unique<NMD5>());
        }
        for (size_t at = 0; at < 200; at += 7) {
            for (size_t i = 0; i < texts.size(); ++i) {
                if (at < texts[i].size()) {
                    size_t n = std::min<size_t>(7, texts[i].size() - at);
                    ASSERT_TRUE(digests[i]->update(texts[i].data() + at, n).ok());
                    ASSERT_TRUE(md5s[i]->update(texts[i].data() + at, n).ok());
                }
            }
        }
        // Abandoned unfinished: their contexts go back wiped.
        digests[4].reset();
        md5s[5].reset();
        for (size_t k = texts.size(); k-- > 0;) {
            if (k == 4 || k == 5)
                continue;
            uint8_t got[32];
            uint8_t want[32];
            size_t size = k % 2 ? 32 : 20;
            ASSERT_TRUE(digests[k]->finish(got, size).ok());
            ASSERT_TRUE(NSHA::digestBytes(k % 2 ? 256 : 160, texts[k].data(), texts[k].size(), want).ok());
            EXPECT_EQ(std::memcmp(got, want, size), 0) << k;
            uint8_t gotMD5[16];
            uint8_t wantMD5[16];
            ASSERT_TRUE(md5s[k]->finish(gotMD5).ok());
            ASSERT_TRUE(NMD5::digest(texts[k].data(), texts[k].size(), wantMD5).ok());
            EXPECT_EQ(std::memcmp(gotMD5, wantMD5, 16), 0) << k;
            EXPECT_TRUE(md5s[k]->finish(gotMD5).failed()) << "finished once";
        }
    }
    // The one-shot forms agree with the published digests afterwards too.
    uint8_t empty[32];
    ASSERT_TRUE(NSHA::digestBytes(256, "", 0, empty).ok());
    EXPECT_EQ(empty[0], 0xe3);
    EXPECT_EQ(empty[31], 0x55);
}

TEST(NSHA, MatchesPythonHashlib)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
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
