#include "filetransfer/QVPFileServer.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "filetransfer/QVPFileRecords.h"
#include "filetransfer/QVPFTUtils.h"
#include "filetransfer/QVPFileServerTask.h"
#include "filetransfer/QVPFileServerWriteBehind.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/filetransfer/FileServerTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestPattern.h"
#include "transport/MOutputStreamBufferInfo.h"

using namespace filerecordtest;

namespace {

// A channel stream that reports a full buffer until its hook has run once
// during a wait, so a send session pauses there with the mutex free.
class HoldingStream : public NOutputStream, public MOutputStreamBufferInfo {
    N_CLASS(HoldingStream, NOutputStream, MOutputStreamBufferInfo)
public:
    explicit HoldingStream(NOutputStream* inner)
        : m_inner(inner)
    {
    }
    NResult write(const void* buffer, uint64_t length) override { return m_inner->write(buffer, length); }
    uint64_t bufferedBytes() override { return m_released ? 0 : QVPFileServer::kSendBufferedLimit + 1; }
    NResult waitUntilBufferedBelow(uint64_t, int64_t) override
    {
        ++m_waits;
        if (m_onWait && !m_released) {
            m_onWait();
            m_released = true;
        }
        return NResult { m_released ? kNResultOK : kNResultTimeout };
    }

    NSmartPtr<NOutputStream> m_inner;
    std::function<void()> m_onWait;
    std::atomic<bool> m_released { false };
    std::atomic<int> m_waits { 0 };
};

std::vector<std::string> listingOrder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (dir) {
        dirent* entry = readdir(dir);
        if (!entry)
            break;
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (dir)
        closedir(dir);
    return names;
}

class FileSessionFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        m_root = m_tmp.path();
        ASSERT_EQ(mkdir(share().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_root + "/outside").c_str(), 0755), 0);
        ASSERT_TRUE(filetest::writeBytes(m_root + "/outside/secret", "secret"));
        m_provider = NMakeObject<TestShareProvider>();
        m_provider->add("Share", share(), kQVPFileShareReadable | kQVPFileShareWritable);
        m_server = NMakeObject<CapturingFileServer>();
        m_server->setShareProvider(m_provider);
    }
    void TearDown() override { m_server->stop(); }

    std::string share(const std::string& rest = "") const { return m_root + "/share" + rest; }

    std::vector<Answer> startSend(int64_t id, const std::vector<std::string>& paths)
    {
        QVPFileMessage_StartSend send(id);
        NMutableArray::create(send.m_paths);
        for (const std::string& path : paths)
            send.m_paths->addObject(filetest::str(path));
        return m_server->request(recordBytes(send));
    }
    std::vector<Answer> item(int64_t id, int32_t kind, const std::string& name, int64_t size = 0,
        const std::string& target = "")
    {
        QVPFileMessage_CreateItem record(id);
        record.m_kind = kind;
        record.m_name = utf8(name);
        record.m_size = size;
        if (kind == 1)
            record.m_linkTarget = utf8(target);
        return m_server->request(recordBytes(record));
    }
    std::vector<Answer> data(int64_t id, const std::string& bytes)
    {
        QVPFileMessage_FileData record(id);
        record.m_data = reinterpret_cast<const uint8_t*>(bytes.data());
        record.m_length = bytes.size();
        return m_server->request(recordBytes(record));
    }
    std::vector<Answer> empty(uint8_t code, int64_t id)
    {
        QVPFileMessage_Empty record(code, id);
        return m_server->request(recordBytes(record));
    }
    std::vector<Answer> startReceive(int64_t id, const std::string& folder)
    {
        QVPFileMessage_Path record(kQVPFileMessage_StartReceive, id);
        record.m_path = filetest::str(folder);
        return m_server->request(recordBytes(record));
    }
    static QVPFileMessage_Status statusOf(const Answer& answer)
    {
        QVPFileMessage_Status status;
        EXPECT_EQ(answer.code, kQVPFileMessage_Status);
        answer.decode(status);
        return status;
    }
    // Expects exactly one status answer and returns it.
    static QVPFileMessage_Status onlyStatus(const std::vector<Answer>& answers)
    {
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? QVPFileMessage_Status() : statusOf(answers[0]);
    }

    filetest::TemporaryDirectory m_tmp;
    std::string m_root;
    NSmartPtr<TestShareProvider> m_provider;
    NSmartPtr<CapturingFileServer> m_server;
};

