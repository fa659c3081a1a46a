#pragma once

#include <cstdint>
#include <map>

#include "filetransfer/QVFileContract.h"

class NArray;
class NFileHandle;
class NFileManager;

// The sending side of a file contract: serves block reads by file id from
// the local files its index describes. A file opened by one read stays open
// for the next until its end is reached, the index changes or the contract
// is closed.
//
// No lock of its own: the clipboard server calls it under its own lock.
class QVFileSendContract : public QVFileContract {
    N_CLASS(QVFileSendContract, QVFileContract)
public:
    QVFileSendContract();
    ~QVFileSendContract() override;

    // A new contract with id -1 (not made through the class factory).
    static void create(NSmartPtr<QVFileSendContract>& out);

    void contractIdChanged(int32_t contractId) override { }
    // Closes every open file and keeps the index (null allowed).
    void setIndex(NDictionary* index) override;
    NResult receiveBlock(int32_t reserved, int32_t fileId, int64_t offset, NData* data) override;
    // Closes every open file; the index stays. Answers 0.
    NResult close() override;
    void setDataSource(MQVClipboardFileContractDataSource* source) override { }
    void dataSource(NSmartPtr<MQVClipboardFileContractDataSource>& out) override;
    // A request larger than kQVFileContractMaxBlockSize gets that much; a
    // negative offset or size is refused with null, as is a file id outside
    // the index, a folder or link entry, or a file that cannot be opened.
    void readBlock(int32_t fileId, int64_t offset, int64_t size, NSmartPtr<NData>& out) override;

private:
    // The open file of the id, opened now when it is not yet; null when the
    // id names no entry with a path or the file cannot be opened.
    void openFile(int32_t fileId, NSmartPtr<NFileHandle>& out);
    void closeFile(int32_t fileId);
    void closeAllFiles();

    std::map<int32_t, NSmartPtr<NFileHandle>> m_openFiles;
    NSmartPtr<NArray> m_paths;
    NSmartPtr<NDictionary> m_index;
    NSmartPtr<NFileManager> m_fileManager;
};
