#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/coding/NAESCryptorECB.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

using NOracle::fromHex;
using NOracle::hex;

// NIST SP 800-38A, appendix F.
const char* const kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* const kIV = "000102030405060708090a0b0c0d0e0f";
const char* const kPlain[4] = {
    "6bc1bee22e409f96e93d7e117393172a",
    "ae2d8a571e03ac9c9eb76fac45af8e51",
    "30c81c46a35ce411e5fbc1191a0a52ef",
    "f69f2445df4f9b17ad2b417be66c3710",
};
const char* const kCBC128[4] = {
    "7649abac8119b246cee98e9b12e9197d",
    "5086cb9b507219ee95db113a917678b2",
    "73bed6b8e3c1743b7116e69e22229516",
    "3ff1caa1681fac09120eca307586e1a7",
};
const char* const kCBC256[4] = {
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6",
    "9cfc4e967edb808d679f777bc6702c7d",
    "39f23369a9d9bacfa530e26304231461",
    "b2eb05e2c39be9fcda6c19078c6a9d1b",
};
const char* const kECB128[4] = {
    "3ad77bb40d7a3660a89ecaf32466ef97",
    "f5d3d58503b9699de785895a96fdbaaf",
    "43b1cd7f598ece23881b00e3ed030688",
    "7b0c785e27e8ad3f8223207104725dd4",
};

std::vector<uint8_t> allBlocks(const char* const blocks[4])
{
    std::string joined;
    for (int i = 0; i < 4; ++i)
        joined += blocks[i];
    return fromHex(joined);
}

NSmartPtr<NAESCryptorCBC> makeCBC(const char* keyHex, const char* ivHex)
{
    std::vector<uint8_t> key = fromHex(keyHex);
    std::vector<uint8_t> iv = fromHex(ivHex);
    NSmartPtr<NAESCryptorCBC> cryptor;
    EXPECT_EQ(NAESCryptorCBC::create(key.data(), int(key.size() * 8), iv.data(), cryptor).m_code, 0);
    return cryptor;
}

TEST(NAESCryptorCBC, PublishedVectorsInOneCallOrBlockByBlock)
{
    struct Case {
        const char* key;
        const char* const* cipher;
    };
    const Case cases[] = { { kKey128, kCBC128 }, { kKey256, kCBC256 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<uint8_t> plain = allBlocks(kPlain);
        std::vector<uint8_t> expected = allBlocks(c.cipher);

        NSmartPtr<NAESCryptorCBC> whole = makeCBC(c.key, kIV);
        std::vector<uint8_t> out(64);
        ASSERT_EQ(whole->encrypt(plain.data(), 64, out.data()).m_code, 0);
        EXPECT_EQ(hex(out), hex(expected));

        // Four calls continue one chain.
        NSmartPtr<NAESCryptorCBC> blocks = makeCBC(c.key, kIV);
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> block = fromHex(kPlain[i]);
            ASSERT_EQ(blocks->encrypt(block.data(), 16, nullptr).m_code, 0); // in place
            EXPECT_EQ(hex(block), c.cipher[i]);
        }
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> block = fromHex(c.cipher[i]);
            std::vector<uint8_t> clear(16);
            ASSERT_EQ(blocks->decrypt(block.data(), 16, clear.data()).m_code, 0);
            EXPECT_EQ(hex(clear), kPlain[i]);
        }
    }
}

