#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/MCancellable.h"

// The common base of every byte stream: NInputStream and NOutputStream. For
// every stream, cancel() is close(): the stream is closed for good, and an
// operation waiting on it returns -3.
//
// Stream results: 0 success; -102 nothing available now (never a failure);
// -103 end of stream; -3 closed or cancelled while an operation waited;
// -2 time-out; -101 a buffered output stream has no room yet; -120 no
// underlying resource.
class NStream : public NObject, public MCancellable {
    N_CLASS(NStream, NObject, MCancellable)
public:
    ~NStream() override;
};
