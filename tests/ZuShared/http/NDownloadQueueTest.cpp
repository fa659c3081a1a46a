// The download queue against nginx on loopback: status rules, redirects,
// bad URLs between good ones, file items, queuing from a delegate and
// cancelling.

#include "ZuShared/http/NDownloadQueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/http/HTTPClientPeerSupport.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> queueText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(text.c_str(), out);
    return out;
}

// Records the delegate calls; optionally queues one more item from the
// first finish.
class QueueRecorder : public NObject, public MDownloadQueueDelegate {
    N_CLASS(QueueRecorder, NObject, MDownloadQueueDelegate)
public:
    struct Event {
        std::string url;
        int32_t code; // 0 finished
        int32_t status;
        std::string body;
        int64_t received;
    };
    void downloadProgress(NDownloadQueue*, NDownloadQueueItem*) override { ++m_progress; }
    void downloadFinished(NDownloadQueue* queue, NDownloadQueueItem* item) override
    {
        record(item, 0);
        if (m_followUp) {
            NSmartPtr<NDownloadQueueItem> next = m_followUp;
            m_followUp = nullptr;
            queue->addItem(next, this);
            m_countInside = queue->count();
        }
    }
    void downloadFailed(NDownloadQueue*, NDownloadQueueItem* item, int32_t code) override { record(item, code); }
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&]() { return m_events.size() >= count; });
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    int m_progress = 0;
    NSmartPtr<NDownloadQueueItem> m_followUp;
    uint64_t m_countInside = 0;

private:
    void record(NDownloadQueueItem* item, int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string body;
        if (item->m_data)
            body.assign(reinterpret_cast<const char*>(item->m_data->bytes()), size_t(item->m_data->length()));
        m_events.push_back({ item->m_url->utf8String(), code, item->m_response ? item->m_response->statusCode() : 0,
            body, item->m_received });
        m_changed.notify_all();
    }
};

// A delegate whose owner lets go of it during its finish call: the call
// waits until the test has dropped its reference, then uses the object.
class GoneDuringCall : public NObject, public MDownloadQueueDelegate {
    N_CLASS(GoneDuringCall, NObject, MDownloadQueueDelegate)
public:
    ~GoneDuringCall() override
    {
        if (s_inCall)
            s_destroyedDuringCall = true;
        s_destroyed = true;
    }
    void downloadProgress(NDownloadQueue*, NDownloadQueueItem*) override { }
    void downloadFinished(NDownloadQueue*, NDownloadQueueItem*) override
    {
        s_inCall = true;
        s_entered = true;
        while (!s_mayReturn)
            std::this_thread::yield();
        ++m_calls;
        s_inCall = false;
    }
    void downloadFailed(NDownloadQueue* queue, NDownloadQueueItem* item, int32_t) override
    {
        downloadFinished(queue, item);
    }

    static inline std::atomic<bool> s_entered { false };
    static inline std::atomic<bool> s_mayReturn { false };
    static inline std::atomic<bool> s_inCall { false };
    static inline std::atomic<bool> s_destroyed { false };
    static inline std::atomic<bool> s_destroyedDuringCall { false };

private:
    int m_calls = 0;
};

class DownloadQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_files = new tlspeer::Certificates();
        if (!s_files->ready())
            return;
        s_nginx = new httppeer::Nginx();
        if (!s_nginx->start(s_files->path("nginx"), s_files->path("leaf.pem"), s_files->path("leaf.key"))) {
            delete s_nginx;
            s_nginx = nullptr;
            return;
        }
        s_nginx->writeFile("small.txt", "small file\n");
        s_nginx->writeFile("big.txt", httppeer::patternText(300000));
        s_nginx->writeFile("data.bin", httppeer::binaryBytes(20000));
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        s_nginx = nullptr;
        delete s_files;
        s_files = nullptr;
    }
    void SetUp() override
    {
        if (!s_nginx)
            ZU_REAL_SERVER_MISSING("nginx could not be started");
        m_queue = NMakeObject<NDownloadQueue>();
        m_recorder = NMakeObject<QueueRecorder>();
    }
    NSmartPtr<NDownloadQueueItem> item(const std::string& url)
    {
        return NMakeObject<NDownloadQueueItem>(queueText(url).get(), nullptr);
    }

    static tlspeer::Certificates* s_files;
    static httppeer::Nginx* s_nginx;
    NSmartPtr<NDownloadQueue> m_queue;
    NSmartPtr<QueueRecorder> m_recorder;
};

tlspeer::Certificates* DownloadQueueTest::s_files = nullptr;
httppeer::Nginx* DownloadQueueTest::s_nginx = nullptr;

