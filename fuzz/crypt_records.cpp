// fuzz-link: zu_transport
// Reads arbitrary bytes as an encrypted record stream. The first byte
// chooses how: bit 0 set, the rest is taken as plaintext (the random block
// and records), encrypted as one chain under the test key and read back, and
// what the reader delivers and how it ends must be exactly what a plain
// reference parser finds in that plaintext; bit 0 clear, the rest is read as
// ciphertext as it came. Bits 1 to 7 choose the size of the reader's reads.
// Either way the reader never delivers more than it was given, ends with a
// known code, and keeps answering that code.

#include <cstdint>
#include <cstring>
#include <vector>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "fuzz/FuzzSupport.h"
#include "transport/NCryptInputStream.h"

namespace {

const uint8_t kFuzzCryptKey[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };

// What a reader must deliver from whole-block plaintext, and its last code.
void referenceRecords(const std::vector<uint8_t>& plain, std::vector<uint8_t>& data, int32_t& last)
{
    if (plain.size() < 16) {
        last = plain.empty() ? kNResultEOF : kNResultIncomplete;
        return;
    }
    size_t position = 16;
    for (;;) {
        if (position == plain.size()) {
            last = kNResultEOF;
            return;
        }
        size_t k = size_t(plain[position]) << 8 | plain[position + 1];
        if (!k) {
            last = kNResultFail;
            return;
        }
        size_t inHeader = k < 14 ? k : 14;
        data.insert(data.end(), plain.begin() + long(position) + 2, plain.begin() + long(position + 2 + inHeader));
        position += 16;
        size_t rest = k - inHeader;
        while (rest) {
            if (position == plain.size()) {
                last = kNResultIncomplete;
                return;
            }
            size_t piece = rest < 16 ? rest : 16;
            data.insert(data.end(), plain.begin() + long(position), plain.begin() + long(position + piece));
            position += 16;
            rest -= piece;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (!size)
        return 0;
    bool asPlaintext = data[0] & 1;
    uint64_t readSize = (data[0] >> 1) * 37 + 1;
    std::vector<uint8_t> wire(data + 1, data + size);
    std::vector<uint8_t> expected;
    int32_t expectedLast = 0;
    if (asPlaintext) {
        wire.resize(wire.size() / 16 * 16);
        referenceRecords(wire, expected, expectedLast);
        static const uint8_t zero[16] = {};
        NSmartPtr<NAESCryptorCBC> cipher;
        fuzzCheck(NAESCryptorCBC::create(kFuzzCryptKey, 128, zero, cipher).ok());
        fuzzCheck(wire.empty() || cipher->encrypt(wire.data(), wire.size(), nullptr).ok());
    }
    NSmartPtr<NDataInputStream> inner;
    // A memory stream needs a pointer even for no bytes.
    static const uint8_t noBytes = 0;
    NDataInputStream::withBytes(wire.empty() ? &noBytes : wire.data(), wire.size(), inner);
    NSmartPtr<NCryptInputStream> reader = NMakeObject<NCryptInputStream>(inner.get());
    NSmartPtr<NData> key;
    NData::withBytes(kFuzzCryptKey, sizeof kFuzzCryptKey, key);
    fuzzCheck(reader->setKey(key).ok());

    std::vector<uint8_t> delivered;
    std::vector<uint8_t> buffer(readSize);
    int32_t last = 0;
    for (;;) {
        uint64_t got = 0;
        NResult result = reader->read(buffer.data(), buffer.size(), &got);
        fuzzCheck(got <= buffer.size());
        delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + long(got));
        if (result.failed()) {
            // A memory stream never has "nothing now".
            fuzzCheck(got == 0 && result.m_code != kNResultSocketEmpty);
            last = result.m_code;
            break;
        }
        fuzzCheck(got > 0);
    }
    fuzzCheck(last == kNResultEOF || last == kNResultIncomplete || last == kNResultFail);
    fuzzCheck(delivered.size() <= wire.size());
    uint64_t got = 1;
    fuzzCheck(reader->read(buffer.data(), buffer.size(), &got).m_code == last && got == 0);
    if (asPlaintext) {
        fuzzCheck(last == expectedLast);
        fuzzCheck(delivered == expected);
    }
    return 0;
}
