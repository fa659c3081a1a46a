#include "ZuShared/PlusModules/SSLStream/OpenSSL/NSSL.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <string>

#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLBIO.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLCertificate.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLContext.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSSLSystemTrust.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NSSL"

namespace {

const char* sslTextOrNull(NString* text)
{
    return text ? text->utf8String() : "NULL";
}

// OpenSSL 3 reports a peer that vanished without close_notify as a protocol
// error; it is the same event as a failing read underneath.
bool sslIsUnexpectedEOF(int error)
{
    if (error != SSL_ERROR_SSL)
        return false;
    unsigned long queued = ERR_peek_error();
    return ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

NSSL::NSSL(NOpenSSLContext* context, NOpenSSLBIO* bio, bool isClient, NString* host, uint32_t flags)
    : m_isClient(isClient)
    , m_bio(bio)
    , m_context(context)
    , m_flags(flags)
{
    m_ssl = SSL_new(context->sslContext());
    if (!m_ssl)
        return;
    if (host && isClient)
        SSL_set_tlsext_host_name(m_ssl, host->utf8String());
    BIO* channel = bio->createBIO();
    if (!channel) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return;
    }
    SSL_set_bio(m_ssl, channel, channel);
    m_host = host;
}

NSSL::~NSSL()
{
    stopWaitForRead();
    // A pending record write may still hold the handshake's completion,
    // which points here without a reference.
    if (m_runLoop) {
        if (MOutputStreamAsyncWrite* writer = m_bio->asyncWriter())
            writer->cancelAsyncWrite();
    }
    if (m_ssl)
        SSL_free(m_ssl); // frees the BIO as well
}

void NSSL::create(NOpenSSLContext* context, NOpenSSLBIO* bio, bool isClient, NString* host, uint32_t flags,
    NSmartPtr<NSSL>& out)
{
    out = nullptr;
    if (!context || !context->sslContext() || !bio)
        return;
    NSmartPtr<NSSL> session = NMakeObject<NSSL>(context, bio, isClient, host, flags);
    if (session->m_ssl)
        out = session;
}

void NSSL::logErrorQueue(const char* format)
{
    for (unsigned long error = ERR_get_error(); error; error = ERR_get_error()) {
        char text[512];
        ERR_error_string_n(error, text, sizeof text);
        NLog(kModule, this, 3, format, text);
    }
}

void NSSL::logErrorQueueWithCodes()
{
    for (unsigned long error = ERR_get_error(); error; error = ERR_get_error()) {
        char text[512];
        ERR_error_string_n(error, text, sizeof text);
        NLog(kModule, this, 3, "SSL Err %lu - %s", error, text);
    }
}

bool NSSL::handshakeDone()
{
    NMutexLocker locker(m_mutex);
    return m_handshakeDone;
}

int32_t NSSL::failure()
{
    NMutexLocker locker(m_mutex);
    return m_failure;
}

NResult NSSL::handshakeStep()
{
    NMutexLocker locker(m_mutex);
    if (m_failure)
        return NResult { m_failure };
    if (m_handshakeDone)
        return NResult { kNResultOK };
    m_bio->setBlockingRead(true);
    m_bio->setBlockingWrite(true);
    ERR_clear_error();
    int answer = m_isClient ? SSL_connect(m_ssl) : SSL_accept(m_ssl);
    int error = SSL_get_error(m_ssl, answer);
    switch (error) {
    case SSL_ERROR_NONE: {
        m_handshakeDone = true;
        if (!m_isClient || (m_flags & kNSSLFlagNoVerify))
            return NResult { kNResultOK };
        NResult verified = verify(m_host);
        if (verified.failed())
            m_failure = verified.m_code;
        return verified;
    }
    case SSL_ERROR_WANT_READ:
        return NResult { kNResultSocketEmpty };
    case SSL_ERROR_WANT_WRITE:
        return NResult { kNResultSocketInProgress };
    case SSL_ERROR_SSL:
        logErrorQueue("ssl err [%s]");
        break;
    case SSL_ERROR_SYSCALL:
        NLog(kModule, this, 3, "errno %d (stream %d)", errno, m_bio->lastError());
        break;
    default:
        break;
    }
    m_failure = kNSSLErrorNoPeerCertificate;
    return NResult { m_failure };
}

void NSSL::asyncHandshake(NRunLoop* runLoop, NSmartPtr<NSSLHandshakeCompletion> completion)
{
    {
        NMutexLocker locker(m_mutex);
        m_handshakeCompletion = std::move(completion);
        m_runLoop = runLoop;
        m_bio->setBlockingRead(false);
        m_bio->setBlockingWrite(false);
        m_bio->setWriteCompletion(NOutputStreamWriteCompletion::create(this, &NSSL::onWriteDone));
        m_bio->setRunLoop(runLoop);
    }
    continueHandshake();
}

void NSSL::continueHandshake()
{
    NMutexLocker locker(m_mutex);
    if (!m_handshakeCompletion)
        return; // cancelled
    if (m_failure || m_handshakeDone) {
        int32_t code = m_failure;
        locker.unlock();
        finishAsyncHandshake(code);
        return;
    }
    ERR_clear_error();
    int answer = m_isClient ? SSL_connect(m_ssl) : SSL_accept(m_ssl);
    int error = SSL_get_error(m_ssl, answer);
    if (error == SSL_ERROR_WANT_READ) {
        waitForRead();
        return;
    }
    int32_t code = kNResultOK;
    if (error == SSL_ERROR_NONE) {
        m_handshakeDone = true;
        if (m_isClient && !(m_flags & kNSSLFlagNoVerify))
            code = verify(m_host).m_code;
    } else {
        NLog(kModule, this, 3, "SSL connect error: %d, SSL_ERROR: %d", answer, error);
        logErrorQueue("ssl err [%s]");
        code = kNResultFail;
    }
    if (code < 0)
        m_failure = code;
    locker.unlock();
    finishAsyncHandshake(code);
}

void NSSL::finishAsyncHandshake(int32_t code)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NSSLHandshakeCompletion> completion = std::move(m_handshakeCompletion);
    locker.unlock();
    if (!completion)
        return;
    if (!completion->retainTargetUnlessReleased())
        return;
    completion->invoke(nullptr, NResult { code });
    completion->releaseTarget();
}

