// aes-cbc-encrypt|aes-cbc-decrypt KEYHEX IVHEX and
// aes-ecb-encrypt|aes-ecb-decrypt KEYHEX: standard input to standard output
// without padding (the input is whole 16-byte blocks), like
// openssl enc -aes-128-cbc -nopad -K KEY -iv IV. The input goes through the
// cryptor in pieces, so the CBC chain crosses calls as it does on the wire.
//
// pbkdf2 PASSWORD SALT ITERATIONS LENGTH: PBKDF2-HMAC-SHA256 in hex.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/coding/NPBKDF2.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

enum class CipherMode { CBC, ECB };

constexpr size_t kCipherPiece = 4096;

int runCipher(int argc, char** argv, CipherMode mode, bool encrypt)
{
    size_t wanted = mode == CipherMode::CBC ? 3 : 2;
    std::vector<uint8_t> key, iv;
    if (size_t(argc) != wanted || !NToolBytes::parseHex(argv[1], key)
        || (mode == CipherMode::CBC && (!NToolBytes::parseHex(argv[2], iv) || iv.size() != 16))) {
        std::fprintf(stderr, "usage: ntool %s KEYHEX%s\n", argv[0], mode == CipherMode::CBC ? " IVHEX" : "");
        return 2;
    }
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    if (input.size() % 16) {
        std::fprintf(stderr, "ntool %s: %zu bytes are not whole 16-byte blocks\n", argv[0], input.size());
        return 1;
    }
    NSmartPtr<NAESCryptorCBC> cbc;
    NSmartPtr<NAESCryptorECB> ecb;
    NResult created = mode == CipherMode::CBC ? NAESCryptorCBC::create(key.data(), int(key.size() * 8), iv.data(), cbc)
                                              : NAESCryptorECB::create(key.data(), int(key.size() * 8), ecb);
    if (created.failed()) {
        std::fprintf(stderr, "ntool %s: a key of %zu bytes does not work (%d)\n", argv[0], key.size(), created.m_code);
        return 1;
    }
    for (size_t at = 0; at < input.size(); at += kCipherPiece) {
        size_t length = input.size() - at < kCipherPiece ? input.size() - at : kCipherPiece;
        uint8_t* piece = input.data() + at;
        NResult result = mode == CipherMode::CBC ? (encrypt ? cbc->encrypt(piece, length, nullptr) : cbc->decrypt(piece, length, nullptr))
                                                 : (encrypt ? ecb->encrypt(piece, length, nullptr) : ecb->decrypt(piece, length, nullptr));
        if (result.failed()) {
            std::fprintf(stderr, "ntool %s: failed (%d)\n", argv[0], result.m_code);
            return 1;
        }
    }
    return NToolBytes::writeAll(STDOUT_FILENO, input.data(), input.size()) ? 0 : 1;
}

int cbcEncrypt(int argc, char** argv) { return runCipher(argc, argv, CipherMode::CBC, true); }
int cbcDecrypt(int argc, char** argv) { return runCipher(argc, argv, CipherMode::CBC, false); }
int ecbEncrypt(int argc, char** argv) { return runCipher(argc, argv, CipherMode::ECB, true); }
int ecbDecrypt(int argc, char** argv) { return runCipher(argc, argv, CipherMode::ECB, false); }

int pbkdf2Command(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: ntool pbkdf2 PASSWORD SALT ITERATIONS LENGTH\n");
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    long long iterations = std::strtoll(argv[3], &end, 10);
    bool badIterations = errno || *end || end == argv[3];
    long long length = std::strtoll(argv[4], &end, 10);
    if (badIterations || errno || *end || end == argv[4] || length < 0 || length > 1 << 20) {
        std::fprintf(stderr, "ntool pbkdf2: ITERATIONS and LENGTH are numbers (LENGTH up to 1048576)\n");
        return 2;
    }
    std::vector<uint8_t> key(static_cast<size_t>(length));
    NResult result = NPBKDF2SHA256(argv[1], std::strlen(argv[1]), argv[2], std::strlen(argv[2]), iterations, key.data(), key.size());
    if (result.failed()) {
        std::fprintf(stderr, "ntool pbkdf2: failed (%d)\n", result.m_code);
        return 1;
    }
    std::printf("%s\n", NToolBytes::hex(key.data(), key.size()).c_str());
    return 0;
}

NToolCommandRegistration gCBCEncrypt { "aes-cbc-encrypt", "KEYHEX IVHEX: AES-CBC, no padding, stdin to stdout", cbcEncrypt };
NToolCommandRegistration gCBCDecrypt { "aes-cbc-decrypt", "KEYHEX IVHEX: AES-CBC, no padding, stdin to stdout", cbcDecrypt };
NToolCommandRegistration gECBEncrypt { "aes-ecb-encrypt", "KEYHEX: AES-ECB, no padding, stdin to stdout", ecbEncrypt };
NToolCommandRegistration gECBDecrypt { "aes-ecb-decrypt", "KEYHEX: AES-ECB, no padding, stdin to stdout", ecbDecrypt };
NToolCommandRegistration gPBKDF2 { "pbkdf2", "PASSWORD SALT ITERATIONS LENGTH: PBKDF2-HMAC-SHA256 in hex", pbkdf2Command };

} // namespace
