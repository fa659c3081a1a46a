// The authentication exchange, the stream encryption start and the
// session and information commands of the protocol server, over a socket
// pair: the viewer's side is computed here with OpenSSL directly (big
// numbers, MD5, AES-128-ECB), not with the classes under test.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPServerAuthDH.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/transport/NUDPSocketTestSupport.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/NCryptInputStream.h"
#include "transport/NCryptOutputStream.h"
#include "transport/NSocketNUDP.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

using namespace protocoltest;
using namespace qvpservertest;

namespace {

// Known answers, computed apart with Python's pow and hashlib: the host's
// private key is the bytes 01 02 .. 80; the client's private keys are 1032
// (whose shared secret has 127 bytes) and 0x1234567.
const char kHostPublic[] = "52893c96a07492593d36d00328ba21101c0ab104717cf1928b3890e1ecbd76e827e7ba7d589a03ef64f8f5648cea2b077409319013d832c41a04a3793eb4b73ca2a36306241de180ec36f5cfbef207ba2e04a39f1384dce12b8ebe27b54dbf049be0abc80ebd4849976974b2be955c2c87ba11712576887f5b96427a1d8fb2fd";
const char kShortSecretKey[] = "c48480b33935e1deb679bd47422ff7c9";
const char kLongSecretKey[] = "2ed145adfd55f7f4975cd9c8ef622833";

std::vector<uint8_t> hostPrivateKey()
{
    std::vector<uint8_t> key;
    for (int i = 1; i <= 128; ++i)
        key.push_back(uint8_t(i));
    return key;
}

NSmartPtr<NData> dataOf(const std::vector<uint8_t>& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

std::string hexOf(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::vector<uint8_t> bnBytes(const BIGNUM* number)
{
    std::vector<uint8_t> out(128);
    BN_bn2binpad(number, out.data(), 128);
    return out;
}

// The viewer's side of one exchange: its key pair, and the stream key from
// the host's public key.
struct ClientDH {
    std::vector<uint8_t> publicKey;
    std::vector<uint8_t> key; // 16 bytes

    ClientDH(const std::vector<uint8_t>& hostPublic, uint64_t secret)
    {
        BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
        BIGNUM* c = BN_new();
        BIGNUM* g = BN_new();
        BIGNUM* y = BN_new();
        BIGNUM* s = BN_new();
        BIGNUM* x = BN_bin2bn(hostPublic.data(), int(hostPublic.size()), nullptr);
        BN_CTX* context = BN_CTX_new();
        BN_set_word(c, secret);
        BN_set_word(g, 2);
        BN_mod_exp(y, g, c, p, context);
        BN_mod_exp(s, x, c, p, context);
        publicKey = bnBytes(y);
        std::vector<uint8_t> shared(128, 0);
        BN_bn2bin(s, shared.data());
        key.resize(16);
        EVP_Digest(shared.data(), shared.size(), key.data(), nullptr, EVP_md5(), nullptr);
        BN_CTX_free(context);
        for (BIGNUM* n : { p, c, g, y, s, x })
            BN_free(n);
    }
};

std::vector<uint8_t> ecbEncrypt(const std::vector<uint8_t>& key, std::vector<uint8_t> plain)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    std::vector<uint8_t> out(plain.size());
    int written = 0;
    EVP_EncryptUpdate(context, out.data(), &written, plain.data(), int(plain.size()));
    EVP_CIPHER_CTX_free(context);
    return out;
}

// The second version's block: the credentials in 128-byte units, then the
// client's public key.
std::vector<uint8_t> credentialBlock(const ClientDH& client, const std::string& user, const std::string& password)
{
    std::vector<uint8_t> plain = zigzag(int64_t(user.size()));
    plain.insert(plain.end(), user.begin(), user.end());
    std::vector<uint8_t> count = zigzag(int64_t(password.size()));
    plain.insert(plain.end(), count.begin(), count.end());
    plain.insert(plain.end(), password.begin(), password.end());
    plain.resize((plain.size() + 127) / 128 * 128, 0);
    std::vector<uint8_t> block = ecbEncrypt(client.key, plain);
    block.insert(block.end(), client.publicKey.begin(), client.publicKey.end());
    return block;
}

// A byte list: the count and the bytes.
std::vector<uint8_t> byteList(const std::vector<uint8_t>& bytes)
{
    return concat(zigzag(int64_t(bytes.size())), bytes);
}

// Reads one varint-framed command: (code, body); code -1 when the stream
// ended or timed out.
std::pair<int64_t, std::string> readCommand(ServerConnection& connection)
{
    std::string length;
    for (int i = 0; i < 10; ++i) {
        std::string byte = connection.receive(1);
        if (byte.size() != 1)
            return { -1, "" };
        length += byte;
        if (!(uint8_t(byte[0]) & 0x80))
            break;
    }
    NByteReader reader { reinterpret_cast<const uint8_t*>(length.data()), length.size(), 0 };
    int64_t framed = 0;
    if (reader.readVarint(&framed).failed() || framed <= 0)
        return { -1, "" };
    std::string inner = connection.receive(size_t(framed));
    NByteReader codeReader { reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), 0 };
    int64_t code = 0;
    if (codeReader.readVarint(&code).failed())
        return { -1, "" };
    return { code, inner.substr(codeReader.m_position) };
}

// A 1.4 viewer through the hello, with its intent sent and the methods read.
std::string helloAndIntent(ServerConnection& connection, uint8_t intent = 101, const std::string& version = "QVP001.004.000")
{
    connection.hello(version);
    if (version > "QVP001.002.999")
        connection.m_framing = Framing::Varint;
    connection.sendCommand(QVPCmd_Intents, byteList({ intent }));
    if (connection.m_framing == Framing::Legacy) {
        std::string header = connection.receive(4);
        if (header.size() != 4)
            return "none";
        size_t length = uint8_t(header[2]) | uint8_t(header[3]) << 8;
        return hexOf(reinterpret_cast<const uint8_t*>(header.data()), 4) + " " + [&] {
            std::string body = connection.receive(length);
            return hexOf(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        }();
    }
    auto [code, body] = readCommand(connection);
    return std::to_string(code) + " " + hexOf(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

QVPTestHostOptions accessCodeOptions()
{
    QVPTestHostOptions options;
    options.code = "Zx7391";
    return options;
}

// Asks for the access-code method and answers the parameters with the
// given client secret and credentials; the host's private key is fixed.
// Answers the viewer's key.
std::vector<uint8_t> authenticate(ServerConnection& connection, const std::string& code, uint64_t secret = 0x1234567)
{
    connection.m_server->setDHPrivateKeyForTesting(dataOf(hostPrivateKey()));
    EXPECT_EQ(helloAndIntent(connection), "12 0805020309");
    connection.sendCommand(QVPCmd_AuthMethodRequest, { 5 });
    auto [code14, parameters] = readCommand(connection);
    EXPECT_EQ(code14, QVPCmd_DHParameters);
    EXPECT_EQ(parameters.size(), 4u + 256u);
    std::vector<uint8_t> hostPublic(parameters.begin() + 132, parameters.end());
    EXPECT_EQ(hexOf(hostPublic.data(), hostPublic.size()), kHostPublic);
    ClientDH client(hostPublic, secret);
    connection.sendCommand(QVPCmd_DHResponse2, byteList(credentialBlock(client, "", code)));
    return client.key;
}

} // namespace

// The offered methods are the parameters' list filtered for the client's
// version, its intent and the mode.
TEST(QVPServerAuth, FiltersTheOfferedMethods)
{
    struct Case {
        const char* name;
        int32_t mode;
        const char* version;
        uint8_t intent;
        const char* expected; // the AuthMethods message
    };
    const Case cases[] = {
        { "file transfer, quick-connect, 1.4", QVPServer::ModeQuickConnect, "QVP001.004.000", 102, "12 06050908" },
        { "file transfer, service, 1.4", QVPServer::ModeService, "QVP001.004.000", 102, "12 0806050908" },
        { "remote control, 1.4", QVPServer::ModeQuickConnect, "QVP001.004.000", 101, "12 0a0605020309" },
        // A 1.2 client keeps the legacy framing and loses the token method.
        { "remote control, 1.2", QVPServer::ModeQuickConnect, "QVP001.002.000", 101, "0c000500 0806050203" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPTestHostOptions options;
        options.mode = c.mode;
        options.methods = { 6, 5, 2, 3, 9 };
        ServerConnection connection(options);
        ASSERT_TRUE(connection.m_ok);
        EXPECT_EQ(helloAndIntent(connection, c.intent, c.version), c.expected);
    }
}

// A disabled intent is refused with -8 and the connection stays; the
// viewer may then state another.
TEST(QVPServerAuth, RefusesADisabledIntentAndStays)
{
    QVPTestHostOptions options;
    options.ftIntentEnabled = false;
    options.methods = { 5, 9 };
    ServerConnection connection(options);
    ASSERT_TRUE(connection.m_ok);
    std::string refused = helloAndIntent(connection, 102);
    EXPECT_EQ(refused, "101 " + hexOf(errorBody(-8, "FT intent is disabled").data(), errorBody(-8, "FT intent is disabled").size()));
    connection.sendCommand(QVPCmd_Intents, byteList({ 101 }));
    auto [code, body] = readCommand(connection);
    EXPECT_EQ(code, QVPCmd_AuthMethods);
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
}

// Requests the exchange refuses: "Wrong auth method" and a stop with -1.
TEST(QVPServerAuth, RefusesWrongMethodRequests)
{
    struct Case {
        const char* name;
        bool intentFirst;
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> commands;
    };
    const Case cases[] = {
        { "method before any offer", false, { { QVPCmd_AuthMethodRequest, { 5 } } } },
        { "method not offered", true, { { QVPCmd_AuthMethodRequest, { 6 } } } },
        { "DH response without parameters", true, { { QVPCmd_DHResponse2, byteList(std::vector<uint8_t>(256, 7)) } } },
        { "first version after second's parameters", true,
            { { QVPCmd_AuthMethodRequest, { 5 } }, { QVPCmd_DHResponse, std::vector<uint8_t>(256, 7) } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPTestHostOptions options;
        options.methods = { 5, 9 };
        ServerConnection connection(options);
        ASSERT_TRUE(connection.m_ok);
        if (c.intentFirst) {
            helloAndIntent(connection);
        } else {
            connection.hello("QVP001.004.000");
            connection.m_framing = Framing::Varint;
        }
        for (const auto& [code, body] : c.commands)
            connection.sendCommand(code, body);
        std::string expected = connection.frame(QVPCmd_Error, errorBody(-10107, "Wrong auth method"));
        std::string got;
        for (;;) {
            auto [code, body] = readCommand(connection);
            if (code < 0 || code == QVPCmd_Error) {
                got = connection.frame(code, std::vector<uint8_t>(body.begin(), body.end()));
                break;
            }
        }
        EXPECT_EQ(got, expected);
        ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
        EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": -1}");
        EXPECT_EQ(connection.m_host->count("authRequested"), 0u);
    }
}

// An older client's ask method goes to the agent core at once; a 1.4
// client gets parameters for it.
TEST(QVPServerAuth, AskMethodsOfOlderClientsNeedNoExchange)
{
    for (const char* version : { "QVP001.003.000", "QVP001.004.000" }) {
        SCOPED_TRACE(version);
        QVPTestHostOptions options;
        options.methods = { 5, 2, 3, 9 };
        options.askAccept = true;
        ServerConnection connection(options);
        ASSERT_TRUE(connection.m_ok);
        helloAndIntent(connection, 101, version);
        connection.sendCommand(QVPCmd_AuthMethodRequest, { 3 });
        auto [code, body] = readCommand(connection);
        if (std::string(version) == "QVP001.003.000") {
            EXPECT_EQ(code, QVPCmd_AuthResult);
            EXPECT_EQ(body.size(), 70u);
            EXPECT_EQ(connection.m_host->count("authRequested"), 1u);
        } else {
            EXPECT_EQ(code, QVPCmd_DHParameters);
            EXPECT_EQ(connection.m_host->count("authRequested"), 0u);
        }
    }
}

// The right code is accepted with the connection's token; a second attempt
// is refused whatever the outcome.
TEST(QVPServerAuth, AcceptsTheAccessCodeWithTheConnectionsToken)
{
    ServerConnection connection(accessCodeOptions());
    ASSERT_TRUE(connection.m_ok);
    NLogCapture log;
    authenticate(connection, "Zx7391");
    auto [code, body] = readCommand(connection);
    EXPECT_EQ(code, QVPCmd_AuthResult);
    ASSERT_EQ(body.size(), 70u);
    EXPECT_EQ(hexOf(reinterpret_cast<const uint8_t*>(body.data()), 5), "0000000001");
    NSmartPtr<NData> token;
    connection.m_server->sessionToken(token);
    EXPECT_EQ(body.substr(5, 64), std::string(reinterpret_cast<const char*>(token->bytes()), 64));
    EXPECT_EQ(uint8_t(body[69]), 0);
    EXPECT_TRUE(connection.m_server->isAuthenticated());
    EXPECT_GT(connection.m_server->lastActiveTime(), 0);

    connection.sendCommand(QVPCmd_Intents, byteList({ 101 }));
    std::string again = connection.frame(QVPCmd_Error, errorBody(-10102, "Authentication already failed"));
    EXPECT_EQ(connection.receive(again.size()), again);
    // The same token on a second success.
    connection.m_server->sendAuthResult(0);
    auto [code2, body2] = readCommand(connection);
    EXPECT_EQ(body2, body);
    EXPECT_FALSE(log.contains("Zx7391"));
}

TEST(QVPServerAuth, RefusesAWrongCode)
{
    ServerConnection connection(accessCodeOptions());
    ASSERT_TRUE(connection.m_ok);
    authenticate(connection, "Zx7392");
    auto [code, body] = readCommand(connection);
    EXPECT_EQ(code, QVPCmd_AuthResult);
    EXPECT_EQ(hexOf(reinterpret_cast<const uint8_t*>(body.data()), body.size()), "ffffffff0000");
    EXPECT_FALSE(connection.m_server->isAuthenticated());
    EXPECT_EQ(connection.m_host->events()[1],
        "{\"event\": \"authRequested\", \"method\": 5, \"intent\": 101, \"user\": false, \"password\": true, \"token\": false}");
}

// A client key outside 1 < Y < p-1 derives nothing: the credentials carry
// no parts, the attempt is answered and counts, and no stream key exists.
TEST(QVPServerAuth, RefusesPublicKeysOutOfRange)
{
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* pMinusOne = BN_dup(p);
    BN_sub_word(pMinusOne, 1);
    std::vector<uint8_t> all(128, 0xff);
    struct Case {
        const char* name;
        std::vector<uint8_t> key;
    };
    std::vector<uint8_t> one(128, 0);
    one[127] = 1;
    const Case cases[] = {
        { "0", std::vector<uint8_t>(128, 0) },
        { "1", one },
        { "p-1", bnBytes(pMinusOne) },
        { "p", bnBytes(p) },
        { "2^1024-1", all },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encryption admitted without authentication, so that only the key
        // decides its answer.
        ServerConnection connection(accessCodeOptions(), [](QVPServerParams* params) { params->m_requireAuth = false; });
        ASSERT_TRUE(connection.m_ok);
        helloAndIntent(connection);
        connection.sendCommand(QVPCmd_AuthMethodRequest, { 5 });
        readCommand(connection);
        std::vector<uint8_t> block(128, 0x11);
        block.insert(block.end(), c.key.begin(), c.key.end());
        connection.sendCommand(QVPCmd_DHResponse2, byteList(block));
        auto [code, body] = readCommand(connection);
        EXPECT_EQ(code, QVPCmd_AuthResult);
        EXPECT_EQ(body.size(), 6u);
        EXPECT_EQ(connection.m_host->events()[1],
            "{\"event\": \"authRequested\", \"method\": 5, \"intent\": 101, \"user\": false, \"password\": false, \"token\": false}");
        // No key to start the stream encryption with.
        connection.sendCommand(QVPCmd_StartEncryption, { 1 });
        std::string refused = connection.frame(QVPCmd_EncryptionStarted, { 0xff, 0xff, 0xff, 0xff, 0x00 });
        EXPECT_EQ(connection.receive(refused.size()), refused);
    }
    BN_free(p);
    BN_free(pMinusOne);
}

// Blocks the second version's reader refuses stop the server with its code.
TEST(QVPServerAuth, StopsOnMalformedSecondVersionBlocks)
{
    struct Case {
        size_t length;
        int32_t code;
    };
    const Case cases[] = { { 127, -4 }, { 129, -4 }, { 65536, -4 }, { 0, -4 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ServerConnection connection(accessCodeOptions());
        ASSERT_TRUE(connection.m_ok);
        helloAndIntent(connection);
        connection.sendCommand(QVPCmd_AuthMethodRequest, { 5 });
        readCommand(connection);
        connection.sendCommand(QVPCmd_DHResponse2, byteList(std::vector<uint8_t>(c.length, 0x22)));
        ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
        EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": " + std::to_string(c.code) + "}");
        EXPECT_EQ(connection.m_host->count("authRequested"), 0u);
    }
}

// Known answers of the key derivation, among them a shared secret of 127
// bytes, hashed with its zero byte at the end.
TEST(QVPServerAuthDH2, DerivesTheKnownKeys)
{
    struct Case {
        uint64_t clientSecret;
        const char* key;
    };
    const Case cases[] = { { 1032, kShortSecretKey }, { 0x1234567, kLongSecretKey } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        NSmartPtr<QVPServerAuthDH2> dh = NMakeObject<QVPServerAuthDH2>();
        QVPCmdDHParameters parameters;
        ASSERT_EQ(dh->makeParameters(parameters, dataOf(hostPrivateKey())).m_code, 0);
        EXPECT_EQ(parameters.m_generator, 2);
        EXPECT_EQ(hexOf(parameters.m_publicKey.data(), 128), kHostPublic);
        ClientDH client(parameters.m_publicKey, c.clientSecret);
        EXPECT_EQ(hexOf(client.key.data(), 16), c.key);
        // The user name "user" and no password: 0x08, the letters, 0x00.
        std::vector<uint8_t> block = credentialBlock(client, "user", "");
        NSmartPtr<NData> user;
        NSmartPtr<NData> password;
        ASSERT_EQ(dh->decodeResponse(block.data(), block.size(), user, password).m_code, 0);
        ASSERT_TRUE(user);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(user->bytes()), user->length()), "user");
        EXPECT_FALSE(password);
        NSmartPtr<NData> key;
        dh->derivedKey(key);
        ASSERT_TRUE(key);
        EXPECT_EQ(hexOf(key->bytes(), key->length()), c.key);
    }
}

// The first version: 64 bytes of user name and 64 of password.
TEST(QVPServerAuthDH, DecodesTheFirstVersionsRecord)
{
    NSmartPtr<QVPServerAuthDH> dh = NMakeObject<QVPServerAuthDH>();
    QVPCmdDHParameters parameters;
    ASSERT_EQ(dh->makeParameters(parameters).m_code, 0);
    ClientDH client(parameters.m_publicKey, 0xabcdef);
    std::vector<uint8_t> plain(128, 0);
    std::string name = "alice";
    std::string secret = "s3cret";
    std::copy(name.begin(), name.end(), plain.begin());
    std::copy(secret.begin(), secret.end(), plain.begin() + 64);
    QVPCmdDHResponse response;
    std::vector<uint8_t> encrypted = ecbEncrypt(client.key, plain);
    std::copy(encrypted.begin(), encrypted.end(), response.m_credentials.begin());
    std::copy(client.publicKey.begin(), client.publicKey.end(), response.m_publicKey.begin());
    NSmartPtr<NData> user;
    NSmartPtr<NData> password;
    ASSERT_EQ(dh->decodeResponse(response, user, password).m_code, 0);
    ASSERT_TRUE(user && password);
    EXPECT_EQ(user->length(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(password->bytes()), 6), secret);
}

// The credential reader stays inside the block.
TEST(QVPServerAuthDH2, ReadsCredentialBlocksWithinTheirBounds)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        int32_t code;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        { "both", { 0x04, 'a', 'b', 0x02, 'c' }, 0, "ab", "c" },
        { "empty parts", { 0x00, 0x00, 0x99 }, 0, nullptr, nullptr },
        { "negative user length", { 0x01 }, -4, nullptr, nullptr },
        { "huge user length", concat(zigzag(INT64_MAX), { 'a' }), -10, nullptr, nullptr },
        { "password cut short", { 0x02, 'a', 0x08, 'b' }, -10, "a", nullptr },
        { "no password length", { 0x02, 'a' }, -4, "a", nullptr },
        { "empty block", {}, -4, nullptr, nullptr },
        { "eleven-byte varint", std::vector<uint8_t>(11, 0x80), -4, nullptr, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.block.size() + 1]);
        std::copy(c.block.begin(), c.block.end(), exact.get());
        NSmartPtr<NData> user;
        NSmartPtr<NData> password;
        EXPECT_EQ(QVPReadDHCredentials(exact.get(), c.block.size(), user, password).m_code, c.code);
        auto text = [](NData* data) {
            return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string("<none>");
        };
        EXPECT_EQ(text(user), c.user ? c.user : "<none>");
        EXPECT_EQ(text(password), c.password ? c.password : "<none>");
    }
}

