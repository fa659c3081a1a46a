#include "filetransfer/QVFileContractStreamMac.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NThread.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "filetransfer/QVFileContract.h"

#define kModule "QVFileContractStreamMac"

namespace {

// How often a waiting reader looks whether its thread was cancelled.
constexpr double kStreamCancelPollSeconds = 0.1;

} // namespace

QVFileContractStreamMac::QVFileContractStreamMac(MQVClipboardFileContractDataSource* dataSource,
    int32_t contractId, int32_t fileId, int32_t blockId, int64_t fileSize)
    : m_condition(NMakeObject<NCondition>())
    , m_dataSource(dataSource)
    , m_size(fileSize)
    , m_contractId(contractId)
    , m_fileId(fileId)
    , m_blockId(blockId)
{
}

QVFileContractStreamMac::~QVFileContractStreamMac() = default;

void QVFileContractStreamMac::addBlock(NData* data, int64_t offset)
{
    NMutexLocker locker(m_mutex);
    if (!m_dataSource)
        return;
    if (m_blocks.size() >= kMaxKeptBlocks)
        m_blocks.erase(m_blocks.begin());
    m_blocks.push_back(Block { data, offset });
    m_condition->broadcast();
}

void QVFileContractStreamMac::close()
{
    NSmartPtr<MQVClipboardFileContractDataSource> source;
    NMutexLocker locker(m_mutex);
    m_blocks.clear();
    source = std::move(m_dataSource);
    m_dataSource = nullptr;
    m_condition->broadcast();
    locker.unlock();
}

int64_t QVFileContractStreamMac::position()
{
    NMutexLocker locker(m_mutex);
    return m_position;
}

NResult QVFileContractStreamMac::read(void* buffer, uint64_t length, uint64_t* count)
{
    uint64_t filled = 0;
    if (count)
        *count = 0;
    NMutexLocker locker(m_mutex);
    if (m_position >= m_size)
        return NResult { kNResultEOF };
    if (!m_dataSource)
        return NResult { kNResultFail };
    if (length == 0)
        return NResult { kNResultOK };
    if (!buffer)
        return NResult { kNResultInvalidArguments };
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (filled < length && m_position < m_size) {
        if (!m_dataSource)
            return NResult { kNResultFail };
        // The newest block first; blocks for other positions are of no use.
        bool copied = false;
        while (!m_blocks.empty() && !copied) {
            Block block = std::move(m_blocks.back());
            m_blocks.pop_back();
            if (block.offset != m_position)
                continue;
            uint64_t available = block.data ? block.data->length() : 0;
            if (available == 0)
                return NResult { kNResultEOF };
            uint64_t take = std::min(available, length - filled);
            std::memcpy(out + filled, block.data->bytes(), take);
            filled += take;
            m_position += int64_t(take);
            if (count)
                *count = filled;
            // What did not fit stays for the next read.
            if (take < available) {
                NSmartPtr<NData> rest;
                NData::withBytes(block.data->bytes() + take, available - take, rest);
                m_blocks.push_back(Block { rest, m_position });
            }
            copied = true;
        }
        if (copied)
            continue;
        NSmartPtr<MQVClipboardFileContractDataSource> source = m_dataSource;
        int64_t size = int64_t(std::min<uint64_t>(length - filled, uint64_t(kQVFileContractMaxBlockSize)));
        int64_t position = m_position;
        locker.unlock();
        NResult requested = source->requestBlock(m_contractId, m_fileId, m_blockId, position, size);
        locker.relock();
        if (requested.failed())
            return requested;
        while (m_blocks.empty() && m_dataSource) {
            if (NThread::isCurrentThreadCancelled())
                return NResult { kNResultCancelled };
            (void)m_condition->waitWithTimeout(m_mutex, kStreamCancelPollSeconds);
        }
    }
    return NResult { kNResultOK };
}