void NSSL::waitForRead()
{
    NMutexLocker locker(m_mutex);
    if (m_waitingForRead || !m_runLoop)
        return;
    NSmartPtr<MRunLoopSource> source;
    m_bio->input()->runLoopSource(source);
    if (!source)
        source = static_cast<MRunLoopSourcePoll*>(m_bio->input());
    NResult added = m_runLoop->addSource(source, NRunLoopSourceCallback::create(this, &NSSL::onReadReady),
        kNPollEventRead, "NSSL wait read");
    if (added.failed()) {
        NLog(kModule, this, 3, "cannot wait for the handshake's answer (%d)", added.m_code);
        return;
    }
    m_waitSource = source;
    m_waitingForRead = true;
}

void NSSL::stopWaitForRead()
{
    NMutexLocker locker(m_mutex);
    if (!m_waitingForRead)
        return;
    m_waitingForRead = false;
    NSmartPtr<MRunLoopSource> source = std::move(m_waitSource);
    if (m_runLoop && source)
        (void)m_runLoop->removeSource(source, kNPollEventRead);
}

void NSSL::onReadReady(MRunLoopSource*, uint32_t)
{
    stopWaitForRead();
    continueHandshake();
}

void NSSL::onWriteDone(NSmartPtr<NOutputStream>, NResult result)
{
    if (result.m_code >= 0)
        return; // the handshake goes on when the answer is readable
    NLog(kModule, this, 3, "write fail");
    stopWaitForRead();
    NMutexLocker locker(m_mutex);
    if (!m_handshakeDone && !m_failure)
        m_failure = result.m_code;
    locker.unlock();
    finishAsyncHandshake(result.m_code);
}

