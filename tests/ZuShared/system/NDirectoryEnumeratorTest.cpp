#include "ZuShared/system/NDirectoryEnumeratorPosix.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/system/NFileManager.h"
#include "tests/ZuShared/system/FileTestSupport.h"

using filetest::TemporaryDirectory;

namespace {

struct EnumeratedEntry {
    std::string type;
    int64_t size;
    int64_t attributeSize;
    std::string attributeType;
};

std::map<std::string, EnumeratedEntry> enumerateAll(NDirectoryEnumerator* enumerator)
{
    std::map<std::string, EnumeratedEntry> entries;
    for (;;) {
        NSmartPtr<NString> name;
        enumerator->nextString(name);
        if (!name)
            break;
        NSmartPtr<NDictionary> attributes;
        enumerator->currentAttributes(attributes);
        NSmartPtr<NString> attributeType;
        if (attributes)
            attributes->stringForKey(kNFileManagerFileType, attributeType);
        // Asked twice: the second answer comes from what was kept.
        EXPECT_EQ(enumerator->currentSize(), enumerator->currentSize());
        entries[filetest::text(name)] = { filetest::text(enumerator->currentFileType()), enumerator->currentSize(),
            attributes ? attributes->int64ForKey(kNFileManagerFileSize) : -1, filetest::text(attributeType) };
    }
    return entries;
}

} // namespace

TEST(NDirectoryEnumerator, EntriesTypesSizesAndAttributes)
{
    TemporaryDirectory directory;
    ASSERT_TRUE(filetest::writeBytes(directory.join("file"), "12345"));
    ASSERT_TRUE(filetest::writeBytes(directory.join(".dot"), ""));
    ASSERT_EQ(mkdir(directory.join("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file-that-is-not-there", directory.join("link").c_str()), 0);
    ASSERT_EQ(mkfifo(directory.join("fifo").c_str(), 0600), 0);
    int socketDescriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string socketPath = directory.join("sock");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(socketDescriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(socketDescriptor);

    NSmartPtr<NFileManager> manager;
    NFileManager::sharedInstance(manager);
    NSmartPtr<NDirectoryEnumerator> enumerator;
    // A trailing slash on the directory changes nothing.
    ASSERT_EQ(manager->createEnumerator(filetest::str(directory.path() + "/"), enumerator).m_code, 0);
    EXPECT_STREQ(enumerator->className(), "NDirectoryEnumeratorPosix");
    EXPECT_NE(NCast<NEnumerator>(enumerator), nullptr);
    std::map<std::string, EnumeratedEntry> entries = enumerateAll(enumerator);

    EXPECT_EQ(entries.size(), 6u) << "\".\" and \"..\" never appear";
    EXPECT_EQ(entries.count("."), 0u);
    EXPECT_EQ(entries.count(".."), 0u);
    // The types come from the directory entries (ext4 and tmpfs report them).
    EXPECT_EQ(entries["file"].type, "kNFileManagerFileTypeRegular");
    EXPECT_EQ(entries["file"].size, 5);
    EXPECT_EQ(entries["file"].attributeSize, 5);
    EXPECT_EQ(entries[".dot"].type, "kNFileManagerFileTypeRegular");
    EXPECT_EQ(entries[".dot"].size, 0);
    EXPECT_EQ(entries["dir"].type, "kNFileManagerFileTypeDirectory");
    EXPECT_EQ(entries["link"].type, "kNFileManagerFileTypeSymbolicLink");
    EXPECT_EQ(entries["link"].size, int64_t(strlen("file-that-is-not-there"))) << "a link's own size";
    EXPECT_EQ(entries["link"].attributeType, "kNFileManagerFileTypeSymbolicLink");
    EXPECT_EQ(entries["fifo"].type, "kNFileManagerFileTypeFIFO");
    EXPECT_EQ(entries["sock"].type, "kNFileManagerFileTypeSocket");
    EXPECT_EQ(entries["sock"].attributeType, "kNFileManagerFileTypeSocket");

    // Past the end it keeps answering null, and asks about nothing.
    NSmartPtr<NObject> next;
    enumerator->nextObject(next);
    EXPECT_FALSE(next);
    EXPECT_EQ(enumerator->currentSize(), -1);
    NSmartPtr<NDictionary> attributes;
    enumerator->currentAttributes(attributes);
    EXPECT_FALSE(attributes);
}

TEST(NDirectoryEnumerator, VanishedEntryCannotBeExamined)
{
    TemporaryDirectory directory;
    ASSERT_TRUE(filetest::writeBytes(directory.join("only"), "x"));
    NSmartPtr<NFileManager> manager;
    NFileManager::sharedInstance(manager);
    NSmartPtr<NDirectoryEnumerator> enumerator;
    manager->enumeratorAtPath(filetest::str(directory.path()), enumerator);
    ASSERT_TRUE(enumerator);
    NSmartPtr<NString> name;
    enumerator->nextString(name);
    ASSERT_TRUE(name);
    unlink(directory.join("only").c_str());
    EXPECT_EQ(enumerator->currentSize(), -1);
    NSmartPtr<NDictionary> attributes;
    enumerator->currentAttributes(attributes);
    EXPECT_FALSE(attributes);
}

TEST(NDirectoryEnumerator, EntryTypeBytes)
{
    struct Case {
        unsigned entryType;
        const char* type;
    };
    const Case cases[] = {
        { DT_FIFO, "kNFileManagerFileTypeFIFO" },
        { DT_CHR, "kNFileManagerFileTypeCharacterSpecial" },
        { DT_DIR, "kNFileManagerFileTypeDirectory" },
        { DT_BLK, "kNFileManagerFileTypeBlockSpecial" },
        { DT_REG, "kNFileManagerFileTypeRegular" },
        { DT_LNK, "kNFileManagerFileTypeSymbolicLink" },
        { DT_SOCK, "kNFileManagerFileTypeSocket" },
        // A file system that reports no type gives "unknown", even for a
        // regular file: no system call is made to find out.
        { DT_UNKNOWN, "kNFileManagerFileTypeUnknown" },
        { 3, "kNFileManagerFileTypeUnknown" },
        { 5, "kNFileManagerFileTypeUnknown" },
        { 7, "kNFileManagerFileTypeUnknown" },
        { 9, "kNFileManagerFileTypeUnknown" },
        { 11, "kNFileManagerFileTypeUnknown" },
        { DT_WHT, "kNFileManagerFileTypeUnknown" },
        { 200, "kNFileManagerFileTypeUnknown" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryType);
        EXPECT_EQ(filetest::text(NDirectoryEnumeratorPosix::fileTypeForEntryType(c.entryType)), c.type);
    }
}
