// One remote file read as a blocking stream over a data source that
// answers block requests.
#include "filetransfer/QVFileContractStreamMac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/thread/NThread.h"
#include "tests/filetransfer/FileContractTestSupport.h"

namespace contractstreamtest {

using contracttest::Request;
using contracttest::RecordingSource;
using contracttest::utf8;
using contracttest::bytes;
using contracttest::Item;
using contracttest::fileItem;
using contracttest::folderItem;
using contracttest::linkItem;
using contracttest::makeIndex;
using contracttest::pump;
using contracttest::LaterSteps;
using contracttest::later;
using contracttest::PanelSeen;
using contracttest::answerSavePanel;

const std::string kRemote = "0123456789";

class QVFileContractStreamMacTest : public testing::Test {
protected:
    // A stream over a source that answers each request at once with at
    // most `chunk` bytes of the remote file (empty at its end).
    void open(uint64_t chunk, int64_t size = int64_t(kRemote.size()))
    {
        m_source = NMakeObject<RecordingSource>();
        m_stream = NMakeObject<QVFileContractStreamMac>(m_source.get(), 3, 5, 6, size);
        if (chunk == 0)
            return;
        QVFileContractStreamMac* stream = m_stream.get();
        m_source->setOnRequest([stream, chunk](const Request& request) {
            std::string piece = request.offset < int64_t(kRemote.size())
                ? kRemote.substr(size_t(request.offset), std::min<uint64_t>(chunk, uint64_t(request.size)))
                : std::string();
            stream->addBlock(bytes(piece), request.offset);
        });
    }
    std::string readSome(uint64_t length, int32_t expectedCode)
    {
        std::string buffer(length, '\0');
        uint64_t count = 99;
        NResult result = m_stream->read(buffer.data(), length, &count);
        EXPECT_EQ(result.m_code, expectedCode);
        return buffer.substr(0, size_t(count));
    }

    NSmartPtr<RecordingSource> m_source;
    NSmartPtr<QVFileContractStreamMac> m_stream;
};

TEST_F(QVFileContractStreamMacTest, ReadsTheFileBlockByBlock)
{
    open(4);
    EXPECT_EQ(readSome(10, 0), kRemote);
    // The ids go where the data source's interface puts them.
    EXPECT_EQ(m_source->requests(),
        (std::vector<Request> { { 3, 5, 6, 0, 10 }, { 3, 5, 6, 4, 6 }, { 3, 5, 6, 8, 2 } }));
    EXPECT_EQ(readSome(4, kNResultEOF), "");
    EXPECT_EQ(m_stream->position(), 10);

    // What does not fit a read stays for the next one.
    open(0);
    m_stream->addBlock(bytes(kRemote), 0);
    EXPECT_EQ(readSome(3, 0), "012");
    EXPECT_EQ(readSome(20, 0), "3456789");
    EXPECT_TRUE(m_source->requests().empty());
    EXPECT_EQ(readSome(0, kNResultEOF), "");

    // A file that ends early on the other side.
    open(4, 20);
    EXPECT_EQ(readSome(20, kNResultEOF), kRemote);
}

TEST_F(QVFileContractStreamMacTest, BlocksForOtherPositionsAreDiscarded)
{
    open(0);
    // Stale and future blocks arrive before the read; the newest is taken
    // first and the ones that do not fit are dropped.
    m_stream->addBlock(bytes("zz"), 7);
    m_stream->addBlock(bytes("01"), 0);
    m_stream->addBlock(bytes("yy"), 5);
    EXPECT_EQ(readSome(2, 0), "01");
    QVFileContractStreamMac* stream = m_stream.get();
    m_source->setOnRequest([stream](const Request& request) {
        stream->addBlock(bytes("xx"), request.offset + 1);
        stream->addBlock(bytes(kRemote.substr(size_t(request.offset), 2)), request.offset);
    });
    EXPECT_EQ(readSome(4, 0), "2345");
    EXPECT_EQ(m_source->requests().size(), 2u);
    EXPECT_EQ(readSome(0, 0), "");
    // No more blocks are kept than a reader can use.
    for (int i = 0; i < 100; ++i)
        m_stream->addBlock(bytes("q"), 1000 + i);
    m_stream->close();
    EXPECT_EQ(readSome(1, kNResultFail), "");
    m_stream->addBlock(bytes("67"), 6);
    EXPECT_EQ(readSome(1, kNResultFail), "");
}

// A reader waiting for its block wakes when the stream closes, when its
// thread is cancelled, and when the request cannot be sent.
TEST_F(QVFileContractStreamMacTest, WaitingReaderWakes)
{
    struct Case {
        const char* what;
        int32_t code;
    };
    const Case cases[] = { { "closed", kNResultFail }, { "cancelled", kNResultCancelled } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(0);
        std::atomic<int> code { 1 };
        QVFileContractStreamMac* stream = m_stream.get();
        NSmartPtr<LaterSteps> body = NMakeObject<LaterSteps>();
        body->steps = [stream, &code] {
            char buffer[4];
            uint64_t count = 0;
            code = stream->read(buffer, sizeof buffer, &count).m_code;
        };
        NSmartPtr<NThread> thread;
        NThread::create(NSelectorWithTarget::create(body.get(), &LaterSteps::run), "StreamReader", false, thread);
        thread->start();
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return m_source->requests().size() == 1; }, 5));
        if (std::string(c.what) == "closed")
            m_stream->close();
        else
            thread->cancel();
        thread->join();
        EXPECT_EQ(code.load(), c.code);
    }
    open(0);
    m_source->setRequestAnswer(-108);
    EXPECT_EQ(readSome(4, -108), "");
}

} // namespace contractstreamtest
