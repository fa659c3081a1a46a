#pragma once

#include <cstdint>

#include "ZuShared/net/NIOStream.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MStreamSocketInfo.h"
#include "ZuShared/thread/NSelector.h"

class NIOPlistStream;

// Called with (stream, the message's root object or null, result).
using NIOPlistStreamMessageCallback = NSelectorBase<void(NSmartPtr<NIOPlistStream>, NSmartPtr<NObject>, NResult)>;
// Called with (stream, result) when a message was written.
using NIOPlistStreamSendCompletion = NSelectorBase<void(NSmartPtr<NIOPlistStream>, NResult)>;

// Bodies longer than this are refused before anything is read or allocated.
constexpr uint64_t kNIOPlistStreamMaxBodyLength = 16 * 1024 * 1024;

// Whole messages, one binary property list each, over a byte stream pair on
// a run loop: the framing of the broker's conversation with the tunnel
// service. A frame is the body's length as an unsigned 32-bit little-endian
// number, then the body ("bplist00" ...); frames follow each other without
// padding.
//
// Reading is one message per startReading(): the callback gets the root
// object, or null with the code of a failure: the read's own (-103 when the
// peer closed between frames), or -1 for a body that is no property list, a
// body of length 0, or one over the maximum (which also stops the stream,
// since what follows cannot be framed any more).
//
// Lives on its run loop's thread like the NIOStream under it; callbacks are
// made with the message stream retained for the call.
class NIOPlistStream : public NObject, public MStreamSocketInfo {
    N_CLASS(NIOPlistStream, NObject, MStreamSocketInfo)
public:
    NIOPlistStream(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name);
    ~NIOPlistStream() override;

    static void create(NRunLoop* runLoop, NInputStream* input, NOutputStream* output, const char* name,
        NSmartPtr<NIOPlistStream>& out);
    static void createWithSocket(NRunLoop* runLoop, NSocket* socket, const char* name,
        NSmartPtr<NIOPlistStream>& out);

    // Stores the callback and reads one message.
    void startReading(NSmartPtr<NIOPlistStreamMessageCallback> callback);
    // Frames and writes one message (a null object gives an empty frame).
    // The completion replaces the previous one and gets the write's result,
    // or -1 when the object cannot be written as a property list.
    void send(NObject* object, NSmartPtr<NIOPlistStreamSendCompletion> completion);
    // Ends both directions for good; nothing is reported afterwards. The
    // streams under it stay open.
    void close();
    // The socket under the input stream, retained; null when there is none.
    void socket(NSmartPtr<NSocket>& out) override;

    NIOStream* ioStream() const { return m_ioStream.get(); }
    // Bodies over `length` bytes are refused (0: the 32-bit limit).
    void setMaximumLength(uint64_t length) { m_maximumLength = length; }

private:
    void onLengthRead(NSmartPtr<NIOStream> stream, NSmartPtr<NMutableData> data, NResult result);
    void onBodyRead(NSmartPtr<NIOStream> stream, NSmartPtr<NMutableData> data, NResult result);
    void onWriteDone(NSmartPtr<NIOStream> stream, NResult result);
    void deliver(NObject* object, int32_t code);
    void failLength(int32_t code);

    NSmartPtr<NIOStream> m_ioStream;
    const char* m_name;
    uint64_t m_maximumLength = kNIOPlistStreamMaxBodyLength;
    NSmartPtr<NIOStreamReadCompletion> m_lengthSelector;
    NSmartPtr<NIOStreamReadCompletion> m_bodySelector;
    NSmartPtr<NIOStreamWriteCompletion> m_writeDoneSelector;
    NSmartPtr<NIOPlistStreamMessageCallback> m_messageCallback;
    NSmartPtr<NIOPlistStreamSendCompletion> m_sendCompletion;
};