void NSSL::stopAsync()
{
    stopWaitForRead();
    if (MOutputStreamAsyncWrite* writer = m_bio->asyncWriter())
        writer->cancelAsyncWrite();
}

NResult NSSL::cancelAsyncHandshake()
{
    {
        NMutexLocker locker(m_mutex);
        m_handshakeCompletion = nullptr;
    }
    stopAsync();
    return NResult { kNResultOK };
}

NResult NSSL::verify(NString* host)
{
    NResult own = verifyPeer(host);
    if (own.ok())
        return own;
    NLog(kModule, this, 3, "no internal trust for [%s], now checking chain.", sslTextOrNull(host));
    NSmartPtr<NSSLSystemTrust> trust;
    NSSLSystemTrust::newInstance(trust);
    if (!trust)
        return own;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(m_ssl);
    if (!chain) {
        NLog(kModule, this, 3, "no peer certs");
        return own;
    }
    NSmartPtr<NMutableArray> certificates;
    NMutableArray::create(certificates);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        NSmartPtr<NOpenSSLCertificate> certificate;
        NOpenSSLCertificate::withX509(sk_X509_value(chain, i), certificate);
        if (!certificate)
            continue;
        NSmartPtr<NString> fingerprint, subject, issuer;
        certificate->fingerprint(fingerprint);
        certificate->commonName(subject);
        certificate->issuerCommonName(issuer);
        NLog(kModule, this, 3, "adding to chain: %s", sslTextOrNull(fingerprint));
        NLog(kModule, this, 3, "subject: %s, issuer: %s", sslTextOrNull(subject), sslTextOrNull(issuer));
        certificates->addObject(certificate);
    }
    int32_t status = kNSSLTrustOther;
    NResult evaluated = trust->evaluate(certificates, host, &status);
    // Refused by both, or the system could not judge: the failure keeps our
    // own check's code (-12001, -12003, ...), so that users see a
    // certificate failure and not a plain one.
    if (evaluated.failed()) {
        NLog(kModule, this, 3, "no system trust evaluation for %s (%d)", sslTextOrNull(host), evaluated.m_code);
        return own;
    }
    if (status != kNSSLTrustProceed && status != kNSSLTrustUnspecified) {
        NLog(kModule, this, 3, "Cert for %s does not verify", sslTextOrNull(host));
        return own;
    }
    return evaluated;
}

NResult NSSL::verifyPeer(NString* host)
{
    long verifyResult = SSL_get_verify_result(m_ssl);
    if (verifyResult == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
        NLog(kModule, this, 3, "internal trust verify: self signed cert.");
        return NResult { kNSSLErrorSelfSigned };
    }
    if (verifyResult != X509_V_OK) {
        NLog(kModule, this, 3, "internal trust verify error (X509_V_ERR): %ld.", verifyResult);
        return NResult { kNSSLErrorUntrusted };
    }
    NSmartPtr<NOpenSSLCertificate> certificate;
    NOpenSSLCertificate::adoptingX509(SSL_get1_peer_certificate(m_ssl), certificate);
    if (!certificate) {
        if (m_flags & kNSSLFlagAllowAnonymous) {
            NLog(kModule, this, 3, "allowing no ssl certificate");
            return NResult { kNResultOK };
        }
        NLog(kModule, this, 3, "no peer certificate, failing");
        return NResult { kNSSLErrorNoPeerCertificate };
    }
    int32_t code = checkHostName(certificate, host);
    if (code == kNSSLErrorCommonNameMismatch)
        NLog(kModule, this, 3, "Common name doesn't match host name");
    return NResult { code };
}

