#include "ZuShared/system/NFileManager.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NDirectoryEnumerator.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManagerPosix.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/support/NLogCapture.h"

using filetest::TemporaryDirectory;
using filetest::str;

namespace {

NSmartPtr<NFileManager> managerShared()
{
    NSmartPtr<NFileManager> manager;
    NFileManager::sharedInstance(manager);
    return manager;
}

mode_t managerMode(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

void managerSetTimes(const std::string& path, time_t seconds, long nanoseconds)
{
    timespec times[2] = { { seconds, nanoseconds }, { seconds, nanoseconds } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

bool managerMakeSocket(const std::string& path)
{
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        close(descriptor);
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool ok = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(descriptor);
    return ok;
}

std::string managerXattrs(const std::string& path)
{
    char names[4096];
    ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    if (length <= 0)
        return "";
    std::vector<std::string> entries;
    for (ssize_t at = 0; at < length;) {
        std::string name = names + at;
        at += ssize_t(name.size()) + 1;
        char value[4096];
        ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        entries.push_back(name + "=" + std::string(value, size_t(size < 0 ? 0 : size)));
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const std::string& entry : entries)
        out += entry + ";";
    return out;
}

// Everything a copy should keep about a tree: per relative path the type,
// permissions, modification time, contents or link destination and the
// extended attributes.
void managerDescribe(const std::string& root, const std::string& relative, std::map<std::string, std::string>& out)
{
    std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
    std::string description;
    char times[64];
    snprintf(times, sizeof times, " mtime %lld.%09ld", (long long)status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    if (S_ISLNK(status.st_mode)) {
        char target[8192];
        ssize_t length = readlink(path.c_str(), target, sizeof target);
        description = "link -> " + std::string(target, size_t(length)) + times;
    } else {
        char mode[32];
        snprintf(mode, sizeof mode, " mode %o", unsigned(status.st_mode & 07777));
        description = std::string(S_ISDIR(status.st_mode) ? "dir" : S_ISREG(status.st_mode) ? "file" : S_ISFIFO(status.st_mode) ? "fifo" : "other")
            + mode + times + " xattrs " + managerXattrs(path);
        if (S_ISREG(status.st_mode))
            description += " data " + filetest::readBytes(path);
    }
    out[relative.empty() ? "." : relative] = description;
    if (!S_ISDIR(status.st_mode))
        return;
    DIR* directory = opendir(path.c_str());
    ASSERT_NE(directory, nullptr);
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(directory);
    for (const std::string& name : names)
        managerDescribe(root, relative.empty() ? name : relative + "/" + name, out);
}

std::map<std::string, std::string> managerDescribeTree(const std::string& root)
{
    std::map<std::string, std::string> out;
    managerDescribe(root, "", out);
    return out;
}

// A tree with every kind of entry the copy and the removal handle.
void managerBuildTree(const std::string& root)
{
    ASSERT_EQ(mkdir(root.c_str(), 0750), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0705), 0);
    ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(root + "/a.txt", "alpha", 0640));
    ASSERT_TRUE(filetest::writeBytes(root + "/sub/.hidden", std::string(100000, 'z'), 0600));
    ASSERT_TRUE(filetest::writeBytes(root + "/sub/deeper/empty", "", 0444));
    ASSERT_EQ(symlink("a.txt", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink(std::string(3000, 'q').c_str(), (root + "/sub/longlink").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/sub/fifo").c_str(), 0620), 0);
    ASSERT_EQ(setxattr((root + "/a.txt").c_str(), "user.tag", "v\xC3\xA4", 3, 0), 0);
    ASSERT_EQ(setxattr((root + "/sub").c_str(), "user.dir", "d", 1, 0), 0);
    managerSetTimes(root + "/a.txt", 1000000000, 123456789);
    managerSetTimes(root + "/link", 1100000000, 5);
    managerSetTimes(root + "/sub/.hidden", 1200000000, 0);
    managerSetTimes(root + "/sub/fifo", 1300000000, 7);
    managerSetTimes(root + "/sub/deeper/empty", 1400000000, 0);
    managerSetTimes(root + "/sub/deeper", 1500000000, 1);
    managerSetTimes(root + "/sub", 1600000000, 2);
    managerSetTimes(root, 1700000000, 3);
}

} // namespace

TEST(NFileManager, SharedInstanceIsThePosixManager)
{
    NSmartPtr<NFileManager> manager = managerShared();
    ASSERT_TRUE(manager);
    EXPECT_STREQ(manager->className(), "NFileManagerPosix");
    EXPECT_NE(NCast<NFileManager>(manager), nullptr);
    EXPECT_EQ(manager.get(), managerShared().get());
}

TEST(NFileManager, ReadAndWriteWholeFiles)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    EXPECT_EQ(manager->writeFile(directory.string("f"), data).m_code, 0);
    EXPECT_EQ(managerMode(directory.join("f")) & 0777, 0644u & ~0022u & 0777);
    EXPECT_EQ(filetest::readBytes(directory.join("f")), bytes);

    NSmartPtr<NMutableData> read;
    EXPECT_EQ(manager->readFile(directory.string("f"), read).m_code, 0);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->isEqual(data));
    NSmartPtr<NData> contents;
    manager->contentsAtPath(directory.string("f"), contents);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->length(), bytes.size());

    ASSERT_TRUE(filetest::writeBytes(directory.join("empty"), ""));
    EXPECT_EQ(manager->readFile(directory.string("empty"), read).m_code, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->length(), 0u);

    EXPECT_EQ(manager->readFile(directory.string("missing"), read).m_code, kNResultFileNotFound);
    manager->contentsAtPath(directory.string("missing"), contents);
    EXPECT_FALSE(contents);
    EXPECT_EQ(manager->writeFile(directory.string("g"), nullptr).m_code, kNResultFail);
    EXPECT_FALSE(filetest::exists(directory.join("g")));
    EXPECT_EQ(manager->writeFile(directory.string("no/such/dir"), data).m_code, kNResultFail);

    NSmartPtr<NFileHandle> handle;
    EXPECT_EQ(manager->openFileForAppending(directory.string("empty"), handle).m_code, 0);
    EXPECT_EQ(manager->openFileForReading(directory.string("missing"), handle).m_code, kNResultFileNotFound);
    EXPECT_EQ(manager->openFileForWriting(directory.string("w"), handle).m_code, 0);
    EXPECT_TRUE(filetest::exists(directory.join("w")));
}

TEST(NFileManager, CreateDirectory)
{
    TemporaryDirectory directory;
    filetest::ScopedUmask mask(022);
    NSmartPtr<NFileManager> manager = managerShared();
    NSmartPtr<NMutableDictionary> attributes;
    NMutableDictionary::create(attributes);
    NSmartPtr<NNumber> mode;
    NNumber::withUnsignedInt(0700, mode);
    attributes->setObjectForKey(mode, kNFilePosixPermissions);

    // The first new level gets the requested mode, deeper ones 0777 (less
    // the umask).
    EXPECT_EQ(manager->createDirectory(directory.string("a/b/c"), true, attributes).m_code, 0);
    EXPECT_EQ(managerMode(directory.join("a")) & 07777, 0700u);
    EXPECT_EQ(managerMode(directory.join("a/b")) & 07777, 0755u);
    EXPECT_EQ(managerMode(directory.join("a/b/c")) & 07777, 0755u);
    EXPECT_EQ(manager->createDirectory(directory.string("a/b/c"), true, attributes).m_code, 0);
    EXPECT_EQ(manager->createDirectory(filetest::str(directory.join("a//b/c/d/")), true, nullptr).m_code, 0);
    EXPECT_TRUE(S_ISDIR(managerMode(directory.join("a/b/c/d"))));

    ASSERT_TRUE(filetest::writeBytes(directory.join("file"), "x"));
    EXPECT_EQ(manager->createDirectory(directory.string("file/x/y"), true, nullptr).m_code, kNResultFail);
    EXPECT_FALSE(filetest::exists(directory.join("file/x")));

    NLogCapture log;
    EXPECT_EQ(manager->createDirectory(directory.string("single"), false, attributes).m_code, 0);
    EXPECT_EQ(managerMode(directory.join("single")) & 07777, 0700u);
    EXPECT_EQ(manager->createDirectory(directory.string("single"), false, nullptr).m_code, kNResultFileExists);
    EXPECT_EQ(manager->createDirectory(directory.string("none/x"), false, nullptr).m_code, kNResultFileNotFound);
    EXPECT_TRUE(log.contains("mkdir(" + directory.join("none/x") + ") 1 error: File: no such file or directory."));
    // A deeper level that cannot be made: the first new one stays.
    std::string tooLong = directory.join("made/" + std::string(300, 'n'));
    {
        NLogCapture deeper;
        EXPECT_EQ(manager->createDirectory(str(tooLong), true, nullptr).m_code, kNResultFail);
        EXPECT_TRUE(deeper.contains("mkdir(" + tooLong + ") 2 error: Fail."));
    }
    EXPECT_TRUE(S_ISDIR(managerMode(directory.join("made"))));
    EXPECT_EQ(manager->createDirectory(str(""), true, nullptr).m_code, kNResultInvalidArguments);
    EXPECT_EQ(manager->createDirectory(nullptr, true, nullptr).m_code, kNResultInvalidArguments);

    // A link to a directory counts as a directory on the way down.
    ASSERT_EQ(symlink(directory.join("a").c_str(), directory.join("alias").c_str()), 0);
    EXPECT_EQ(manager->createDirectory(directory.string("alias/new"), true, nullptr).m_code, 0);
    EXPECT_TRUE(S_ISDIR(managerMode(directory.join("a/new"))));
}

TEST(NFileManager, ExistenceAndLinks)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    ASSERT_TRUE(filetest::writeBytes(directory.join("f"), "x"));
    ASSERT_EQ(symlink("gone", directory.join("dangling").c_str()), 0);
    ASSERT_EQ(symlink(directory.path().c_str(), directory.join("dirlink").c_str()), 0);

    bool isDirectory = true;
    EXPECT_TRUE(manager->fileExists(directory.string("f"), &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(manager->fileExists(directory.string("dirlink"), &isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_TRUE(manager->itemExists(directory.string("dirlink"), false, &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_FALSE(manager->fileExists(directory.string("dangling"), nullptr));
    EXPECT_TRUE(manager->itemExists(directory.string("dangling"), false, nullptr));
    EXPECT_FALSE(manager->fileExists(nullptr, nullptr));

    EXPECT_TRUE(manager->isSymbolicLink(directory.string("dangling")));
    EXPECT_FALSE(manager->isSymbolicLink(directory.string("f")));
    NLogCapture log;
    EXPECT_FALSE(manager->isSymbolicLink(str("")));
    EXPECT_FALSE(manager->isSymbolicLink(directory.string("missing")));
    EXPECT_TRUE(log.contains("path invalid!"));
    EXPECT_TRUE(log.contains("lstat() error: File: no such file or directory."));
}

TEST(NFileManager, SymbolicLinksOfAnyLength)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    for (size_t length : { size_t(1), size_t(255), size_t(256), size_t(1023), size_t(1024), size_t(1025), size_t(4000) }) {
        SCOPED_TRACE(length);
        std::string target(length, 'd');
        for (size_t i = 0; i < length; i += 100)
            target[i] = '/';
        std::string link = directory.join("link" + std::to_string(length));
        EXPECT_EQ(manager->createSymbolicLink(str(link), str(target)).m_code, 0);
        NSmartPtr<NString> destination;
        EXPECT_EQ(manager->destinationOfSymbolicLink(str(link), destination).m_code, 0);
        EXPECT_EQ(filetest::text(destination), target);
    }
    ASSERT_TRUE(filetest::writeBytes(directory.join("f"), "x"));
    NSmartPtr<NString> destination;
    NLogCapture log;
    EXPECT_EQ(manager->destinationOfSymbolicLink(directory.string("f"), destination).m_code, kNResultFail);
    EXPECT_EQ(manager->destinationOfSymbolicLink(str(""), destination).m_code, kNResultFail);
    EXPECT_EQ(manager->createSymbolicLink(str(""), str("x")).m_code, kNResultInvalidArguments);
    EXPECT_EQ(manager->createSymbolicLink(directory.string("l"), str("")).m_code, kNResultInvalidArguments);
    EXPECT_EQ(manager->createSymbolicLink(directory.string("f"), str("x")).m_code, kNResultFileExists);
    EXPECT_TRUE(log.contains("linkToPath invalid!"));
    EXPECT_TRUE(log.contains("symlink() error: File: exists."));
    EXPECT_TRUE(log.contains("readlink() error:"));
}

TEST(NFileManager, AttributesOfItem)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    double before = NDate::unixTimeNow() - 1;
    ASSERT_TRUE(filetest::writeBytes(directory.join("file"), "12345", 0640));
    ASSERT_TRUE(filetest::writeBytes(directory.join(".dot"), ""));
    ASSERT_EQ(symlink("file", directory.join("link").c_str()), 0);
    managerSetTimes(directory.join("file"), 1500000000, 250000000);
    double after = NDate::unixTimeNow() + 1;

    NSmartPtr<NMutableDictionary> attributes;
    NSmartPtr<NError> error;
    manager->attributesOfItem(directory.string("file"), attributes, &error);
    ASSERT_TRUE(attributes);
    EXPECT_FALSE(error) << "the error is set only on failure";
    NSmartPtr<NString> type;
    attributes->stringForKey(kNFileManagerFileType, type);
    EXPECT_TRUE(NIsEqual(type, kNFileManagerFileTypeRegular));
    EXPECT_EQ(attributes->int64ForKey(kNFileManagerFileSize), 5);
    EXPECT_EQ(attributes->int64ForKey(kNFilePosixPermissions), int64_t(S_IFREG | 0640));
    EXPECT_EQ(attributes->int64ForKey(kNFileOwnerAccountID), int64_t(geteuid()));
    EXPECT_EQ(attributes->int64ForKey(kNFileGroupOwnerAccountID), int64_t(getegid()));
    EXPECT_FALSE(attributes->boolForKey(kNFileManagerHidden));
    NSmartPtr<NDate> modified;
    attributes->getDate(kNFileManagerFileModificationDate, modified);
    ASSERT_TRUE(modified);
    EXPECT_NEAR(modified->timeIntervalSince1970(), 1500000000.25, 1e-6);
    NSmartPtr<NDate> accessed;
    attributes->getDate(kNFileManagerAccessDate, accessed);
    ASSERT_TRUE(accessed);
    EXPECT_NEAR(accessed->timeIntervalSince1970(), 1500000000.25, 1e-6);
    // The birth time where the file system keeps one; otherwise no later
    // than the modification time.
    NSmartPtr<NDate> created;
    attributes->getDate(kNFileManagerFileCreationDate, created);
    ASSERT_TRUE(created);
    NSmartPtr<NDate> changed;
    attributes->getDate(kNFileManagerAttributeModificationDate, changed);
    ASSERT_TRUE(changed);
    EXPECT_GE(changed->timeIntervalSince1970(), before);
    EXPECT_LE(changed->timeIntervalSince1970(), after);
    double creation = created->timeIntervalSince1970();
    EXPECT_TRUE((creation >= before && creation <= after) || creation <= modified->timeIntervalSince1970());
    EXPECT_FALSE(attributes->count() == 0);
    NSmartPtr<NObject> finder;
    attributes->objectForKey(kNFileManagerMacOSXFinderInfo, finder);
    EXPECT_FALSE(finder);

    // A link describes itself.
    manager->attributesOfItem(directory.string("link"), attributes, nullptr);
    ASSERT_TRUE(attributes);
    attributes->stringForKey(kNFileManagerFileType, type);
    EXPECT_TRUE(NIsEqual(type, kNFileManagerFileTypeSymbolicLink));
    EXPECT_EQ(attributes->int64ForKey(kNFileManagerFileSize), 4);

    manager->attributesOfItem(directory.string(".dot"), attributes, nullptr);
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(attributes->boolForKey(kNFileManagerHidden));
    manager->attributesOfItem(filetest::str(directory.path()), attributes, nullptr);
    ASSERT_TRUE(attributes);
    attributes->stringForKey(kNFileManagerFileType, type);
    EXPECT_TRUE(NIsEqual(type, kNFileManagerFileTypeDirectory));

    manager->attributesOfItem(directory.string("missing"), attributes, &error);
    EXPECT_FALSE(attributes);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kNResultFileNotFound);
}

TEST(NFileManager, SetAttributesFromAnotherItemsAttributes)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    ASSERT_TRUE(filetest::writeBytes(directory.join("model"), "m", 0604));
    ASSERT_TRUE(filetest::writeBytes(directory.join("target"), "t", 0644));
    managerSetTimes(directory.join("model"), 1000000000, 500000000);

    NSmartPtr<NMutableDictionary> attributes;
    manager->attributesOfItem(directory.string("model"), attributes, nullptr);
    ASSERT_TRUE(attributes);
    NLogCapture log;
    EXPECT_EQ(manager->setAttributesOfItemAtPath(attributes, directory.string("target")).m_code, 0);
    struct stat status;
    ASSERT_EQ(stat(directory.join("target").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
    EXPECT_NEAR(double(status.st_mtim.tv_nsec), 500000000.0, 1000.0);
    EXPECT_TRUE(log.contains("setAttributesOfItemAtPath: unknown attribute: [kNFileManagerFileType]."));
    EXPECT_TRUE(log.contains("setAttributesOfItemAtPath: unknown attribute: [kNFileManagerFileSize]."));
    EXPECT_TRUE(log.contains("setAttributesOfItemAtPath: unknown attribute: [kNFileManagerAccessDate]."));
    EXPECT_FALSE(log.contains("unknown attribute: [kNFileManagerHidden]"));
    EXPECT_FALSE(log.contains("unknown attribute: [kNFileManagerFileModificationDate]"));
}

TEST(NFileManager, SetAttributesEntries)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    std::string path = directory.join(".hidden");
    ASSERT_TRUE(filetest::writeBytes(path, "x"));

    // An extended attribute is stored under "user." with all its UTF-8 bytes.
    NSmartPtr<NMutableDictionary> entry;
    NMutableDictionary::create(entry);
    entry->setObjectForKey(NSTR("com.example.tag"), NSTR("key"));
    entry->setObjectForKey(NSTR("gr\u00FC\u00DFe \u20AC"), NSTR("value"));
    NSmartPtr<NMutableDictionary> attributes;
    NMutableDictionary::withObjectForKey(entry, kNFileManagerMacOSXExtendedAttribute, attributes);
    EXPECT_EQ(manager->setAttributesOfItemAtPath(attributes, str(path)).m_code, 0);
    char value[64];
    ssize_t size = getxattr(path.c_str(), "user.com.example.tag", value, sizeof value);
    ASSERT_GT(size, 0);
    EXPECT_EQ(std::string(value, size_t(size)), "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");

    // Owner and group set to what they are; the hidden flag follows the name.
    NSmartPtr<NNumber> number;
    attributes->removeAllObjects();
    NNumber::withUnsignedInt(geteuid(), number);
    attributes->setObjectForKey(number, kNFileOwnerAccountID);
    NNumber::withUnsignedInt(getegid(), number);
    attributes->setObjectForKey(number, kNFileGroupOwnerAccountID);
    NNumber::withBool(false, number);
    attributes->setObjectForKey(number, kNFileManagerHidden);
    NLogCapture log;
    EXPECT_EQ(manager->setAttributesOfItemAtPath(attributes, str(path)).m_code, 0);
    EXPECT_TRUE(filetest::exists(path));
    EXPECT_TRUE(log.contains("the hidden flag follows the name"));

    // Mistyped entries end the walk with -5.
    struct Case {
        NString* key;
        NObject* value;
    };
    NSmartPtr<NMutableDictionary> keyOnly;
    NMutableDictionary::withObjectForKey(NSTR("k"), NSTR("key"), keyOnly);
    const Case mistyped[] = {
        { kNFileManagerFileModificationDate, NSTR("yesterday") },
        { kNFileManagerFileCreationDate, NSTR("yesterday") },
        { kNFileManagerMacOSXExtendedAttribute, keyOnly },
        { kNFileManagerMacOSXExtendedAttribute, NSTR("k=v") },
        { kNFilePosixPermissions, NSTR("0644") },
    };
    for (const Case& c : mistyped) {
        SCOPED_TRACE(filetest::text(c.key));
        NMutableDictionary::withObjectForKey(c.value, c.key, attributes);
        EXPECT_EQ(manager->setAttributesOfItemAtPath(attributes, str(path)).m_code, kNResultInvalidArguments);
    }

    // A failing chmod is the answer; the walk goes on.
    NNumber::withUnsignedInt(0600, number);
    NMutableDictionary::withObjectForKey(number, kNFilePosixPermissions, attributes);
    EXPECT_EQ(manager->setAttributesOfItemAtPath(attributes, directory.string("missing")).m_code, kNResultFileNotFound);
    EXPECT_EQ(manager->setAttributesOfItemAtPath(nullptr, str(path)).m_code, kNResultFail);
    EXPECT_EQ(manager->setAttributesOfItemAtPath(attributes, nullptr).m_code, kNResultFail);
}

TEST(NFileManager, RemoveItem)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    std::string tree = directory.join("tree");
    managerBuildTree(tree);
    ASSERT_TRUE(managerMakeSocket(tree + "/sub/sock"));
    ASSERT_TRUE(filetest::writeBytes(directory.join("outside"), "keep"));
    ASSERT_EQ(symlink(directory.join("outside").c_str(), (tree + "/sub/deeper/out").c_str()), 0);

    // FIFOs and sockets go with the rest; a link's destination stays.
    EXPECT_EQ(manager->removeItem(str(tree)).m_code, 0);
    EXPECT_FALSE(filetest::exists(tree));
    EXPECT_EQ(filetest::readBytes(directory.join("outside")), "keep");

    // A link to a directory goes, not the directory.
    ASSERT_EQ(mkdir(directory.join("real").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(directory.join("real/x"), "x"));
    ASSERT_EQ(symlink(directory.join("real").c_str(), directory.join("alias").c_str()), 0);
    EXPECT_EQ(manager->removeItem(directory.string("alias")).m_code, 0);
    EXPECT_FALSE(filetest::exists(directory.join("alias")));
    EXPECT_TRUE(filetest::exists(directory.join("real/x")));

    // A link whose destination is gone is still an item to remove.
    ASSERT_EQ(symlink("nowhere", directory.join("dangling").c_str()), 0);
    EXPECT_EQ(manager->removeItem(directory.string("dangling")).m_code, 0);
    EXPECT_FALSE(filetest::exists(directory.join("dangling")));

    ASSERT_EQ(mkfifo(directory.join("fifo").c_str(), 0600), 0);
    EXPECT_EQ(manager->removeItem(directory.string("fifo")).m_code, 0);
    EXPECT_FALSE(filetest::exists(directory.join("fifo")));
    EXPECT_EQ(manager->removeItem(directory.string("outside")).m_code, 0);

    NLogCapture log;
    EXPECT_EQ(manager->removeItem(directory.string("missing")).m_code, kNResultFileNotFound);
    EXPECT_EQ(manager->removeItem(str("")).m_code, kNResultInvalidArguments);
    EXPECT_EQ(manager->removeItem(nullptr).m_code, kNResultInvalidArguments);
    EXPECT_TRUE(log.contains("item not found."));
    EXPECT_TRUE(log.contains("path invalid!"));
}

TEST(NFileManager, ListingsAndEnumerators)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    std::string odd = std::string("name-\xFF\xFE");
    ASSERT_TRUE(filetest::writeBytes(directory.join("plain"), "x"));
    ASSERT_TRUE(filetest::writeBytes(directory.join(".dot"), "x"));
    ASSERT_TRUE(filetest::writeBytes(directory.join(odd), "x"));
    ASSERT_EQ(mkdir(directory.join("dir").c_str(), 0755), 0);

    NSmartPtr<NMutableArray> names;
    manager->contentsOfDirectory(filetest::str(directory.path()), names, nullptr);
    ASSERT_TRUE(names);
    std::vector<std::string> listed;
    for (uint64_t i = 0; i < names->count(); ++i)
        listed.push_back(filetest::text(NCast<NString>(names->objectAtIndexNoRetain(i))));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = { ".dot", "dir", odd, "plain" };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << "names that are not UTF-8 come back as the same bytes";

    NSmartPtr<NError> error;
    NLogCapture log;
    manager->contentsOfDirectory(directory.string("missing"), names, &error);
    EXPECT_FALSE(names);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kNResultFileNotFound);
    EXPECT_TRUE(log.contains("opendir err 2"));
    error = nullptr;
    manager->contentsOfDirectory(directory.string("plain"), names, &error);
    EXPECT_FALSE(names);
    ASSERT_TRUE(error);
    EXPECT_LT(error->code(), 0);

    NSmartPtr<NDirectoryEnumerator> enumerator;
    manager->enumeratorAtPath(directory.string("missing"), enumerator);
    EXPECT_FALSE(enumerator);
    EXPECT_EQ(manager->createEnumerator(directory.string("missing"), enumerator).m_code, kNResultFileNotFound);
    manager->enumeratorAtPath(directory.string("dir"), enumerator);
    ASSERT_TRUE(enumerator);
    NSmartPtr<NObject> next;
    enumerator->nextObject(next);
    EXPECT_FALSE(next) << "an empty directory ends at once";
}

TEST(NFileManager, CopyKeepsWhatCpArchiveKeeps)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    std::string tree = directory.join("tree");
    managerBuildTree(tree);
    std::map<std::string, std::string> source = managerDescribeTree(tree);

    // The outside reference: GNU cp in archive mode.
    std::string command = "cp -a '" + tree + "' '" + directory.join("by-cp") + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    std::map<std::string, std::string> byCp = managerDescribeTree(directory.join("by-cp"));

    EXPECT_EQ(manager->copyItem(str(tree), directory.string("ours")).m_code, 0);
    std::map<std::string, std::string> ours = managerDescribeTree(directory.join("ours"));
    EXPECT_EQ(ours, byCp);
    EXPECT_EQ(ours, source);

    // Copying onto an existing directory merges into it; files there are
    // replaced.
    ASSERT_TRUE(filetest::writeBytes(directory.join("ours/a.txt"), "changed"));
    ASSERT_TRUE(filetest::writeBytes(directory.join("ours/extra"), "stays"));
    EXPECT_EQ(manager->copyItem(str(tree), directory.string("ours")).m_code, 0);
    EXPECT_EQ(filetest::readBytes(directory.join("ours/a.txt")), "alpha");
    EXPECT_EQ(filetest::readBytes(directory.join("ours/extra")), "stays");

    // A single file and a single link.
    EXPECT_EQ(manager->copyItem(filetest::str(tree + "/a.txt"), directory.string("single")).m_code, 0);
    EXPECT_EQ(filetest::readBytes(directory.join("single")), "alpha");
    EXPECT_EQ(managerXattrs(directory.join("single")), "user.tag=v\xC3\xA4;");
    EXPECT_EQ(manager->copyItem(filetest::str(tree + "/link"), directory.string("linkcopy")).m_code, 0);
    EXPECT_TRUE(S_ISLNK(managerMode(directory.join("linkcopy"))));
}

TEST(NFileManager, CopyRefusals)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    std::string tree = directory.join("tree");
    managerBuildTree(tree);
    NLogCapture log;
    // Into itself or below itself: refused before anything is made.
    EXPECT_EQ(manager->copyItem(str(tree), filetest::str(tree + "/sub/inner")).m_code, kNResultInvalidArguments);
    EXPECT_FALSE(filetest::exists(tree + "/sub/inner"));
    EXPECT_EQ(manager->copyItem(str(tree), filetest::str(tree + "/")).m_code, kNResultInvalidArguments);
    // A file onto itself would truncate it.
    EXPECT_EQ(manager->copyItem(filetest::str(tree + "/a.txt"), filetest::str(tree + "/a.txt")).m_code,
        kNResultInvalidArguments);
    EXPECT_EQ(filetest::readBytes(tree + "/a.txt"), "alpha");
    // A sibling whose name starts like the source is not inside it.
    EXPECT_EQ(manager->copyItem(str(tree), filetest::str(tree + "2")).m_code, 0);

