#include "ZuShared/http/NHTTPChunkedInputStream.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"

namespace {

// A source that answers scripted pieces: one read hands out (the front of)
// one piece; an absent piece answers -102 once; after the last piece every
// read answers `endCode`. It remembers the largest length asked for.
class ChunkedScriptSource : public NInputStream {
    N_CLASS(ChunkedScriptSource, NInputStream)
public:
    std::deque<std::optional<std::string>> pieces;
    int32_t endCode = kNResultEOF;
    uint64_t largestAsk = 0;

    void add(const std::string& bytes) { pieces.push_back(bytes); }
    void addNothing() { pieces.push_back(std::nullopt); }
    std::string rest()
    {
        std::string all;
        for (auto& piece : pieces)
            if (piece)
                all += *piece;
        return all;
    }

    NResult wait(double) override
    {
        if (pieces.empty())
            return NResult { endCode };
        return NResult { pieces.front() ? kNResultOK : kNResultSocketEmpty };
    }
    NResult read(void* buffer, uint64_t length, uint64_t* got) override
    {
        largestAsk = std::max(largestAsk, length);
        *got = 0;
        if (pieces.empty())
            return NResult { endCode };
        if (!pieces.front()) {
            pieces.pop_front();
            return NResult { kNResultSocketEmpty };
        }
        std::string& piece = *pieces.front();
        uint64_t n = std::min<uint64_t>(length, piece.size());
        std::memcpy(buffer, piece.data(), n);
        piece.erase(0, n);
        if (piece.empty())
            pieces.pop_front();
        *got = n;
        return NResult { kNResultOK };
    }
};

NSmartPtr<NHTTPChunkedInputStream> chunkedOver(NInputStream* source)
{
    NSmartPtr<NHTTPChunkedInputStream> stream;
    NHTTPChunkedInputStream::create(stream);
    EXPECT_EQ(stream->setSource(source).m_code, 0);
    return stream;
}

NSmartPtr<ChunkedScriptSource> chunkedScript(const std::string& bytes, bool bytewise)
{
    NSmartPtr<ChunkedScriptSource> source = NMakeObject<ChunkedScriptSource>();
    if (bytewise) {
        for (char c : bytes)
            source->add(std::string(1, c));
    } else if (!bytes.empty()) {
        source->add(bytes);
    }
    return source;
}

// Reads until the stream ends or fails; the last code and the bytes it
// counted (a failing read may count bytes too).
int32_t chunkedDrain(NHTTPChunkedInputStream* stream, std::string& out, uint64_t bufferSize = 7)
{
    out.clear();
    std::vector<char> buffer(bufferSize);
    for (int guard = 0; guard < 100000; ++guard) {
        uint64_t got = 0;
        NResult result = stream->read(buffer.data(), buffer.size(), &got);
        out.append(buffer.data(), got);
        if (result.failed())
            return result.m_code;
    }
    return 1;
}

TEST(NHTTPChunkedInputStream, DecodesChunksThenEnds)
{
    for (bool bytewise : { false, true }) {
        SCOPED_TRACE(bytewise ? "one byte per source read" : "all at once");
        NSmartPtr<ChunkedScriptSource> source = chunkedScript("5\r\nhello\r\n0\r\n\r\n", bytewise);
        NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(source);
        std::string out;
        EXPECT_EQ(chunkedDrain(stream, out), kNResultEOF);
        EXPECT_EQ(out, "hello");
        uint64_t got = 77;
        char byte;
        EXPECT_EQ(stream->read(&byte, 1, &got).m_code, kNResultEOF);
        EXPECT_EQ(got, 77u);
        EXPECT_EQ(stream->wait(0).m_code, 0);
    }
}

TEST(NHTTPChunkedInputStream, DecodingTable)
{
    const std::string big(20000, 'x');
    struct Case {
        const char* what;
        std::string input;
        int32_t code; // the code that ends the reading
        std::string output;
    };
    const Case cases[] = {
        { "upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", kNResultEOF, "0123456789" },
        { "lower-case size", "a\r\n0123456789\r\n0\r\n\r\n", kNResultEOF, "0123456789" },
        { "leading zeros", "0005\r\nhello\r\n00\r\n\r\n", kNResultEOF, "hello" },
        { "several chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n", kNResultEOF, "abcdef" },
        { "extension after a blank", "5 ext\r\nhello\r\n0\r\n\r\n", kNResultEOF, "hello" },
        // The digits of an extension are no part of the size.
        { "extension after a semicolon", "5;ab\r\nhello\r\n0;ff\r\n\r\n", kNResultEOF, "hello" },
        { "extension with a quoted value", "5;n=\"a;b\"\r\nhello\r\n0\r\n\r\n", kNResultEOF, "hello" },
        { "extension after a tab", "5\tab\r\nhello\r\n0\r\n\r\n", kNResultEOF, "hello" },
        { "data holding CR LF and NUL", std::string("4\r\n\r\n\0x\r\n0\r\n\r\n", 15), kNResultEOF,
            std::string("\r\n\0x", 4) },
        { "trailers are skipped", "5\r\nhello\r\n0\r\nExpires: never\r\nX-A: b\r\n\r\n", kNResultEOF, "hello" },
        { "end right after the last size line", "5\r\nhello\r\n0\r\n", kNResultEOF, "hello" },
        { "largest size accepted", "7fffffffffffffff\r\nab", kNResultIncomplete, "ab" },
        { "size line without digits", "\r\nhello\r\n0\r\n\r\n", kNResultFail, "" },
        { "extension without size", ";x\r\n", kNResultFail, "" },
        // After the digits only a blank, ";" or the line end may follow:
        // anything else would end the body early as empty and complete.
        { "size written 0x5", "0x5\r\nhello\r\n0\r\n\r\n", kNResultFail, "" },
        { "size with a sign", "+5\r\nhello\r\n0\r\n\r\n", kNResultFail, "" },
        { "size followed by a letter", "5g\r\nhello\r\n0\r\n\r\n", kNResultFail, "" },
        { "size followed by a NUL", std::string("5\0\r\nhello\r\n0\r\n\r\n", 16), kNResultFail, "" },
        { "second chunk size 0x3", "2\r\nab\r\n0x3\r\ncde\r\n0\r\n\r\n", kNResultFail, "" },
        // A framing error counts none of the bytes of its read.
        { "data not followed by CR", "5\r\nhelloX\r\n0\r\n\r\n", kNResultFail, "" },
        { "data CR not followed by LF", "5\r\nhello\rX\n0\r\n\r\n", kNResultFail, "" },
        { "bare LF after the size", "5\nhello\r\n0\r\n\r\n", kNResultFail, "" },
        { "bare LF after an extension", "5;x\nhello\r\n0\r\n\r\n", kNResultFail, "" },
        { "size line CR without LF", "5\rhello", kNResultFail, "" },
        { "final line without LF", "0\r\n\rX", kNResultFail, "" },
        { "trailer ended by a bare LF", "0\r\nX: y\n\r\n", kNResultFail, "" },
        { "size of 2^63", "8000000000000000\r\n", kNResultOverflow, "" },
        { "size of 2^64 plus", "10000000000000005\r\n", kNResultOverflow, "" },
        { "endless extension", "5;" + big + "\r\nhello\r\n0\r\n\r\n", kNResultOverflow, "" },
        { "endless trailer", "0\r\nX: " + big + "\r\n\r\n", kNResultOverflow, "" },
        { "endless leading zeros", std::string(20000, '0') + "5\r\nhello\r\n0\r\n\r\n", kNResultOverflow, "" },
        // A cut body is no whole body.
        { "source ends inside a chunk", "5\r\nhel", kNResultIncomplete, "hel" },
        { "source ends after a chunk", "5\r\nhello\r\n", kNResultIncomplete, "hello" },
        { "source ends inside a size line", "5\r\nhello\r\n0", kNResultIncomplete, "hello" },
        { "source ends inside a trailer", "0\r\nX: y", kNResultIncomplete, "" },
        { "empty source", "", kNResultIncomplete, "" },
    };
    for (const Case& c : cases) {
        for (bool bytewise : { false, true }) {
            SCOPED_TRACE(std::string(c.what) + (bytewise ? ", one byte per read" : ""));
            NSmartPtr<ChunkedScriptSource> source = chunkedScript(c.input, bytewise);
            NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(source);
            std::string out;
            EXPECT_EQ(chunkedDrain(stream, out), c.code);
            EXPECT_EQ(out, c.output);
            if (c.code != kNResultEOF) {
                // The failure stays.
                char byte;
                uint64_t got = 0;
                EXPECT_EQ(stream->read(&byte, 1, &got).m_code, c.code);
            }
        }
    }
}

TEST(NHTTPChunkedInputStream, LogsSourceFailures)
{
    NLogCapture log;
    NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(chunkedScript("5\r\nhel", false));
    std::string out;
    EXPECT_EQ(chunkedDrain(stream, out), kNResultIncomplete);
    EXPECT_TRUE(log.contains("chunked fail")) << log.text();

    // Another failure of the source is passed on as it is.
    NLogCapture second;
    NSmartPtr<ChunkedScriptSource> source = chunkedScript("5\r\nhe", false);
    source->endCode = kNResultSocketResetByPeer;
    stream = chunkedOver(source);
    char buffer[8];
    uint64_t got = 0;
    EXPECT_EQ(stream->read(buffer, sizeof buffer, &got).m_code, kNResultSocketResetByPeer);
    EXPECT_EQ(got, 2u);
    EXPECT_TRUE(second.contains("chunked fail"));
}

TEST(NHTTPChunkedInputStream, SmallBufferTakesAChunkInParts)
{
    NSmartPtr<ChunkedScriptSource> source = chunkedScript("5\r\nhello\r\n0\r\n\r\n", false);
    NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(source);
    char buffer[3];
    uint64_t got = 0;
    ASSERT_EQ(stream->read(buffer, 3, &got).m_code, 0);
    EXPECT_EQ(std::string(buffer, got), "hel");
    ASSERT_EQ(stream->read(buffer, 3, &got).m_code, 0);
    EXPECT_EQ(std::string(buffer, got), "lo");
    EXPECT_EQ(stream->read(buffer, 3, &got).m_code, kNResultEOF);
    // A zero length reads nothing.
    got = 5;
    NSmartPtr<NHTTPChunkedInputStream> fresh = chunkedOver(chunkedScript("5\r\nhello\r\n", false));
    EXPECT_EQ(fresh->read(buffer, 0, &got).m_code, 0);
    EXPECT_EQ(got, 0u);
}

TEST(NHTTPChunkedInputStream, SourceWithNothingAvailable)
{
    NSmartPtr<ChunkedScriptSource> source = NMakeObject<ChunkedScriptSource>();
    source->addNothing();
    source->add("5\r\nhe");
    source->addNothing();
    source->add("llo\r\n");
    source->addNothing();
    source->add("0\r\n\r\nNEXT");
    NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(source);
    char buffer[16];
    struct Step {
        int32_t code;
        std::string bytes;
    };
    const Step steps[] = {
        { kNResultSocketEmpty, "" }, // nothing on the first byte
        { kNResultOK, "he" },        // what came before the gap
        { kNResultOK, "llo" },
        { kNResultOK, "" }, // only framing bytes, then the end
    };
    for (const Step& step : steps) {
        uint64_t got = 99;
        EXPECT_EQ(stream->read(buffer, sizeof buffer, &got).m_code, step.code);
        EXPECT_EQ(std::string(buffer, step.code == kNResultSocketEmpty ? 0 : got), step.bytes);
    }
    EXPECT_EQ(stream->read(buffer, sizeof buffer, nullptr).m_code, kNResultEOF);
    // Nothing beyond the body was taken from the source.
    EXPECT_EQ(source->rest(), "NEXT");
}

TEST(NHTTPChunkedInputStream, AsksTheSourceForNoMoreThanTheChunk)
{
    NSmartPtr<ChunkedScriptSource> source = chunkedScript("4\r\nabcd\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", false);
    NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(source);
    std::string out;
    EXPECT_EQ(chunkedDrain(stream, out, 4096), kNResultEOF);
    EXPECT_EQ(out, "abcd");
    EXPECT_LE(source->largestAsk, 4u);
    EXPECT_EQ(source->rest(), "HTTP/1.1 200 OK\r\n");
}

TEST(NHTTPChunkedInputStream, NewSourceStartsAfresh)
{
    NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(chunkedScript("2\r\nab\r\n0\r\n\r\n", false));
    std::string out;
    EXPECT_EQ(chunkedDrain(stream, out), kNResultEOF);
    // A second body with several chunks is read whole, not ended after its
    // first chunk.
    EXPECT_EQ(stream->setSource(chunkedScript("1\r\nc\r\n2\r\nde\r\n0\r\n\r\n", false)).m_code, 0);
    EXPECT_EQ(chunkedDrain(stream, out), kNResultEOF);
    EXPECT_EQ(out, "cde");
    // Also after a failure.
    EXPECT_EQ(stream->setSource(chunkedScript("zz\r\n", false)).m_code, 0);
    EXPECT_EQ(chunkedDrain(stream, out), kNResultFail);
    EXPECT_EQ(stream->setSource(chunkedScript("1\r\nf\r\n0\r\n\r\n", false)).m_code, 0);
    EXPECT_EQ(chunkedDrain(stream, out), kNResultEOF);
    EXPECT_EQ(out, "f");
}

TEST(NHTTPChunkedInputStream, WaitFollowsTheSource)
{
    NSmartPtr<NHTTPChunkedInputStream> stream;
    NHTTPChunkedInputStream::create(stream);
    EXPECT_EQ(stream->wait(0).m_code, kNResultNotReady);
    char byte;
    uint64_t got = 5;
    EXPECT_EQ(stream->read(&byte, 1, &got).m_code, kNResultNotReady);
    NSmartPtr<MRunLoopSource> runLoopSource;
    stream->runLoopSource(runLoopSource);
    EXPECT_FALSE(runLoopSource);

    NSmartPtr<ChunkedScriptSource> source = NMakeObject<ChunkedScriptSource>();
    source->addNothing();
    source->add("0\r\n\r\n");
    ASSERT_EQ(stream->setSource(source).m_code, 0);
    EXPECT_EQ(stream->wait(0).m_code, kNResultSocketEmpty);
    EXPECT_EQ(stream->pollEvents(1), 0u);
    EXPECT_EQ(stream->read(&byte, 1, &got).m_code, kNResultSocketEmpty);
    EXPECT_EQ(stream->wait(0).m_code, 0);
    EXPECT_EQ(stream->pollEvents(1), 1u);
    EXPECT_EQ(stream->read(&byte, 1, &got).m_code, 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->pollEvents(1), 1u); // the end is there to be read
    EXPECT_EQ(stream->read(&byte, 1, &got).m_code, kNResultEOF);

    NSmartPtr<NHTTPChunkedInputStream> closed = chunkedOver(chunkedScript("5\r\n", false));
    closed->close();
    EXPECT_EQ(closed->wait(1).m_code, kNResultCancelled);
}

TEST(NHTTPChunkedInputStream, ReadsToEndOverAMemoryStream)
{
    std::string body = "3\r\nabc\r\n10;x=1\r\n0123456789abcdef\r\n0\r\n\r\n";
    NSmartPtr<NDataInputStream> memory;
    NDataInputStream::withBytes(body.data(), body.size(), memory);
    NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(memory);
    NSmartPtr<NMutableData> all;
    stream->readToEnd(all);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->byteString(), "abc0123456789abcdef");