TEST_F(DownloadQueueTest, SerialItemsWithStatusRulesRedirectsAndBadURLs)
{
    struct Case {
        std::string url;
        int32_t code;
        int32_t status;
        std::string body;
    } cases[] = {
        { s_nginx->url("/small.txt"), 0, 200, "small file\n" },
        { "::not a url::", -600, 0, "" },
        { s_nginx->url("/notfound"), -600, 404, "" },
        { s_nginx->url("/redirect"), 0, 200, "small file\n" },
        { s_nginx->url("/nolocation"), kNResultHTTPRedirectFailed, 0, "" },
        { "http://127.0.0.1:" + std::to_string(httppeer::freePort()) + "/", -1, 0, "" },
    };
    for (const Case& c : cases)
        m_queue->addItem(item(c.url), m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].url);
        const QueueRecorder::Event& event = m_recorder->m_events[i];
        EXPECT_EQ(event.url, cases[i].url);
        if (cases[i].code == -1)
            EXPECT_LT(event.code, 0);
        else
            EXPECT_EQ(event.code, cases[i].code);
        if (cases[i].status)
            EXPECT_EQ(event.status, cases[i].status);
        EXPECT_EQ(event.body, cases[i].body);
    }
    EXPECT_EQ(m_queue->count(), 0u);
}

TEST_F(DownloadQueueTest, FileItemAndExpectedLength)
{
    std::string path = s_files->path("out.bin");
    NSmartPtr<NDownloadQueueItem> file
        = NMakeObject<NDownloadQueueItem>(queueText(s_nginx->url("/big.txt")).get(), queueText(path).get(), nullptr);
    EXPECT_EQ(file->expectedLength(), -1);
    m_queue->addItem(file, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(1));
    EXPECT_EQ(m_recorder->m_events[0].code, 0);
    // nginx compresses the big text and sends it chunked: no length.
    EXPECT_EQ(file->expectedLength(), -1);
    EXPECT_EQ(file->m_received, 300000);
    EXPECT_GE(m_recorder->m_progress, 1);
    EXPECT_EQ(tlspeer::readFile(path), httppeer::patternText(300000));
    NSmartPtr<NDownloadQueueItem> small = item(s_nginx->url("/data.bin"));
    m_queue->addItem(small, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(2));
    EXPECT_EQ(small->expectedLength(), 20000);
    EXPECT_EQ(small->m_received, 20000);
    // A destination that cannot be opened fails with -500.
    NSmartPtr<NDownloadQueueItem> bad = NMakeObject<NDownloadQueueItem>(
        queueText(s_nginx->url("/small.txt")).get(), queueText(s_files->path("no/such/dir/x")).get(), nullptr);
    m_queue->addItem(bad, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(3));
    EXPECT_EQ(m_recorder->m_events[2].code, -500);
}

TEST_F(DownloadQueueTest, DelegateQueuesFromFinishAndCancelAllStopsEverything)
{
    m_recorder->m_followUp = item(s_nginx->url("/small.txt"));
    m_queue->addItem(item(s_nginx->url("/small.txt")), m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(2));
    EXPECT_EQ(m_recorder->m_countInside, 1u);
    EXPECT_EQ(m_recorder->m_events[1].code, 0);

    std::string path = s_files->path("cancelled.bin");
    NSmartPtr<NDownloadQueueItem> file
        = NMakeObject<NDownloadQueueItem>(queueText(s_nginx->url("/big.txt")).get(), queueText(path).get(), nullptr);
    m_queue->addItem(file, m_recorder.get());
    m_queue->addItem(item(s_nginx->url("/small.txt")), m_recorder.get());
    m_queue->cancelAll();
    EXPECT_EQ(m_queue->count(), 0u);
    usleep(300000);
    EXPECT_EQ(m_recorder->m_events.size(), 2u);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The owner of a delegate may let go of it on another thread (an updater
// that goes away): a call under way keeps it until the call returns.
TEST_F(DownloadQueueTest, ADelegateLetGoDuringItsCallLivesThroughIt)
{
    NSmartPtr<GoneDuringCall> delegate = NMakeObject<GoneDuringCall>();
    m_queue->addItem(item(s_nginx->url("/small.txt")), delegate.get());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!GoneDuringCall::s_entered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (!GoneDuringCall::s_entered) {
        GoneDuringCall::s_mayReturn = true;
        FAIL() << "the delegate was not called";
    }
    delegate = nullptr;
    GoneDuringCall::s_mayReturn = true;
    while (!GoneDuringCall::s_destroyed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(GoneDuringCall::s_destroyed);
    EXPECT_FALSE(GoneDuringCall::s_destroyedDuringCall);
}

} // namespace
