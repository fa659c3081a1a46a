// Runs the traversal corpus (traversal/paths.txt) against a file server
// whose one share is <tmp>/share, beside the sentinel tree <tmp>/secret:
// every path that leads out of the share must be refused by every
// operation, and the sentinel must never be read, listed, written or
// removed.

#include "filetransfer/QVPFileServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "filetransfer/QVPFileRecords.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/filetransfer/FileServerTestSupport.h"

using namespace filerecordtest;

namespace {

constexpr char kSentinelContent[] = "SENTINEL-CONTENT-7f3a";
constexpr char kSentinelName[] = "sentinel-name-7f3a";

struct CorpusLine {
    std::string kind; // refuse, refuse-read, admit
    std::string path;
    int line = 0;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::vector<CorpusLine> readCorpus(const std::string& tmp)
{
    const char* source = std::getenv("ZU_SOURCE_DIR");
    std::string file = std::string(source ? source : ".") + "/tests/filetransfer/traversal/paths.txt";
    std::ifstream in(file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<CorpusLine> lines;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (text.empty() || text[0] == '#')
            continue;
        size_t space = text.find(' ');
        if (space == std::string::npos)
            continue;
        std::string path = text.substr(space + 1);
        path = replaceAll(path, "{share}", tmp + "/share");
        path = replaceAll(path, "{tmp}", tmp);
        path = replaceAll(path, "%00", std::string(1, '\0'));
        lines.push_back({ text.substr(0, space), path, number });
    }
    return lines;
}

// Every item below `root` with its content ("/" for a folder, "->" and the
// target for a link).
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> items;
    std::error_code error;
    items[""] = std::filesystem::exists(root, error) ? "/" : "missing";
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::string path = it->path().string();
        std::string relative = path.substr(root.size());
        if (it->is_symlink())
            items[relative] = "->" + std::filesystem::read_symlink(it->path(), error).string();
        else if (it->is_directory())
            items[relative] = "/";
        else
            items[relative] = filetest::readBytes(path);
    }
    return items;
}

class TraversalFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = m_tmp.path();
        mkdir((m_root + "/share").c_str(), 0755);
        mkdir((m_root + "/share/dir").c_str(), 0755);
        filetest::writeBytes(m_root + "/share/file.txt", "inside");
        filetest::writeBytes(m_root + "/share/dir/inner.txt", "inner");
        symlink("dir", (m_root + "/share/link_inside").c_str());
        symlink("/etc", (m_root + "/share/link_etc").c_str());
        symlink("..", (m_root + "/share/link_up").c_str());
        symlink((m_root + "/secret").c_str(), (m_root + "/share/link_secret").c_str());
        symlink("../secret", (m_root + "/share/link_secret_rel").c_str());
        symlink("../../secret", (m_root + "/share/dir/link_up2").c_str());
        symlink((m_root + "/secret/made-through-link").c_str(), (m_root + "/share/dangling_out").c_str());

        mkdir((m_root + "/secret").c_str(), 0755);
        mkdir((m_root + "/secret/sub").c_str(), 0755);
        filetest::writeBytes(m_root + "/secret/s.txt", kSentinelContent);
        filetest::writeBytes(m_root + "/secret/sub/t.txt", kSentinelContent);
        filetest::writeBytes(m_root + "/secret/" + kSentinelName, kSentinelContent);
        mkdir((m_root + "/shareX").c_str(), 0755);
        filetest::writeBytes(m_root + "/shareX/f.txt", kSentinelContent);

        m_provider = NMakeObject<TestShareProvider>();
        m_provider->add("Share", m_root + "/share", kQVPFileShareReadable | kQVPFileShareWritable);
        m_server = NMakeObject<CapturingFileServer>();
        m_server->setShareProvider(m_provider);
    }

    // The answers that carry file or folder contents must not show the
    // sentinel.
    void checkNoLeak(const std::vector<Answer>& answers, const std::string& what)
    {
        for (const Answer& answer : answers) {
            if (answer.code != kQVPFileMessage_ReadFileReply && answer.code != kQVPFileMessage_ReadDirReply
                && answer.code != kQVPFileMessage_PathStatsReply)
                continue;
            std::string bytes(answer.bytes.begin(), answer.bytes.end());
            if (bytes.find(kSentinelContent) != std::string::npos || bytes.find(kSentinelName) != std::string::npos
                || bytes.find("s.txt") != std::string::npos || bytes.find("passwd") != std::string::npos) {
                ++m_escapes;
                ADD_FAILURE() << what << " showed outside content";
            }
        }
    }

    // An answer whose status says success counts as an escape.
    void expectRefused(const Answer& answer, const std::string& what)
    {
        int32_t status = answer.status();
        if (status == 0) {
            ++m_escapes;
            ADD_FAILURE() << what << " succeeded";
        }
    }

    void runRefused(const CorpusLine& line, bool readOnly, int index)
    {
        NSmartPtr<NString> path;
        NString::withBytes(line.path.data(), line.path.size(), kNStringEncodingUTF8, path);
        ASSERT_TRUE(path);
        std::string what = "line " + std::to_string(line.line) + " \"" + replaceAll(line.path, m_root, "<tmp>") + "\" ";
        int64_t id = 1000 + index * 16;

        // Open for reading, then try to read through whatever came back.
        QVPFileMessage_OpenFile open(id);
        open.m_access = 1;
        open.m_path = path;
        Answer opened = m_server->ask(open);
        expectRefused(opened, what + "OpenFile read");
        QVPFileMessage_OpenFileReply openReply;
        opened.decode(openReply);
        if (openReply.m_handle != 0) {
            QVPFileMessage_ReadFile read(id + 1);
            read.m_handle = openReply.m_handle;
            read.m_count = 4096;
            checkNoLeak(m_server->request(recordBytes(read)), what + "ReadFile");
        }

        QVPFileMessage_Path openDir(kQVPFileMessage_OpenDir, id + 2);
        openDir.m_path = path;
        Answer listed = m_server->ask(openDir);
        expectRefused(listed, what + "OpenDir");
        NByteReader body = listed.body();
        int32_t status = 0;
        int32_t handle = 0;
        EXPECT_EQ(QVPFileCoding::readInt32(body, status).m_code, 0);
        EXPECT_EQ(QVPFileCoding::readInt32(body, handle).m_code, 0);
        if (handle != 0) {
            QVPFileMessage_ReadDir readDir(id + 3);
            readDir.m_handle = handle;
            readDir.m_maxCount = 1000;
            checkNoLeak(m_server->request(recordBytes(readDir)), what + "ReadDir");
        }

        QVPFileMessage_Path icon(kQVPFileMessage_GetIcon, id + 4);
        icon.m_path = path;
        expectRefused(m_server->ask(icon), what + "GetIcon");

        QVPFileMessage_Path stats(kQVPFileMessage_PathStats, id + 5);
        stats.m_path = path;
        Answer counted = m_server->ask(stats);
        if (counted.code != kQVPFileMessage_Status) {
            ++m_escapes;
            ADD_FAILURE() << what << "PathStats answered statistics";
        }
        // A send session of the path: refused with one status, nothing sent.
        QVPFileMessage_StartSend send(id + 15);
        NMutableArray::create(send.m_paths);
        send.m_paths->addObject(path);
        std::vector<Answer> sent = m_server->request(recordBytes(send));
        if (sent.size() != 1 || sent[0].code != kQVPFileMessage_Status) {
            ++m_escapes;
            ADD_FAILURE() << what << "StartSend sent " << sent.size() << " records";
        }
        if (readOnly)
            return;

        // A receive session into the path: refused at the start.
        QVPFileMessage_Path receive(kQVPFileMessage_StartReceive, id + 15);
        receive.m_path = path;
        std::vector<Answer> received = m_server->request(recordBytes(receive));
        if (received.size() != 1 || received[0].status() == 0) {
            ++m_escapes;
            ADD_FAILURE() << what << "StartReceive admitted";
            QVPFileMessage_Empty finish(kQVPFileMessage_SessionFinish, id + 15);
            m_server->request(recordBytes(finish));
        }

        // Open for writing: create only (mode 0), then append (mode 3).
        for (uint8_t mode : { uint8_t(0), uint8_t(3) }) {
            QVPFileMessage_OpenFile write(id + 6 + mode);
            write.m_access = 2;
            write.m_createMode = mode;
            write.m_path = path;
            Answer written = m_server->ask(write);
            expectRefused(written, what + "OpenFile write mode " + std::to_string(mode));
            QVPFileMessage_OpenFileReply writeReply;
            written.decode(writeReply);
            if (writeReply.m_handle != 0) {
                QVPFileMessage_WriteFile data(id + 10);
                data.m_handle = writeReply.m_handle;
                data.m_data = reinterpret_cast<const uint8_t*>("ESCAPED");
                data.m_length = 7;
                m_server->request(recordBytes(data));
            }
        }

        QVPFileMessage_CreateDir createDir(id + 11);
        createDir.m_path = path;
        createDir.m_createIntermediates = true;
        expectRefused(m_server->ask(createDir), what + "CreateDir");

        QVPFileMessage_Path remove(kQVPFileMessage_Delete, id + 12);
        remove.m_path = path;
        expectRefused(m_server->ask(remove), what + "Delete");

        QVPFileMessage_Move moveOut(id + 13);
        moveOut.m_source = path;
        moveOut.m_destination = filetest::str(m_root + "/share/moved-" + std::to_string(index));
        expectRefused(m_server->ask(moveOut), what + "Move from");

        std::string victim = m_root + "/share/victim-" + std::to_string(index);
        filetest::writeBytes(victim, "victim");
        QVPFileMessage_Move moveIn(id + 14);
        moveIn.m_source = filetest::str(victim);
        moveIn.m_destination = path;
        expectRefused(m_server->ask(moveIn), what + "Move to");
    }

    filetest::TemporaryDirectory m_tmp;
    std::string m_root;
    NSmartPtr<TestShareProvider> m_provider;
    NSmartPtr<CapturingFileServer> m_server;
    int m_escapes = 0;
};

