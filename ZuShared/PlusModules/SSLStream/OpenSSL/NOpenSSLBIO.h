#pragma once

#include <cstdint>

#include <openssl/bio.h>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/stream/MOutputStreamAsyncWrite.h"

class NInputStream;
class NOutputStream;
class NRunLoop;

// An OpenSSL I/O method whose reads and writes go to the system's own
// streams, so that a TLS session never touches a descriptor itself. Reads
// either wait for the whole request (blocking) or take what is there and set
// the retry flags; writes either block or go through the output stream's
// asynchronous write on a run loop. The TLS session switches the modes before
// every OpenSSL call and keeps this object alive as long as its BIO; it is
// only entered from inside those calls, under the session's lock.
class NOpenSSLBIO : public NObject {
    N_CLASS(NOpenSSLBIO, NObject)
public:
    NOpenSSLBIO(NInputStream* input, NOutputStream* output);
    ~NOpenSSLBIO() override;

    // A new BIO over this object (the method is made on first use). The BIO
    // does not retain this object.
    BIO* createBIO();

    void setBlockingRead(bool blocking) { m_blockingRead = blocking; }
    void setBlockingWrite(bool blocking) { m_blockingWrite = blocking; }
    void setRunLoop(NRunLoop* runLoop);
    void setWriteCompletion(NSmartPtr<NOutputStreamWriteCompletion> completion);
    // The last failure code of a stream operation; 0 at first.
    int32_t lastError() const { return m_lastError; }

    NInputStream* input() const { return m_input.get(); }
    NOutputStream* output() const { return m_output.get(); }
    NRunLoop* runLoop() const { return m_runLoop.get(); }
    MOutputStreamAsyncWrite* asyncWriter() const { return m_asyncWriter; }

private:
    static int bioWrite(BIO* bio, const char* bytes, int length);
    static int bioRead(BIO* bio, char* buffer, int length);
    static int bioPuts(BIO* bio, const char* text);
    static int bioGets(BIO* bio, char* buffer, int length);
    static long bioCtrl(BIO* bio, int command, long number, void* pointer);
    static int bioCreate(BIO* bio);
    static int bioDestroy(BIO* bio);

    int readInto(BIO* bio, char* buffer, int length);
    int writeFrom(BIO* bio, const char* bytes, int length);

    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NOutputStream> m_output;
    MOutputStreamAsyncWrite* m_asyncWriter = nullptr; // the output stream itself, cast
    BIO_METHOD* m_method = nullptr;
    bool m_blockingRead = false;
    bool m_blockingWrite = false;
    NSmartPtr<NOutputStreamWriteCompletion> m_writeCompletion;
    int32_t m_lastError = 0;
};