namespace {

// The viewer's encrypted side of the connection, keyed with `key`.
struct EncryptedViewer {
    NSmartPtr<NCryptInputStream> input;
    NSmartPtr<NCryptOutputStream> output;
    bool keyed = false;

    EncryptedViewer(ServerConnection& connection, const std::vector<uint8_t>& key)
    {
        input = NMakeObject<NCryptInputStream>(connection.m_viewer.input.get());
        output = NMakeObject<NCryptOutputStream>(connection.m_viewer.output.get());
        keyed = input->setKey(dataOf(key)).ok() && output->setKey(dataOf(key)).ok();
    }
    bool send(const std::vector<uint8_t>& bytes) { return output->write(bytes.data(), bytes.size()).ok(); }
    std::string receive(size_t count)
    {
        std::string out(count, '\0');
        uint64_t got = 0;
        input->setTimeout(5.0);
        NResult read = input->readFully(out.data(), count, &got);
        out.resize(read.ok() ? count : size_t(got));
        return out;
    }
    // One varint-framed command: (code, body); -1 when none came.
    std::pair<int64_t, std::string> readCommand()
    {
        std::string length;
        for (int i = 0; i < 10; ++i) {
            std::string byte = receive(1);
            if (byte.size() != 1)
                return { -1, "" };
            length += byte;
            if (!(uint8_t(byte[0]) & 0x80))
                break;
        }
        NByteReader reader { reinterpret_cast<const uint8_t*>(length.data()), length.size(), 0 };
        int64_t framed = 0;
        if (reader.readVarint(&framed).failed() || framed <= 0)
            return { -1, "" };
        std::string inner = receive(size_t(framed));
        NByteReader codeReader { reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), 0 };
        int64_t code = 0;
        if (codeReader.readVarint(&code).failed())
            return { -1, "" };
        return { code, inner.substr(codeReader.m_position) };
    }
};