int32_t NSSL::checkHostName(NSSLCertificate* certificate, NString* host)
{
    NSmartPtr<NArray> names;
    certificate->subjectAltNames(names);
    if (names && names->count()) {
        for (uint64_t i = 0; i < names->count(); ++i) {
            if (hostMatches(NCast<NString>(names->objectAtIndexNoRetain(i)), host))
                return kNResultOK;
        }
        return kNSSLErrorAltNameMismatch;
    }
    NSmartPtr<NString> commonName;
    certificate->commonName(commonName);
    return hostMatches(commonName, host) ? kNResultOK : kNSSLErrorCommonNameMismatch;
}

bool NSSL::hostMatches(NString* pattern, NString* host)
{
    if (!pattern || !host || !pattern->length() || !host->length())
        return false;
    // Whole texts: a zero inside either (a certificate's name of "a.example",
    // a zero and more) must not make it the shorter name.
    std::string name = pattern->encodedBytes();
    std::string target = host->encodedBytes();
    if (name.find('\0') != std::string::npos || target.find('\0') != std::string::npos)
        return false;
    // One DNS name on a scratch certificate, so that OpenSSL's own RFC 6125
    // matcher decides.
    X509* scratch = X509_new();
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    bool ready = scratch && names && entry && text
        && ASN1_STRING_set(text, name.data(), int(name.size())) == 1;
    if (ready) {
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        text = nullptr;
        ready = sk_GENERAL_NAME_push(names, entry) > 0;
        if (ready)
            entry = nullptr;
    }
    ready = ready && X509_add1_ext_i2d(scratch, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    bool matches = ready
        && X509_check_host(scratch, target.data(), target.size(),
               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(entry);
    GENERAL_NAMES_free(names);
    X509_free(scratch);
    return matches;
}

int NSSL::read(void* buffer, uint64_t length, uint64_t* got)
{
    NMutexLocker locker(m_mutex);
    m_bio->setBlockingRead(false);
    *got = 0;
    if (!length)
        return SSL_ERROR_NONE;
    ERR_clear_error();
    size_t count = 0;
    int answer = SSL_read_ex(m_ssl, buffer, size_t(length > uint64_t(INT_MAX) ? INT_MAX : length), &count);
    int error = SSL_get_error(m_ssl, answer);
    if (sslIsUnexpectedEOF(error)) {
        ERR_clear_error();
        error = SSL_ERROR_SYSCALL;
    }
    m_lastSSLError = error;
    if (error != SSL_ERROR_NONE)
        logErrorQueueWithCodes();
    else
        *got = count;
    return error;
}

int NSSL::write(const void* bytes, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    m_bio->setBlockingWrite(true);
    if (!length)
        return SSL_ERROR_NONE;
    ERR_clear_error();
    size_t written = 0;
    int answer = SSL_write_ex(m_ssl, bytes, size_t(length), &written);
    m_lastSSLError = SSL_get_error(m_ssl, answer);
    if (m_lastSSLError != SSL_ERROR_NONE)
        logErrorQueueWithCodes();
    return m_lastSSLError;
}

int NSSL::writeAsync(NRunLoop* runLoop, const void* bytes, uint64_t length,
    NSmartPtr<NOutputStreamWriteCompletion> completion)
{
    NMutexLocker locker(m_mutex);
    m_bio->setRunLoop(runLoop);
    m_bio->setBlockingWrite(false);
    m_bio->setWriteCompletion(std::move(completion));
    if (!length)
        return SSL_ERROR_NONE;
    ERR_clear_error();
    size_t written = 0;
    int answer = SSL_write_ex(m_ssl, bytes, size_t(length), &written);
    m_lastSSLError = SSL_get_error(m_ssl, answer);
    if (m_lastSSLError != SSL_ERROR_NONE)
        logErrorQueueWithCodes();
    return m_lastSSLError;
}

int NSSL::lastSSLError()
{
    NMutexLocker locker(m_mutex);
    return m_lastSSLError;
}

int32_t NSSL::bioLastError()
{
    NMutexLocker locker(m_mutex);
    return m_bio->lastError();
}

X509* NSSL::copyPeerCertificate()
{
    NMutexLocker locker(m_mutex);
    return SSL_get1_peer_certificate(m_ssl);
}
