#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLBIO.h"

#include <cstring>

#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NOpenSSLBIO"

namespace {

constexpr int kBIOTypeSourceSink = 0x0400;
constexpr int kBIOFlagsAll = BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY;

NOpenSSLBIO* bridgeOf(BIO* bio)
{
    return static_cast<NOpenSSLBIO*>(BIO_get_data(bio));
}

} // namespace

NOpenSSLBIO::NOpenSSLBIO(NInputStream* input, NOutputStream* output)
    : m_input(input)
    , m_output(output)
    , m_asyncWriter(NCast<MOutputStreamAsyncWrite>(output))
{
}

NOpenSSLBIO::~NOpenSSLBIO()
{
    if (m_method)
        BIO_meth_free(m_method);
}

void NOpenSSLBIO::setRunLoop(NRunLoop* runLoop)
{
    m_runLoop = runLoop;
}

void NOpenSSLBIO::setWriteCompletion(NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    m_writeCompletion = std::move(completion);
}

BIO* NOpenSSLBIO::createBIO()
{
    if (!m_method) {
        m_method = BIO_meth_new(kBIOTypeSourceSink, "NOpenSSLBIO");
        if (!m_method)
            return nullptr;
        BIO_meth_set_write(m_method, &NOpenSSLBIO::bioWrite);
        BIO_meth_set_read(m_method, &NOpenSSLBIO::bioRead);
        BIO_meth_set_puts(m_method, &NOpenSSLBIO::bioPuts);
        BIO_meth_set_gets(m_method, &NOpenSSLBIO::bioGets);
        BIO_meth_set_ctrl(m_method, &NOpenSSLBIO::bioCtrl);
        BIO_meth_set_create(m_method, &NOpenSSLBIO::bioCreate);
        BIO_meth_set_destroy(m_method, &NOpenSSLBIO::bioDestroy);
    }
    BIO* bio = BIO_new(m_method);
    if (bio)
        BIO_set_data(bio, this);
    return bio;
}

int NOpenSSLBIO::readInto(BIO* bio, char* buffer, int length)
{
    if (length <= 0)
        return 0;
    uint64_t got = 0;
    NResult result = m_blockingRead ? m_input->readFully(buffer, uint64_t(length), &got)
                                    : m_input->read(buffer, uint64_t(length), &got);
    BIO_clear_flags(bio, kBIOFlagsAll);
    switch (result.m_code) {
    case kNResultOK:
        return int(got);
    case kNResultEOF:
        if (!m_blockingRead)
            return 0; // OpenSSL takes 0 as the end of the input
        if (got)
            return int(got);
        m_lastError = kNResultEOF;
        return -1;
    case kNResultSocketEmpty:
        BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        m_lastError = kNResultSocketEmpty;
        return -1;
    default:
        m_lastError = result.m_code;
        return -1;
    }
}

int NOpenSSLBIO::writeFrom(BIO* bio, const char* bytes, int length)
{
    if (length <= 0)
        return 0;
    NResult result { kNResultOK };
    if (m_blockingWrite) {
        result = m_output->write(bytes, uint64_t(length));
    } else if (m_asyncWriter && m_runLoop) {
        NSmartPtr<NRunLoop> runLoop = m_runLoop;
        result = m_asyncWriter->writeAsync(runLoop, bytes, uint64_t(length), m_writeCompletion);
    } else {
        NLog(kModule, this, 3, "write react on read");
        result = m_output->write(bytes, uint64_t(length));
    }
    BIO_clear_flags(bio, kBIOFlagsAll);
    if (result.m_code == kNResultOK)
        return length;
    if (result.m_code == kNResultSocketInProgress)
        BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    m_lastError = result.m_code;
    return -1;
}

int NOpenSSLBIO::bioWrite(BIO* bio, const char* bytes, int length)
{
    NOpenSSLBIO* self = bridgeOf(bio);
    return self ? self->writeFrom(bio, bytes, length) : -1;
}

int NOpenSSLBIO::bioRead(BIO* bio, char* buffer, int length)
{
    NOpenSSLBIO* self = bridgeOf(bio);
    return self ? self->readInto(bio, buffer, length) : -1;
}

int NOpenSSLBIO::bioPuts(BIO* bio, const char* text)
{
    return bioWrite(bio, text, int(std::strlen(text)));
}

int NOpenSSLBIO::bioGets(BIO*, char*, int)
{
    return -1;
}

long NOpenSSLBIO::bioCtrl(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int NOpenSSLBIO::bioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

int NOpenSSLBIO::bioDestroy(BIO* bio)
{
    BIO_set_init(bio, 0);
    return 1;
}