std::vector<uint8_t> serverInfoBody(const std::string& name, const std::string& version, bool observe)
{
    std::vector<uint8_t> body = concat(zigzag(int64_t(name.size())), std::vector<uint8_t>(name.begin(), name.end()));
    body = concat(body, zigzag(int64_t(version.size())));
    body = concat(body, std::vector<uint8_t>(version.begin(), version.end()));
    body = concat(body, { 0x10, 0x64, 0x68, 0x54, 0x58, 0x6a, 0x7c, 0x7e, 0x80, 0x01 });
    return concat(body, observe ? std::vector<uint8_t> { 0x02, 0x00 } : std::vector<uint8_t> { 0x00 });
}

} // namespace

// After a successful exchange the second version's key starts the stream
// encryption: the answer travels in the clear, then both directions are
// encrypted, and the information commands pass.
TEST(QVPServerEncryption, StartsWithTheExchangesKey)
{
    for (int32_t code : { int32_t(QVPCmd_StartEncryption), int32_t(QVPCmd_StartEncryptionInPlace) }) {
        SCOPED_TRACE(code);
        ServerConnection connection(accessCodeOptions(), [](QVPServerParams* params) {
            params->setOSInfo(NSTR("macOS"), NSTR("13.4.1"));
        });
        ASSERT_TRUE(connection.m_ok);
        std::vector<uint8_t> key = authenticate(connection, "Zx7391");
        readCommand(connection);
        connection.sendCommand(code, { 1 });
        std::string started = connection.frame(code + 1, { 0, 0, 0, 0, 0 });
        EXPECT_EQ(connection.receive(started.size()), started);
        EncryptedViewer viewer(connection, key);
        ASSERT_TRUE(viewer.keyed);
        ASSERT_TRUE(viewer.send(varintFrame(QVPCmd_ClientInfo, { 0x02, 'v', 0x00, 0x00, 0x00, 0x02, 0x7c })));
        std::string expected = textOf(varintFrame(QVPCmd_ServerInfo, serverInfoBody("macOS", "13.4.1", false)));
        EXPECT_EQ(viewer.receive(expected.size()), expected);
        EXPECT_TRUE(connection.m_server->isEncrypted());
        EXPECT_EQ(connection.m_server->clientCommands(), std::vector<int64_t>({ QVPCmd_Ping }));
    }
}

