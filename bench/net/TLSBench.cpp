// TLS record throughput over loopback TCP and websocket masking, each beside
// its anchor in the same run:
// - our TLS streams (client writes, server reads, 16 MiB per iteration)
//   against OpenSSL's own TLS on the same kind of socket pair (SSL_set_fd),
//   and against the raw EVP speed of the suite both negotiate
//   (AES-256-GCM in 16 KiB records, as "openssl speed -evp" measures it);
// - masking a 1 MiB websocket frame eight bytes at a time against the plain
//   byte-by-byte XOR of RFC 6455.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLCertificate.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/system/NLogger.h"
#include "bench/net/NetBenchSupport.h"

namespace {

constexpr size_t kTLSBenchBytes = 16 * 1024 * 1024;
constexpr size_t kTLSBenchChunk = 64 * 1024;
constexpr size_t kTLSBenchRecord = 16 * 1024;

// A self-signed certificate and its key in PEM, made once.
struct TLSBenchIdentity {
    TLSBenchIdentity()
    {
        NSmartPtr<NMutableData> bundle;
        if (NOpenSSLCertificate::createSelfSignedPKCS12(bundle, "bench.localhost").failed())
            return;
        const unsigned char* cursor = bundle->bytes();
        PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, long(bundle->length()));
        EVP_PKEY* key = nullptr;
        X509* x509 = nullptr;
        if (p12 && PKCS12_parse(p12, NOpenSSLCertificate::kPKCS12Password, &key, &x509, nullptr) == 1) {
            BIO* out = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(out, x509);
            char* bytes = nullptr;
            long n = BIO_get_mem_data(out, &bytes);
            certificate.assign(bytes, size_t(n));
            BIO_free(out);
            out = BIO_new(BIO_s_mem());
            PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
            n = BIO_get_mem_data(out, &bytes);
            privateKey.assign(bytes, size_t(n));
            BIO_free(out);
        }
        EVP_PKEY_free(key);
        X509_free(x509);
        PKCS12_free(p12);
    }
    std::string certificate;
    std::string privateKey;
};

const TLSBenchIdentity& tlsBenchIdentity()
{
    static TLSBenchIdentity identity;
    return identity;
}

NSmartPtr<NData> tlsBenchData(const std::string& text)
{
    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    return data;
}

struct TLSBenchEnd {
    NSmartPtr<NSocket> socket;
    NSmartPtr<NSSLStream> tls;
    NSmartPtr<NSSLInputStream> input;
    NSmartPtr<NSSLOutputStream> output;
};

bool tlsBenchEnd(int fd, bool server, TLSBenchEnd& end)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    NSmartPtr<NSocketPosix> posix = NMakeObject<NSocketPosix>(fd, 0);
    end.socket = posix.get();
    NSmartPtr<NSocketInputStream> in;
    NSmartPtr<NSocketOutputStream> out;
    NSocketInputStream::create(end.socket, in);
    NSocketOutputStream::create(end.socket, out);
    NSSLStream::newInstance(end.tls);
    const TLSBenchIdentity& identity = tlsBenchIdentity();
    NResult started = server ? end.tls->startServer(in, out, tlsBenchData(identity.certificate), tlsBenchData(identity.privateKey))
                             : end.tls->startClient(in, out, nullptr, 0xE00 | kNSSLFlagNoVerify);
    if (started.failed())
        return false;
    end.tls->inputStream(end.input);
    end.tls->outputStream(end.output);
    return true;
}

