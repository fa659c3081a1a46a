#include "filetransfer/QVPClipboardMessages.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVClipboard.h"

#define kModule "QVPClipboardMessages"

NResult encodeClipboardRecord(MDataEncoder* encoder, QVClipboard* clipboard, int32_t field)
{
    NSmartPtr<MDataEncoder> record;
    encoder->createSubEncoder(record);
    NSmartPtr<NArray> types;
    if (clipboard)
        clipboard->types(types);
    for (uint64_t i = 0; types && i < types->count(); ++i) {
        NString* type = NCast<NString>(types->objectAtIndexNoRetain(i));
        NResult written = record->encodeString(type, 0);
        if (written.failed())
            return written;
        NSmartPtr<NData> data;
        clipboard->dataForType(type, data);
        written = data ? record->encodeBytes(data->bytes(), data->length(), 1) : record->encodeBytes(nullptr, 0, 1);
        if (written.failed())
            return written;
    }
    return encoder->encodeSubEncoder(record, field);
}

NResult decodeClipboardRecord(MDataDecoder* decoder, NSmartPtr<QVClipboard>& out, int32_t field)
{
    QVClipboard::create(out);
    NSmartPtr<MDataDecoder> record;
    NResult opened = decoder->decodeSubDecoder(record, field, 0);
    if (opened.failed())
        return opened;
    NSmartPtr<NMutableDictionary> items;
    NMutableDictionary::create(items);
    uint64_t count = record->countOfField(0);
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NString> type;
        NResult read = record->decodeString(type, 0, int32_t(i));
        if (read.failed())
            return read;
        NSmartPtr<NData> data;
        read = record->decodeData(data, 1, int32_t(i));
        if (read.failed())
            return read;
        NSmartPtr<NMutableDictionary> item;
        NMutableDictionary::create(item);
        if (data && data->length() > 0)
            item->setObjectForKey(data, kQVClipboardItemData);
        items->setObjectForKey(item, type);
    }
    out->setItems(items, QVClipboard::FileTypes::Keep);
    return NResult { kNResultOK };
}

NResult QVPClipboardEncodeCapabilities(MDataEncoder* encoder, NDictionary* capabilities)
{
    if (!capabilities)
        return NResult { kNResultOK };
    NSmartPtr<NMutableArray> keys;
    capabilities->allKeys(keys);
    for (uint64_t i = 0; i < keys->count(); ++i) {
        NObject* key = keys->objectAtIndexNoRetain(i);
        NResult written = encoder->encodeString(NCast<NString>(key), 1);
        if (written.failed())
            return written;
        NSmartPtr<NObject> value;
        capabilities->objectForKey(key, value);
        written = encoder->encodeObject(value, 2);
        if (written.failed())
            return written;
    }
    return NResult { kNResultOK };
}

NResult QVPClipboardDecodeCapabilities(MDataDecoder* decoder, NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NMutableDictionary> capabilities;
    NMutableDictionary::create(capabilities);
    uint64_t count = decoder->countOfField(1);
    NResult result;
    if (count != decoder->countOfField(2)) {
        NLog(kModule, nullptr, kNLogLevelWarn, "capabilities with %llu keys and %llu values refused",
            (unsigned long long)count, (unsigned long long)decoder->countOfField(2));
        result = NResult { kNResultFail };
        count = 0;
    }
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NString> key;
        result = decoder->decodeString(key, 1, int32_t(i));
        if (result.failed())
            break;
        NSmartPtr<NObject> value;
        result = decoder->decodeObject(value, 2, int32_t(i));
        if (result.failed())
            break;
        capabilities->setObjectForKey(value, key);
    }
    out = capabilities.get();
    return result;
}

// Client and server capabilities.

QVPClipboardMessageClientCaps::QVPClipboardMessageClientCaps() = default;

QVPClipboardMessageClientCaps::QVPClipboardMessageClientCaps(NDictionary* capabilities)
    : m_capabilities(capabilities)
{
}

QVPClipboardMessageClientCaps::~QVPClipboardMessageClientCaps() = default;

NResult QVPClipboardMessageClientCaps::encode(MDataEncoder* encoder)
{
    NResult written = QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageClientCaps);
    if (written.failed())
        return written;
    return QVPClipboardEncodeCapabilities(encoder, m_capabilities);
}