TEST_F(FileSessionFixture, SendSessionRecordOrder)
{
    std::string a(70000, 'a');
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = char('a' + i % 26);
    ASSERT_TRUE(filetest::writeBytes(share("/A"), a));
    ASSERT_EQ(mkdir(share("/B").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(share("/B/C"), "cc"));
    ASSERT_EQ(mkdir(share("/B/D").c_str(), 0755), 0);

    std::vector<Answer> answers = startSend(7, { share("/A"), share("/B") });
    std::vector<std::string> seen;
    std::string aBytes;
    std::string current;
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.id, 7);
        if (answer.code == kQVPFileMessage_CreateItem) {
            QVPFileMessage_CreateItem record;
            answer.decode(record);
            seen.push_back("item " + textOf(record.m_name) + " " + std::to_string(record.m_kind));
            current = textOf(record.m_name);
        } else if (answer.code == kQVPFileMessage_FileData) {
            QVPFileMessage_FileData record;
            answer.decode(record);
            EXPECT_LE(record.m_length, 65536u);
            if (current == "A")
                aBytes.append(reinterpret_cast<const char*>(record.m_data), record.m_length);
            seen.push_back("data");
        } else if (answer.code == kQVPFileMessage_SessionStats) {
            QVPFileMessage_SessionStats record;
            answer.decode(record);
            EXPECT_EQ(record.m_stats.files, 2);
            EXPECT_EQ(record.m_stats.folders, 2);
            EXPECT_EQ(record.m_stats.totalBytes, 70002);
            seen.push_back("stats");
        } else {
            seen.push_back("code " + std::to_string(answer.code));
        }
    }
    std::vector<std::string> expected = { "stats", "item A 0", "data", "data", "item B 2" };
    for (const std::string& name : listingOrder(share("/B"))) {
        if (name == "C") {
            expected.push_back("item C 0");
            expected.push_back("data");
        } else {
            expected.push_back("item D 2");
            expected.push_back("code 68");
        }
    }
    expected.push_back("code 68");
    expected.push_back("code 62");
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(aBytes, a);
    EXPECT_EQ(m_server->bytesSent(), 70002);
}

TEST_F(FileSessionFixture, SendSessionOfLinksAndEmptyFolders)
{
    ASSERT_EQ(mkdir(share("/E").c_str(), 0755), 0);
    std::vector<Answer> answers = startSend(3, { share("/E") });
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].code, kQVPFileMessage_SessionStats);
    EXPECT_EQ(answers[1].code, kQVPFileMessage_CreateItem);
    EXPECT_EQ(answers[2].code, kQVPFileMessage_LevelUp);
    EXPECT_EQ(answers[3].code, kQVPFileMessage_SessionFinish);

    // A link goes as a link; its target is never read. A loop ends.
    ASSERT_TRUE(filetest::writeBytes(share("/target"), "not sent"));
    ASSERT_EQ(symlink("target", share("/L").c_str()), 0);
    ASSERT_EQ(mkdir(share("/loop").c_str(), 0755), 0);
    ASSERT_EQ(symlink("..", share("/loop/up").c_str()), 0);
    answers = startSend(4, { share("/L"), share("/loop") });
    int links = 0;
    for (const Answer& answer : answers) {
        EXPECT_NE(answer.code, kQVPFileMessage_FileData);
        if (answer.code != kQVPFileMessage_CreateItem)
            continue;
        QVPFileMessage_CreateItem record;
        answer.decode(record);
        if (record.m_kind == 1) {
            ++links;
            EXPECT_TRUE(textOf(record.m_linkTarget) == "target" || textOf(record.m_linkTarget) == "..");
        }
    }
    EXPECT_EQ(links, 2);
    EXPECT_EQ(answers.back().code, kQVPFileMessage_SessionFinish);

    // A request naming no source at all is an empty session: statistics of
    // nothing, then its end.
    answers = startSend(5, {});
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_EQ(answers[0].code, kQVPFileMessage_SessionStats);
    QVPFileMessage_SessionStats stats;
    answers[0].decode(stats);
    EXPECT_EQ(answers[0].id, 5);
    EXPECT_EQ(stats.m_stats.files + stats.m_stats.folders + stats.m_stats.links + stats.m_stats.totalBytes, 0);
    EXPECT_EQ(answers[1].code, kQVPFileMessage_SessionFinish);
}

TEST_F(FileSessionFixture, SendSessionRefusesPathsOutsideTheShares)
{
    ASSERT_TRUE(filetest::writeBytes(share("/ok"), "ok"));
    ASSERT_EQ(symlink((m_root + "/outside").c_str(), share("/out").c_str()), 0);
    for (const std::string& bad :
        { m_root + "/outside/secret", share("/../outside/secret"), share("/out/secret"), std::string("relative") }) {
        std::vector<Answer> answers = startSend(5, { share("/ok"), bad });
        QVPFileMessage_Status status = onlyStatus(answers);
        EXPECT_LT(status.m_status, 0) << bad;
        EXPECT_EQ(textOf(status.m_path), bad);
    }
    // The only way out is the link itself, which is sent as a link.
    std::vector<Answer> answers = startSend(6, { share("/out") });
    for (const Answer& answer : answers)
        EXPECT_NE(answer.code, kQVPFileMessage_FileData);
}