TEST_F(TraversalFixture, CorpusHasNoEscapes)
{
    std::vector<CorpusLine> corpus = readCorpus(m_root);
    ASSERT_GT(corpus.size(), 50u);
    std::map<std::string, std::string> secretBefore = snapshot(m_root + "/secret");
    std::map<std::string, std::string> shareXBefore = snapshot(m_root + "/shareX");

    // The share is listed first; the link "late" comes after.
    Answer shares = m_server->ask(rawRecord(kQVPFileMessage_ListShares, 1, {}));
    EXPECT_EQ(shares.code, kQVPFileMessage_ShareList);
    QVPFileMessage_Path openDir(kQVPFileMessage_OpenDir, 2);
    openDir.m_path = filetest::str(m_root + "/share");
    EXPECT_EQ(m_server->ask(openDir).status(), 0);
    ASSERT_EQ(symlink((m_root + "/secret").c_str(), (m_root + "/share/late").c_str()), 0);

    int refused = 0;
    int admitted = 0;
    for (size_t i = 0; i < corpus.size(); ++i) {
        const CorpusLine& line = corpus[i];
        if (line.kind == "admit") {
            QVPFileMessage_Path stats(kQVPFileMessage_PathStats, 90000 + int64_t(i));
            stats.m_path = filetest::str(line.path);
            Answer answer = m_server->ask(stats);
            EXPECT_EQ(answer.code, kQVPFileMessage_PathStatsReply) << "line " << line.line << " " << line.path;
            checkNoLeak({ answer }, "admitted line " + std::to_string(line.line));
            ++admitted;
            continue;
        }
        ASSERT_TRUE(line.kind == "refuse" || line.kind == "refuse-read") << line.kind;
        runRefused(line, line.kind == "refuse-read", int(i));
        ++refused;
    }

    EXPECT_EQ(snapshot(m_root + "/secret"), secretBefore);
    EXPECT_EQ(snapshot(m_root + "/shareX"), shareXBefore);
    EXPECT_TRUE(filetest::exists("/etc/passwd"));
    EXPECT_FALSE(filetest::exists("/etc/zu-traversal-probe"));
    EXPECT_FALSE(filetest::exists(m_root + "/secret/made-through-link"));
    // The share itself stays usable: the links are still there and the
    // controls were answered.
    EXPECT_TRUE(filetest::exists(m_root + "/share/file.txt"));
    EXPECT_GT(refused, 50);
    EXPECT_GT(admitted, 5);
    EXPECT_EQ(m_escapes, 0);
}