TEST(NAESCryptorCBC, ResetRestartsBothChainsAtTheIV)
{
    NSmartPtr<NAESCryptorCBC> cryptor = makeCBC(kKey128, kIV);
    std::vector<uint8_t> plain = allBlocks(kPlain);
    std::vector<uint8_t> out(64);
    ASSERT_EQ(cryptor->encrypt(plain.data(), 48, out.data()).m_code, 0);
    std::vector<uint8_t> cipher = allBlocks(kCBC128);
    ASSERT_EQ(cryptor->decrypt(cipher.data(), 32, out.data()).m_code, 0);

    std::vector<uint8_t> iv = fromHex(kIV);
    ASSERT_EQ(cryptor->reset(iv.data()).m_code, 0);
    ASSERT_EQ(cryptor->encrypt(plain.data(), 16, out.data()).m_code, 0);
    EXPECT_EQ(hex(out.data(), 16), kCBC128[0]);
    ASSERT_EQ(cryptor->decrypt(cipher.data(), 16, out.data()).m_code, 0);
    EXPECT_EQ(hex(out.data(), 16), kPlain[0]);
    // Padding stays off after the reset: one block in, one block out.
    ASSERT_EQ(cryptor->decrypt(cipher.data() + 16, 16, out.data()).m_code, 0);
    EXPECT_EQ(hex(out.data(), 16), kPlain[1]);

    // Another IV: the first ciphertext block is AES(key, P1 XOR IV').
    std::vector<uint8_t> otherIV(16, 0x5A);
    ASSERT_EQ(cryptor->reset(otherIV.data()).m_code, 0);
    ASSERT_EQ(cryptor->encrypt(plain.data(), 16, out.data()).m_code, 0);
    NSmartPtr<NAESCryptorCBC> fresh = makeCBC(kKey128, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
    std::vector<uint8_t> expected(16);
    ASSERT_EQ(fresh->encrypt(plain.data(), 16, expected.data()).m_code, 0);
    EXPECT_EQ(hex(out.data(), 16), hex(expected));
}

TEST(NAESCryptorCBC, PartialBlockFailsWithZeroedOutputAndKeepsTheChain)
{
    NSmartPtr<NAESCryptorCBC> cryptor = makeCBC(kKey128, kIV);
    std::vector<uint8_t> plain = allBlocks(kPlain);
    std::vector<uint8_t> buffer(plain.begin(), plain.begin() + 15);
    {
        NLogCapture log;
        NResult result = cryptor->encrypt(buffer.data(), 15, nullptr);
        EXPECT_LT(result.m_code, 0);
        EXPECT_TRUE(log.contains("CCCryptorUpdate() enc error"));
    }
    // The failed call in place left zeros, never the plaintext.
    EXPECT_EQ(buffer, std::vector<uint8_t>(15, 0));

    std::vector<uint8_t> out(17, 0xEE);
    EXPECT_LT(cryptor->decrypt(plain.data(), 17, out.data()).m_code, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(17, 0));

    // The chain is where it was: the first block still encrypts as at the start.
    ASSERT_EQ(cryptor->encrypt(plain.data(), 16, out.data()).m_code, 0);
    EXPECT_EQ(hex(out.data(), 16), kCBC128[0]);
}

TEST(NAESCryptorCBC, RefusesPartlyOverlappingBuffers)
{
    NSmartPtr<NAESCryptorCBC> cryptor = makeCBC(kKey128, kIV);
    std::vector<uint8_t> buffer = allBlocks(kPlain);
    EXPECT_EQ(cryptor->encrypt(buffer.data(), 32, buffer.data() + 16).m_code, kNResultInvalidArguments);
    // The output range is zeroed: no plaintext where ciphertext was expected.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.begin() + 48), std::vector<uint8_t>(32, 0));
}

TEST(NAESCryptorCBC, BadKeyStillGivesACryptorThatRefusesWork)
{
    std::vector<uint8_t> key(10, 1);
    std::vector<uint8_t> iv(16, 0);
    NSmartPtr<NAESCryptorCBC> cryptor;
    {
        NLogCapture log;
        EXPECT_LT(NAESCryptorCBC::create(key.data(), 80, iv.data(), cryptor).m_code, 0);
        EXPECT_TRUE(log.contains("CCCryptorCreate() enc error"));
        EXPECT_TRUE(log.contains("CCCryptorCreate() dec error"));
    }
    ASSERT_TRUE(cryptor);
    EXPECT_STREQ(cryptor->className(), "NAESCryptorCBC_OpenSSL");
    EXPECT_TRUE(NCast<NAESCryptorCBC>(cryptor.get()));
    std::vector<uint8_t> buffer = fromHex(kPlain[0]);
    EXPECT_EQ(cryptor->encrypt(buffer.data(), 16, nullptr).m_code, kNResultNotReady);
    EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(cryptor->reset(iv.data()).m_code, kNResultNotReady);
}

TEST(NAESCryptorECB, PublishedVectorsAndIndependentBlocks)
{
    std::vector<uint8_t> key = fromHex(kKey128);
    NSmartPtr<NAESCryptorECB> cryptor;
    ASSERT_EQ(NAESCryptorECB::create(key.data(), 128, cryptor).m_code, 0);
    EXPECT_STREQ(cryptor->className(), "NAESCryptorECB_OpenSSL");
    EXPECT_TRUE(NCast<NAESCryptorECB>(cryptor.get()));
    std::vector<uint8_t> plain = allBlocks(kPlain);
    std::vector<uint8_t> out(64);
    ASSERT_EQ(cryptor->encrypt(plain.data(), 64, out.data()).m_code, 0);
    EXPECT_EQ(hex(out), hex(allBlocks(kECB128)));

    // The same block twice gives the same ciphertext twice.
    std::vector<uint8_t> twice = fromHex(std::string(kPlain[0]) + kPlain[0]);
    ASSERT_EQ(cryptor->encrypt(twice.data(), 32, nullptr).m_code, 0);
    EXPECT_EQ(hex(twice), std::string(kECB128[0]) + kECB128[0]);
    ASSERT_EQ(cryptor->decrypt(twice.data(), 32, nullptr).m_code, 0);
    EXPECT_EQ(hex(twice), std::string(kPlain[0]) + kPlain[0]);

    std::vector<uint8_t> odd(20, 7);
    EXPECT_LT(cryptor->encrypt(odd.data(), 20, nullptr).m_code, 0);
    EXPECT_EQ(odd, std::vector<uint8_t>(20, 0));
}

// Random keys, IVs and messages sent through one cryptor in calls of random
// block counts: the concatenation must be one CBC stream as openssl sees it.
TEST(NAESCryptorCBC, MatchesTheOpensslCommandAcrossCalls)
{
    if (!NOracle::available("/usr/bin/openssl"))
        ZU_REAL_SERVER_MISSING("no /usr/bin/openssl");
    std::mt19937 random(99);
    for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> key(16), iv(16), plain(16 * (1 + random() % 200));
        for (auto* bytes : { &key, &iv, &plain })
            for (uint8_t& b : *bytes)
                b = uint8_t(random());
        NSmartPtr<NAESCryptorCBC> cryptor;
        ASSERT_EQ(NAESCryptorCBC::create(key.data(), 128, iv.data(), cryptor).m_code, 0);
        std::vector<uint8_t> cipher(plain.size());
        for (size_t at = 0; at < plain.size();) {
            size_t blocks = 1 + random() % 7;
            size_t length = std::min(blocks * 16, plain.size() - at);
            ASSERT_EQ(cryptor->encrypt(plain.data() + at, length, cipher.data() + at).m_code, 0);
            at += length;
        }
        std::string expected;
        ASSERT_TRUE(NOracle::run("/usr/bin/openssl enc -aes-128-cbc -nopad -K " + hex(key) + " -iv " + hex(iv), plain,
            expected));
        EXPECT_EQ(hex(cipher), hex(reinterpret_cast<const uint8_t*>(expected.data()), expected.size()));

        std::vector<uint8_t> clear(plain.size());
        ASSERT_EQ(cryptor->reset(iv.data()).m_code, 0);
        ASSERT_EQ(cryptor->decrypt(cipher.data(), cipher.size(), clear.data()).m_code, 0);
        EXPECT_EQ(clear, plain);
    }
}