    EXPECT_EQ(manager->copyItem(directory.string("missing"), directory.string("x")).m_code, kNResultFileNotFound);
    EXPECT_EQ(manager->copyItem(str(""), directory.string("x")).m_code, kNResultInvalidArguments);
    EXPECT_EQ(manager->copyItem(str(tree), str("")).m_code, kNResultInvalidArguments);
    EXPECT_EQ(manager->copyItem(filetest::str(tree + "/a.txt"), filetest::str(tree + "/sub")).m_code,
        kNResultFileExists);
    EXPECT_TRUE(log.contains("sourcePath invalid!"));
    EXPECT_TRUE(log.contains("destinationPath invalid!"));
    EXPECT_TRUE(log.contains("copyfile() error: File: no such file or directory."));
}

TEST(NFileManager, MoveItem)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    ASSERT_TRUE(filetest::writeBytes(directory.join("a"), "A"));
    ASSERT_TRUE(filetest::writeBytes(directory.join("b"), "B"));
    EXPECT_EQ(manager->moveItem(directory.string("a"), directory.string("b")).m_code, 0);
    EXPECT_FALSE(filetest::exists(directory.join("a")));
    EXPECT_EQ(filetest::readBytes(directory.join("b")), "A");
    NLogCapture log;
    EXPECT_EQ(manager->moveItem(directory.string("a"), directory.string("c")).m_code, kNResultFileNotFound);
    EXPECT_EQ(manager->moveItem(str(""), directory.string("c")).m_code, kNResultInvalidArguments);
    EXPECT_EQ(manager->moveItem(directory.string("b"), nullptr).m_code, kNResultInvalidArguments);
    EXPECT_TRUE(log.contains("rename() error: File: no such file or directory."));
}

