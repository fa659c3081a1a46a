#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class QVFileContractRunner;

// What a receiving file contract needs from whoever carries its requests to
// the machine holding the sending contract (the clipboard server). Receiving
// contracts call it without a lock of their own held.
class MQVClipboardFileContractDataSource : public MObject {
    N_INTERFACE(MQVClipboardFileContractDataSource, MObject)
public:
    // Asks for `size` bytes of file `fileId` from `offset`; the block comes
    // back later through the contract's receiveBlock. 0 when the request was
    // sent, a negative code otherwise.
    virtual NResult requestBlock(int32_t contractId, int32_t fileId, int32_t blockId, int64_t offset,
        int64_t size) = 0;
    // Tells the other side that the contract is closed.
    virtual NResult closeContract(int32_t contractId) = 0;
    // Keeps the runner (retained) until it reports that it has finished.
    virtual void addRunner(QVFileContractRunner* runner) = 0;
};
