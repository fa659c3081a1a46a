#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/text/NString.h"
#include "transport/QVPControlRecord.h"

class NArray;

// The bodies of the channel-zero commands other than the authentication
// exchange (QVPAuthRecords.h) and the hellos (QVPRecordingHeader). Each is a
// plain value: decode() reads it from a cursor over one command's body,
// encode() appends it to a message being built. The codes that name each
// body are in QVPCommand.h.
//
// Body integers are little-endian; a varint is the zig-zag varint of
// NVarint.h; a string is a varint byte count and UTF-8 (count 0: none). A
// decoder answers -10 when the body ends early and -4 for a count out of
// range, and never reads outside the body. Bytes after a complete body are
// ignored.

// The bytes between the cursor and the end of the body.
inline uint64_t QVPBytesLeft(const NByteReader& reader)
{
    return reader.m_length - reader.m_position;
}

// Fixed-width little-endian fields, and `length` raw bytes, at the cursor:
// -10 when too few bytes remain (the position stays).
NResult QVPReadBytes(NByteReader& reader, uint8_t* out, uint64_t length);
NResult QVPReadUInt8(NByteReader& reader, uint8_t* value);
NResult QVPReadUInt16(NByteReader& reader, uint16_t* value);
NResult QVPReadInt32(NByteReader& reader, int32_t* value);
NResult QVPWriteUInt8(NWriteByteBuffer& writer, uint8_t value);
NResult QVPWriteUInt16(NWriteByteBuffer& writer, uint16_t value);
NResult QVPWriteInt32(NWriteByteBuffer& writer, int32_t value);

// A byte list: varint count n, then n bytes. The reader answers -4 for a
// negative count before anything is sized, -4 for a count above `limit`,
// and -10 when fewer than n bytes remain; the position moves only on
// success.
NResult QVPReadByteList(NByteReader& reader, std::vector<uint8_t>& out, uint64_t limit = UINT64_MAX);
NResult QVPWriteByteList(NWriteByteBuffer& writer, const std::vector<uint8_t>& bytes);

// A varint list: varint count n, then n varints. A count of 0 or below is
// an empty list; -10 when the body ends before the n-th varint does, -1 for
// a malformed varint. The position moves only on success.
// At most `most` entries: a longer list (whole in the body) is refused
// with kNResultOverflow before anything is read.
NResult QVPReadVarintList(NByteReader& reader, std::vector<int64_t>& out, int64_t most = INT64_MAX);
NResult QVPWriteVarintList(NWriteByteBuffer& writer, const std::vector<int64_t>& values);

// QVPCmd_StartRelay: encryption (1 = encrypted relay), in place (non-zero:
// relay the whole connection) and the local TCP port.
class QVPCmdStartRelay : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    uint8_t m_encryption = 0;
    uint8_t m_inPlace = 0;
    uint16_t m_port = 0;
};

// QVPCmd_RelayStarted: the status and whether the relay is encrypted.
class QVPCmdRelayStarted : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int32_t m_status = 0;
    uint8_t m_encrypted = 0;
};

// QVPCmd_StartEncryption and QVPCmd_StartEncryptionInPlace: the mode (1 is
// AES). An empty body is refused with -6.
class QVPCmdStartEncryption : public QVPControlRecord {
public:
    static constexpr uint8_t kModeAES = 1;

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    uint8_t m_mode = 0;
};

// QVPCmd_EncryptionStarted and QVPCmd_EncryptionStartedInPlace: the status
// (0: encryption starts; -1: no key, or a mode other than AES) and a flag
// the server always sends as 0.
class QVPCmdEncryptionStarted : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int32_t m_status = 0;
    uint8_t m_flag = 0;
};

// QVPCmd_VirtualDispatcherStarted: the status.
class QVPCmdVirtualDispatcherStarted : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int32_t m_status = 0;
};

// QVPCmd_ClientInfo: two strings, then, each only while bytes remain, a
// varint list, a third string and a second varint list. The encoder writes
// all five (an absent string as count 0).
class QVPCmdClientInfo : public QVPControlRecord {
public:
    QVPCmdClientInfo();
    ~QVPCmdClientInfo() override;

