// md5, sha1, sha224, sha256, crc32, crc16: the digest or checksum of standard
// input in lower-case hexadecimal, for comparison with openssl dgst, Python's
// hashlib and crcmod.

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "ZuShared/coding/NCRC.h"
#include "ZuShared/coding/NMD5.h"
#include "ZuShared/coding/NSHA.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

bool readInput(const char* name, std::vector<uint8_t>& input)
{
    if (NToolBytes::readAll(STDIN_FILENO, input))
        return true;
    std::fprintf(stderr, "ntool %s: cannot read standard input\n", name);
    return false;
}

int md5Command(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!readInput(argv[0], input))
        return 1;
    uint8_t digest[NMD5::kDigestLength];
    if (NMD5::digest(input.data(), input.size(), digest).failed())
        return 1;
    std::printf("%s\n", NToolBytes::hex(digest, sizeof digest).c_str());
    return 0;
}

int shaCommand(int sizeBits, char** argv)
{
    std::vector<uint8_t> input;
    if (!readInput(argv[0], input))
        return 1;
    uint8_t digest[NSHA::kMaxDigestLength];
    if (NSHA::digestBytes(sizeBits, input.data(), input.size(), digest).failed())
        return 1;
    std::printf("%s\n", NToolBytes::hex(digest, size_t(sizeBits / 8)).c_str());
    return 0;
}

int sha1Command(int, char** argv) { return shaCommand(160, argv); }
int sha224Command(int, char** argv) { return shaCommand(224, argv); }
int sha256Command(int, char** argv) { return shaCommand(256, argv); }

int crc32Command(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!readInput(argv[0], input))
        return 1;
    std::printf("%08x\n", NCRC::crc32(input.data(), input.size()));
    return 0;
}

int crc16Command(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!readInput(argv[0], input))
        return 1;
    std::printf("%04x\n", unsigned(NCRC::crc16(input.data(), input.size())));
    return 0;
}

NToolCommandRegistration gMD5 { "md5", "MD5 of standard input, in hex", md5Command };
NToolCommandRegistration gSHA1 { "sha1", "SHA-1 of standard input, in hex", sha1Command };
NToolCommandRegistration gSHA224 { "sha224", "SHA-224 of standard input, in hex", sha224Command };
NToolCommandRegistration gSHA256 { "sha256", "SHA-256 of standard input, in hex", sha256Command };
NToolCommandRegistration gCRC32 { "crc32", "CRC-32/MPEG-2 of standard input, in hex", crc32Command };
NToolCommandRegistration gCRC16 { "crc16", "CRC-16 (0x8005, MSB first, complemented) of standard input", crc16Command };

} // namespace
