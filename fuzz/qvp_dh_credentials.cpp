// fuzz-link: zu_protocol
// Feeds arbitrary bytes to the reader of the decrypted credential block of
// the second Diffie-Hellman exchange, and, for inputs of whole 128-byte
// units, to the whole response decoder of a fixed host key (which checks
// the client key's range, decrypts and reads the block).
//
// The reader must stay inside the block (it gets a copy of exactly the
// input's size), and what it hands out must be the block's own bytes at
// their place: a count, the user name, a count, the password.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ZuShared/collections/NData.h"
#include "ZuShared/stream/NByteReader.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPServerAuthDH.h"

namespace {

// Where a part's bytes would start after its count at `offset`: the
// count's end, or 0 when it does not read.
uint64_t fuzzPartStart(const uint8_t* block, uint64_t length, uint64_t offset, int64_t* count)
{
    NByteReader reader { block, length, offset };
    if (reader.readVarint(count).failed())
        return 0;
    return reader.m_position;
}

void fuzzCheckPart(const uint8_t* block, uint64_t length, uint64_t start, int64_t count, NData* part)
{
    if (count <= 0) {
        if (part)
            std::abort();
        return;
    }
    if (!part || part->length() != uint64_t(count) || start + uint64_t(count) > length
        || std::memcmp(part->bytes(), block + start, size_t(count)) != 0)
        std::abort();
}

QVPServerAuthDH2* fuzzHostKey()
{
    static NSmartPtr<QVPServerAuthDH2> dh = [] {
        NSmartPtr<QVPServerAuthDH2> made = NMakeObject<QVPServerAuthDH2>();
        uint8_t secret[kQVPDHKeyLength];
        for (size_t i = 0; i < sizeof secret; ++i)
            secret[i] = uint8_t(i * 7 + 1);
        NSmartPtr<NData> key;
        NData::withBytes(secret, sizeof secret, key);
        QVPCmdDHParameters parameters;
        if (made->makeParameters(parameters, key).failed())
            std::abort();
        return made;
    }();
    return dh.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(block.get(), data, size);

    NSmartPtr<NData> user;
    NSmartPtr<NData> password;
    NResult result = QVPReadDHCredentials(block.get(), size, user, password);
    if (result.ok()) {
        int64_t userCount = 0;
        uint64_t userStart = fuzzPartStart(block.get(), size, 0, &userCount);
        if (!userStart)
            std::abort();
        fuzzCheckPart(block.get(), size, userStart, userCount, user);
        int64_t passwordCount = 0;
        uint64_t next = userStart + uint64_t(userCount > 0 ? userCount : 0);
        uint64_t passwordStart = fuzzPartStart(block.get(), size, next, &passwordCount);
        if (!passwordStart)
            std::abort();
        fuzzCheckPart(block.get(), size, passwordStart, passwordCount, password);
    } else if (result.m_code != kNResultOverflow && result.m_code != kNResultInsufficientData) {
        std::abort();
    }

    if (size >= kQVPDHKeyLength && size % kQVPDHKeyLength == 0 && size <= 4 * kQVPDHKeyLength) {
        NResult decoded = fuzzHostKey()->decodeResponse(block.get(), size, user, password);
        // The caller's block is left as it was.
        if (std::memcmp(block.get(), data, size) != 0)
            std::abort();
        if (decoded.m_code == kNResultFail && (user || password))
            std::abort();
    }
    return 0;
}