TEST_F(FileSessionFixture, ShrinkingFileEndsTheSessionWithEOF)
{
    std::string big(200000, 'x');
    ASSERT_TRUE(filetest::writeBytes(share("/big"), big));
    NSmartPtr<NMutableData> out;
    NMutableData::create(out);
    NSmartPtr<NDataOutputStream> inner;
    NDataOutputStream::withData(out, inner);
    NSmartPtr<HoldingStream> stream = NMakeObject<HoldingStream>(inner.get());
    std::string path = share("/big");
    stream->m_onWait = [path] { ASSERT_EQ(truncate(path.c_str(), 65536), 0); };
    m_server->useStream(stream);
    startSend(9, { path });
    m_server->waitForTasks();
    EXPECT_GE(stream->m_waits.load(), 1);

    // Read back what the stream took.
    std::vector<uint8_t> codes;
    int32_t lastStatus = 0;
    std::string lastPath;
    NByteReader reader { out->bytes(), out->length(), 0 };
    while (reader.m_position < reader.m_length) {
        int64_t length = 0;
        ASSERT_EQ(reader.readVarint(&length).m_code, 0);
        Answer answer;
        answer.bytes.assign(reader.m_data + reader.m_position, reader.m_data + reader.m_position + length);
        reader.m_position += uint64_t(length);
        answer.code = answer.bytes[0];
        codes.push_back(answer.code);
        if (answer.code == kQVPFileMessage_Status) {
            QVPFileMessage_Status status = statusOf(answer);
            lastStatus = status.m_status;
            lastPath = textOf(status.m_path);
        }
    }
    std::vector<uint8_t> expected = { kQVPFileMessage_SessionStats, kQVPFileMessage_CreateItem,
        kQVPFileMessage_FileData, kQVPFileMessage_Status };
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(lastStatus, -2);
    EXPECT_EQ(lastPath, path);
}

TEST_F(FileSessionFixture, CancellingASendSession)
{
    ASSERT_TRUE(filetest::writeBytes(share("/big"), std::string(300000, 'y')));
    NSmartPtr<NMutableData> out;
    NMutableData::create(out);
    NSmartPtr<NDataOutputStream> inner;
    NDataOutputStream::withData(out, inner);
    NSmartPtr<HoldingStream> stream = NMakeObject<HoldingStream>(inner.get());
    // While the session waits for room, the viewer cancels it.
    CapturingFileServer* server = m_server.get();
    stream->m_onWait = [server] {
        server->post(hexBytes("40 16")); // cancel session 11
    };
    m_server->useStream(stream);
    QVPFileMessage_StartSend send(11);
    NMutableArray::create(send.m_paths);
    send.m_paths->addObject(filetest::str(share("/big")));
    m_server->post(send);
    m_server->waitForTasks();

    std::vector<uint8_t> codes;
    int32_t cancelStatus = 0;
    NByteReader reader { out->bytes(), out->length(), 0 };
    while (reader.m_position < reader.m_length) {
        int64_t length = 0;
        ASSERT_EQ(reader.readVarint(&length).m_code, 0);
        Answer answer;
        answer.bytes.assign(reader.m_data + reader.m_position, reader.m_data + reader.m_position + length);
        reader.m_position += uint64_t(length);
        answer.code = answer.bytes[0];
        codes.push_back(answer.code);
        if (answer.code == kQVPFileMessage_Status)
            cancelStatus = statusOf(answer).m_status;
    }
    std::vector<uint8_t> expected = { kQVPFileMessage_SessionStats, kQVPFileMessage_CreateItem,
        kQVPFileMessage_Status };
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(cancelStatus, -14);

    // Finished or never known: -12.
    m_server->useStream(inner);
    out->setLength(0);
    EXPECT_EQ(m_server->cancelSession(11), false);
}

TEST_F(FileSessionFixture, SixIconRequestsStartFiveThreads)
{
    ASSERT_TRUE(filetest::writeBytes(share("/a.txt"), "a"));
    m_server->lockModule();
    for (int64_t id = 1; id <= 6; ++id) {
        QVPFileMessage_Path icon(kQVPFileMessage_GetIcon, id);
        icon.m_path = filetest::str(share("/a.txt"));
        m_server->post(icon);
    }
    EXPECT_EQ(m_server->taskThreadCount(), 5u);
    EXPECT_EQ(m_server->pendingTaskCount(), 6u);
    m_server->unlockModule();
    m_server->waitForTasks();
    std::vector<Answer> answers = m_server->takeAnswers();
    ASSERT_EQ(answers.size(), 6u);
    std::vector<int64_t> ids;
    for (const Answer& answer : answers)
        ids.push_back(answer.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t> { 1, 2, 3, 4, 5, 6 }));
}

