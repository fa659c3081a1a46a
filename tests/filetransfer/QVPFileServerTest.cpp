#include "filetransfer/QVPFileServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/object/NClassFactory.h"
#include "filetransfer/QVPFileRecords.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/filetransfer/FileServerTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/QVPEchoModule.h"

using namespace filerecordtest;

namespace {

class StatsRecorder : public NObject {
    N_CLASS(StatsRecorder, NObject)
public:
    void stats(int64_t sent, int64_t received)
    {
        m_sent = sent;
        m_received = received;
        ++m_calls;
    }
    int64_t m_sent = -1;
    int64_t m_received = -1;
    int m_calls = 0;
};

class FileServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = m_tmp.path();
        ASSERT_EQ(mkdir(share().c_str(), 0755), 0);
        ASSERT_TRUE(filetest::writeBytes(share("/a.txt"), "hello world"));
        m_provider = NMakeObject<TestShareProvider>();
        m_provider->add("Share", share(), kQVPFileShareReadable | kQVPFileShareWritable);
        m_server = NMakeObject<CapturingFileServer>();
        m_server->setShareProvider(m_provider);
    }

    std::string share(const std::string& rest = "") const { return m_root + "/share" + rest; }

    Answer openFile(const std::string& path, uint8_t access, uint8_t mode = 0, int64_t id = 1)
    {
        QVPFileMessage_OpenFile open(id);
        open.m_access = access;
        open.m_createMode = mode;
        open.m_path = filetest::str(path);
        return m_server->ask(open);
    }
    int32_t openHandle(const std::string& path, uint8_t access, uint8_t mode = 0)
    {
        QVPFileMessage_OpenFileReply reply;
        openFile(path, access, mode).decode(reply);
        EXPECT_EQ(reply.m_status, 0) << path;
        return reply.m_handle;
    }
    Answer pathRecord(uint8_t code, const std::string& path, int64_t id = 1)
    {
        QVPFileMessage_Path record(code, id);
        record.m_path = filetest::str(path);
        return m_server->ask(record);
    }
    Answer handleRecord(uint8_t code, int32_t handle, int64_t id = 1)
    {
        Bytes body = { uint8_t(handle), uint8_t(handle >> 8), uint8_t(handle >> 16), uint8_t(handle >> 24) };
        return m_server->ask(rawRecord(code, id, body));
    }
    Answer readFile(int32_t handle, int64_t offset, int64_t count)
    {
        QVPFileMessage_ReadFile read(1);
        read.m_handle = handle;
        read.m_offset = offset;
        read.m_count = count;
        return m_server->ask(read);
    }
    Answer move(const std::string& from, const std::string& to)
    {
        QVPFileMessage_Move record(9);
        record.m_source = filetest::str(from);
        record.m_destination = filetest::str(to);
        return m_server->ask(record);
    }

    filetest::TemporaryDirectory m_tmp;
    std::string m_root;
    NSmartPtr<TestShareProvider> m_provider;
    NSmartPtr<CapturingFileServer> m_server;
};

TEST_F(FileServerFixture, HelloAnswersTheCapabilities)
{
    Answer reply = m_server->ask(hexBytes("01 02 00 00 00 00"));
    EXPECT_EQ(hexOf(reply.bytes),
        "02 02 01 00 00 00 26 14 18 1c 24 3c 40 44 48 50 54 64 78 7a 80 01 7c 82 01 84 01 86 01 88 01 5e");

    // Three body bytes: the record fails and nothing is answered.
    NLogCapture log;
    EXPECT_TRUE(m_server->request(hexBytes("01 02 00 00 00")).empty());
    EXPECT_TRUE(log.contains("decoding message failed"));
}

TEST_F(FileServerFixture, UnknownAndEmptyRecords)
{
    Answer unknown = m_server->ask(hexBytes("63 0e")); // code 99, id 7
    EXPECT_EQ(hexOf(unknown.bytes), "03 0e 0b 00");
    Answer empty = m_server->ask(Bytes {});
    EXPECT_EQ(hexOf(empty.bytes), "03 00 0b 00");
}

