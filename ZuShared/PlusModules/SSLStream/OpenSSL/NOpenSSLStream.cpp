#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLStream.h"

#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLBIO.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLCertificate.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLContext.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLInputStream.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLOutputStream.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NSSL.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"

#define kModule "NOpenSSLStream"

N_REGISTER_CLASS(NOpenSSLStream, NSSLStream, 1);

NOpenSSLStream::NOpenSSLStream() = default;

NOpenSSLStream::~NOpenSSLStream() = default;

void NOpenSSLStream::makeStreams(NInputStream* input, NOutputStream* output)
{
    m_inputStream = NMakeObject<NOpenSSLInputStream>(m_session, input, output);
    m_outputStream = NMakeObject<NOpenSSLOutputStream>(m_session, input, output);
}

NResult NOpenSSLStream::startClient(NInputStream* input, NOutputStream* output, NString* host, uint32_t flags)
{
    if (!input || !output)
        return NResult { kNResultInvalidArguments };
    if (!host && !(flags & kNSSLFlagNoVerify))
        NLog(kModule, this, 2, "a client that verifies needs a host name; every check will fail");
    NSmartPtr<NOpenSSLContext> context = NMakeObject<NOpenSSLContext>();
    NResult result = context->initClient(flags);
    if (result.failed())
        return result;
    NSmartPtr<NOpenSSLBIO> bio = NMakeObject<NOpenSSLBIO>(input, output);
    NSmartPtr<NSSL> session;
    NSSL::create(context, bio, true, host, flags, session);
    if (!session)
        return NResult { kNSSLErrorNoPeerCertificate };
    m_session = session;
    makeStreams(input, output);
    return NResult { kNResultOK };
}

NResult NOpenSSLStream::startServer(NInputStream* input, NOutputStream* output, NData* chain, NData* key)
{
    if (!input || !output)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NOpenSSLContext> context = NMakeObject<NOpenSSLContext>();
    NResult result = context->initServer(0, chain, key);
    if (result.failed())
        return result;
    NSmartPtr<NOpenSSLBIO> bio = NMakeObject<NOpenSSLBIO>(input, output);
    NSmartPtr<NSSL> session;
    NSSL::create(context, bio, false, nullptr, 0, session);
    if (!session)
        return NResult { kNSSLErrorNoPeerCertificate };
    m_session = session;
    makeStreams(input, output);
    return NResult { kNResultOK };
}

NResult NOpenSSLStream::handshake()
{
    if (!m_session)
        return NResult { kNResultNotReady };
    return m_session->handshakeStep();
}

void NOpenSSLStream::asyncHandshake(NRunLoop* runLoop, NSmartPtr<NSSLHandshakeCompletion> completion)
{
    if (!m_session || !runLoop) {
        if (completion && completion->retainTargetUnlessReleased()) {
            completion->invoke(nullptr, NResult { kNResultFail });
            completion->releaseTarget();
        }
        return;
    }
    m_session->asyncHandshake(runLoop, std::move(completion));
}

NResult NOpenSSLStream::cancelAsyncHandshake()
{
    if (!m_session)
        return NResult { kNResultOK };
    return m_session->cancelAsyncHandshake();
}

void NOpenSSLStream::inputStream(NSmartPtr<NSSLInputStream>& out)
{
    out = m_inputStream.get();
}

void NOpenSSLStream::outputStream(NSmartPtr<NSSLOutputStream>& out)
{
    out = m_outputStream.get();
}

void NOpenSSLStream::peerCertificate(NSmartPtr<NSSLCertificate>& out)
{
    out = nullptr;
    if (!m_session)
        return;
    NSmartPtr<NOpenSSLCertificate> certificate;
    NOpenSSLCertificate::adoptingX509(m_session->copyPeerCertificate(), certificate);
    out = certificate.get();
}