    // The most entries either list may have: a viewer names a few dozen
    // commands and options, and the lists are kept for the whole session.
    // A list of more is refused with kNResultOverflow.
    static constexpr int64_t kMaxListEntries = 4096;

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    NSmartPtr<NString> m_firstString;
    NSmartPtr<NString> m_secondString;
    std::vector<int64_t> m_firstList;
    NSmartPtr<NString> m_thirdString;
    // The commands the client answers (the server pings a client whose list
    // holds QVPCmd_Ping).
    std::vector<int64_t> m_secondList;
};

// QVPCmd_ServerInfo: the operating system's name and version, the commands
// the server handles and the flags (0: the session only observes).
class QVPCmdServerInfo : public QVPControlRecord {
public:
    QVPCmdServerInfo();
    ~QVPCmdServerInfo() override;

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    NSmartPtr<NString> m_osName;
    NSmartPtr<NString> m_osVersion;
    std::vector<int64_t> m_commands;
    std::vector<int64_t> m_flags;
};

// QVPCmd_SessionList: a varint length and a binary property list of that
// length holding the dictionary {"sessions": [session dictionaries]}. The
// decoder answers -4 for a negative length and -1 for bytes that are no
// such property list.
class QVPCmdSessionList : public QVPControlRecord {
public:
    QVPCmdSessionList();
    ~QVPCmdSessionList() override;

    NResult decode(NByteReader& reader) override;
    // None is sent as an empty array.
    NResult encode(NWriteByteBuffer& writer) const override;

    NSmartPtr<NArray> m_sessions;
};

// QVPCmd_SelectSession: the id of the session to attach to (one of the
// list, or kQVPSessionNew or kQVPSessionConsole); none when absent.
#define kQVPSessionNew NSTR("__newSession__")
#define kQVPSessionConsole NSTR("__console__")
class QVPCmdSelectSession : public QVPControlRecord {
public:
    QVPCmdSelectSession();
    ~QVPCmdSelectSession() override;

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    NSmartPtr<NString> m_sessionId;
};

// Bodies of a single varint: QVPCmd_SelectSessionResult (0 selected, -1
// not found), QVPCmd_CloseChannel (the channel), QVPCmd_Disconnect (the
// reason) and the notifications QVPCmd_NotifyRecording and
// QVPCmd_NotifyObserveMode (non-zero: on).
class QVPCmdVarint : public QVPControlRecord {
public:
    QVPCmdVarint() = default;
    explicit QVPCmdVarint(int64_t value)
        : m_value(value)
    {
    }

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int64_t m_value = 0;
};
using QVPCmdSelectSessionResult = QVPCmdVarint;
using QVPCmdCloseChannel = QVPCmdVarint;
using QVPCmdDisconnect = QVPCmdVarint;
using QVPCmdNotification = QVPCmdVarint;

// QVPCmd_OpenChannel: the channel number and its name (a varint length and
// UTF-8 bytes). -4 for a negative length, -10 when fewer bytes follow, -1
// for a name that is not UTF-8.
class QVPCmdOpenChannel : public QVPControlRecord {
public:
    QVPCmdOpenChannel();
    ~QVPCmdOpenChannel() override;

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int64_t m_channel = 0;
    // Never null after a successful decode; an empty name is "".
    NSmartPtr<NString> m_name;
};

// QVPCmd_OpenChannelResult: the channel number and the status (0 opened, -1
// no module took it, kNResultQVPAuthRequired, kNResultQVPSessionAgentFailed).
class QVPCmdOpenChannelResult : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int64_t m_channel = 0;
    int64_t m_status = 0;
};

// QVPCmd_NetworkInfo: whether the link has statistics (1, else 0), and its
// round-trip time in microseconds (0 without).
class QVPCmdNetworkInfo : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int32_t m_hasInfo = 0;
    int64_t m_roundTripTime = 0;
};

// QVPCmd_Error: a result code and a text (none when absent).
class QVPCmdError : public QVPControlRecord {
public:
    QVPCmdError();
    QVPCmdError(int64_t code, NString* text);
    ~QVPCmdError() override;

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int64_t m_code = 0;
    NSmartPtr<NString> m_text;
};