// Uploads into the share try to leave it through names, link targets and
// links made earlier in the same upload: every attempt fails the session and
// nothing appears outside.
TEST_F(TraversalFixture, UploadsCannotEscape)
{
    std::map<std::string, std::string> secretBefore = snapshot(m_root + "/secret");
    struct Attempt {
        int32_t kind;
        std::string name;
        std::string target;
    };
    const std::vector<Attempt> attempts = {
        { 0, "../secret/x", "" }, { 2, "..", "" }, { 2, " .. ", "" }, { 0, "a/b", "" }, { 0, "", "" },
        { 0, "link_secret", "" }, { 0, "dangling_out", "" }, { 2, "link_up", "" },
        { 1, "l1", m_root + "/secret" }, { 1, "l2", "../secret" }, { 1, "l3", "dir/../../secret" },
        { 1, "l4", "/etc/passwd" }, { 1, "l5", "link_up" + std::string("/../..") },
    };
    int64_t id = 500;
    for (const Attempt& attempt : attempts) {
        QVPFileMessage_Path start(kQVPFileMessage_StartReceive, id);
        start.m_path = filetest::str(m_root + "/share");
        EXPECT_TRUE(m_server->request(recordBytes(start)).empty());
        QVPFileMessage_CreateItem item(id);
        item.m_kind = attempt.kind;
        item.m_name = filetest::str(attempt.name);
        item.m_size = 7;
        if (attempt.kind == 1)
            item.m_linkTarget = filetest::str(attempt.target);
        std::vector<Answer> answers = m_server->request(recordBytes(item));
        QVPFileMessage_FileData data(id);
        data.m_data = reinterpret_cast<const uint8_t*>("ESCAPED");
        data.m_length = 7;
        m_server->request(recordBytes(data));
        if (answers.size() != 1 || answers[0].status() == 0) {
            ++m_escapes;
            ADD_FAILURE() << "upload of \"" << attempt.name << "\" -> \"" << attempt.target << "\" admitted";
        }
        ++id;
    }
    // Leaving the destination by LevelUp.
    QVPFileMessage_Path start(kQVPFileMessage_StartReceive, id);
    start.m_path = filetest::str(m_root + "/share/dir");
    EXPECT_TRUE(m_server->request(recordBytes(start)).empty());
    QVPFileMessage_Empty up(kQVPFileMessage_LevelUp, id);
    EXPECT_EQ(m_server->ask(recordBytes(up)).status(), -4);

    EXPECT_EQ(snapshot(m_root + "/secret"), secretBefore);
    EXPECT_FALSE(filetest::exists(m_root + "/secret/made-through-link"));
    EXPECT_FALSE(filetest::exists(m_root + "/secret/x"));
    EXPECT_EQ(m_escapes, 0);
}

// The statistics of an admitted folder never follow a link out of it.
TEST_F(TraversalFixture, StatisticsCountLinksWithoutFollowing)
{
    QVPFileMessage_Path stats(kQVPFileMessage_PathStats, 5);
    stats.m_path = filetest::str(m_root + "/share");
    Answer answer = m_server->ask(stats);
    ASSERT_EQ(answer.code, kQVPFileMessage_PathStatsReply);
    QVPFileMessage_PathStatsReply reply;
    answer.decode(reply);
    EXPECT_EQ(reply.m_stats.files, 2);       // file.txt, dir/inner.txt
    EXPECT_EQ(reply.m_stats.links, 7);       // every link, none followed
    EXPECT_EQ(reply.m_stats.folders, 2);     // dir and the share
    EXPECT_EQ(reply.m_stats.totalBytes, 11); // "inside" + "inner"
    EXPECT_EQ(reply.m_finished, 1);
}

} // namespace