// A gateway connection's stream key wins over the exchange's.
TEST(QVPServerEncryption, PrefersTheGatewayKey)
{
    QVPTestHostOptions options = accessCodeOptions();
    options.cryptKey = std::vector<uint8_t>(16, 0x5a);
    ServerConnection connection(options, [](QVPServerParams* params) { params->m_observe = true; });
    ASSERT_TRUE(connection.m_ok);
    authenticate(connection, "Zx7391");
    readCommand(connection);
    connection.sendCommand(QVPCmd_StartEncryption, { 1 });
    std::string started = connection.frame(QVPCmd_EncryptionStarted, { 0, 0, 0, 0, 0 });
    EXPECT_EQ(connection.receive(started.size()), started);
    EncryptedViewer viewer(connection, options.cryptKey);
    ASSERT_TRUE(viewer.send(varintFrame(QVPCmd_ClientInfo, { 0x00, 0x00 })));
    auto [code, body] = viewer.readCommand();
    EXPECT_EQ(code, QVPCmd_ServerInfo);
    // The observe flag: the list of flags is exactly one varint 0.
    QVPCmdServerInfo info;
    NByteReader reader { reinterpret_cast<const uint8_t*>(body.data()), body.size(), 0 };
    ASSERT_EQ(info.decode(reader).m_code, 0);
    EXPECT_EQ(info.m_flags, std::vector<int64_t>({ 0 }));
    ASSERT_TRUE(info.m_osName);
    EXPECT_EQ(info.m_osName->stdString(), "macOS");
}