// Send sessions take at most five threads of a server, and the short
// tasks (icons, statistics) five of their own: six of each at once start
// ten threads, and every request is answered.
TEST_F(FileSessionFixture, SendSessionsAndShortTasksHaveThreadsOfTheirOwn)
{
    ASSERT_TRUE(filetest::writeBytes(share("/a.txt"), "a"));
    m_server->lockModule();
    for (int64_t id = 1; id <= 6; ++id) {
        QVPFileMessage_StartSend send(id);
        NMutableArray::create(send.m_paths);
        send.m_paths->addObject(filetest::str(share("/a.txt")));
        m_server->post(send);
        QVPFileMessage_Path stats(kQVPFileMessage_PathStats, 10 + id);
        stats.m_path = filetest::str(share());
        m_server->post(stats);
    }
    EXPECT_EQ(m_server->taskThreadCount(), 10u);
    EXPECT_EQ(m_server->pendingTaskCount(), 12u);
    m_server->unlockModule();
    m_server->waitForTasks();
    std::set<int64_t> finished;
    for (const Answer& answer : m_server->takeAnswers()) {
        if (answer.code == kQVPFileMessage_SessionFinish || answer.code == kQVPFileMessage_PathStatsReply)
            finished.insert(answer.id);
    }
    EXPECT_EQ(finished, (std::set<int64_t> { 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16 }));
}

TEST_F(FileSessionFixture, IconsAreNumberedOnce)
{
    ASSERT_TRUE(filetest::writeBytes(share("/a.txt"), "a"));
    QVPFileMessage_Path icon(kQVPFileMessage_GetIcon, 3);
    icon.m_path = filetest::str(share("/a.txt"));
    Answer first = m_server->ask(icon);
    if (first.code == kQVPFileMessage_Status) {
        // No extractor registered: every request answers -1.
        EXPECT_EQ(statusOf(first).m_status, -1);
        return;
    }
    ASSERT_EQ(first.code, kQVPFileMessage_IconReply);
    NByteReader reader = first.body();
    int64_t flags = 0;
    int64_t index = -1;
    ASSERT_EQ(reader.readVarint(&flags).m_code, 0);
    ASSERT_EQ(reader.readVarint(&index).m_code, 0);
    EXPECT_EQ(flags, 3);
    int64_t length = 0;
    ASSERT_EQ(reader.readVarint(&length).m_code, 0);
    ASSERT_GT(length, 8);
    EXPECT_EQ(std::memcmp(reader.m_data + reader.m_position, "\x89PNG", 4), 0);

    Answer second = m_server->ask(icon);
    ASSERT_EQ(second.code, kQVPFileMessage_IconReply);
    EXPECT_EQ(hexOf(second.bytes), hexOf(rawRecord(kQVPFileMessage_IconReply, 3, { 0x02, uint8_t(index * 2) })));

    // Outside the share: refused with the path as sent.
    QVPFileMessage_Path outside(kQVPFileMessage_GetIcon, 4);
    outside.m_path = filetest::str(m_root + "/outside/secret");
    QVPFileMessage_Status status = statusOf(m_server->ask(outside));
    EXPECT_LT(status.m_status, 0);
    EXPECT_EQ(textOf(status.m_path), m_root + "/outside/secret");
}

std::atomic<int64_t> gFileSessionClock { 0 };

int64_t fileSessionClock()
{
    return gFileSessionClock.load();
}

class ProgressCounter : public NObject {
    N_CLASS(ProgressCounter, NObject)
public:
    void progress(NSmartPtr<NObject>, QVPFTUtilsStats stats) { m_files.push_back(stats.files); }
    std::vector<int64_t> m_files;
};

TEST(FileServerPathStatsTask, ProgressAtMostEveryTwoSeconds)
{
    gFileSessionClock = 5;
    NSmartPtr<QVPFileServerPathStatsTask> task
        = NMakeObject<QVPFileServerPathStatsTask>(1, filetest::str("/x").get(), &fileSessionClock);
    NSmartPtr<ProgressCounter> counter = NMakeObject<ProgressCounter>();
    task->m_progressListeners.add(counter.get(), &ProgressCounter::progress);
    const int64_t times[] = { 5, 1000000, 2000004, 2000005, 3999999, 4000005, 4000006, 9000000 };
    int64_t files = 0;
    for (int64_t time : times) {
        gFileSessionClock = time;
        QVPFTUtilsStats stats;
        stats.files = ++files;
        task->statsProgress(stats);
    }
    EXPECT_EQ(counter->m_files, (std::vector<int64_t> { 1, 4, 6, 8 }));
    EXPECT_EQ(task->stats().files, 8);
}