NResult QVPClipboardMessageClientCaps::decode(MDataDecoder* decoder)
{
    return QVPClipboardDecodeCapabilities(decoder, m_capabilities);
}

QVPClipboardMessageServerCaps::QVPClipboardMessageServerCaps() = default;

QVPClipboardMessageServerCaps::QVPClipboardMessageServerCaps(NDictionary* capabilities)
    : m_capabilities(capabilities)
{
}

QVPClipboardMessageServerCaps::~QVPClipboardMessageServerCaps() = default;

NResult QVPClipboardMessageServerCaps::encode(MDataEncoder* encoder)
{
    NResult written = QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageServerCaps);
    if (written.failed())
        return written;
    return QVPClipboardEncodeCapabilities(encoder, m_capabilities);
}

NResult QVPClipboardMessageServerCaps::decode(MDataDecoder* decoder)
{
    return QVPClipboardDecodeCapabilities(decoder, m_capabilities);
}

// Promises, data requests and data.

namespace {

NResult clipboardMessageEncodeTransaction(MDataEncoder* encoder, uint8_t type, uint32_t transactionId,
    QVClipboard* clipboard)
{
    NResult written = QVPChannelMessageEncodeType(encoder, type);
    if (written.failed())
        return written;
    written = encoder->encodeUInt32(transactionId, 1);
    if (written.failed())
        return written;
    return encodeClipboardRecord(encoder, clipboard, 2);
}

NResult clipboardMessageDecodeTransaction(MDataDecoder* decoder, uint32_t& transactionId,
    NSmartPtr<QVClipboard>& clipboard)
{
    NResult read = decoder->decodeUInt32(transactionId, 1, 0);
    if (read.failed())
        return read;
    return decodeClipboardRecord(decoder, clipboard, 2);
}

} // namespace

QVPClipboardMessagePromises::QVPClipboardMessagePromises() = default;

QVPClipboardMessagePromises::QVPClipboardMessagePromises(uint32_t transactionId, QVClipboard* clipboard)
    : m_transactionId(transactionId)
    , m_clipboard(clipboard)
{
}

QVPClipboardMessagePromises::~QVPClipboardMessagePromises() = default;

NResult QVPClipboardMessagePromises::encode(MDataEncoder* encoder)
{
    NResult written = clipboardMessageEncodeTransaction(encoder, kQVPClipboardMessagePromises, m_transactionId,
        m_clipboard);
    if (written.failed())
        return written;
    return encoder->encodeInt32(m_fileContractId, 3);
}

NResult QVPClipboardMessagePromises::decode(MDataDecoder* decoder)
{
    NResult read = clipboardMessageDecodeTransaction(decoder, m_transactionId, m_clipboard);
    if (read.failed())
        return read;
    if (decoder->countOfField(3) == 0)
        return read;
    return decoder->decodeInt32(m_fileContractId, 3, 0);
}

QVPClipboardMessageDataRequest::QVPClipboardMessageDataRequest() = default;

QVPClipboardMessageDataRequest::QVPClipboardMessageDataRequest(uint32_t transactionId, QVClipboard* clipboard)
    : m_transactionId(transactionId)
    , m_clipboard(clipboard)
{
}

QVPClipboardMessageDataRequest::~QVPClipboardMessageDataRequest() = default;

NResult QVPClipboardMessageDataRequest::encode(MDataEncoder* encoder)
{
    return clipboardMessageEncodeTransaction(encoder, kQVPClipboardMessageDataRequest, m_transactionId, m_clipboard);
}

NResult QVPClipboardMessageDataRequest::decode(MDataDecoder* decoder)
{
    return clipboardMessageDecodeTransaction(decoder, m_transactionId, m_clipboard);
}

QVPClipboardMessageData::QVPClipboardMessageData() = default;

QVPClipboardMessageData::QVPClipboardMessageData(uint32_t transactionId, QVClipboard* clipboard)
    : m_transactionId(transactionId)
    , m_clipboard(clipboard)
{
}

QVPClipboardMessageData::~QVPClipboardMessageData() = default;

NResult QVPClipboardMessageData::encode(MDataEncoder* encoder)
{
    return clipboardMessageEncodeTransaction(encoder, kQVPClipboardMessageData, m_transactionId, m_clipboard);
}

