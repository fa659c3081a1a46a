#include "filetransfer/QVFileSendContract.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NMutableDictionary> fileEntry(const std::string& path)
{
    NSmartPtr<NMutableDictionary> entry;
    NMutableDictionary::withObjectForKey(filetest::str(path), kQVFileContractPath, entry);
    entry->setInt64ForKey(10, kQVFileContractSize);
    return entry;
}

// An index over the folder: entries in the given order, "native_root" the
// folder unless the root is left out.
NSmartPtr<NMutableDictionary> indexOf(const std::string& root, const std::vector<NSmartPtr<NObject>>& entries)
{
    NSmartPtr<NMutableArray> paths;
    NMutableArray::create(paths);
    for (const NSmartPtr<NObject>& entry : entries)
        paths->addObject(entry);
    NSmartPtr<NMutableDictionary> index;
    NMutableDictionary::withObjectForKey(paths, kQVFileContractPaths, index);
    if (!root.empty())
        index->setObjectForKey(filetest::str(root), kQVFileContractNativeRoot);
    return index;
}

NSmartPtr<QVFileSendContract> newSendContract(NDictionary* index)
{
    NSmartPtr<QVFileSendContract> contract;
    QVFileSendContract::create(contract);
    contract->setIndex(index);
    return contract;
}

// The block's bytes, "<null>" for a failure, "<empty>" for the end mark.
std::string block(QVFileContract* contract, int32_t fileId, int64_t offset, int64_t size)
{
    NSmartPtr<NData> data;
    contract->readBlock(fileId, offset, size, data);
    if (!data)
        return "<null>";
    if (data->length() == 0)
        return "<empty>";
    return data->byteString();
}

class QVFileSendContractTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(filetest::writeBytes(m_folder.join("ten.bin"), "0123456789"));
        ASSERT_EQ(mkdir(m_folder.join("sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("ten.bin", m_folder.join("link").c_str()), 0);
        NSmartPtr<NMutableDictionary> folder;
        NMutableDictionary::withObjectForKey(filetest::str("/sub"), kQVFileContractPath, folder);
        folder->setBoolForKey(true, kQVFileContractIsDirectory);
        NSmartPtr<NMutableDictionary> link;
        NMutableDictionary::withObjectForKey(filetest::str("/link"), kQVFileContractPath, link);
        link->setBoolForKey(true, kQVFileContractIsSymbolicLink);
        link->setObjectForKey(filetest::str("ten.bin"), kQVFileContractDestination);
        NSmartPtr<NMutableDictionary> pathless;
        NMutableDictionary::create(pathless);
        m_index = indexOf(m_folder.path(),
            { fileEntry("/ten.bin").get(), folder.get(), link.get(), filetest::str("/ten.bin").get(), pathless.get() });
    }

    filetest::TemporaryDirectory m_folder;
    NSmartPtr<NMutableDictionary> m_index;
};

TEST_F(QVFileSendContractTest, ReadsBlocksUntilTheEndAndThenClosesTheFile)
{
    NSmartPtr<QVFileSendContract> contract = newSendContract(m_index);
    EXPECT_EQ(block(contract, 0, 0, 4), "0123");
    // Still served from the open file once its name is gone.
    ASSERT_EQ(unlink(m_folder.join("ten.bin").c_str()), 0);
    EXPECT_EQ(block(contract, 0, 8, 4), "89");
    EXPECT_EQ(block(contract, 0, 2, 3), "234") << "every read seeks to its own offset";
    EXPECT_EQ(block(contract, 0, 10, 4), "<empty>");
    // The end closed the file: the next read has to open it again and cannot.
    NLogCapture log;
    EXPECT_EQ(block(contract, 0, 0, 4), "<null>");
    EXPECT_TRUE(log.contains("Filed to open file for id: 0"));
}

TEST_F(QVFileSendContractTest, RefusesWhatNoFileEntryNames)
{
    struct Case {
        const char* name;
        int32_t fileId;
        int64_t offset;
        int64_t size;
        bool opens; // logs the failed open
    };
    const Case cases[] = {
        { "id equal to the entry count", 5, 0, 4, false },
        { "id past the end", 1000, 0, 4, false },
        { "negative id", -1, 0, 4, false },
        { "folder entry", 1, 0, 4, true },
        { "link entry", 2, 0, 4, true },
        { "entry that is no dictionary", 3, 0, 4, false },
        { "entry without a path", 4, 0, 4, false },
        { "negative offset", 0, -1, 4, false },
        { "negative size", 0, 0, -4, false },
    };
    NSmartPtr<QVFileSendContract> contract = newSendContract(m_index);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NLogCapture log;
        EXPECT_EQ(block(contract, c.fileId, c.offset, c.size), "<null>");
        EXPECT_EQ(log.contains("Filed to open file for id"), c.opens) << log.text();
    }
    EXPECT_EQ(block(contract, 0, 0, 4), "0123") << "refusals leave the contract usable";

    NSmartPtr<QVFileSendContract> empty;
    QVFileSendContract::create(empty);
    EXPECT_EQ(block(empty, 0, 0, 4), "<null>") << "no index";
}

