#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class MQVClipboardFileContractDataSource;
class NCondition;
class NData;

// One file of a receiving contract read as a blocking stream: a read takes
// the blocks that arrived for its position and, when none fits, asks the
// data source for the next block and waits for it.
//
// Blocks arrive on the data source's thread (addBlock); any one thread
// reads. m_mutex guards everything; it is let go around requestBlock.
class QVFileContractStreamMac : public NObject {
    N_CLASS(QVFileContractStreamMac, NObject)
public:
    // Blocks kept waiting for a reader; an older one goes when more come.
    static constexpr size_t kMaxKeptBlocks = 16;

    QVFileContractStreamMac(MQVClipboardFileContractDataSource* dataSource, int32_t contractId, int32_t fileId,
        int32_t blockId, int64_t fileSize);
    ~QVFileContractStreamMac() override;

    // A block of the file at `offset`, while the stream is open; an empty
    // block marks the end of the file.
    void addBlock(NData* data, int64_t offset);
    // Drops the blocks and the data source and wakes the reader.
    void close();
    // Fills the buffer from the position on: 0 once it is full or the file
    // ends within it (`count` says how much came); -103 at or past the end
    // or when the other side ends the file early, -1 once closed, -3 when
    // the reading thread is cancelled while it waits, or the request's
    // failure.
    NResult read(void* buffer, uint64_t length, uint64_t* count);
    int64_t position();

private:
    struct Block {
        NSmartPtr<NData> data;
        int64_t offset;
    };

    NMutexInlineRec m_mutex;
    NSmartPtr<NCondition> m_condition;
    NSmartPtr<MQVClipboardFileContractDataSource> m_dataSource;
    const int64_t m_size;
    int64_t m_position = 0;
    const int32_t m_contractId;
    const int32_t m_fileId;
    const int32_t m_blockId;
    std::vector<Block> m_blocks;
};