TEST_F(FileSessionFixture, PathStatsProgressNeverFollowsTheFinalAnswer)
{
    ASSERT_EQ(mkdir(share("/many").c_str(), 0755), 0);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(filetest::writeBytes(share("/many/f" + std::to_string(i)), "12345"));
    ASSERT_EQ(symlink("..", share("/many/loop").c_str()), 0);
    // Every read of the clock moves it by a second: a report every other file.
    static std::atomic<int64_t> ticking { 0 };
    m_server->setTaskClock([]() -> int64_t { return ticking += 1000000; });
    QVPFileMessage_Path stats(kQVPFileMessage_PathStats, 12);
    stats.m_path = filetest::str(share("/many"));
    m_server->post(stats);
    CapturingFileServer* server = m_server.get();
    NMainRunLoop::shared()->runUntil([server] { return server->taskThreadCount() == 0; }, 10);
    NMainRunLoop::shared()->runFor(0.05);
    std::vector<Answer> answers = m_server->takeAnswers();
    ASSERT_FALSE(answers.empty());
    QVPFileMessage_PathStatsReply final;
    answers.back().decode(final);
    EXPECT_EQ(final.m_finished, 1);
    EXPECT_EQ(final.m_stats.files, 50);
    EXPECT_EQ(final.m_stats.links, 1);
    EXPECT_EQ(final.m_stats.totalBytes, 250);
    for (size_t i = 0; i + 1 < answers.size(); ++i) {
        QVPFileMessage_PathStatsReply progress;
        answers[i].decode(progress);
        EXPECT_EQ(progress.m_finished, 0);
    }
}

// Receive sessions.

TEST_F(FileSessionFixture, ReceiveAFolderWithAFile)
{
    EXPECT_TRUE(startReceive(20, share()).empty());
    EXPECT_TRUE(empty(kQVPFileMessage_SessionStats, 20).size() <= 1);
    EXPECT_TRUE(item(20, 2, "F").empty());
    EXPECT_TRUE(item(20, 0, "x", 10).empty());
    EXPECT_TRUE(data(20, "01234").empty());
    EXPECT_TRUE(data(20, "56789").empty());
    EXPECT_TRUE(item(20, 1, "lnk", 0, "x").empty());
    EXPECT_TRUE(item(20, 0, "zero", 0).empty());
    EXPECT_TRUE(empty(kQVPFileMessage_LevelUp, 20).empty());
    EXPECT_TRUE(item(20, 2, "G").empty());
    EXPECT_TRUE(empty(kQVPFileMessage_LevelUp, 20).empty());
    QVPFileMessage_Status finish = onlyStatus(empty(kQVPFileMessage_SessionFinish, 20));
    EXPECT_EQ(finish.m_status, 0);
    EXPECT_EQ(filetest::readBytes(share("/F/x")), "0123456789");
    EXPECT_EQ(filetest::readBytes(share("/F/lnk")), "0123456789");
    EXPECT_TRUE(filetest::exists(share("/F/zero")));
    EXPECT_TRUE(filetest::exists(share("/G")));
    EXPECT_EQ(m_server->bytesReceived(), 10);
    // The session is gone.
    EXPECT_EQ(onlyStatus(empty(kQVPFileMessage_LevelUp, 20)).m_status, -12);
}