TEST_F(QVFileSendContractTest, ClampsTheBlockSize)
{
    std::string big(size_t(kQVFileContractMaxBlockSize) + 100, 'x');
    big.back() = 'y';
    ASSERT_TRUE(filetest::writeBytes(m_folder.join("big.bin"), big));
    NSmartPtr<QVFileSendContract> contract = newSendContract(indexOf(m_folder.path(), { fileEntry("/big.bin").get() }));

    NSmartPtr<NData> data;
    contract->readBlock(0, 0, int64_t(1) << 62, data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), uint64_t(kQVFileContractMaxBlockSize));
    contract->readBlock(0, kQVFileContractMaxBlockSize, kQVFileContractMaxBlockSize, data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), 100u);
    EXPECT_EQ(data->bytes()[99], 'y');
}

TEST_F(QVFileSendContractTest, IndexWithoutRootReadsAbsolutePaths)
{
    NSmartPtr<QVFileSendContract> contract
        = newSendContract(indexOf("", { fileEntry(m_folder.join("ten.bin")).get() }));
    EXPECT_EQ(block(contract, 0, 6, 100), "6789");
}

TEST_F(QVFileSendContractTest, SetIndexAndCloseDropOpenFiles)
{
    struct Case {
        const char* name;
        bool useClose; // otherwise setIndex with the same index
    };
    for (const Case& c : { Case { "setIndex", false }, Case { "close", true } }) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(filetest::writeBytes(m_folder.join("ten.bin"), "0123456789"));
        NSmartPtr<QVFileSendContract> contract = newSendContract(m_index);
        EXPECT_EQ(block(contract, 0, 0, 4), "0123");
        // Replace the file under its name: the open file still reads the old one.
        std::string replacement = m_folder.join("new.bin");
        ASSERT_TRUE(filetest::writeBytes(replacement, "abcdefghij"));
        ASSERT_EQ(rename(replacement.c_str(), m_folder.join("ten.bin").c_str()), 0);
        EXPECT_EQ(block(contract, 0, 4, 4), "4567");
        if (c.useClose)
            EXPECT_EQ(contract->close().m_code, 0);
        else
            contract->setIndex(m_index);
        EXPECT_EQ(block(contract, 0, 4, 4), "efgh") << "opened again, and the index kept";
    }
}

TEST_F(QVFileSendContractTest, BoundsTheFilesKeptOpen)
{
    std::vector<NSmartPtr<NObject>> entries;
    const int count = 20;
    for (int i = 0; i < count; ++i) {
        std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(filetest::writeBytes(m_folder.join(name), "0123456789"));
        entries.push_back(fileEntry("/" + name).get());
    }
    NSmartPtr<QVFileSendContract> contract = newSendContract(indexOf(m_folder.path(), entries));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(block(contract, i, 0, 2), "01");
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(unlink(m_folder.join("f" + std::to_string(i)).c_str()), 0);
    // The most recent files stay open; the earliest were let go.
    for (int i = count - 1; i >= 0; --i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(block(contract, i, 2, 2), i >= 4 ? "23" : "<null>");
    }
}

TEST(QVFileSendContract, ContractBasics)
{
    NSmartPtr<QVFileSendContract> contract;
    QVFileSendContract::create(contract);
    EXPECT_EQ(contract->contractId(), -1);
    EXPECT_STREQ(contract->className(), "QVFileSendContract");
    EXPECT_EQ(NCast<QVFileContract>(contract), contract.get());

    NSmartPtr<NMutableDictionary> index = indexOf("/", {});
    contract->setIndex(index);
    NSmartPtr<NDictionary> got;
    contract->index(got);
    EXPECT_FALSE(got) << "the sending contract does not hand its index out";

    NSmartPtr<NData> data;
    NData::withBytes("x", 1, data);
    EXPECT_EQ(contract->receiveBlock(0, 0, 0, data).m_code, kNResultNotImplemented);
    EXPECT_EQ(contract->startDownload().m_code, kNResultNotImplemented);
    contract->setDataSource(nullptr);
    NSmartPtr<MQVClipboardFileContractDataSource> source;
    contract->dataSource(source);
    EXPECT_FALSE(source);

    contract->setContractId(7);
    EXPECT_EQ(contract->contractId(), 7);
    NSmartPtr<NObject> context;
    contract->context(context);
    EXPECT_FALSE(context);
    contract->setContext(data);
    contract->context(context);
    EXPECT_EQ(context.get(), static_cast<NObject*>(data.get()));
}

} // namespace