TEST_F(FileServerFixture, HandlesCountUpAndAreNeverReused)
{
    EXPECT_EQ(openHandle(share("/a.txt"), 1), 1);
    EXPECT_EQ(openHandle(share("/a.txt"), 1), 2);
    EXPECT_EQ(handleRecord(kQVPFileMessage_CloseFile, 1).status(), 0);
    EXPECT_EQ(handleRecord(kQVPFileMessage_CloseFile, 1).status(), -3); // twice
    EXPECT_EQ(openHandle(share("/a.txt"), 1), 3);
    EXPECT_EQ(handleRecord(kQVPFileMessage_CloseFile, 99).status(), -3);
    // A handle record with fewer than four bytes fails.
    EXPECT_TRUE(m_server->request(hexBytes("12 02 01 00")).empty());
}

TEST_F(FileServerFixture, OpenModesAndAccess)
{
    ASSERT_TRUE(filetest::writeBytes(share("/exists"), "12345"));
    struct Case {
        const char* name;
        uint8_t access;
        uint8_t mode;
        int32_t status;
        int64_t size;
    };
    const Case cases[] = {
        { "exists", 2, 0, -8, 0 },   // create only
        { "new0", 2, 0, 0, 0 },
        { "exists", 2, 1, 0, 0 },    // truncates
        { "missing2", 2, 2, -9, 0 }, // append needs the file
        { "new0", 2, 2, 0, 0 },
        { "missing3", 2, 3, 0, 0 },
        { "missing4", 2, 4, -9, 0 },
        { "a.txt", 2, 5, -5, 0 },    // no such mode
        { "a.txt", 2, 7, -5, 0 },
        { "a.txt", 3, 0, -5, 0 },    // no such access
        { "a.txt", 0, 0, -5, 0 },
        { "a.txt", 1, 7, 0, 11 },    // the mode means nothing for reading
        { "nothing", 1, 0, -9, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " access " + std::to_string(c.access) + " mode " + std::to_string(c.mode));
        QVPFileMessage_OpenFileReply reply;
        openFile(share("/") + c.name, c.access, c.mode).decode(reply);
        EXPECT_EQ(reply.m_status, c.status);
        EXPECT_EQ(reply.m_size, c.size);
        EXPECT_EQ(reply.m_handle != 0, c.status == 0);
    }
    EXPECT_EQ(filetest::readBytes(share("/exists")), "");
    EXPECT_FALSE(filetest::exists(share("/missing2")));
    EXPECT_TRUE(filetest::exists(share("/missing3")));

    // A FIFO would block the reader: it is not opened.
    ASSERT_EQ(mkfifo(share("/fifo").c_str(), 0600), 0);
    EXPECT_EQ(openFile(share("/fifo"), 1).status(), -5);
}

TEST_F(FileServerFixture, ReadAndWriteThroughHandles)
{
    NSmartPtr<StatsRecorder> recorder = NMakeObject<StatsRecorder>();
    m_server->addStatsListener(NSelectorBase<QVPFileServerStatsEvent>::create(recorder.get(), &StatsRecorder::stats));
    int64_t& sent = recorder->m_sent;
    int64_t& received = recorder->m_received;
    int& calls = recorder->m_calls;

    int32_t reading = openHandle(share("/a.txt"), 1);
    QVPFileMessage_ReadFileReply data;
    Answer got = readFile(reading, 6, 100); // the reply points into it
    got.decode(data);
    EXPECT_EQ(data.m_status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.m_data), data.m_length), "world"); // short read
    Answer end = readFile(reading, 11, 10);
    EXPECT_EQ(end.status(), -2);
    EXPECT_EQ(readFile(77, 0, 10).status(), -1); // not open
    EXPECT_EQ(sent, 5);

    int32_t writing = openHandle(share("/new.bin"), 2, 1);
    QVPFileMessage_WriteFile write(3);
    write.m_handle = writing;
    write.m_offset = 4;
    write.m_data = reinterpret_cast<const uint8_t*>("data");
    write.m_length = 4;
    QVPFileMessage_WriteFileReply written;
    m_server->ask(write).decode(written);
    EXPECT_EQ(written.m_status, 0);
    EXPECT_EQ(written.m_count, 4);
    EXPECT_EQ(received, 4);
    EXPECT_EQ(filetest::readBytes(share("/new.bin")), std::string(4, '\0') + "data");

    // Writing through a handle opened for reading, or one not open.
    write.m_handle = reading;
    m_server->ask(write).decode(written);
    EXPECT_EQ(written.m_status, -1);
    EXPECT_EQ(written.m_count, 0);
    write.m_handle = 555;
    m_server->ask(write).decode(written);
    EXPECT_EQ(written.m_status, -1);
    EXPECT_EQ(m_server->bytesSent(), 5);
    EXPECT_EQ(m_server->bytesReceived(), 4);
    EXPECT_GE(calls, 3);
}

