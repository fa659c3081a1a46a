#include "filetransfer/QVFileSendContract.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"

#define kModule "QVFileSendContract"

namespace {

// Files kept open at once. The other machine names the file of every
// request, so without a bound it could hold a descriptor for each file of a
// large index; a file closed early is opened again by its next read.
constexpr size_t kSendContractMaxOpenFiles = 16;

} // namespace

QVFileSendContract::QVFileSendContract()
{
    NFileManager::sharedInstance(m_fileManager);
}

QVFileSendContract::~QVFileSendContract()
{
    closeAllFiles();
}

void QVFileSendContract::create(NSmartPtr<QVFileSendContract>& out)
{
    out = NMakeObject<QVFileSendContract>();
}

void QVFileSendContract::setIndex(NDictionary* index)
{
    closeAllFiles();
    m_paths = nullptr;
    m_index = index;
    if (index)
        index->getArray(kQVFileContractPaths, m_paths);
}

NResult QVFileSendContract::receiveBlock(int32_t reserved, int32_t fileId, int64_t offset, NData* data)
{
    return NResult { kNResultNotImplemented };
}

NResult QVFileSendContract::close()
{
    closeAllFiles();
    return NResult { kNResultOK };
}

void QVFileSendContract::dataSource(NSmartPtr<MQVClipboardFileContractDataSource>& out)
{
    out = nullptr;
}

void QVFileSendContract::closeFile(int32_t fileId)
{
    auto found = m_openFiles.find(fileId);
    if (found == m_openFiles.end())
        return;
    NSmartPtr<NFileHandle> file = found->second;
    m_openFiles.erase(found);
    (void)file->close();
}

void QVFileSendContract::closeAllFiles()
{
    for (auto& [fileId, file] : m_openFiles)
        (void)file->close();
    m_openFiles.clear();
}

void QVFileSendContract::openFile(int32_t fileId, NSmartPtr<NFileHandle>& out)
{
    out = nullptr;
    auto found = m_openFiles.find(fileId);
    if (found != m_openFiles.end()) {
        out = found->second;
        return;
    }
    if (fileId < 0 || uint64_t(fileId) >= m_paths->count())
        return;
    NDictionary* entry = NCast<NDictionary>(m_paths->objectAtIndexNoRetain(uint64_t(fileId)));
    NSmartPtr<NString> path;
    if (entry)
        entry->getString(kQVFileContractPath, path);
    if (!path)
        return;
    NSmartPtr<NString> root;
    m_index->getString(kQVFileContractNativeRoot, root);
    if (!root)
        NString::emptyString(root);
    NSmartPtr<NString> localPath;
    root->stringByAppendingPathComponent(path, localPath);
    // Only file entries are served: a folder has no bytes, and a link is
    // recreated from its stored target, so reading through it could hand
    // out a file that was never offered.
    bool isFile = !entry->boolForKey(kQVFileContractIsDirectory) && !entry->boolForKey(kQVFileContractIsSymbolicLink);
    NSmartPtr<NFileHandle> file;
    if (!isFile || !m_fileManager || m_fileManager->openFileForReading(localPath, file).failed() || !file) {
        NLog(kModule, this, 3, "Filed to open file for id: %d", fileId);
        return;
    }
    if (m_openFiles.size() >= kSendContractMaxOpenFiles)
        closeFile(m_openFiles.begin()->first); // files are fetched in id order: the lowest is done
    m_openFiles[fileId] = file;
    out = file;
}

void QVFileSendContract::readBlock(int32_t fileId, int64_t offset, int64_t size, NSmartPtr<NData>& out)
{
    out = nullptr;
    if (!m_paths)
        return;
    // Offsets and sizes come from the other machine's request: nothing is
    // allocated beyond one block, and a negative value is a broken request.
    if (offset < 0 || size < 0) {
        NLog(kModule, this, 1, "block request refused: file %d offset %lld size %lld", fileId,
            (long long)offset, (long long)size);
        return;
    }
    if (size > kQVFileContractMaxBlockSize)
        size = kQVFileContractMaxBlockSize;

    NSmartPtr<NFileHandle> file;
    openFile(fileId, file);
    if (!file)
        return;

    NResult sought = file->seek(offset);
    if (sought.failed()) {
        NLog(kModule, this, 3, "Filed to seek file for id: %d", fileId);
        if (sought.m_code != kNResultEOF)
            return;
        closeFile(fileId);
        NData::withBytes(nullptr, 0, out);
        return;
    }

    NSmartPtr<NMutableData> block;
    NMutableData::withLength(uint64_t(size), block);
    uint64_t count = 0;
    NResult read = file->read(block->mutableBytes(), uint64_t(size), &count);
    if (read.ok() || count > 0) {
        block->setLength(count);
        out = block.get();
        return;
    }
    if (read.m_code != kNResultEOF)
        return;
    closeFile(fileId);
    NData::withBytes(nullptr, 0, out);
}
