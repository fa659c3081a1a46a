#pragma once

#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class MRunLoopSource;
class NIOUDPStream;
class NMutableData;
class NRunLoop;
class NSocket;
class NSocketEndpoint;

// Called with (stream, sender, datagram, 0), or (stream, null, null, code)
// for a receive failure or an error or end event.
using NIOUDPStreamDatagramCallback
    = NSelectorBase<void(NSmartPtr<NIOUDPStream>, NSmartPtr<NSocketEndpoint>, NSmartPtr<NMutableData>, NResult)>;
// Called with the result of a send that had to wait for the socket.
using NIOUDPStreamSendCompletion = NSelectorBase<void(NResult)>;

// One datagram socket driven by a run loop: received datagrams go one by one
// to a callback with their sender; sends go out at once, and one datagram
// that the socket cannot take now is kept and sent when it becomes
// writable.
//
// Each startReading() asks for one datagram; a receiver that wants a steady
// flow calls it again from inside its callback, and then the datagrams that
// are waiting are drained in the same run-loop event, up to 64: the rest
// come in the next turns of the loop, so that a flood leaves the loop's
// timers and other sources their turns. One that does not re-arm is
// unregistered at the end of the event. The datagram handed to the callback
// is the stream's own buffer (up to 2048 bytes), overwritten by the next
// one.
//
// Lives on its run loop's thread: every call and callback happens there;
// there is no lock. startReading() supplies the run loop, so it comes before
// a send that may have to wait. The socket is not closed by the stream.
class NIOUDPStream : public NObject {
    N_CLASS(NIOUDPStream, NObject)
public:
    explicit NIOUDPStream(NSocket* socket);
    ~NIOUDPStream() override;

    void startReading(NRunLoop* runLoop, NSmartPtr<NIOUDPStreamDatagramCallback> callback);
    void stopReading();
    // The loop a send that has to wait registers on, for a stream that only
    // sends; startReading() sets it too. Not while registered on another.
    void setRunLoop(NRunLoop* runLoop);
    // The send's result: 0 when sent (the completion is not called), -101
    // when the datagram was kept for later (the completion gets the later
    // send's result), or the failure (the completion is not called).
    NResult sendTo(const void* bytes, uint64_t length, NSocketEndpoint* endpoint,
        NSmartPtr<NIOUDPStreamSendCompletion> completion);
    void stopWriting();

    NSocket* socket() const { return m_socket.get(); }

private:
    void onReadable(MRunLoopSource* source, uint32_t events);
    void onWritable(MRunLoopSource* source, uint32_t events);
    void callDatagram(NSocketEndpoint* sender, NMutableData* data, int32_t code);

    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NSocket> m_socket;
    NSmartPtr<NMutableData> m_receiveBuffer;
    NSmartPtr<NIOUDPStreamDatagramCallback> m_datagramCallback;
    bool m_readRegistered = false;
    bool m_readWanted = false;
    bool m_writeRegistered = false;
    NGrowableArray<uint8_t> m_pendingBytes = NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable);
    NSmartPtr<NSocketEndpoint> m_pendingEndpoint;
    NSmartPtr<NIOUDPStreamSendCompletion> m_pendingCompletion;
};