NResult QVPClipboardMessageData::decode(MDataDecoder* decoder)
{
    return clipboardMessageDecodeTransaction(decoder, m_transactionId, m_clipboard);
}

// Status.

QVPClipboardMessageStatus::QVPClipboardMessageStatus() = default;

QVPClipboardMessageStatus::QVPClipboardMessageStatus(uint32_t transactionId, uint8_t status)
    : m_transactionId(transactionId)
    , m_status(status)
{
}

QVPClipboardMessageStatus::~QVPClipboardMessageStatus() = default;

NResult QVPClipboardMessageStatus::encode(MDataEncoder* encoder)
{
    NResult written = QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageStatus);
    if (written.failed())
        return written;
    written = encoder->encodeUInt32(m_transactionId, 1);
    if (written.failed())
        return written;
    return encoder->encodeUInt8(m_status, 2);
}

NResult QVPClipboardMessageStatus::decode(MDataDecoder* decoder)
{
    NResult read = decoder->decodeUInt32(m_transactionId, 1, 0);
    if (read.failed())
        return read;
    return decoder->decodeUInt8(m_status, 2, 0);
}

// File contracts.

QVPClipboardMessageFileContractBlock::QVPClipboardMessageFileContractBlock() = default;

QVPClipboardMessageFileContractBlock::QVPClipboardMessageFileContractBlock(int32_t fileId, int32_t contractId,
    int32_t blockId, int8_t state, int64_t offset, NData* data)
    : m_fileId(fileId)
    , m_contractId(contractId)
    , m_blockId(blockId)
    , m_state(state)
    , m_offset(offset)
    , m_data(data)
{
}

QVPClipboardMessageFileContractBlock::~QVPClipboardMessageFileContractBlock() = default;

NResult QVPClipboardMessageFileContractBlock::encode(MDataEncoder* encoder)
{
    NResult written = QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageFileContractBlock);
    if (written.ok())
        written = encoder->encodeInt32(m_fileId, 1);
    if (written.ok())
        written = encoder->encodeInt32(m_contractId, 2);
    if (written.ok())
        written = encoder->encodeInt32(m_blockId, 3);
    if (written.ok())
        written = encoder->encodeInt8(m_state, 4);
    if (written.ok())
        written = encoder->encodeInt64(m_offset, 5);
    if (written.ok() && m_data)
        written = encoder->encodeBytes(m_data->bytes(), m_data->length(), 6);
    return written;
}

NResult QVPClipboardMessageFileContractBlock::decode(MDataDecoder* decoder)
{
    NResult read = decoder->decodeInt32(m_fileId, 1, 0);
    if (read.ok())
        read = decoder->decodeInt32(m_contractId, 2, 0);
    if (read.ok())
        read = decoder->decodeInt32(m_blockId, 3, 0);
    if (read.ok())
        read = decoder->decodeInt8(m_state, 4, 0);
    if (read.ok())
        read = decoder->decodeInt64(m_offset, 5, 0);
    if (read.ok() && decoder->countOfField(6) > 0)
        read = decoder->decodeData(m_data, 6, 0);
    return read;
}

QVPClipboardMessageFileContractBlockRequest::QVPClipboardMessageFileContractBlockRequest() = default;

QVPClipboardMessageFileContractBlockRequest::QVPClipboardMessageFileContractBlockRequest(int32_t fileId,
    int32_t contractId, int32_t blockId, int64_t size, int64_t offset)
    : m_fileId(fileId)
    , m_contractId(contractId)
    , m_blockId(blockId)
    , m_size(size)
    , m_offset(offset)
{
}

QVPClipboardMessageFileContractBlockRequest::~QVPClipboardMessageFileContractBlockRequest() = default;

NResult QVPClipboardMessageFileContractBlockRequest::encode(MDataEncoder* encoder)
{
    NResult written = QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageFileContractBlockRequest);
    if (written.ok())
        written = encoder->encodeInt32(m_fileId, 1);
    if (written.ok())
        written = encoder->encodeInt32(m_contractId, 2);
    if (written.ok())
        written = encoder->encodeInt32(m_blockId, 3);
    if (written.ok())
        written = encoder->encodeInt64(m_size, 4);
    if (written.ok())
        written = encoder->encodeInt64(m_offset, 5);
    return written;
}

