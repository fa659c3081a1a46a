#include "filetransfer/QVPFTUtils.h"

#include <gtest/gtest.h>

#include "ZuShared/text/NString.h"

namespace {

TEST(QVPFTUtils, PlainFileNames)
{
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {
        { "report.pdf", true },
        { "back\\slash", true },
        { " .. ", true },
        { "...", true },
        { "", false },
        { "   ", false },
        { "\t\n", false },
        { ".", false },
        { "..", false },
        { "a/b", false },
        { "../x", false },
        { "/etc/x", false },
        { "x/", false },
    };
    for (const Case& c : cases) {
        NSmartPtr<NString> name;
        NString::withUTF8String(c.name, name);
        EXPECT_EQ(QVPFTUtils::isValidFileName(name), c.valid) << '"' << c.name << '"';
    }
    EXPECT_FALSE(QVPFTUtils::isValidFileName(nullptr));
}

} // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NFileHandle.h"
#include "filetransfer/QVPFileRecords.h"
#include "tests/ZuShared/system/FileTestSupport.h"

namespace {

// A cancellator that hears progress and may cancel after some files.
class WalkObserver : public NObject, public MQVPFileCancellator, public MQVPFTUtilsStatsProgress {
    N_CLASS(WalkObserver, NObject, MQVPFileCancellator, MQVPFTUtilsStatsProgress)
public:
    bool isCancelled() override { return m_cancelAfter >= 0 && int64_t(m_progress.size()) >= m_cancelAfter; }
    void statsProgress(QVPFTUtilsStats stats) override { m_progress.push_back(stats); }

    int64_t m_cancelAfter = -1;
    std::vector<QVPFTUtilsStats> m_progress;
};

NSmartPtr<NArray> ftPaths(std::initializer_list<std::string> paths)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (const std::string& path : paths)
        array->addObject(filetest::str(path));
    return NSmartPtr<NArray>(array.get());
}

