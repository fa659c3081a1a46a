// The encrypted stream records: their sizes on the wire, a capture decrypted
// whole by the openssl command and taken apart by a Python parser, records
// made by openssl read back, delivery in one-byte pieces, the failures of a
// stream that ends inside a record or carries a record of length 0, and two
// whole transports talking through encrypted streams.
// Written behind by a sender thread: many writes kept whole and in order, a
// failing inner write reaching every writer, close() delivering what was
// queued or ending a stuck write, an asynchronous write after queued records.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/thread/NThread.h"
#include "tests/support/NTestRealServers.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/NCryptInputStream.h"
#include "transport/NCryptOutputStream.h"
#include "transport/NPrefixedInputStream.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

using transporttest::EventRecorder;
using transporttest::RecordingOutputStream;
using transporttest::socketPair;
using transporttest::StreamPair;
using transporttest::waitUntil;

namespace {

const uint8_t kCryptTestKey[16] = { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf,
    0x4f, 0x3c };
const char kCryptTestKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";

NSmartPtr<NData> cryptTestKey()
{
    NSmartPtr<NData> key;
    NData::withBytes(kCryptTestKey, sizeof kCryptTestKey, key);
    return key;
}

std::vector<uint8_t> pattern(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return bytes;
}

std::vector<uint8_t> dataBytes(NData* data)
{
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

// Feeds the reader a fixed script of bytes, at most `piece` per read, with a
// "nothing now" between pieces, then the end of the stream.
class TrickleInputStream : public NInputStream {
    N_CLASS(TrickleInputStream, NInputStream)
public:
    TrickleInputStream(std::vector<uint8_t> bytes, size_t piece)
        : m_bytes(std::move(bytes))
        , m_piece(piece)
    {
    }
    NResult wait(double) override { return NResult { m_position < m_bytes.size() ? 0 : kNResultEOF }; }
    NResult read(void* buffer, uint64_t length, uint64_t* got) override
    {
        *got = 0;
        if (m_position >= m_bytes.size())
            return NResult { kNResultEOF };
        m_empty = !m_empty;
        if (m_empty)
            return NResult { kNResultSocketEmpty };
        size_t n = std::min({ size_t(length), m_piece, m_bytes.size() - m_position });
        std::memcpy(buffer, m_bytes.data() + m_position, n);
        m_position += n;
        *got = n;
        return NResult { kNResultOK };
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_piece;
    size_t m_position = 0;
    bool m_empty = false;
};

// Reads everything the stream delivers until it answers anything but 0 or
// -102; `last` gets that answer.
std::vector<uint8_t> drain(NInputStream* stream, int32_t& last, size_t bufferSize = 4096)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(bufferSize);
    for (int spins = 0; spins < 10000000; ++spins) {
        uint64_t got = 0;
        NResult result = stream->read(buffer.data(), buffer.size(), &got);
        out.insert(out.end(), buffer.begin(), buffer.begin() + long(got));
        if (result.failed() && result.m_code != kNResultSocketEmpty) {
            last = result.m_code;
            return out;
        }
    }
    last = 0;
    return out;
}

NSmartPtr<NCryptInputStream> readerOver(const std::vector<uint8_t>& wire, size_t piece = 1 << 20)
{
    NSmartPtr<NCryptInputStream> reader = NMakeObject<NCryptInputStream>(
        NMakeObject<TrickleInputStream>(wire, piece).get());
    EXPECT_TRUE(reader->setKey(cryptTestKey()).ok());
    return reader;
}

// Encrypts plaintext blocks the way a foreign writer would (one chain from
// the zero IV), for inputs our own writer never makes.
std::vector<uint8_t> encryptChain(std::vector<uint8_t> plain)
{
    static const uint8_t zero[16] = {};
    NSmartPtr<NAESCryptorCBC> cipher;
    EXPECT_TRUE(NAESCryptorCBC::create(kCryptTestKey, 128, zero, cipher).ok());
    EXPECT_TRUE(cipher->encrypt(plain.data(), plain.size(), nullptr).ok());
    return plain;
}

std::string tempPath(const char* name)
{
    return std::string(testing::TempDir()) + "crypt-" + std::to_string(getpid()) + "-" + name;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool haveTool(const char* name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The data lengths of the records in a whole stream, read by decrypting it
// with one chain from the zero IV: -1 at a record that runs past the end.
std::vector<int64_t> recordLengths(const std::vector<uint8_t>& wire)
{
    static const uint8_t zero[16] = {};
    NSmartPtr<NAESCryptorCBC> cipher;
    EXPECT_TRUE(NAESCryptorCBC::create(kCryptTestKey, 128, zero, cipher).ok());
    std::vector<uint8_t> plain(wire);
    EXPECT_TRUE(cipher->decrypt(plain.data(), plain.size(), nullptr).ok());
    std::vector<int64_t> lengths;
    for (size_t at = 16; at < plain.size();) {
        uint64_t k = uint64_t(plain[at]) << 8 | plain[at + 1];
        uint64_t size = NCryptOutputStream::recordSize(k);
        lengths.push_back(at + size <= plain.size() ? int64_t(k) : -1);
        at += size;
    }
    return lengths;
}

// The data bytes of the records in a whole stream.
std::vector<uint8_t> recordData(const std::vector<uint8_t>& wire)
{
    static const uint8_t zero[16] = {};
    NSmartPtr<NAESCryptorCBC> cipher;
    EXPECT_TRUE(NAESCryptorCBC::create(kCryptTestKey, 128, zero, cipher).ok());
    std::vector<uint8_t> plain(wire);
    EXPECT_TRUE(cipher->decrypt(plain.data(), plain.size(), nullptr).ok());
    std::vector<uint8_t> data;
    for (size_t at = 16; at + 16 <= plain.size();) {
        uint64_t k = uint64_t(plain[at]) << 8 | plain[at + 1];
        uint64_t size = NCryptOutputStream::recordSize(k);
        if (at + size > plain.size())
            break;
        data.insert(data.end(), plain.begin() + long(at) + 2, plain.begin() + long(at + 2 + k));
        at += size;
    }
    return data;
}

} // namespace

TEST(NCryptOutputStream, AGatheredWriteIsSealedAsOneWriteOfItsPieces)
{
    // Pieces whose records cross from one into the next (and empty ones)
    // give the records of one write of their concatenation, with and
    // without write-behind, and its inner writes (which write-behind cuts
    // as its sender's timing falls).
    const std::vector<size_t> lengths = { 5, 40000, 0, 1, 30000, 13, 262144, 0, 70000, 3 };
    std::vector<uint8_t> joined;
    std::vector<std::vector<uint8_t>> parts;
    for (size_t i = 0; i < lengths.size(); ++i) {
        parts.push_back(pattern(lengths[i], uint8_t(i + 1)));
        joined.insert(joined.end(), parts.back().begin(), parts.back().end());
    }
    std::vector<NOutputPiece> pieces;
    for (const std::vector<uint8_t>& part : parts)
        pieces.push_back(NOutputPiece { part.data(), part.size() });
    for (bool behind : { false, true }) {
        SCOPED_TRACE(behind ? "write-behind" : "write-through");
        std::vector<size_t> sizes[2];
        std::vector<uint8_t> all[2];
        for (int gathered = 0; gathered < 2; ++gathered) {
            NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
            NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(wire.get());
            ASSERT_TRUE(stream->setKey(cryptTestKey()).ok());
            if (behind)
                stream->enableWriteBehind();
            NResult written = gathered ? stream->writeGathered(pieces.data(), pieces.size())
                                       : stream->write(joined.data(), joined.size());
            ASSERT_EQ(written.m_code, 0);
            ASSERT_EQ(stream->flush().m_code, 0);
            for (const std::vector<uint8_t>& chunk : wire->writes()) {
                sizes[gathered].push_back(chunk.size());
                all[gathered].insert(all[gathered].end(), chunk.begin(), chunk.end());
            }
            EXPECT_EQ(stream->totalBytesWritten(), joined.size());
            stream->close();
        }
        if (!behind)
            EXPECT_EQ(sizes[1], sizes[0]);
        EXPECT_EQ(recordLengths(all[1]), recordLengths(all[0]));
        EXPECT_TRUE(recordData(all[1]) == joined);
    }
}

TEST(NCryptOutputStream, RecordSizesOnTheWire)
{
    // Each write leaves in one inner write (a long one in batches of whole
    // records); the first carries the random block.
    struct Case {
        std::vector<size_t> writes;
        std::vector<size_t> wire;
        std::vector<int64_t> records;
    };
    std::vector<int64_t> longWrite(18, 32766);
    longWrite.push_back(10212);
    const Case cases[] = {
        { { 14, 14 }, { 32, 16 }, { 14, 14 } },
        { { 1, 15, 30, 31 }, { 32, 32, 32, 48 }, { 1, 15, 30, 31 } },
        { { 16 * 3 + 14 }, { 16 + 64 }, { 62 } },
        { { 70000 }, { 16 + 32768 + 32768 + 4480 }, { 32766, 32766, 4468 } },
        { { 0, 5 }, { 32 }, { 5 } },
        // 18 full records and one of 10212 bytes: after the random block
        // seven full records fill a batch of 256 KiB, then eight.
        { { 600000 }, { 16 + 7 * 32768, 8 * 32768, 3 * 32768 + 10224 }, longWrite },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writes.front());
        NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
        NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(wire.get());
        ASSERT_TRUE(stream->setKey(cryptTestKey()).ok());
        for (size_t length : c.writes)
            ASSERT_EQ(stream->write(pattern(length, 1).data(), length).m_code, 0);
        std::vector<size_t> sizes;
        std::vector<uint8_t> all;
        for (const std::vector<uint8_t>& chunk : wire->writes()) {
            sizes.push_back(chunk.size());
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(sizes, c.wire);
        EXPECT_EQ(recordLengths(all), c.records);
    }
}

TEST(NCryptOutputStream, RefusesUseWithoutKeyAndShortKeys)
{
    NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
    NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(wire.get());
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultNotReady);
    NSmartPtr<NData> shortKey;
    NData::withBytes(kCryptTestKey, 15, shortKey);
    EXPECT_EQ(stream->setKey(shortKey).m_code, kNResultInvalidArguments);
    NSmartPtr<NCryptInputStream> reader = NMakeObject<NCryptInputStream>(
        NMakeObject<TrickleInputStream>(std::vector<uint8_t>(32), 32).get());
    uint8_t buffer[4];
    uint64_t got = 0;
    EXPECT_EQ(reader->read(buffer, 4, &got).m_code, kNResultNotReady);
    EXPECT_TRUE(wire->writes().empty());
}

TEST(NCryptOutputStream, SameKeyAndDataGiveDifferentCiphertext)
{
    std::vector<uint8_t> wires[2];
    for (std::vector<uint8_t>& wire : wires) {
        NSmartPtr<NMutableData> data;
        NMutableData::create(data);
        NSmartPtr<NDataOutputStream> out;
        NDataOutputStream::withData(data, out);
        NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(out.get());
        ASSERT_TRUE(stream->setKey(cryptTestKey()).ok());
        ASSERT_EQ(stream->write(pattern(100, 3).data(), 100).m_code, 0);
        wire = dataBytes(data);
    }
    ASSERT_EQ(wires[0].size(), wires[1].size());
    for (size_t block = 0; block < wires[0].size(); block += 16)
        EXPECT_NE(std::vector<uint8_t>(wires[0].begin() + long(block), wires[0].begin() + long(block) + 16),
            std::vector<uint8_t>(wires[1].begin() + long(block), wires[1].begin() + long(block) + 16));
}

TEST(NCryptStreams, RoundTripInOneBytePiecesAndLargeReads)
{
    // Records of every size class, record limit included, read back through
    // one-byte inner reads and through large inner reads.
    const size_t writes[] = { 1, 13, 14, 15, 16, 29, 30, 31, 46, 62, 32766, 32767, 70000, 5 };
    std::vector<uint8_t> expected;
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<NDataOutputStream> out;
    NDataOutputStream::withData(data, out);
    NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(out.get());
    ASSERT_TRUE(stream->setKey(cryptTestKey()).ok());
    uint32_t seed = 0;
    for (size_t length : writes) {
        std::vector<uint8_t> bytes = pattern(length, ++seed);
        ASSERT_EQ(stream->write(bytes.data(), length).m_code, 0);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> wire = dataBytes(data);
    const size_t pieces[] = { 1, 7, 16, 1000, 1 << 20 };
    const size_t buffers[] = { 1, 3, 65536 };
    for (size_t piece : pieces) {
        for (size_t bufferSize : buffers) {
            if (piece == 1 && bufferSize == 65536)
                continue;
            SCOPED_TRACE(std::to_string(piece) + " " + std::to_string(bufferSize));
            NSmartPtr<NCryptInputStream> reader = readerOver(wire, piece);
            int32_t last = 0;
            std::vector<uint8_t> got = drain(reader, last, bufferSize);
            EXPECT_EQ(last, kNResultEOF);
            EXPECT_TRUE(got == expected);
            EXPECT_EQ(reader->totalBytesRead(), expected.size());
        }
    }
}

TEST(NCryptInputStream, FailsStreamsThatAreNotWholeRecords)
{
    // Plaintext: the random block, then a record header claiming 40 bytes.
    std::vector<uint8_t> plain(16, 0xAA);
    std::vector<uint8_t> header = { 0, 40 };
    header.resize(16, 'h');
    plain.insert(plain.end(), header.begin(), header.end());
    std::vector<uint8_t> body(32, 'b');
    std::vector<uint8_t> whole = plain;
    whole.insert(whole.end(), body.begin(), body.end());
    std::vector<uint8_t> wholeWire = encryptChain(whole);

    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        size_t delivered;
        int32_t last;
    };
    std::vector<uint8_t> zeroLength(16, 0xAA);
    zeroLength.resize(32, 0);
    const Case cases[] = {
        { "whole record", wholeWire, 40, kNResultEOF },
        { "body cut after one block", std::vector<uint8_t>(wholeWire.begin(), wholeWire.end() - 16), 30,
            kNResultIncomplete },
        { "body cut inside a block", std::vector<uint8_t>(wholeWire.begin(), wholeWire.end() - 5), 30,
            kNResultIncomplete },
        { "header cut", std::vector<uint8_t>(wholeWire.begin(), wholeWire.begin() + 20), 0, kNResultIncomplete },
        { "first block cut", std::vector<uint8_t>(wholeWire.begin(), wholeWire.begin() + 9), 0,
            kNResultIncomplete },
        { "only the first block", std::vector<uint8_t>(wholeWire.begin(), wholeWire.begin() + 16), 0,
            kNResultEOF },
        { "record of length 0", encryptChain(zeroLength), 0, kNResultFail },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : { size_t(1), size_t(64) }) {
            NSmartPtr<NCryptInputStream> reader = readerOver(c.wire, piece);
            int32_t last = 0;
            std::vector<uint8_t> got = drain(reader, last);
            EXPECT_EQ(got.size(), c.delivered);
            EXPECT_EQ(last, c.last);
            // The failure sticks.
            uint8_t buffer[8];
            uint64_t count = 9;
            EXPECT_EQ(reader->read(buffer, sizeof buffer, &count).m_code, c.last);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(reader->wait(0).m_code, c.last);
        }
    }
}

TEST(NCryptStreams, OpensslDecryptsACaptureAndEncryptsReaderInput)
{
    if (!haveTool("openssl") || !haveTool("python3"))
        ZU_REAL_SERVER_MISSING("openssl or python3 missing");
    // Our records, decrypted whole by openssl as one CBC chain; Python takes
    // the records apart and checks each length and its data.
    const size_t writes[] = { 14, 14, 15, 31, 1, 70000, 32766, 46 };
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NSmartPtr<NDataOutputStream> out;
    NDataOutputStream::withData(data, out);
    NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(out.get());
    ASSERT_TRUE(stream->setKey(cryptTestKey()).ok());
    std::vector<uint8_t> expected;
    uint32_t seed = 10;
    for (size_t length : writes) {
        std::vector<uint8_t> bytes = pattern(length, ++seed);
        ASSERT_EQ(stream->write(bytes.data(), length).m_code, 0);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    std::string capture = tempPath("capture");
    std::string plain = tempPath("plain");
    std::string sent = tempPath("sent");
    std::string script = tempPath("records.py");
    writeFile(capture, dataBytes(data));
    writeFile(sent, expected);
    writeFile(script, transporttest::bytesOf(R"(import sys
plain = open(sys.argv[1], 'rb').read()
sent = open(sys.argv[2], 'rb').read()
assert len(plain) % 16 == 0
pos, data, lengths = 16, b'', []
while pos < len(plain):
    k = int.from_bytes(plain[pos:pos + 2], 'big')
    assert 1 <= k <= 32766, k
    size = 16 * ((k + 2 + 15) // 16)
    record = plain[pos + 2:pos + 2 + k]
    assert len(record) == k and pos + size <= len(plain)
    data += record
    lengths.append(k)
    pos += size
assert pos == len(plain)
assert data == sent
print(' '.join(map(str, lengths)))
)"));
    std::string command = "openssl enc -d -aes-128-cbc -K " + std::string(kCryptTestKeyHex)
        + " -iv 00000000000000000000000000000000 -nopad -in " + capture + " -out " + plain;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string parse = "python3 " + script + " " + plain + " " + sent + " > " + plain + ".txt";
    ASSERT_EQ(std::system(parse.c_str()), 0);
    std::vector<uint8_t> lengths = readFile(plain + ".txt");
    EXPECT_EQ(std::string(lengths.begin(), lengths.end()), "14 14 15 31 1 32766 32766 4468 32766 46\n");

    // The other way: Python lays out records up to the reader's limit of
    // 65535 bytes, openssl encrypts them, our reader recovers the data.
    std::string made = tempPath("made");
    std::string madeData = tempPath("made-data");
    std::string maker = tempPath("maker.py");
    writeFile(maker, transporttest::bytesOf(R"(import os, sys
out, data = os.urandom(16), b''
for k in (1, 14, 15, 65535, 300, 2):
    record = bytes((i * 7 + k) & 255 for i in range(k))
    body = k.to_bytes(2, 'big') + record
    body += os.urandom(-len(body) % 16)
    out += body
    data += record
open(sys.argv[1], 'wb').write(out)
open(sys.argv[2], 'wb').write(data)
)"));
    ASSERT_EQ(std::system(("python3 " + maker + " " + made + " " + madeData).c_str()), 0);
    std::string encrypted = made + ".enc";
    command = "openssl enc -e -aes-128-cbc -K " + std::string(kCryptTestKeyHex)
        + " -iv 00000000000000000000000000000000 -nopad -in " + made + " -out " + encrypted;
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (size_t piece : { size_t(5), size_t(1) << 20 }) {
        NSmartPtr<NCryptInputStream> reader = readerOver(readFile(encrypted), piece);
        int32_t last = 0;
        std::vector<uint8_t> got = drain(reader, last);
        EXPECT_EQ(last, kNResultEOF);
        EXPECT_TRUE(got == readFile(madeData));
    }
    for (const std::string& path : { capture, plain, sent, script, plain + ".txt", made, madeData, maker, encrypted })
        std::remove(path.c_str());
}

TEST(NCryptStreams, CarryTwoTransportsBothWays)
{
    // Both directions of a socketpair wrapped: channel-zero messages each
    // way, then multichannel data from the host to the viewer.
    StreamPair a;
    StreamPair b;
    ASSERT_TRUE(socketPair(a, b));
    struct End {
        NSmartPtr<NCryptInputStream> input;
        NSmartPtr<NCryptOutputStream> output;
        NSmartPtr<QVPTransportDest> dest;
        NSmartPtr<QVPTransportSrc> source;
        NSmartPtr<EventRecorder> recorder;
    } ends[2];
    StreamPair* pairs[2] = { &a, &b };
    for (int i = 0; i < 2; ++i) {
        End& end = ends[i];
        end.input = NMakeObject<NCryptInputStream>(pairs[i]->input.get());
        end.output = NMakeObject<NCryptOutputStream>(pairs[i]->output.get());
        ASSERT_TRUE(end.input->setKey(cryptTestKey()).ok());
        ASSERT_TRUE(end.output->setKey(cryptTestKey()).ok());
        QVPTransportDest::create(end.dest);
        end.dest->setOutputStream(end.output, false);
        QVPTransportSrc::create(end.dest, end.source);
        end.source->setInputStream(end.input);
        end.recorder = NMakeObject<EventRecorder>();
        end.recorder->listenTo(end.source.get());
        end.source->start();
    }
    End& viewer = ends[0];
    End& host = ends[1];
    ASSERT_EQ(viewer.dest->sendRawMessage(40, "abc", 3).m_code, 0);
    ASSERT_EQ(host.dest->sendRawMessage(41, "de", 2).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return host.recorder->count("message 40 [61 62 63]") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return viewer.recorder->count("message 41 [64 65]") == 1; }));

    viewer.source->enableMultichannel();
    host.dest->enableMultichannel();
    viewer.source->addChannelHandler(3, viewer.recorder.get(), nullptr);
    NSmartPtr<MMultichannelDest> channels;
    host.dest->multichannelDest(channels);
    ASSERT_TRUE(channels);
    NSmartPtr<NOutputStream> channel;
    channels->channelOutputStream(3, channel);
    ASSERT_TRUE(channel);
    std::vector<uint8_t> sent = pattern(300000, 9);
    for (size_t done = 0; done < sent.size(); done += 7001)
        ASSERT_EQ(channel->write(sent.data() + done, std::min<size_t>(7001, sent.size() - done)).m_code, 0);
    ASSERT_TRUE(waitUntil([&] { return viewer.recorder->channelBytes(3) >= sent.size(); }));
    EXPECT_TRUE(viewer.recorder->channel(3) == sent);
    EXPECT_EQ(viewer.recorder->count("failure"), 0u);

    for (End& end : ends) {
        end.source->cancel();
        end.dest->cancel();
        end.source->waitUntilStopped();
        NSmartPtr<QVPMultichannelWriter> writer;
        end.dest->writerForTesting(writer);
        if (writer)
            writer->waitUntilStopped();
    }
}

// Bytes handed back by a reader that read ahead come first, then the inner
// stream's: an encrypted stream over them decrypts across the seam.
TEST(NPrefixedInputStream, ServesThePrefixThenTheInnerStream)
{
    uint8_t keyBytes[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };
    NSmartPtr<NData> key;
    NData::withBytes(keyBytes, sizeof keyBytes, key);
    NSmartPtr<NMutableData> buffer;
    NMutableData::withLength(0, buffer);
    NSmartPtr<NDataOutputStream> sink;
    NDataOutputStream::withData(buffer, sink);
    NSmartPtr<NCryptOutputStream> writer = NMakeObject<NCryptOutputStream>(sink.get());
    ASSERT_EQ(writer->setKey(key).m_code, 0);
    std::string text = "commands sent right behind the switch, and more after them";
    ASSERT_EQ(writer->write(text.data(), text.size()).m_code, 0);
    NMutableData* wire = sink->data();
    ASSERT_GT(wire->length(), 20u);
    NSmartPtr<NData> prefix;
    NData::withBytes(wire->bytes(), 20, prefix);
    NSmartPtr<NData> rest;
    NData::withBytes(wire->bytes() + 20, wire->length() - 20, rest);
    NSmartPtr<NDataInputStream> inner;
    NDataInputStream::withData(rest, inner);
    NSmartPtr<NPrefixedInputStream> joined = NMakeObject<NPrefixedInputStream>(prefix.get(), inner.get());
    NSmartPtr<NCryptInputStream> reader = NMakeObject<NCryptInputStream>(joined.get());
    ASSERT_EQ(reader->setKey(key).m_code, 0);
    std::string got(text.size(), '\0');
    uint64_t count = 0;
    ASSERT_EQ(reader->readFully(got.data(), got.size(), &count).m_code, 0);
    EXPECT_EQ(got, text);
}

namespace {

// A write-behind stream over a recording inner stream; the sender ends soon
// after its work, so tests also cross its restarts.
NSmartPtr<NCryptOutputStream> writeBehindOver(RecordingOutputStream* wire, double idleSeconds = 0.5)
{
    NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(wire);
    EXPECT_TRUE(stream->setKey(cryptTestKey()).ok());
    stream->enableWriteBehind();
    stream->setSenderIdleSecondsForTesting(idleSeconds);
    return stream;
}

// The record lengths a stream of these writes carries, in order.
std::vector<int64_t> expectedRecords(const std::vector<size_t>& writes)
{
    std::vector<int64_t> records;
    for (size_t length : writes) {
        for (size_t done = 0; done < length; done += NCryptOutputStream::kMaxRecord)
            records.push_back(int64_t(std::min<size_t>(length - done, NCryptOutputStream::kMaxRecord)));
    }
    return records;
}

// The wire bytes of a whole stream of these writes, random block included.
uint64_t expectedWireBytes(const std::vector<size_t>& writes)
{
    uint64_t total = NCryptOutputStream::kBlock;
    for (int64_t k : expectedRecords(writes))
        total += NCryptOutputStream::recordSize(uint64_t(k));
    return total;
}

} // namespace

TEST(NCryptOutputStream, WriteBehindKeepsManyWritesWholeAndInOrder)
{
    // Short writes that go out at once, packet-sized ones that gather behind
    // a busy sender, long ones cut into batches; the inner stream held back
    // for a while, then open; a sender that ends whenever it is idle.
    struct Case {
        const char* name;
        bool heldBack;
        double idleSeconds;
    };
    const Case cases[] = {
        { "open", false, 0.5 },
        { "held back", true, 0.5 },
        { "sender restarting", false, 0.0005 },
    };
    const size_t sizes[] = { 65536 + 40, 1, 100, 16384, 16385, 300000, 14, 32766, 32767 };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
        NSmartPtr<NCryptOutputStream> stream = writeBehindOver(wire.get(), c.idleSeconds);
        wire->setOpen(!c.heldBack);
        // Opens the inner stream a while after its first write began; the
        // writes meanwhile gather or wait for room.
        std::thread opener([&] {
            if (!c.heldBack)
                return;
            wire->waitForAttempts(1);
            NThread::sleep(0.05);
            wire->setOpen(true);
        });
        std::vector<size_t> writes;
        std::vector<uint8_t> sent;
        for (int i = 0; i < 120; ++i) {
            size_t length = sizes[i % std::size(sizes)];
            std::vector<uint8_t> bytes = pattern(length, uint32_t(i));
            ASSERT_EQ(stream->write(bytes.data(), length).m_code, 0);
            writes.push_back(length);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            if (c.idleSeconds < 0.01 && i % 10 == 0)
                NThread::sleep(0.002);
        }
        opener.join();
        ASSERT_EQ(stream->flush().m_code, 0);
        EXPECT_EQ(stream->totalBytesWritten(), sent.size());
        EXPECT_EQ(wire->allBytes().size(), expectedWireBytes(writes));
        for (const std::vector<uint8_t>& chunk : wire->writes())
            EXPECT_LE(chunk.size(), NCryptOutputStream::kMaxQueued + NCryptOutputStream::kBlock);
        std::vector<uint8_t> all = wire->allBytes();
        EXPECT_EQ(recordLengths(all), expectedRecords(writes));
        int32_t last = 0;
        EXPECT_TRUE(drain(readerOver(all), last, 65536) == sent);
        EXPECT_EQ(last, kNResultEOF);
        stream->close();
    }
}

TEST(NCryptOutputStream, WriteBehindFailureSticksAndReachesEveryWriter)
{
    // The inner stream fails while records wait behind its held-back write:
    // the write that waits for room, the next write, flush() and an
    // asynchronous write all answer the failure, and nothing queued behind
    // it is written.
    NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
    NSmartPtr<NCryptOutputStream> stream = writeBehindOver(wire.get());
    std::vector<uint8_t> bytes = pattern(600000, 4);
    ASSERT_EQ(stream->write(bytes.data(), 100000).m_code, 0);
    ASSERT_EQ(stream->flush().m_code, 0);
    ASSERT_EQ(wire->writes().size(), 1u);

    wire->setOpen(false);
    ASSERT_EQ(stream->write(bytes.data(), 100000).m_code, 0);
    ASSERT_TRUE(wire->waitForAttempts(2));
    // More than the free buffer holds: this writer waits for the sender.
    int32_t blockedAnswer = 1;
    std::thread writer([&] {
        NResult result { kNResultOK };
        for (int i = 0; i < 4 && result.ok(); ++i)
            result = stream->write(bytes.data(), bytes.size());
        blockedAnswer = result.m_code;
    });
    wire->setFailure(kNResultSocketBrokenPipe);
    wire->setOpen(true);
    writer.join();
    EXPECT_EQ(blockedAnswer, kNResultSocketBrokenPipe);
    EXPECT_EQ(stream->write(bytes.data(), 10).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(stream->write(bytes.data(), bytes.size()).m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(stream->flush().m_code, kNResultSocketBrokenPipe);
    EXPECT_EQ(wire->attempts(), 2u);
    EXPECT_EQ(wire->writes().size(), 1u);
    EXPECT_EQ(stream->totalBytesWritten(), 100000u);
    stream->close();

    // A short write on the caller's thread fails the same way.
    NSmartPtr<RecordingOutputStream> other = NMakeObject<RecordingOutputStream>();
    NSmartPtr<NCryptOutputStream> shortStream = writeBehindOver(other.get());
    other->setFailure(kNResultSocketResetByPeer);
    EXPECT_EQ(shortStream->write(bytes.data(), 100).m_code, kNResultSocketResetByPeer);
    EXPECT_EQ(shortStream->write(bytes.data(), bytes.size()).m_code, kNResultSocketResetByPeer);
    EXPECT_EQ(other->attempts(), 1u);
    shortStream->close();
}

TEST(NCryptOutputStream, WriteBehindCloseDeliversQueuedRecordsOrEndsAStuckWrite)
{
    // A peer that reads: what was written before close() still arrives,
    // also when the stream is let go of without close().
    for (bool closeIt : { true, false }) {
        SCOPED_TRACE(closeIt ? "closed" : "released");
        NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
        NSmartPtr<NCryptOutputStream> stream = writeBehindOver(wire.get(), 0.01);
        std::vector<uint8_t> sent = pattern(700000, 5);
        for (size_t done = 0; done < sent.size(); done += 70000)
            ASSERT_EQ(stream->write(sent.data() + done, 70000).m_code, 0);
        uint64_t wireBytes = expectedWireBytes(std::vector<size_t>(10, 70000));
        if (closeIt)
            stream->close();
        stream = nullptr;
        ASSERT_TRUE(waitUntil([&] { return wire->allBytes().size() >= wireBytes; }));
        EXPECT_EQ(wire->allBytes().size(), wireBytes);
        int32_t last = 0;
        EXPECT_TRUE(drain(readerOver(wire->allBytes()), last, 65536) == sent);
    }

    // A peer that stopped reading: close() ends the write stuck in the inner
    // stream, releases a writer waiting for room and joins the sender.
    NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
    NSmartPtr<NCryptOutputStream> stream = writeBehindOver(wire.get());
    wire->setOpen(false);
    std::vector<uint8_t> bytes = pattern(900000, 6);
    ASSERT_EQ(stream->write(bytes.data(), 200000).m_code, 0);
    ASSERT_TRUE(wire->waitForAttempts(1));
    int32_t blockedAnswer = 1;
    std::thread writer([&] {
        NResult result { kNResultOK };
        for (int i = 0; i < 4 && result.ok(); ++i)
            result = stream->write(bytes.data(), bytes.size());
        blockedAnswer = result.m_code;
    });
    int64_t start = NTime::now();
    stream->close();
    writer.join();
    EXPECT_LT(NTime::now() - start, 2000000);
    EXPECT_TRUE(blockedAnswer == kNResultCancelled || blockedAnswer == kNResultSocketBrokenPipe) << blockedAnswer;
    EXPECT_TRUE(stream->write(bytes.data(), 10).failed());
    EXPECT_TRUE(stream->flush().failed());
    EXPECT_TRUE(wire->writes().empty());
}

TEST(NCryptOutputStream, WriteBehindCloseWhileAHintedBatchIsSealedEnds)
{
    // close() begins while a writer seals a batch that says more follows:
    // nothing follows a closing stream, so the batch leaves, the sender ends
    // and close() returns at once (the batch held back made the sender spin
    // and close() wait for it for good). The sender's idle time is long, so
    // only close() can let the batch go.
    constexpr size_t kPacket = 65536 + 5;
    NSmartPtr<NCryptOutputStream> stream;
    NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
    stream = writeBehindOver(wire.get(), 60.0);
    std::vector<uint8_t> first = pattern(kPacket, 1);
    NOutputPiece firstPiece { first.data(), first.size() };
    ASSERT_EQ(stream->writeGathered(&firstPiece, 1).m_code, 0);
    ASSERT_TRUE(wire->waitForWrites(1));
    ASSERT_TRUE(waitUntil([&] { return stream->senderWaitingForTesting(); }));

    std::atomic<bool> sealing { false };
    stream->setSealingHookForTesting([&] {
        sealing = true;
        waitUntil([&] { return stream->closingForTesting(); });
    });
    std::vector<uint8_t> second = pattern(kPacket, 2);
    std::thread writer([&] {
        NOutputPiece piece { second.data(), second.size() };
        stream->writeGatheredMoreFollows(&piece, 1);
    });
    ASSERT_TRUE(waitUntil([&] { return sealing.load(); }));
    std::atomic<bool> closed { false };
    std::thread closer([&] {
        stream->close();
        closed = true;
    });
    bool ended = waitUntil([&] { return closed.load(); }, 20.0);
    if (!ended) {
        // The threads cannot be joined; a hang here would only hide the
        // failure behind the test's time limit.
        ADD_FAILURE() << "close() did not return within 20 s of a hinted batch sealed across it";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    closer.join();
    writer.join();
}

TEST(NCryptOutputStream, WriteBehindKeepsHintedWritesForTheNextUpToABatch)
{
    // Packet-sized writes whose writer says that more follows wait, the
    // sender asleep, until a batch's worth has gathered, and then leave in
    // one inner write; a sender back from a write leaves them too. A write
    // without the hint, flush() and close() each let what waits go (the
    // sender's idle time is long here, so only they can), and every byte
    // arrives in order.
    constexpr size_t kPacket = 65536 + 5;
    const uint64_t packetWire = expectedWireBytes({ kPacket }) - NCryptOutputStream::kBlock;
    ASSERT_LT(3 * packetWire, NCryptOutputStream::kMaxBatch);
    ASSERT_GE(4 * packetWire, NCryptOutputStream::kMaxBatch);
    enum class Release { Write, Flush, Close };
    struct Case {
        const char* name;
        Release release;
    };
    const Case cases[] = {
        { "a write without the hint", Release::Write },
        { "flush", Release::Flush },
        { "close", Release::Close },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<RecordingOutputStream> wire = NMakeObject<RecordingOutputStream>();
        NSmartPtr<NCryptOutputStream> stream = writeBehindOver(wire.get(), 30.0);
        std::vector<size_t> writes;
        std::vector<uint8_t> sent;
        auto writeOne = [&](size_t length, bool moreFollows) {
            std::vector<uint8_t> bytes = pattern(length, uint32_t(writes.size()));
            NOutputPiece piece { bytes.data(), bytes.size() };
            writes.push_back(length);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            return (moreFollows ? stream->writeGatheredMoreFollows(&piece, 1) : stream->writeGathered(&piece, 1)).m_code;
        };
        auto senderAsleep = [&] { return waitUntil([&] { return stream->senderWaitingForTesting(); }); };

        // The first write starts the sender, which then waits for work.
        ASSERT_EQ(writeOne(kPacket, false), 0);
        ASSERT_TRUE(wire->waitForWrites(1));
        ASSERT_TRUE(senderAsleep());
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(writeOne(kPacket, true), 0);
        NThread::sleep(0.05);
        EXPECT_EQ(wire->writes().size(), 1u) << "hinted writes woke the sender before a batch had gathered";
        ASSERT_EQ(writeOne(kPacket, true), 0);
        ASSERT_TRUE(wire->waitForWrites(2));
        EXPECT_EQ(wire->writes()[1].size(), 4 * packetWire);

        // A packet committed while the sender writes stays held when the
        // sender comes back from that write.
        wire->setOpen(false);
        ASSERT_TRUE(senderAsleep());
        ASSERT_EQ(writeOne(kPacket, false), 0);
        ASSERT_TRUE(wire->waitForAttempts(3));
        ASSERT_EQ(writeOne(kPacket, true), 0);
        wire->setOpen(true);
        ASSERT_TRUE(wire->waitForWrites(3));
        ASSERT_TRUE(senderAsleep());
        NThread::sleep(0.05);
        EXPECT_EQ(wire->writes().size(), 3u) << "the sender took a held packet on its way back from a write";

        ASSERT_EQ(writeOne(kPacket, true), 0);
        int64_t start = NTime::now();
        switch (c.release) {
        case Release::Write:
            ASSERT_EQ(writeOne(100, false), 0);
            ASSERT_TRUE(wire->waitForWrites(4));
            break;
        case Release::Flush:
            ASSERT_EQ(stream->flush().m_code, 0);
            break;
        case Release::Close:
            stream->close();
            break;
        }
        EXPECT_LT(NTime::now() - start, 5000000);
        std::vector<uint8_t> all = wire->allBytes();
        EXPECT_EQ(all.size(), expectedWireBytes(writes));
        EXPECT_EQ(recordLengths(all), expectedRecords(writes));
        int32_t last = 0;
        EXPECT_TRUE(drain(readerOver(all), last, 65536) == sent);
        if (c.release != Release::Close)
            stream->close();
    }
}

namespace {

// A recording stream that also takes asynchronous writes, recorded at once
// in the same list as the blocking ones.
class AsyncRecordingOutputStream : public RecordingOutputStream, public MOutputStreamAsyncWrite {
    N_CLASS(AsyncRecordingOutputStream, RecordingOutputStream, MOutputStreamAsyncWrite)
public:
    NResult writeAsync(NRunLoop*, const void* bytes, uint64_t length, NSmartPtr<NOutputStreamWriteCompletion>) override
    {
        return write(bytes, length);
    }
    void cancelAsyncWrite() override { }
};

} // namespace

TEST(NCryptOutputStream, WriteBehindAsynchronousWriteFollowsQueuedRecords)
{
    // Records queued behind a held-back inner write go out before those of
    // a later asynchronous write, which waits for them.
    NSmartPtr<AsyncRecordingOutputStream> wire = NMakeObject<AsyncRecordingOutputStream>();
    NSmartPtr<NCryptOutputStream> stream = NMakeObject<NCryptOutputStream>(wire.get());
    ASSERT_TRUE(stream->setKey(cryptTestKey()).ok());
    stream->enableWriteBehind();
    wire->setOpen(false);
    std::vector<uint8_t> first = pattern(200000, 7);
    std::vector<uint8_t> second = pattern(300000, 8);
    std::vector<uint8_t> last = pattern(5000, 9);
    ASSERT_EQ(stream->write(first.data(), first.size()).m_code, 0);
    ASSERT_TRUE(wire->waitForAttempts(1));
    ASSERT_EQ(stream->write(second.data(), second.size()).m_code, 0);
    int32_t asyncAnswer = 1;
    std::thread writer([&] { asyncAnswer = stream->writeAsync(nullptr, last.data(), last.size(), nullptr).m_code; });
    NThread::sleep(0.05);
    EXPECT_EQ(wire->attempts(), 1u);
    wire->setOpen(true);
    writer.join();
    EXPECT_EQ(asyncAnswer, 0);
    std::vector<uint8_t> sent = first;
    sent.insert(sent.end(), second.begin(), second.end());
    sent.insert(sent.end(), last.begin(), last.end());
    int32_t end = 0;
    EXPECT_TRUE(drain(readerOver(wire->allBytes()), end, 65536) == sent);
    EXPECT_EQ(end, kNResultEOF);
    stream->close();
}