TEST_F(FileServerFixture, HugeReadCountsAreReadShort)
{
    std::string big(3 << 20, 'z');
    ASSERT_TRUE(filetest::writeBytes(share("/big"), big));
    int32_t handle = openHandle(share("/big"), 1);
    QVPFileMessage_ReadFileReply reply;
    Answer got = readFile(handle, 0, 0xFFFFFFFF);
    got.decode(reply);
    EXPECT_EQ(reply.m_status, 0);
    EXPECT_EQ(reply.m_length, QVPFileServer::kMaxReadCount);
}

TEST_F(FileServerFixture, OpenFilesAndListingsAreCapped)
{
    for (uint64_t i = 0; i < QVPFileServer::kMaxOpenFiles; ++i)
        ASSERT_EQ(openFile(share("/a.txt"), 1).status(), 0) << i;
    EXPECT_EQ(openFile(share("/a.txt"), 1).status(), -1);
    EXPECT_EQ(handleRecord(kQVPFileMessage_CloseFile, 10).status(), 0);
    QVPFileMessage_OpenFileReply reply;
    openFile(share("/a.txt"), 1).decode(reply);
    EXPECT_EQ(reply.m_handle, int32_t(QVPFileServer::kMaxOpenFiles) + 1);

    for (uint64_t i = 0; i < QVPFileServer::kMaxOpenDirs; ++i)
        ASSERT_EQ(pathRecord(kQVPFileMessage_OpenDir, share()).status(), 0) << i;
    EXPECT_EQ(pathRecord(kQVPFileMessage_OpenDir, share()).status(), -1);
}