NResult QVPClipboardMessageFileContractBlockRequest::decode(MDataDecoder* decoder)
{
    NResult read = decoder->decodeInt32(m_fileId, 1, 0);
    if (read.ok())
        read = decoder->decodeInt32(m_contractId, 2, 0);
    if (read.ok())
        read = decoder->decodeInt32(m_blockId, 3, 0);
    if (read.ok())
        read = decoder->decodeInt64(m_size, 4, 0);
    if (read.ok())
        read = decoder->decodeInt64(m_offset, 5, 0);
    return read;
}

QVPClipboardMessageFileContractClose::QVPClipboardMessageFileContractClose() = default;

QVPClipboardMessageFileContractClose::QVPClipboardMessageFileContractClose(int32_t contractId)
    : m_contractId(contractId)
{
}

QVPClipboardMessageFileContractClose::~QVPClipboardMessageFileContractClose() = default;

NResult QVPClipboardMessageFileContractClose::encode(MDataEncoder* encoder)
{
    NResult written = QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageFileContractClose);
    if (written.failed())
        return written;
    return encoder->encodeInt32(m_contractId, 1);
}

NResult QVPClipboardMessageFileContractClose::decode(MDataDecoder* decoder)
{
    return decoder->decodeInt32(m_contractId, 1, 0);
}

NResult QVPClipboardMessageFileContractProposalNew::encode(MDataEncoder* encoder)
{
    return QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageFileContractProposalNew);
}

NResult QVPClipboardMessageFileContractProposalNew::decode(MDataDecoder*)
{
    return NResult { kNResultOK };
}

NResult QVPClipboardMessageFileContractProposalAccept::encode(MDataEncoder* encoder)
{
    return QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageFileContractProposalAccept);
}

NResult QVPClipboardMessageFileContractProposalAccept::decode(MDataDecoder*)
{
    return NResult { kNResultOK };
}

NResult QVPClipboardMessageFileContractProposalCancel::encode(MDataEncoder* encoder)
{
    return QVPChannelMessageEncodeType(encoder, kQVPClipboardMessageFileContractProposalCancel);
}

NResult QVPClipboardMessageFileContractProposalCancel::decode(MDataDecoder*)
{
    return NResult { kNResultOK };
}

void QVPClipboardMessageCreate(uint8_t type, NSmartPtr<QVPClipboardMessage>& out)
{
    out = nullptr;
    switch (type) {
    case kQVPClipboardMessageClientCaps:
        out = NMakeObject<QVPClipboardMessageClientCaps>().get();
        break;
    case kQVPClipboardMessageServerCaps:
        out = NMakeObject<QVPClipboardMessageServerCaps>().get();
        break;
    case kQVPClipboardMessagePromises:
        out = NMakeObject<QVPClipboardMessagePromises>().get();
        break;
    case kQVPClipboardMessageDataRequest:
        out = NMakeObject<QVPClipboardMessageDataRequest>().get();
        break;
    case kQVPClipboardMessageData:
        out = NMakeObject<QVPClipboardMessageData>().get();
        break;
    case kQVPClipboardMessageStatus:
        out = NMakeObject<QVPClipboardMessageStatus>().get();
        break;
    case kQVPClipboardMessageFileContractBlock:
        out = NMakeObject<QVPClipboardMessageFileContractBlock>().get();
        break;
    case kQVPClipboardMessageFileContractBlockRequest:
        out = NMakeObject<QVPClipboardMessageFileContractBlockRequest>().get();
        break;
    case kQVPClipboardMessageFileContractClose:
        out = NMakeObject<QVPClipboardMessageFileContractClose>().get();
        break;
    case kQVPClipboardMessageFileContractProposalNew:
        out = NMakeObject<QVPClipboardMessageFileContractProposalNew>().get();
        break;
    case kQVPClipboardMessageFileContractProposalAccept:
        out = NMakeObject<QVPClipboardMessageFileContractProposalAccept>().get();
        break;
    case kQVPClipboardMessageFileContractProposalCancel:
        out = NMakeObject<QVPClipboardMessageFileContractProposalCancel>().get();
        break;
    default:
        break;
    }
}
