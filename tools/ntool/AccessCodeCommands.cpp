// access-code-hash CODE: the hash the agent stores for an access code (the
// code's UTF-8 bytes as given on the command line), as 64 lower-case hex
// digits, for comparison with Python's hashlib.pbkdf2_hmac.

#include <cstdio>

#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/text/NString.h"
#include "tools/ntool/NToolCommand.h"

namespace {

int accessCodeHashCommand(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ntool access-code-hash CODE\n");
        return 2;
    }
    NSmartPtr<NString> code;
    NString::withCString(argv[1], code);
    if (!code) {
        std::fprintf(stderr, "ntool access-code-hash: the code is not UTF-8\n");
        return 1;
    }
    NSmartPtr<NString> hash;
    hashAccessCode(code, hash);
    if (!hash) {
        std::fprintf(stderr, "ntool access-code-hash: no hash\n");
        return 1;
    }
    std::printf("%s\n", hash->utf8String());
    return 0;
}

NToolCommandRegistration gAccessCodeHash { "access-code-hash", "the stored hash of the access code CODE",
    accessCodeHashCommand };

} // namespace