// Refused requests: an empty body stops with -6; a mode other than 1
// answers -1 and the remote-control commands stay refused.
TEST(QVPServerEncryption, RefusesBadRequests)
{
    {
        ServerConnection connection(accessCodeOptions());
        ASSERT_TRUE(connection.m_ok);
        authenticate(connection, "Zx7391");
        readCommand(connection);
        connection.sendCommand(QVPCmd_StartEncryption, {});
        ASSERT_TRUE(connection.m_host->waitForEvent("stopped"));
        EXPECT_EQ(connection.m_host->events().back(), "{\"event\": \"stopped\", \"code\": -6}");
    }
    ServerConnection connection(accessCodeOptions());
    ASSERT_TRUE(connection.m_ok);
    authenticate(connection, "Zx7391");
    readCommand(connection);
    connection.sendCommand(QVPCmd_StartEncryption, { 2 });
    std::string refused = connection.frame(QVPCmd_EncryptionStarted, { 0xff, 0xff, 0xff, 0xff, 0x00 });
    EXPECT_EQ(connection.receive(refused.size()), refused);
    connection.sendCommand(QVPCmd_Ping);
    std::string required = connection.frame(QVPCmd_Error, errorBody(-10102, "Encryption required"));
    EXPECT_EQ(connection.receive(required.size()), required);
    EXPECT_FALSE(connection.m_server->isEncrypted());
}