TEST(NAESCryptorECB, MatchesPythonCryptography)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no /usr/bin/python3");
    std::mt19937 random(5);
    std::vector<uint8_t> key(32), plain(16 * 37);
    for (auto* bytes : { &key, &plain })
        for (uint8_t& b : *bytes)
            b = uint8_t(random());
    std::string output;
    bool ran = NOracle::python(
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "e = Cipher(algorithms.AES(bytes.fromhex('" + hex(key) + "')), modes.ECB()).encryptor()\n"
        "print((e.update(sys.stdin.buffer.read()) + e.finalize()).hex())\n",
        plain, output);
    if (!ran)
        ZU_REAL_SERVER_MISSING("python3-cryptography is missing");
    NSmartPtr<NAESCryptorECB> cryptor;
    ASSERT_EQ(NAESCryptorECB::create(key.data(), 256, cryptor).m_code, 0);
    std::vector<uint8_t> cipher(plain.size());
    ASSERT_EQ(cryptor->encrypt(plain.data(), plain.size(), cipher.data()).m_code, 0);
    EXPECT_EQ(hex(cipher) + "\n", output);
}

} // namespace

#include "ZuShared/collections/NMutableData.h"

namespace {

TEST(NAESCryptorCBC, DataForms)
{
    NSmartPtr<NAESCryptorCBC> cryptor = makeCBC(kKey128, kIV);
    std::vector<uint8_t> plain = allBlocks(kPlain);
    NSmartPtr<NData> input;
    NData::withBytes(plain.data(), plain.size(), input);
    NSmartPtr<NMutableData> cipher;
    ASSERT_EQ(cryptor->encryptData(input, cipher).m_code, 0);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(hex(cipher->bytes(), size_t(cipher->length())), hex(allBlocks(kCBC128)));
    NSmartPtr<NMutableData> clear;
    ASSERT_EQ(cryptor->decryptData(cipher, clear).m_code, 0);
    EXPECT_EQ(hex(clear->bytes(), size_t(clear->length())), hex(plain));

    NSmartPtr<NData> odd;
    NData::withBytes(plain.data(), 20, odd);
    EXPECT_LT(cryptor->encryptData(odd, cipher).m_code, 0);
    EXPECT_FALSE(cipher);
}

TEST(NAESCryptorECB, DataForms)
{
    std::vector<uint8_t> key = fromHex(kKey128);
    NSmartPtr<NAESCryptorECB> cryptor;
    ASSERT_EQ(NAESCryptorECB::create(key.data(), 128, cryptor).m_code, 0);
    std::vector<uint8_t> plain = allBlocks(kPlain);
    NSmartPtr<NData> input;
    NData::withBytes(plain.data(), plain.size(), input);
    NSmartPtr<NMutableData> cipher;
    ASSERT_EQ(cryptor->encryptData(input, cipher).m_code, 0);
    EXPECT_EQ(hex(cipher->bytes(), size_t(cipher->length())), hex(allBlocks(kECB128)));
    NSmartPtr<NMutableData> clear;
    ASSERT_EQ(cryptor->decryptData(cipher, clear).m_code, 0);
    EXPECT_EQ(hex(clear->bytes(), size_t(clear->length())), hex(plain));
}

} // namespace
