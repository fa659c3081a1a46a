#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "protocol/QVPChannelMessage.h"

class MDataDecoder;
class MDataEncoder;
class NData;
class NDictionary;
class QVClipboard;

// The messages of the clipboard channel, one class per type code, each with
// the common shape of channel messages (QVPChannelMessage.h): field 0 the
// type code, then the class's fields.
//
// A clipboard travels as the clipboard record, one nested field holding for
// each type, in the clipboard's order, the identifier in field 0 and the
// item's data in field 1 (empty for a promised type). Capabilities travel as
// the message's own fields 1 (key) and 2 (value, written as an object), one
// occurrence of each per entry.
//
// Received messages are built with the receiving defaults below and then
// decoded; a decode answers -9 for an absent required field, -1 for a
// capability dictionary whose key and value counts differ, or the code of
// the failing read.

// Type codes.
enum QVPClipboardMessageType : uint8_t {
    kQVPClipboardMessageClientCaps = 0,
    kQVPClipboardMessageServerCaps = 1,
    kQVPClipboardMessagePromises = 2,
    kQVPClipboardMessageDataRequest = 3,
    kQVPClipboardMessageData = 4,
    kQVPClipboardMessageStatus = 5,
    kQVPClipboardMessageFileContractBlock = 6,
    kQVPClipboardMessageFileContractBlockRequest = 7,
    kQVPClipboardMessageFileContractClose = 8,
    kQVPClipboardMessageFileContractProposalNew = 9,
    kQVPClipboardMessageFileContractProposalAccept = 10,
    kQVPClipboardMessageFileContractProposalCancel = 11,
};

// Capability keys.
#define kQVPClipboardCapFileContract NSTR("fileContract")
#define kQVPClipboardCapShowsDialogForFileSaving NSTR("showsDialogForFileSaving")
#define kQVPClipboardCapAutoSyncAvailable NSTR("autoSyncAvailable")
#define kQVPClipboardCapGetSetAvailable NSTR("getSetAvailable")
#define kQVPClipboardCapSupportsPromises NSTR("supportsPromises")
#define kQVPClipboardCapFiles NSTR("files")

// The clipboard record as nested field `field`; a null clipboard gives an
// empty record.
NResult encodeClipboardRecord(MDataEncoder* encoder, QVClipboard* clipboard, int32_t field);
// Replaces `out` by a new empty clipboard at once, then fills it from the
// record of field `field` (occurrence 0): -9 when the record is absent or
// holds fewer data fields than types. A repeated type replaces its earlier
// item; the types are those of the resulting dictionary.
NResult decodeClipboardRecord(MDataDecoder* decoder, NSmartPtr<QVClipboard>& out, int32_t field);

// The capability dictionary as fields 1 and 2, in the dictionary's key
// order; stops at the first failing write.
NResult QVPClipboardEncodeCapabilities(MDataEncoder* encoder, NDictionary* capabilities);
// Reads the pairs into a new dictionary that replaces `out`, also after a
// failure part-way: -1 when the counts differ, -9 for a null value.
NResult QVPClipboardDecodeCapabilities(MDataDecoder* decoder, NSmartPtr<NDictionary>& out);

// 0, viewer to host.
class QVPClipboardMessageClientCaps : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageClientCaps, QVPClipboardMessage)
public:
    QVPClipboardMessageClientCaps();
    explicit QVPClipboardMessageClientCaps(NDictionary* capabilities);
    ~QVPClipboardMessageClientCaps() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    NSmartPtr<NDictionary> m_capabilities;
};

// 1, host to viewer.
class QVPClipboardMessageServerCaps : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageServerCaps, QVPClipboardMessage)
public:
    QVPClipboardMessageServerCaps();
    explicit QVPClipboardMessageServerCaps(NDictionary* capabilities);
    ~QVPClipboardMessageServerCaps() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    NSmartPtr<NDictionary> m_capabilities;
};

// 2, both ways: a new clipboard announced by its types. The host numbers
// its own from 1. The file contract: -1 none, -2 indexing failed, else its id.
class QVPClipboardMessagePromises : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessagePromises, QVPClipboardMessage)
public:
    QVPClipboardMessagePromises();
    QVPClipboardMessagePromises(uint32_t transactionId, QVClipboard* clipboard);
    ~QVPClipboardMessagePromises() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_transactionId = 0;
    NSmartPtr<QVClipboard> m_clipboard;
    int32_t m_fileContractId = -1;
};