// The session list and the choice of a session, automatic at completeAuth
// and by the viewer's request.
TEST(QVPServerSessions, ListsAndSelectsSessions)
{
    auto session = [](const char* id, int console) {
        NSmartPtr<NString> name;
        NString::withCString(id, name);
        NSmartPtr<NDictionary> dictionary;
        if (console < 0) {
            NDictionary::withObjectForKey(name, NSTR("sessionID"), dictionary);
        } else {
            NSmartPtr<NNumber> flag;
            NNumber::withBool(console != 0, flag);
            NDictionary::withObjectsAndKeys2(name, NSTR("sessionID"), flag, NSTR("isConsole"), dictionary);
        }
        return dictionary;
    };
    struct Case {
        const char* name;
        bool withList;
        const char* id;
        int64_t result;
        const char* selected;
        bool isVirtual;
    };
    const Case cases[] = {
        { "console whatever its flag", true, "__console__", 0, "__console__", false },
        { "new session", true, "__newSession__", 0, "__newSession__", true },
        { "not the console", true, "501", 0, "501", true },
        { "without a flag", true, "502", 0, "502", false },
        { "unknown keeps the earlier", true, "999", -1, "__console__", false },
        { "no list", false, "501", 0, "<none>", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVPTestHostOptions options;
        options.autoAnswer = false;
        ServerConnection connection(options);
        ASSERT_TRUE(connection.m_ok);
        connection.hello("QVP001.004.000");
        connection.m_framing = Framing::Varint;
        connection.m_server->setAdmissionForTesting(true, true, false);
        NSmartPtr<NMutableArray> list;
        NMutableArray::create(list);
        list->addObject(session("__console__", 0));
        list->addObject(session("__newSession__", 1));
        list->addObject(session("501", 0));
        list->addObject(session("502", -1));
        connection.m_server->completeAuth(0, c.withList ? list.get() : nullptr, 0);
        EXPECT_EQ(readCommand(connection).first, QVPCmd_AuthResult);
        NSmartPtr<NString> selected;
        connection.m_server->selectedSessionID(selected);
        EXPECT_EQ(selected ? selected->stdString() : "<none>", c.withList ? "__console__" : "<none>");
        std::vector<uint8_t> id = concat(zigzag(int64_t(strlen(c.id))), std::vector<uint8_t>(c.id, c.id + strlen(c.id)));
        connection.sendCommand(QVPCmd_SelectSession, id);
        auto [code, body] = readCommand(connection);
        EXPECT_EQ(code, QVPCmd_SelectSessionResult);
        EXPECT_EQ(body, textOf(zigzag(c.result)));
        connection.m_server->selectedSessionID(selected);
        EXPECT_EQ(selected ? selected->stdString() : "<none>", c.selected);
        EXPECT_EQ(connection.m_server->isVirtualSession(), c.isVirtual);
    }
}

// Before any completeAuth the list is an empty "sessions" array.
TEST(QVPServerSessions, ListIsEmptyBeforeAuthentication)
{
    ServerConnection connection;
    ASSERT_TRUE(connection.m_ok);
    connection.hello("QVP001.004.000");
    connection.m_framing = Framing::Varint;
    connection.m_server->setAdmissionForTesting(true, true, false);
    connection.sendCommand(QVPCmd_SessionListRequest);
    auto [code, body] = readCommand(connection);
    EXPECT_EQ(code, QVPCmd_SessionList);
    QVPCmdSessionList list;
    NByteReader reader { reinterpret_cast<const uint8_t*>(body.data()), body.size(), 0 };
    ASSERT_EQ(list.decode(reader).m_code, 0);
    ASSERT_TRUE(list.m_sessions);
    EXPECT_EQ(list.m_sessions->count(), 0u);
}

// A gateway key too short for the cipher is no key: the answer does not
// promise encryption it could not start.
TEST(QVPServerEncryption, RefusesAShortGatewayKey)
{
    QVPTestHostOptions options = accessCodeOptions();
    options.cryptKey = std::vector<uint8_t>(8, 0x5a);
    ServerConnection connection(options);
    ASSERT_TRUE(connection.m_ok);
    authenticate(connection, "Zx7391");
    readCommand(connection);
    connection.sendCommand(QVPCmd_StartEncryptionInPlace, { 1 });
    std::string refused = connection.frame(QVPCmd_EncryptionStartedInPlace, { 0xff, 0xff, 0xff, 0xff, 0x00 });
    EXPECT_EQ(connection.receive(refused.size()), refused);
    EXPECT_FALSE(connection.m_server->isEncrypted());
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
}

namespace {

// The viewer's end of a reliable UDP connection: its own transport reading
// channel-zero messages into a recorder.
struct NUDPViewer {
    NSmartPtr<QVPTransportDest> dest;
    NSmartPtr<QVPTransportSrc> source;
    NSmartPtr<transporttest::EventRecorder> recorder;

    explicit NUDPViewer(NSocket* socket)
    {
        transporttest::StreamPair streams = transporttest::streamsOver(socket);
        QVPTransportDest::create(dest);
        dest->setOutputStream(streams.output, false);
        QVPTransportSrc::create(dest, source);
        source->setInputStream(streams.input);
        recorder = NMakeObject<transporttest::EventRecorder>();
        recorder->listenTo(source.get());
        source->start();
    }
    ~NUDPViewer()
    {
        source->cancel();
        dest->cancel();
        source->waitUntilStopped();
    }
    bool sees(const std::string& line) { return waitUntil([&] { return recorder->count(line) > 0; }); }
};

} // namespace

// Over reliable UDP the in-place start keys the socket itself: the answer
// travels in the clear, the viewer's next command is read decrypted, and
// the server's next answer is encrypted.
TEST(QVPServerEncryption, StartsInPlaceOverReliableUDP)
{
    nudpsock::Pair pair = nudpsock::loopbackPair();
    ASSERT_TRUE(pair.server && pair.client);
    QVPTestHostOptions options;
    options.cryptKey = std::vector<uint8_t>(16, 0x3c);
    NSmartPtr<QVPTestHost> host = NMakeObject<QVPTestHost>(options);
    host->m_configureParams = [](QVPServerParams* params) { params->setOSInfo(NSTR("macOS"), NSTR("13.0.0")); };
    transporttest::StreamPair hostStreams = transporttest::streamsOver(pair.server);
    NLogCapture log;
    ASSERT_EQ(host->serve(hostStreams.input, hostStreams.output).m_code, 0);
    NSmartPtr<QVPServer> server;
    host->server(server);
    {
        NUDPViewer viewer(pair.client);
        QVPRecordingHeader hello(1, 4, 0);
        ASSERT_EQ(viewer.dest->sendMessage(QVPCmd_ClientHello, &hello).m_code, 0);
        ASSERT_TRUE(viewer.sees("message 1 "));
        viewer.source->setVarintFraming();
        viewer.dest->setVarintFraming();
        server->setAdmissionForTesting(true, false, false);

        QVPCmdStartEncryption request;
        request.m_mode = 1;
        ASSERT_EQ(viewer.dest->sendMessage(QVPCmd_StartEncryptionInPlace, &request).m_code, 0);
        ASSERT_TRUE(viewer.sees("message 19 [00 00 00 00 00]"));
        ASSERT_TRUE(waitUntil([&] { return server->isEncrypted(); }));
        EXPECT_TRUE(log.contains("Data flushed"));
        NSmartPtr<NData> key = dataOf(options.cryptKey);
        ASSERT_EQ(pair.client->enableWriteEncryption(key).m_code, 0);
        ASSERT_EQ(pair.client->enableReadEncryption(key).m_code, 0);
        QVPCmdClientInfo info;
        ASSERT_EQ(viewer.dest->sendMessage(QVPCmd_ClientInfo, &info).m_code, 0);
        EXPECT_TRUE(viewer.sees("message 41 [0a 6d 61 63 4f 53"));
    }
    host->close();
}

namespace {

// The admission clock of a server, moved by the test; the server checks
// its limits every 10 ms of real time.
class AdmissionClock {
public:
    explicit AdmissionClock(ServerConnection& connection)
        : m_connection(connection)
    {
        connection.m_server->setAdmissionTimingForTesting([this] { return m_now.load(); }, 0.01);
    }
    // Moves the clock to `seconds` after its start and waits until the
    // server has checked its limits at that time (or stopped, or admitted
    // the viewer: then it checks no more).
    void at(double seconds)
    {
        m_now.store(1000.0 + seconds);
        uint64_t checks = m_connection.m_server->admissionChecksForTesting();
        EXPECT_TRUE(waitUntil([&] {
            return m_connection.m_server->admissionChecksForTesting() >= checks + 2
                || m_connection.m_server->isStopped() || m_connection.m_server->isAuthenticated();
        }));
    }
    bool stoppedByTimeout() { return m_connection.m_host->waitForEvent("stopped", 1, 5.0); }

private:
    ServerConnection& m_connection;
    std::atomic<double> m_now { 1000.0 };
};

const char kStoppedByTimeout[] = "{\"event\": \"stopped\", \"code\": -2}";

} // namespace

// A path whose hello is not complete 30 s after it opened is closed, with a
// log line; one byte of it every few seconds does not keep it open.
TEST(QVPServerAdmission, ClosesAPathWhoseHelloIsNotComplete)
{
    ServerConnection connection(accessCodeOptions());
    ASSERT_TRUE(connection.m_ok);
    AdmissionClock clock(connection);
    NLogCapture log;
    std::string hello = connection.frame(0, versionBody("QVP001.004.000"));
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(connection.send({ uint8_t(hello[i]) }));
        clock.at(5.0 * double(i) + 4.9);
    }
    EXPECT_EQ(connection.m_host->count("stopped"), 0u);
    clock.at(30.0);
    ASSERT_TRUE(clock.stoppedByTimeout());
    EXPECT_EQ(connection.m_host->events().back(), kStoppedByTimeout);
    EXPECT_TRUE(log.contains("closing the path: its hello was not complete 30 s after it opened")) << log.text();
    EXPECT_TRUE(connection.seesEnd());
}