TEST(QVPFTUtils, StatisticsWalk)
{
    filetest::TemporaryDirectory tmp;
    ASSERT_EQ(mkdir(tmp.join("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.join("two").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(tmp.join("two/a"), std::string(10, 'a')));
    ASSERT_TRUE(filetest::writeBytes(tmp.join("two/b"), std::string(20, 'b')));
    ASSERT_EQ(mkdir(tmp.join("big").c_str(), 0755), 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(filetest::writeBytes(tmp.join("big/" + std::to_string(i)), "x"));
    ASSERT_EQ(symlink(tmp.join("big").c_str(), tmp.join("link").c_str()), 0);
    ASSERT_EQ(mkfifo(tmp.join("fifo").c_str(), 0600), 0);

    struct Case {
        std::vector<std::string> names;
        int32_t result;
        QVPFTUtilsStats stats;
        uint64_t progressCalls;
        std::string errorPath;
    };
    const Case cases[] = {
        { { "empty" }, 0, { 0, 1, 0, 0 }, 0, "empty" },
        { { "link" }, 0, { 0, 0, 1, 0 }, 0, "link" },
        { { "two" }, 0, { 2, 1, 0, 30 }, 2, "" },
        { { "fifo" }, 0, { 1, 0, 0, 0 }, 1, "fifo" },
        { { "missing", "two" }, -1, { 0, 0, 0, 0 }, 0, "missing" },
        { { "two", "missing" }, -1, { 2, 1, 0, 30 }, 2, "missing" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0]);
        NSmartPtr<NMutableArray> paths;
        NMutableArray::create(paths);
        for (const std::string& name : c.names)
            paths->addObject(tmp.string(name));
        QVPFTUtilsStats stats;
        NSmartPtr<NString> errorPath;
        NSmartPtr<WalkObserver> observer = NMakeObject<WalkObserver>();
        EXPECT_EQ(QVPFTUtils::statsOfPaths(paths, stats, errorPath, observer).m_code, c.result);
        EXPECT_EQ(stats.files, c.stats.files);
        EXPECT_EQ(stats.folders, c.stats.folders);
        EXPECT_EQ(stats.links, c.stats.links);
        EXPECT_EQ(stats.totalBytes, c.stats.totalBytes);
        EXPECT_EQ(observer->m_progress.size(), c.progressCalls);
        if (!c.errorPath.empty())
            EXPECT_EQ(filetest::text(errorPath), tmp.join(c.errorPath));
    }
}

TEST(QVPFTUtils, CancelledWalkStopsAndMapsToCancelled)
{
    filetest::TemporaryDirectory tmp;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(filetest::writeBytes(tmp.join(std::to_string(i)), "12"));
    NSmartPtr<WalkObserver> observer = NMakeObject<WalkObserver>();
    observer->m_cancelAfter = 2;
    QVPFTUtilsStats stats;
    NSmartPtr<NString> errorPath;
    NResult result = QVPFTUtils::statsOfPaths(ftPaths({ tmp.path() }), stats, errorPath, observer);
    EXPECT_EQ(result.m_code, kNResultCancelled);
    EXPECT_EQ(stats.files, 2);
    EXPECT_EQ(stats.folders, 0);
    EXPECT_EQ(QVPFTUtils::fileStatusFromResult(result.m_code), QVPFileStatusCancelled);
}

TEST(QVPFTUtils, StatusOfResultCodes)
{
    const std::pair<int32_t, int32_t> cases[] = {
        { 0, 0 }, { -1, -1 }, { -5, -5 }, { -7, -7 }, { -509, -11 }, { -507, -10 }, { -506, -9 }, { -503, -8 },
        { -501, -4 }, { -8, -4 }, { -103, -2 }, { -14, -3 }, { -9, -12 }, { -3, -14 },
        { -502, -1 }, { -2, -1 }, { -10, -1 }, { 1, -1 }, { 42, -1 }, { -10115, -1 },
    };
    for (const auto& [result, status] : cases)
        EXPECT_EQ(QVPFTUtils::fileStatusFromResult(result), status) << result;
}

TEST(QVPFTUtils, KindsOfExtensions)
{
    struct Case {
        const char* extension;
        int32_t kind;
    };
    const Case cases[] = {
        { "zip", 0 }, { "7z", 0 }, { "MP3", 1 }, { "cpp", 2 }, { "vcxproj", 2 }, { "JPG", 3 }, { "jpeg", 3 },
        { "jpgx", 7 }, { "pdf", 4 }, { "Docx", 5 }, { "mkv", 6 }, { "", 7 }, { "tar", 7 }, { "j", 7 },
    };
    for (const Case& c : cases) {
        NSmartPtr<NString> extension;
        NString::withUTF8String(c.extension, extension);
        EXPECT_EQ(QVPFTUtils::fileKindOfExtension(extension), c.kind) << c.extension;
    }
    EXPECT_EQ(QVPFTUtils::fileKindOfExtension(nullptr), 7);
}

// Links made from the other machine's word stay inside their destination
// by their text and by where they really lead: a target that looks
// confined but runs through a link made earlier is refused and removed.
TEST(QVPFTUtils, LinksStayWithinTheDestination)
{
    filetest::TemporaryDirectory jail;
    const std::string root = jail.join("dest");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(".", (root + "/here").c_str()), 0);
    std::string realRoot;
    ASSERT_TRUE(QVPFTUtils::resolvedPath(root, realRoot));
    struct Case {
        const char* link; // below the destination
        const char* target;
        int64_t depth;
        int32_t code;
    };
    const Case cases[] = {
        { "a", "d", 0, 0 },
        { "d/up", "../d", 1, 0 },
        { "d/missing", "../nothing/yet", 1, 0 },
        { "b", "..", 0, kNResultNoPermission },
        { "d/out", "../../x", 1, kNResultNoPermission },
        { "c", "/etc", 0, kNResultNoPermission },
        { "e", "", 0, kNResultNoPermission },
        // "here" is the destination itself: its parent is outside.
        { "f", "here/..", 0, kNResultNoPermission },
        { "g", "here/d/..", 0, 0 },
        { "a", "d", 0, kNResultFileExists },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        std::string path = root + "/" + c.link;
        NResult made = QVPFTUtils::createLinkWithin(filetest::str(path), filetest::str(c.target), c.depth, realRoot);
        EXPECT_EQ(made.m_code, c.code);
        struct stat status;
        bool exists = lstat(path.c_str(), &status) == 0;
        EXPECT_EQ(exists, c.code == 0 || c.code == kNResultFileExists);
    }
    EXPECT_FALSE(QVPFTUtils::isWithin("/a/bc", "/a/b"));
    EXPECT_TRUE(QVPFTUtils::isWithin("/a/b/c", "/a/b"));
    EXPECT_TRUE(QVPFTUtils::isWithin("/a/b", "/a/b"));
    EXPECT_TRUE(QVPFTUtils::isWithin("/x", "/"));
}

// A new file is made exactly where asked: never through a link, never over
// an existing item.
TEST(QVPFTUtils, FilesAreCreatedExclusively)
{
    filetest::TemporaryDirectory folder;
    ASSERT_TRUE(filetest::writeBytes(folder.join("target"), "keep"));
    ASSERT_EQ(symlink(folder.join("target").c_str(), folder.join("link").c_str()), 0);
    NSmartPtr<NFileHandle> file;
    EXPECT_EQ(QVPFTUtils::createFileExclusively(filetest::str(folder.join("link")), file).m_code, kNResultFileExists);
    EXPECT_FALSE(file);
    EXPECT_EQ(QVPFTUtils::createFileExclusively(filetest::str(folder.join("target")), file).m_code, kNResultFileExists);
    EXPECT_EQ(filetest::readBytes(folder.join("target")), "keep");
    ASSERT_EQ(QVPFTUtils::createFileExclusively(filetest::str(folder.join("new")), file).m_code, 0);
    ASSERT_TRUE(file);
    uint64_t written = 0;
    EXPECT_EQ(file->write("abc", 3, &written).m_code, 0);
    file = nullptr;
    EXPECT_EQ(filetest::readBytes(folder.join("new")), "abc");
    EXPECT_EQ(QVPFTUtils::createFileExclusively(nullptr, file).m_code, kNResultInvalidArguments);
}

} // namespace