// 3, both ways: asks for the data of the listed types (none: all of them).
class QVPClipboardMessageDataRequest : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageDataRequest, QVPClipboardMessage)
public:
    QVPClipboardMessageDataRequest();
    QVPClipboardMessageDataRequest(uint32_t transactionId, QVClipboard* clipboard);
    ~QVPClipboardMessageDataRequest() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_transactionId = 0;
    NSmartPtr<QVClipboard> m_clipboard;
};

// 4, both ways: the types with their data.
class QVPClipboardMessageData : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageData, QVPClipboardMessage)
public:
    QVPClipboardMessageData();
    QVPClipboardMessageData(uint32_t transactionId, QVClipboard* clipboard);
    ~QVPClipboardMessageData() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_transactionId = 0;
    NSmartPtr<QVClipboard> m_clipboard;
};

// 5, host to viewer: how a transaction ended.
class QVPClipboardMessageStatus : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageStatus, QVPClipboardMessage)
public:
    enum : uint8_t {
        kDone = 0,
        kWriteFailed = 1, // setting the clipboard from the data failed
        kFailed = 2,      // keeping the promise failed, or no promises now
        kReadFailed = 6,  // reading the clipboard for a request failed
    };

    QVPClipboardMessageStatus();
    QVPClipboardMessageStatus(uint32_t transactionId, uint8_t status);
    ~QVPClipboardMessageStatus() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_transactionId = 0;
    uint8_t m_status = 0;
};

// 6, both ways: one block of a file of a contract, or why there is none.
class QVPClipboardMessageFileContractBlock : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageFileContractBlock, QVPClipboardMessage)
public:
    enum : int8_t {
        kStateData = 0,       // the block is in the data field
        kStateNoContract = 1, // the sender has no such contract
        kStateFailed = 2,
        kStateReadFailed = 3, // reading the file failed
    };

    QVPClipboardMessageFileContractBlock();
    QVPClipboardMessageFileContractBlock(int32_t fileId, int32_t contractId, int32_t blockId, int8_t state,
        int64_t offset, NData* data);
    ~QVPClipboardMessageFileContractBlock() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    int32_t m_fileId = -1;
    int32_t m_contractId = -1;
    int32_t m_blockId = -1;
    int8_t m_state = int8_t(-1); // 255 as received until decoded
    int64_t m_offset = 0;
    NSmartPtr<NData> m_data; // written only when present
};

// 7, both ways: asks for `size` bytes from `offset` of one file of a
// contract. The file id comes back in the answer; the block id names the
// file the serving side reads.
class QVPClipboardMessageFileContractBlockRequest : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageFileContractBlockRequest, QVPClipboardMessage)
public:
    QVPClipboardMessageFileContractBlockRequest();
    QVPClipboardMessageFileContractBlockRequest(int32_t fileId, int32_t contractId, int32_t blockId, int64_t size,
        int64_t offset);
    ~QVPClipboardMessageFileContractBlockRequest() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    int32_t m_fileId = -1;
    int32_t m_contractId = -1;
    int32_t m_blockId = -1;
    int64_t m_size = 0;
    int64_t m_offset = 0;
};

// 8, both ways: ends a contract.
class QVPClipboardMessageFileContractClose : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageFileContractClose, QVPClipboardMessage)
public:
    QVPClipboardMessageFileContractClose();
    explicit QVPClipboardMessageFileContractClose(int32_t contractId);
    ~QVPClipboardMessageFileContractClose() override;
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    int32_t m_contractId = -1;
};

// 9, 10 and 11: the offer of copied files, its acceptance and its
// withdrawal; field 0 alone.
class QVPClipboardMessageFileContractProposalNew : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageFileContractProposalNew, QVPClipboardMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;
};
class QVPClipboardMessageFileContractProposalAccept : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageFileContractProposalAccept, QVPClipboardMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;
};
class QVPClipboardMessageFileContractProposalCancel : public QVPClipboardMessage {
    N_CLASS(QVPClipboardMessageFileContractProposalCancel, QVPClipboardMessage)
public:
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;
};

// A new message of the type with its receiving defaults; null for a type
// above 11.
void QVPClipboardMessageCreate(uint8_t type, NSmartPtr<QVPClipboardMessage>& out);