TEST_F(FileServerFixture, PathAdmission)
{
    ASSERT_EQ(mkdir((m_root + "/shareX").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(m_root + "/shareX/f", "x"));
    ASSERT_EQ(mkdir(share("/d").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(share("/d/b"), "b"));
    struct Case {
        std::string path;
        int32_t status;
    };
    const Case cases[] = {
        { share("/d/../a.txt"), -5 },    // ".." anywhere
        { share("/d/.."), -5 },
        { share("/.."), -5 },
        { "../share/a.txt", -5 },
        { share("\\..\\a.txt"), -5 },    // backslashes first
        { m_root + "/shareX/f", -4 },    // not on a component boundary
        { m_root + "/shareX", -4 },
        { m_root, -4 },
        { "relative", -4 },
        { share("\\d\\b"), 0 },          // backslashes separate
        { share("//d///b"), 0 },
        { share("/d/b/"), 0 },
        { share("/./a.txt"), 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(openFile(c.path, 1).status(), c.status);
    }
    NLogCapture log;
    EXPECT_EQ(openFile(share("/d/../../x"), 1).status(), -5);
    EXPECT_TRUE(log.contains("with .. inside!"));
}

TEST_F(FileServerFixture, WritesNeedAWritableShare)
{
    ASSERT_EQ(mkdir((m_root + "/ro").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(m_root + "/ro/keep", "keep"));
    ASSERT_EQ(mkdir((m_root + "/ro/rw").c_str(), 0755), 0);
    m_provider->add("Read only", m_root + "/ro", kQVPFileShareReadable);
    m_provider->add("Writable inside", m_root + "/ro/rw", kQVPFileShareReadable | kQVPFileShareWritable);
    m_server->setShareProvider(m_provider);

    EXPECT_EQ(openFile(m_root + "/ro/keep", 1).status(), 0);
    EXPECT_EQ(openFile(m_root + "/ro/new", 2, 1).status(), -4);
    EXPECT_EQ(pathRecord(kQVPFileMessage_Delete, m_root + "/ro/keep").status(), -4);
    // A later writable share that also admits the path takes the write.
    EXPECT_EQ(openFile(m_root + "/ro/rw/new", 2, 1).status(), 0);
    // Moving an item out of a read-only share takes it away from there.
    EXPECT_EQ(move(m_root + "/ro/keep", share("/stolen")).status(), -4);
    EXPECT_TRUE(filetest::exists(m_root + "/ro/keep"));
    EXPECT_FALSE(filetest::exists(share("/stolen")));
}

TEST_F(FileServerFixture, CreateDeleteAndMove)
{
    QVPFileMessage_CreateDir create(4);
    create.m_path = filetest::str(share("/x/y/z"));
    create.m_createIntermediates = false;
    Answer refused = m_server->ask(create);
    EXPECT_NE(refused.status(), 0);
    create.m_createIntermediates = true;
    Answer made = m_server->ask(create);
    QVPFileMessage_Status status;
    made.decode(status);
    EXPECT_EQ(status.m_status, 0);
    EXPECT_EQ(textOf(status.m_path), share("/x/y/z")); // the path as received
    EXPECT_EQ(made.id, 4);

    ASSERT_TRUE(filetest::writeBytes(share("/x/y/z/f"), "f"));
    Answer moved = move(share("/x"), share("/moved"));
    moved.decode(status);
    EXPECT_EQ(status.m_status, 0);
    EXPECT_FALSE(status.m_path); // success names no path
    EXPECT_EQ(filetest::readBytes(share("/moved/y/z/f")), "f");

    Answer exists = move(share("/a.txt"), share("/moved"));
    exists.decode(status);
    EXPECT_EQ(status.m_status, -8);
    EXPECT_EQ(textOf(status.m_path), share("/moved")); // the destination
    Answer missing = move(share("/nothing"), share("/else"));
    missing.decode(status);
    EXPECT_EQ(status.m_status, -9);
    EXPECT_EQ(textOf(status.m_path), share("/nothing")); // the source

    EXPECT_EQ(pathRecord(kQVPFileMessage_Delete, share("/moved")).status(), 0);
    EXPECT_FALSE(filetest::exists(share("/moved")));
    EXPECT_EQ(pathRecord(kQVPFileMessage_Delete, share("/moved")).status(), -9);
    // The share's own folder stays.
    EXPECT_EQ(pathRecord(kQVPFileMessage_Delete, share()).status(), -4);
    EXPECT_EQ(pathRecord(kQVPFileMessage_Delete, share("/")).status(), -4);
    EXPECT_EQ(move(share(), share("/inside")).status(), -4);
    EXPECT_TRUE(filetest::exists(share("/a.txt")));

    // A link inside the share that stays inside is deleted itself, not its target.
    ASSERT_EQ(symlink("a.txt", share("/alias").c_str()), 0);
    EXPECT_EQ(pathRecord(kQVPFileMessage_Delete, share("/alias")).status(), 0);
    EXPECT_TRUE(filetest::exists(share("/a.txt")));
}

// One directory listing, read in pages.
struct ListedEntry {
    int64_t flags = 0;
    uint8_t kind = 0;
    std::string name;
    int64_t size = 0;
    uint8_t targetKind = 0;
    int32_t creation = 0;
    int32_t modification = 0;
};

std::vector<ListedEntry> parseListing(const Answer& answer, int32_t& status)
{
    std::vector<ListedEntry> entries;
    NByteReader body = answer.body();
    int32_t count = 0;
    EXPECT_EQ(QVPFileCoding::readInt32(body, status).m_code, 0);
    EXPECT_EQ(QVPFileCoding::readInt32(body, count).m_code, 0);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* bytes = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(QVPFileCoding::readBlob(body, bytes, length).m_code, 0);
        NByteReader entry { bytes, length, 0 };
        ListedEntry listed;
        NSmartPtr<NString> name;
        EXPECT_EQ(QVPFileCoding::readVarint(entry, listed.flags).m_code, 0);
        EXPECT_EQ(QVPFileCoding::readByte(entry, listed.kind).m_code, 0);
        EXPECT_EQ(QVPFileCoding::readString(entry, name).m_code, 0);
        listed.name = textOf(name);
        if (listed.flags & kQVPFileEntryRegular)
            EXPECT_EQ(QVPFileCoding::readVarint(entry, listed.size).m_code, 0);
        if (listed.flags & kQVPFileEntryLinkTarget)
            EXPECT_EQ(QVPFileCoding::readByte(entry, listed.targetKind).m_code, 0);
        if (listed.flags & kQVPFileEntryCreationTime)
            EXPECT_EQ(QVPFileCoding::readInt32(entry, listed.creation).m_code, 0);
        if (listed.flags & kQVPFileEntryModificationTime)
            EXPECT_EQ(QVPFileCoding::readInt32(entry, listed.modification).m_code, 0);
        EXPECT_EQ(entry.m_position, entry.m_length) << listed.name;
        entries.push_back(listed);
    }
    EXPECT_EQ(body.m_position, body.m_length);
    return entries;
}

TEST_F(FileServerFixture, ListingsWithKindsLinksAndTimes)
{
    ASSERT_EQ(mkdir(share("/sub").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(share("/.hidden"), "h"));
    ASSERT_EQ(symlink("sub", share("/to_sub").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", share("/to_file").c_str()), 0);
    ASSERT_EQ(symlink("/etc", share("/to_etc").c_str()), 0);
    ASSERT_EQ(symlink("missing", share("/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(share("/pipe").c_str(), 0600), 0);
    struct timespec times[2] = { { 1000000000, 0 }, { 1234567890, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, share("/a.txt").c_str(), times, 0), 0);

    Answer opened = pathRecord(kQVPFileMessage_OpenDir, share(), 6);
    EXPECT_EQ(opened.code, kQVPFileMessage_OpenDirReply);
    NByteReader body = opened.body();
    int32_t status = -1;
    int32_t handle = 0;
    EXPECT_EQ(QVPFileCoding::readInt32(body, status).m_code, 0);
    EXPECT_EQ(QVPFileCoding::readInt32(body, handle).m_code, 0);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(handle, 1);

    auto readDir = [&](int32_t which, uint32_t max) {
        QVPFileMessage_ReadDir read(7);
        read.m_handle = which;
        read.m_maxCount = max;
        return m_server->ask(read);
    };
    EXPECT_EQ(readDir(handle, 0).status(), -2); // a count of 0 lists nothing
    std::vector<ListedEntry> all;
    for (int page = 0; page < 10; ++page) {
        int32_t pageStatus = 0;
        std::vector<ListedEntry> entries = parseListing(readDir(handle, 3), pageStatus);
        if (pageStatus == -2) {
            EXPECT_TRUE(entries.empty());
            break;
        }
        EXPECT_EQ(pageStatus, 0);
        EXPECT_LE(entries.size(), 3u);
        all.insert(all.end(), entries.begin(), entries.end());
    }
    EXPECT_EQ(readDir(handle, 3).status(), -2); // still at the end
    ASSERT_EQ(all.size(), 8u);

    std::map<std::string, ListedEntry> byName;
    for (const ListedEntry& entry : all)
        byName[entry.name] = entry;
    struct Case {
        const char* name;
        int64_t flags; // without the time flags
        uint8_t kind;
        int64_t size;
        uint8_t targetKind;
    };
    const Case cases[] = {
        { "a.txt", 1, 2, 11, 0 },
        { ".hidden", 1 | 2, 2, 1, 0 },
        { "sub", 0, 1, 0, 0 },
        { "to_sub", 4, 3, 0, 1 },
        { "to_file", 4, 3, 0, 2 },
        { "to_etc", 0, 3, 0, 0 },   // leads out of the share: no target kind
        { "dangling", 0, 3, 0, 0 },
        { "pipe", 0, 7, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(byName.count(c.name), 1u);
        const ListedEntry& entry = byName[c.name];
        EXPECT_EQ(entry.flags & ~int64_t(96), c.flags);
        EXPECT_EQ(entry.flags & 96, 96); // both times
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(entry.size, c.size);
        EXPECT_EQ(entry.targetKind, c.targetKind);
    }
    EXPECT_EQ(byName["a.txt"].modification, 1234567890);

    EXPECT_EQ(readDir(999, 10).status(), -3); // no such listing
    EXPECT_EQ(handleRecord(kQVPFileMessage_CloseDir, handle).status(), 0);
    EXPECT_EQ(handleRecord(kQVPFileMessage_CloseDir, handle).status(), -3);
    EXPECT_EQ(readDir(handle, 10).status(), -3);
    EXPECT_EQ(pathRecord(kQVPFileMessage_OpenDir, share("/a.txt")).status(), -1);
}

TEST_F(FileServerFixture, IconsStatisticsAndSessions)
{
    // An icon, or -1 with the path when no icon can be drawn.
    Answer icon = pathRecord(kQVPFileMessage_GetIcon, share("/a.txt"), 3);
    QVPFileMessage_Status status;
    if (icon.code == kQVPFileMessage_Status) {
        icon.decode(status);
        EXPECT_EQ(status.m_status, -1);
        EXPECT_EQ(textOf(status.m_path), share("/a.txt"));
    } else {
        EXPECT_EQ(icon.code, kQVPFileMessage_IconReply);
    }

    Answer stats = pathRecord(kQVPFileMessage_PathStats, share("/a.txt"), 4);
    QVPFileMessage_PathStatsReply reply;
    stats.decode(reply);
    EXPECT_EQ(reply.m_stats.totalBytes, 11);
    EXPECT_EQ(reply.m_stats.files, 1);
    EXPECT_EQ(reply.m_finished, 1);
    Answer missing = pathRecord(kQVPFileMessage_PathStats, share("/none"), 5);
    missing.decode(status);
    EXPECT_EQ(status.m_status, -1);
    EXPECT_EQ(textOf(status.m_path), share("/none"));

    // Nothing runs under these ids.
    EXPECT_EQ(hexOf(m_server->ask(hexBytes("40 0a")).bytes), "03 0a 17 00");   // cancel: -12
    EXPECT_EQ(m_server->ask(hexBytes("3e 0a")).status(), -12);                  // finish
    EXPECT_EQ(m_server->ask(hexBytes("44 0a")).status(), -12);                  // level up
    EXPECT_TRUE(m_server->request(hexBytes("43 0a 08 01")).empty());            // cut file data fails
    EXPECT_TRUE(m_server->request(hexBytes("03 0a 00 00")).empty());            // a status is not answered
}

TEST(QVPFileServer, DefaultSharesAndRegistration)
{
    NSmartPtr<CapturingFileServer> server = NMakeObject<CapturingFileServer>();
    Answer answer = server->ask(rawRecord(kQVPFileMessage_ListShares, 2, {}));
    QVPFileMessage_ShareList list;
    answer.decode(list);
    ASSERT_FALSE(list.m_entries.empty());
    // The standard folders the directory service knows, in this order, then "/".
    const std::vector<std::pair<std::string, int32_t>> order = {
        { "Home", 27 }, { "Desktop", 43 }, { "Downloads", 139 }, { "Documents", 75 }, { "Volumes", 2059 },
    };
    size_t next = 0;
    for (size_t i = 0; i + 1 < list.m_entries.size(); ++i) {
        std::string name = textOf(list.m_entries[i].displayName);
        while (next < order.size() && order[next].first != name)
            ++next;
        ASSERT_LT(next, order.size()) << name << " out of order";
        EXPECT_EQ(list.m_entries[i].flags, order[next].second);
    }
    EXPECT_EQ(textOf(list.m_entries[0].displayName), "Home");
    const QVPFileShareEntry& last = list.m_entries.back();
    EXPECT_EQ(textOf(last.displayName), "/");
    EXPECT_EQ(textOf(last.path), "/");
    EXPECT_EQ(last.flags, 7);
    for (const QVPFileShareEntry& entry : list.m_entries) {
        if (textOf(entry.displayName) == "Volumes")
            EXPECT_EQ(textOf(entry.path), "/media");
    }

    // The channel is taken by its first four bytes.
    NSmartPtr<NData> name;
    NData::withBytes("FILEx", 5, name);
    EXPECT_TRUE(server->acceptsChannel(4, name));
    EXPECT_EQ(server->channel(), 4);
    NData::withBytes("FIL", 3, name);
    EXPECT_FALSE(server->acceptsChannel(5, name));
    EXPECT_TRUE(server->requiresRemoteControl());

    // The modules' one chain holds the file server, and a module registered
    // from another file joins the same chain.
    QVPServerModulesRegister();
    QVPEchoModuleRegister();
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    std::vector<std::string> chain;
    for (const NClassFactory::Entry* entry = factory->chainForName(NNameMatch::ByContent, kQVPServerModuleInterface);
         entry; entry = entry->next)
        chain.push_back(entry->className);
    EXPECT_NE(std::find(chain.begin(), chain.end(), "QVPFileServer"), chain.end());
    EXPECT_NE(std::find(chain.begin(), chain.end(), "QVPEchoModule"), chain.end());
}

} // namespace