    NDataInputStream::withBytes(body.data(), body.size(), memory);
    stream = chunkedOver(memory);
    char buffer[19];
    uint64_t got = 0;
    EXPECT_EQ(stream->readFully(buffer, sizeof buffer, &got).m_code, 0);
    EXPECT_EQ(std::string(buffer, got), "abc0123456789abcdef");
    EXPECT_STREQ(stream->className(), "NHTTPChunkedInputStream");
    EXPECT_TRUE(NCast<NInputStream>(stream.get()));
}

// Python's HTTP client decodes the same bodies to the same bytes: random
// chunk sizes, hex letter case, extensions and trailers.
TEST(NHTTPChunkedInputStream, AgreesWithPythonHttpClient)
{
    std::mt19937 random(20240611);
    std::vector<std::string> bodies;
    std::vector<std::string> expected;
    for (int sample = 0; sample < 40; ++sample) {
        std::string data;
        std::string body;
        int chunks = int(random() % 6);
        for (int chunk = 0; chunk < chunks; ++chunk) {
            size_t size = 1 + random() % 300;
            std::string piece;
            for (size_t i = 0; i < size; ++i)
                piece += char(random() % 256);
            char sizeText[32];
            std::snprintf(sizeText, sizeof sizeText, random() % 2 ? "%zx" : "%zX", size);
            body += sizeText;
            if (random() % 3 == 0)
                body += ";ext=" + std::to_string(random() % 1000) + ";q=\"a b\"";
            body += "\r\n" + piece + "\r\n";
            data += piece;
        }
        body += random() % 2 ? "0\r\n" : "000;last\r\n";
        for (unsigned t = random() % 3; t > 0; --t)
            body += "X-Trailer-" + std::to_string(t) + ": value\r\n";
        body += "\r\n";
        bodies.push_back(body);
        expected.push_back(data);
    }

    std::string input;
    for (const std::string& body : bodies)
        input += NOracle::hex(reinterpret_cast<const uint8_t*>(body.data()), body.size()) + "\n";
    const std::string program =
        "import sys, io, http.client\n"
        "class Sock:\n"
        "    def __init__(self, data): self.data = data\n"
        "    def makefile(self, *args, **kwargs): return io.BytesIO(self.data)\n"
        "for line in sys.stdin.read().split():\n"
        "    raw = b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n' + bytes.fromhex(line)\n"
        "    response = http.client.HTTPResponse(Sock(raw))\n"
        "    response.begin()\n"
        "    print(response.read().hex())\n";
    std::string output;
    ASSERT_TRUE(NOracle::python(program, std::vector<uint8_t>(input.begin(), input.end()), output)) << output;

    std::string ours;
    for (size_t i = 0; i < bodies.size(); ++i) {
        NSmartPtr<NHTTPChunkedInputStream> stream = chunkedOver(chunkedScript(bodies[i], false));
        std::string out;
        EXPECT_EQ(chunkedDrain(stream, out, 1 + i * 37), kNResultEOF) << i;
        EXPECT_EQ(out, expected[i]) << i;
        ours += NOracle::hex(reinterpret_cast<const uint8_t*>(out.data()), out.size()) + "\n";
    }
    EXPECT_EQ(ours, output);
}

} // namespace