TEST_F(FileSessionFixture, ReceiveFailuresCancelTheSessionOnce)
{
    ASSERT_TRUE(filetest::writeBytes(share("/exists"), "keep"));
    struct Case {
        const char* what;
        std::function<std::vector<Answer>(FileSessionFixture&)> step;
        int32_t status;
        std::string path;
    };
    std::string folder = share();
    const std::vector<Case> cases = {
        { "slash", [](FileSessionFixture& f) { return f.item(30, 0, "a/b", 1); }, -1, "<none>" },
        { "dotdot", [](FileSessionFixture& f) { return f.item(30, 2, ".."); }, -1, "<none>" },
        { "spaced dotdot", [](FileSessionFixture& f) { return f.item(30, 2, " .. "); }, -1, "<none>" },
        { "empty", [](FileSessionFixture& f) { return f.item(30, 0, ""); }, -1, "<none>" },
        { "dot", [](FileSessionFixture& f) { return f.item(30, 1, ".", 0, "x"); }, -1, "<none>" },
        { "exists", [](FileSessionFixture& f) { return f.item(30, 0, "exists", 3); }, -8, share("/exists") },
        { "level up", [](FileSessionFixture& f) { return f.empty(kQVPFileMessage_LevelUp, 30); }, -4, folder },
        { "data without file", [](FileSessionFixture& f) { return f.data(30, "zz"); }, -9, folder },
        { "absolute link", [](FileSessionFixture& f) { return f.item(30, 1, "l1", 0, "/etc"); }, -4,
            share("/l1") },
        { "climbing link", [](FileSessionFixture& f) { return f.item(30, 1, "l2", 0, "a/../../outside"); }, -4,
            share("/l2") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(startReceive(30, share()).empty());
        QVPFileMessage_Status status = onlyStatus(c.step(*this));
        EXPECT_EQ(status.m_status, c.status);
        EXPECT_EQ(textOf(status.m_path), c.path);
        // Cancelled: later records are ignored silently.
        NLogCapture log;
        EXPECT_TRUE(item(30, 0, "later", 1).empty());
        EXPECT_TRUE(data(30, "z").empty());
        EXPECT_TRUE(empty(kQVPFileMessage_LevelUp, 30).empty());
        EXPECT_TRUE(empty(kQVPFileMessage_SessionFinish, 30).empty());
        EXPECT_TRUE(log.contains("handleSessionCreateItem: session 30 is cancelled"));
        EXPECT_FALSE(filetest::exists(share("/later")));
    }
    EXPECT_EQ(filetest::readBytes(share("/exists")), "keep");
    EXPECT_FALSE(filetest::exists(share("/l1")));
    EXPECT_FALSE(filetest::exists(share("/l2")));

    // No session under this id; a destination outside the shares.
    EXPECT_EQ(onlyStatus(item(31, 0, "x", 1)).m_status, -12);
    EXPECT_EQ(onlyStatus(data(31, "x")).m_status, -12);
    EXPECT_EQ(onlyStatus(empty(kQVPFileMessage_SessionFinish, 31)).m_status, -12);
    for (const std::string& bad : { m_root + "/outside", share("/../outside"), std::string("rel") }) {
        QVPFileMessage_Status status = onlyStatus(startReceive(32, bad));
        EXPECT_LT(status.m_status, 0);
        EXPECT_EQ(textOf(status.m_path), bad);
        EXPECT_EQ(onlyStatus(item(32, 0, "x", 1)).m_status, -12);
    }
}

TEST_F(FileSessionFixture, ReceivedPermissionsArePlain)
{
    EXPECT_TRUE(startReceive(60, share()).empty());
    QVPFileMessage_CreateItem record(60);
    record.m_kind = 0;
    record.m_name = utf8("tool");
    NMutableDictionary::create(record.m_attributes);
    NSmartPtr<NNumber> mode;
    NNumber::withUnsignedInt(04755, mode);
    record.m_attributes->setObjectForKey(mode, kNFilePosixPermissions);
    EXPECT_TRUE(m_server->request(recordBytes(record)).empty());
    struct stat status;
    ASSERT_EQ(stat(share("/tool").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(FileSessionFixture, ReceiveReplacementAndCancellation)
{
    ASSERT_EQ(mkdir(share("/one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(share("/two").c_str(), 0755), 0);
    EXPECT_TRUE(startReceive(40, share("/one")).empty());
    EXPECT_TRUE(startReceive(40, share("/two")).empty());
    EXPECT_TRUE(item(40, 0, "part", 10).empty());
    EXPECT_TRUE(data(40, "abc").empty());
    EXPECT_TRUE(filetest::exists(share("/two/part")));
    EXPECT_FALSE(filetest::exists(share("/one/part")));
    // Cancel in the middle of a file: the partial file goes.
    EXPECT_EQ(onlyStatus(m_server->request(hexBytes("40 50"))).m_status, -14);
    EXPECT_FALSE(filetest::exists(share("/two/part")));
    EXPECT_EQ(onlyStatus(m_server->request(hexBytes("40 50"))).m_status, -12);
}

TEST_F(FileSessionFixture, ReceiveCannotBeRedirectedByLinks)
{
    EXPECT_TRUE(startReceive(50, share()).empty());
    // A relative link that stays inside is fine; entering it is not possible.
    EXPECT_TRUE(item(50, 2, "F").empty());
    EXPECT_TRUE(item(50, 1, "up", 0, "../F/./x").empty());
    EXPECT_TRUE(item(50, 0, "x", 4).empty());
    // The file being received is swapped for a link to the outside: data
    // still goes to the file that was created.
    ASSERT_EQ(rename(share("/F/x").c_str(), share("/F/x.moved").c_str()), 0);
    ASSERT_EQ(symlink((m_root + "/outside/secret").c_str(), share("/F/x").c_str()), 0);
    EXPECT_TRUE(data(50, "data").empty());
    EXPECT_EQ(filetest::readBytes(m_root + "/outside/secret"), "secret");
    EXPECT_EQ(filetest::readBytes(share("/F/x.moved")), "data");
    // The current folder is swapped for a link to the outside: the next item
    // is refused.
    ASSERT_EQ(rename(share("/F").c_str(), share("/F.moved").c_str()), 0);
    ASSERT_EQ(symlink((m_root + "/outside").c_str(), share("/F").c_str()), 0);
    QVPFileMessage_Status status = onlyStatus(item(50, 0, "new", 1));
    EXPECT_EQ(status.m_status, -4);
    EXPECT_FALSE(filetest::exists(m_root + "/outside/new"));
    // A dangling link in the destination is not followed when creating.
    EXPECT_TRUE(startReceive(51, share()).empty());
    ASSERT_EQ(symlink((m_root + "/outside/made").c_str(), share("/dangling").c_str()), 0);
    EXPECT_EQ(onlyStatus(item(51, 0, "dangling", 1)).m_status, -8);
    EXPECT_FALSE(filetest::exists(m_root + "/outside/made"));
}

// Data written behind: the writer thread joins consecutive data of a file
// into larger writes while the records keep coming.

class StatsHeard : public NObject {
    N_CLASS(StatsHeard, NObject)
public:
    void stats(int64_t, int64_t received)
    {
        m_received = received;
        ++m_calls;
    }
    int64_t m_received = -1;
    int m_calls = 0;
};

// Lowers the largest file this process may write, with SIGXFSZ ignored, so
// that a write past it fails (or stops short) as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved {};
    void (*m_handler)(int) = nullptr;
    bool m_ok = false;
};

TEST_F(FileSessionFixture, ManyWritesBehindKeepTheirOrder)
{
    // Two sessions upload at once, taking turns every eight records of
    // uneven sizes; each file is several segments long. Only data of one
    // file that follows on joins into one write. A long flush time: only
    // a switch of file, a full segment or the end writes, however slowly
    // the records come (under ThreadSanitizer the usual 20 ms flushed
    // often enough to make 158 writes of 252 records).
    m_server->writeBehindForTesting()->setFlushSecondsForTesting(30);
    const uint64_t sizes[] = { 3u << 20, (5u << 20) + 12345 };
    const std::string bytes[] = { nTestPattern(sizes[0], 1), nTestPattern(sizes[1], 2) };
    const uint64_t pieces[] = { 1, 65536, 4000, 65535, 333, 65536, 65536, 17 };
    EXPECT_TRUE(startReceive(70, share()).empty());
    EXPECT_TRUE(startReceive(71, share()).empty());
    EXPECT_TRUE(item(70, 0, "a", int64_t(sizes[0])).empty());
    EXPECT_TRUE(item(71, 0, "b", int64_t(sizes[1])).empty());
    uint64_t sent[2] = { 0, 0 };
    uint64_t records = 0;
    for (uint64_t turn = 0; sent[0] < sizes[0] || sent[1] < sizes[1]; ++turn) {
        int which = int(turn / 8 % 2);
        {
            uint64_t piece = std::min(pieces[turn % 8], sizes[which] - sent[which]);
            if (!piece)
                continue;
            ASSERT_TRUE(data(70 + which, bytes[which].substr(sent[which], piece)).empty());
            sent[which] += piece;
            ++records;
        }
    }
    // The last piece of each closed its file after everything before it.
    EXPECT_EQ(filetest::readBytes(share("/a")), bytes[0]);
    EXPECT_EQ(filetest::readBytes(share("/b")), bytes[1]);
    EXPECT_EQ(m_server->bytesReceived(), int64_t(sizes[0] + sizes[1]));
    EXPECT_LT(m_server->writeBehindForTesting()->writeCountForTesting(), records / 2);
    EXPECT_EQ(onlyStatus(empty(kQVPFileMessage_SessionFinish, 70)).m_status, 0);
    EXPECT_EQ(onlyStatus(empty(kQVPFileMessage_SessionFinish, 71)).m_status, 0);
}

TEST_F(FileSessionFixture, RecordsAfterQueuedDataWaitForIt)
{
    // Queued data stays queued (a long flush time) until a record of
    // another kind, or the end of the session, needs it in the file.
    m_server->writeBehindForTesting()->setFlushSecondsForTesting(30);
    NSmartPtr<StatsHeard> heard = NMakeObject<StatsHeard>();
    m_server->addStatsListener(NSelectorBase<QVPFileServerStatsEvent>::create(heard.get(), &StatsHeard::stats));
    const std::string first = nTestPattern(100000, 3);
    const std::string second = nTestPattern(70000, 4);
    EXPECT_TRUE(startReceive(72, share()).empty());
    // Announced larger than sent: no record completes the file.
    EXPECT_TRUE(item(72, 0, "part", 1 << 20).empty());
    for (uint64_t at = 0; at < first.size(); at += 10000)
        EXPECT_TRUE(data(72, first.substr(at, 10000)).empty());
    EXPECT_FALSE(m_server->writeBehindForTesting()->isIdle());
    EXPECT_EQ(m_server->bytesReceived(), 0);
    // A folder is created only after the data before it is written.
    EXPECT_TRUE(item(72, 2, "F").empty());
    EXPECT_TRUE(m_server->writeBehindForTesting()->isIdle());
    EXPECT_EQ(filetest::readBytes(share("/part")), first);
    EXPECT_EQ(heard->m_received, int64_t(first.size()));

    for (uint64_t at = 0; at < second.size(); at += 7000)
        EXPECT_TRUE(data(72, second.substr(at, 7000)).empty());
    EXPECT_FALSE(m_server->writeBehindForTesting()->isIdle());
    QVPFileMessage_Status finish = onlyStatus(empty(kQVPFileMessage_SessionFinish, 72));
    EXPECT_EQ(finish.m_status, 0);
    EXPECT_EQ(filetest::readBytes(share("/part")), first + second);
    EXPECT_EQ(m_server->bytesReceived(), int64_t(first.size() + second.size()));
    EXPECT_EQ(heard->m_received, int64_t(first.size() + second.size()));

    // Stopping writes what is queued too (and counts it); the file, which
    // did not get its announced size, then goes, as when the viewer cancels
    // the session.
    EXPECT_TRUE(startReceive(73, share()).empty());
    EXPECT_TRUE(item(73, 0, "left", 1 << 20).empty());
    EXPECT_TRUE(data(73, first).empty());
    EXPECT_FALSE(m_server->writeBehindForTesting()->isIdle());
    m_server->stop();
    EXPECT_TRUE(m_server->writeBehindForTesting()->isIdle());
    EXPECT_EQ(m_server->bytesReceived(), int64_t(2 * first.size() + second.size()));
    EXPECT_FALSE(filetest::exists(share("/left")));
}

TEST_F(FileSessionFixture, CancelDropsQueuedData)
{
    m_server->writeBehindForTesting()->setFlushSecondsForTesting(30);
    EXPECT_TRUE(startReceive(74, share()).empty());
    EXPECT_TRUE(item(74, 0, "part", 1 << 20).empty());
    EXPECT_TRUE(data(74, nTestPattern(200000, 5)).empty());
    EXPECT_FALSE(m_server->writeBehindForTesting()->isIdle());
    uint64_t writes = m_server->writeBehindForTesting()->writeCountForTesting();
    EXPECT_EQ(onlyStatus(m_server->request(hexBytes("40 94 01"))).m_status, -14);
    EXPECT_TRUE(m_server->writeBehindForTesting()->isIdle());
    EXPECT_EQ(m_server->writeBehindForTesting()->writeCountForTesting(), writes);
    EXPECT_FALSE(filetest::exists(share("/part")));
    EXPECT_EQ(m_server->bytesReceived(), 0);
    // The session is gone; later data finds none.
    EXPECT_EQ(onlyStatus(data(74, "zz")).m_status, -12);
}

TEST_F(FileSessionFixture, FailedWriteReportsTheSessionStatusOnce)
{
    // A write past the size limit fails whether it is written at once (a
    // whole file in one record) or behind (a file of many records): the
    // session reports the same status once, and ignores what follows.
    struct Case {
        const char* what;
        uint64_t recordBytes;
        uint64_t records;
    };
    const Case cases[] = {
        { "at once", 300000, 1 },
        { "behind", 65536, 40 },
    };
    const int32_t expected = QVPFTUtils::fileStatusFromResult(kNResultFail);
    int64_t id = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        std::string name = std::string("f") + std::to_string(id);
        const std::string bytes = nTestPattern(c.recordBytes * c.records, uint32_t(id));
        std::vector<Answer> answers;
        {
            FileSizeLimit limit(200000);
            ASSERT_TRUE(limit.ok());
            EXPECT_TRUE(startReceive(id, share()).empty());
            EXPECT_TRUE(item(id, 0, name, int64_t(bytes.size())).empty());
            for (uint64_t i = 0; i < c.records; ++i) {
                for (Answer& answer : data(id, bytes.substr(i * c.recordBytes, c.recordBytes)))
                    answers.push_back(answer);
            }
            for (Answer& answer : item(id, 0, "after", 1))
                answers.push_back(answer);
            for (Answer& answer : empty(kQVPFileMessage_SessionFinish, id))
                answers.push_back(answer);
        }
        QVPFileMessage_Status status = onlyStatus(answers);
        EXPECT_EQ(status.m_status, expected);
        EXPECT_EQ(textOf(status.m_path), share());
        EXPECT_FALSE(filetest::exists(share("/after")));
        std::string kept = filetest::readBytes(share("/") + name);
        EXPECT_LE(kept.size(), 200000u);
        EXPECT_EQ(kept, bytes.substr(0, kept.size()));
    }
}

} // namespace
