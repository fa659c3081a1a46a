#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/NStream.h"

// A byte sink. write() hands bytes on, or answers why it could not; whether
// it blocks is the concrete stream's affair. The closed flag, the counter and
// the time-out are guarded by m_mutex, so close() and cancel() may come from
// any thread.
class NOutputStream : public NStream {
    N_CLASS(NOutputStream, NStream)
public:
    ~NOutputStream() override;

    virtual NResult write(const void* buffer, uint64_t length) = 0;
    // Sets the closed flag; streams that own a resource release it as well.
    virtual void close();
    virtual void setTimeout(double seconds);

    void cancel() override { close(); }
    uint64_t totalBytesWritten();
    bool isClosed();
    double timeout();

protected:
    // For streams that keep statistics: adds a successful write's bytes.
    void addBytesWritten(uint64_t count);

    NMutexInlineRec m_mutex;
    bool m_closed = false;
    uint64_t m_bytesWritten = 0;
    double m_timeout = 60.0;
};