void BM_TLSStreamLoopback(benchmark::State& state)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
    int fds[2];
    TLSBenchEnd client, server;
    if (!netBenchLoopbackPair(fds) || !tlsBenchEnd(fds[0], false, client) || !tlsBenchEnd(fds[1], true, server)) {
        state.SkipWithError("no TLS pair");
        return;
    }
    std::thread handshaking([&] { (void)server.tls->handshake(); });
    bool ok = client.tls->handshake().ok();
    handshaking.join();
    if (!ok) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::vector<char> chunk(kTLSBenchChunk, 'x'), buffer(kTLSBenchChunk);
    for (auto _ : state) {
        std::thread writer([&] {
            for (size_t sent = 0; sent < kTLSBenchBytes; sent += chunk.size())
                (void)client.output->write(chunk.data(), chunk.size());
        });
        size_t received = 0;
        while (received < kTLSBenchBytes) {
            uint64_t got = 0;
            NResult read = server.input->read(buffer.data(), buffer.size(), &got);
            if (read.ok()) {
                received += size_t(got);
                continue;
            }
            if (read.m_code != kNResultSocketEmpty || server.input->wait(5.0).failed())
                break;
        }
        writer.join();
        if (received < kTLSBenchBytes)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTLSBenchBytes));
    client.socket->close();
    server.socket->close();
}
BENCHMARK(BM_TLSStreamLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: OpenSSL's own TLS straight on the descriptors.
void BM_TLSOpenSSLFdLoopback(benchmark::State& state)
{
    int fds[2];
    if (!netBenchLoopbackPair(fds)) {
        state.SkipWithError("no pair");
        return;
    }
    const TLSBenchIdentity& identity = tlsBenchIdentity();
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    BIO* certificate = BIO_new_mem_buf(identity.certificate.data(), int(identity.certificate.size()));
    BIO* key = BIO_new_mem_buf(identity.privateKey.data(), int(identity.privateKey.size()));
    X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
    EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(serverContext, x509);
    SSL_CTX_use_PrivateKey(serverContext, privateKey);
    SSL* server = SSL_new(serverContext);
    SSL* client = SSL_new(clientContext);
    SSL_set_fd(server, fds[1]);
    SSL_set_fd(client, fds[0]);
    std::thread accepting([&] { SSL_accept(server); });
    int connected = SSL_connect(client);
    accepting.join();
    std::vector<char> chunk(kTLSBenchChunk, 'x'), buffer(kTLSBenchChunk);
    for (auto _ : state) {
        if (connected != 1) {
            state.SkipWithError("handshake failed");
            break;
        }
        std::thread writer([&] {
            for (size_t sent = 0; sent < kTLSBenchBytes; sent += chunk.size())
                SSL_write(client, chunk.data(), int(chunk.size()));
        });
        size_t received = 0;
        while (received < kTLSBenchBytes) {
            int got = SSL_read(server, buffer.data(), int(buffer.size()));
            if (got <= 0)
                break;
            received += size_t(got);
        }
        writer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTLSBenchBytes));
    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(serverContext);
    SSL_CTX_free(clientContext);
    X509_free(x509);
    EVP_PKEY_free(privateKey);
    BIO_free(certificate);
    BIO_free(key);
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_TLSOpenSSLFdLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: AES-256-GCM sealing of 16 KiB records, no I/O.
void BM_EVPAES256GCMRecords(benchmark::State& state)
{
    std::vector<unsigned char> key(32, 7), iv(12, 9), in(kTLSBenchRecord, 'x'), out(kTLSBenchRecord + 16);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    for (auto _ : state) {
        for (size_t done = 0; done < kTLSBenchBytes; done += kTLSBenchRecord) {
            int n = 0;
            EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv.data());
            EVP_EncryptUpdate(context, out.data(), &n, in.data(), int(in.size()));
            EVP_EncryptFinal_ex(context, out.data() + n, &n);
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kTLSBenchRecord);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTLSBenchBytes));
    EVP_CIPHER_CTX_free(context);
}
BENCHMARK(BM_EVPAES256GCMRecords)->Unit(benchmark::kMillisecond);

constexpr size_t kMaskBenchBytes = 1024 * 1024;

void BM_WebSocketMask1MiB(benchmark::State& state)
{
    std::vector<uint8_t> frame(kMaskBenchBytes, 0x5A);
    const uint8_t key[4] = { 0x12, 0x34, 0x56, 0x78 };
    for (auto _ : state) {
        NWebSocketOutputStream::applyMask(frame.data(), frame.size(), key, 1);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMaskBenchBytes));
}
BENCHMARK(BM_WebSocketMask1MiB);

// The anchor: RFC 6455's byte-by-byte masking.
void BM_WebSocketMaskBytewise1MiB(benchmark::State& state)
{
    std::vector<uint8_t> frame(kMaskBenchBytes, 0x5A);
    const uint8_t key[4] = { 0x12, 0x34, 0x56, 0x78 };
    for (auto _ : state) {
        uint8_t* bytes = frame.data();
        for (size_t i = 0; i < frame.size(); ++i)
            bytes[i] ^= key[(i + 1) % 4];
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMaskBenchBytes));
}
BENCHMARK(BM_WebSocketMaskBytewise1MiB);

} // namespace
