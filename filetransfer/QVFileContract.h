#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NString.h"

class MQVClipboardFileContractDataSource;
class NData;
class NDictionary;

// Keys of a file-contract index. The index is a dictionary: "paths" holds
// one entry dictionary per file, folder and symbolic link (an entry's
// position is its file id), "native_root" the common root folder on the
// sending machine and "root" an optional root named by whoever built the
// index. Entries carry "path" (relative to the root) and either "is_dir",
// "is_sym" with "dest" (the link's stored target), or "size" with the
// file's dates and permissions under the file manager's attribute names.
#define kQVFileContractPaths NSTR("paths")
#define kQVFileContractNativeRoot NSTR("native_root")
#define kQVFileContractRoot NSTR("root")
#define kQVFileContractPath NSTR("path")
#define kQVFileContractIsDirectory NSTR("is_dir")
#define kQVFileContractIsSymbolicLink NSTR("is_sym")
#define kQVFileContractDestination NSTR("dest")
#define kQVFileContractSize NSTR("size")

// The largest block one request may fetch.
constexpr int64_t kQVFileContractMaxBlockSize = 1048576;

// An agreement, named by a 32-bit id, that the files described by an index
// can be fetched block by block. The sending side serves blocks from its
// local files (QVFileSendContract); the receiving side is the platform's
// implementation, registered with the class factory under "QVFileContract",
// which fetches the blocks through its data source and writes the files.
class QVFileContract : public NObject {
    N_CLASS(QVFileContract, NObject)
public:
    ~QVFileContract() override;

    // A new receiving contract from the first registered implementation;
    // null when none is registered.
    static void create(NSmartPtr<QVFileContract>& out);

    // Calls contractIdChanged before the id is stored.
    void setContractId(int32_t contractId);
    int32_t contractId() const { return m_contractId; }

    virtual void contractIdChanged(int32_t contractId) = 0;
    virtual void setContext(NObject* context);
    virtual void context(NSmartPtr<NObject>& out);
    virtual void setIndex(NDictionary* index) = 0;
    // Null here.
    virtual void index(NSmartPtr<NDictionary>& out);
    // One received block, on receiving contracts. The first argument is not
    // read by any contract.
    virtual NResult receiveBlock(int32_t reserved, int32_t fileId, int64_t offset, NData* data) = 0;
    virtual NResult close() = 0;
    virtual void setDataSource(MQVClipboardFileContractDataSource* source) = 0;
    virtual void dataSource(NSmartPtr<MQVClipboardFileContractDataSource>& out) = 0;
    // The bytes of one block, on sending contracts: at most `size` bytes,
    // empty at the end of the file, null on failure.
    virtual void readBlock(int32_t fileId, int64_t offset, int64_t size, NSmartPtr<NData>& out) = 0;
    // -7 here.
    virtual NResult startDownload();
    // True while a receiving contract moves its files (the person chose
    // where they go and the download has not ended); false here.
    virtual bool isDownloading();

protected:
    QVFileContract();

private:
    int32_t m_contractId = -1;
    NSmartPtr<NObject> m_context;
};