// After the hello, the viewer has 120 s to be authenticated; the time the
// agent core takes to decide on its credentials (the person at the host
// asked to allow it) does not count, and an authenticated viewer stays.
TEST(QVPServerAdmission, ClosesAPathNotAuthenticatedAfterItsHello)
{
    struct Case {
        const char* what;
        bool ask;            // asks the person at 10 s
        double decidedAt;    // when the person answered (refused), 0: never
        bool accepted;       // the answer let the viewer in
        double lastAlive;    // still open at this time
        double closedAt;     // and closed at this one (0: never)
    };
    const Case cases[] = {
        { "no credentials", false, 0, false, 119.9, 120 },
        { "the person deciding for 1000 s, then refusing", true, 1010, false, 1119.9, 1120 },
        { "the person still deciding", true, 0, false, 5000, 0 },
        { "let in", true, 20, true, 5000, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVPTestHostOptions options;
        options.methods = { 5, 2, 3, 9 };
        options.autoAnswer = false;
        ServerConnection connection(options);
        ASSERT_TRUE(connection.m_ok);
        AdmissionClock clock(connection);
        NLogCapture log;
        connection.hello("QVP001.003.000");
        connection.m_framing = Framing::Varint;
        if (c.ask) {
            clock.at(10);
            connection.sendCommand(QVPCmd_Intents, byteList({ 101 }));
            ASSERT_TRUE(connection.m_host->waitForEvent("intentsReceived"));
            connection.m_server->sendAuthMethods(0, nullptr);
            connection.sendCommand(QVPCmd_AuthMethodRequest, { 3 });
            ASSERT_TRUE(connection.m_host->waitForEvent("authRequested"));
        }
        if (c.decidedAt > 0) {
            clock.at(c.decidedAt);
            connection.m_server->completeAuth(c.accepted ? 0 : -10102, nullptr, 0);
        }
        clock.at(c.lastAlive);
        EXPECT_EQ(connection.m_host->count("stopped"), 0u);
        EXPECT_EQ(connection.m_server->isAuthenticated(), c.accepted);
        if (c.closedAt == 0)
            continue;
        clock.at(c.closedAt);
        ASSERT_TRUE(clock.stoppedByTimeout());
        EXPECT_EQ(connection.m_host->events().back(), kStoppedByTimeout);
        EXPECT_TRUE(log.contains("closing the path: not authenticated 120 s after its hello")) << log.text();
    }
}