TEST(NFileManager, UnlockAndBookmarks)
{
    TemporaryDirectory directory;
    NSmartPtr<NFileManager> manager = managerShared();
    std::string path = directory.join("item");
    ASSERT_TRUE(filetest::writeBytes(path, "x"));
    EXPECT_EQ(manager->unlockItem(str(path)).m_code, 0);
    EXPECT_EQ(manager->unlockItem(directory.string("missing")).m_code, kNResultFail);

    NSmartPtr<NData> bookmark;
    ASSERT_EQ(manager->sandboxBookmarkDataForPath(str(path), bookmark).m_code, 0);
    ASSERT_TRUE(bookmark);
    NSmartPtr<NString> resolved;
    EXPECT_EQ(manager->resolveBookmark(bookmark, resolved).m_code, 0);
    EXPECT_EQ(filetest::text(resolved), path);
    resolved = nullptr;
    EXPECT_EQ(manager->startAccessingBookmark(bookmark, resolved).m_code, 0);
    EXPECT_EQ(filetest::text(resolved), path);
    EXPECT_EQ(manager->stopAccessingBookmark(bookmark).m_code, 0);

    // A relative path is recorded from the working directory.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(directory.path().c_str()), 0);
    NSmartPtr<NData> relative;
    NResult result = manager->sandboxBookmarkDataForPath(str("item"), relative);
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_EQ(result.m_code, 0);
    EXPECT_EQ(manager->resolveBookmark(relative, resolved).m_code, 0);
    EXPECT_EQ(filetest::text(resolved), path);

    // Gone items, foreign data and planted NULs do not resolve.
    NSmartPtr<NData> foreign;
    NData::withBytes("garbage", 7, foreign);
    std::string planted = std::string("NBookmark1:") + path + std::string("\0/etc", 5);
    NSmartPtr<NData> withNul;
    NData::withBytes(planted.data(), planted.size(), withNul);
    for (NData* data : { foreign.get(), withNul.get(), static_cast<NData*>(nullptr) }) {
        EXPECT_EQ(manager->resolveBookmark(data, resolved).m_code, kNResultFail);
        EXPECT_EQ(manager->stopAccessingBookmark(data).m_code, kNResultFail);
    }
    unlink(path.c_str());
    EXPECT_EQ(manager->startAccessingBookmark(bookmark, resolved).m_code, kNResultFail);
    EXPECT_EQ(manager->sandboxBookmarkDataForPath(str(path), bookmark).m_code, kNResultFail);
}
