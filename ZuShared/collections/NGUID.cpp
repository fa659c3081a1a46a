#include "ZuShared/collections/NGUID.h"

#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

// Memory index of each byte in text order.
const uint8_t kGUIDTextOrder[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };

// Writes the 36-character text (plus its terminator) into `text`.
void guidFormat(const uint8_t* bytes, char* text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    char* out = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = '-';
        uint8_t byte = bytes[kGUIDTextOrder[i]];
        *out++ = kDigits[byte >> 4];
        *out++ = kDigits[byte & 15];
    }
    *out = 0;
}

} // namespace

NGUID::NGUID()
{
    std::memset(m_bytes, 0, sizeof m_bytes);
}

NGUID::~NGUID() = default;

void NGUID::create(NSmartPtr<NGUID>& out)
{
    NSmartPtr<NGUID> guid = NMakeObject<NGUID>();
    guid->randomize();
    out = guid.get();
}

void NGUID::withInt32(uint32_t value, NSmartPtr<NGUID>& out)
{
    NSmartPtr<NGUID> guid = NMakeObject<NGUID>();
    guid->m_bytes[12] = uint8_t(value >> 24);
    guid->m_bytes[13] = uint8_t(value >> 16);
    guid->m_bytes[14] = uint8_t(value >> 8);
    guid->m_bytes[15] = uint8_t(value);
    out = guid.get();
}

void NGUID::withHalves(uint64_t first, uint64_t second, NSmartPtr<NGUID>& out)
{
    NSmartPtr<NGUID> guid = NMakeObject<NGUID>();
    for (int i = 0; i < 8; ++i) {
        guid->m_bytes[i] = uint8_t(first >> (8 * i));
        guid->m_bytes[8 + i] = uint8_t(second >> (8 * i));
    }
    out = guid.get();
}

void NGUID::withString(NString* text, NSmartPtr<NGUID>& out)
{
    NSmartPtr<NGUID> guid = NMakeObject<NGUID>();
    if (guid->parseString(text).failed()) {
        out = nullptr;
        return;
    }
    out = guid.get();
}

void NGUID::randomize()
{
    if (NRandom::systemRandomBytes(m_bytes, sizeof m_bytes) == 0)
        return;
    for (int i = 0; i < 4; ++i) {
        uint32_t word = uint32_t(NRandom::random());
        std::memcpy(m_bytes + 4 * i, &word, sizeof word);
    }
}

NResult NGUID::parseString(NString* text)
{
    if (!text)
        return NResult { kNResultFail };
    NSmartPtr<NMutableString> trimmed;
    text->stringByTrimmingWhitespace(trimmed);
    if (trimmed->length() != 36)
        return NResult { kNResultFail };
    const NChar* units = trimmed->characters();
    uint8_t parsed[16];
    uint64_t position = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (units[position] != '-')
                return NResult { kNResultFail };
            ++position;
        }
        if (!NCharIsHexDigit(units[position]) || !NCharIsHexDigit(units[position + 1]))
            return NResult { kNResultFail };
        parsed[kGUIDTextOrder[i]] = NHexPairToByte(units[position], units[position + 1]);
        position += 2;
    }
    std::memcpy(m_bytes, parsed, sizeof m_bytes);
    return NResult { kNResultOK };
}

void NGUID::string(NSmartPtr<NString>& out)
{
    char text[40];
    guidFormat(m_bytes, text);
    NString::withCString(text, out);
}

void NGUID::data(NSmartPtr<NData>& out)
{
    NData::withBytes(m_bytes, sizeof m_bytes, out);
}

bool NGUID::isEqual(NObject* other)
{
    NGUID* guid = NCast<NGUID>(other);
    return guid && std::memcmp(guid->m_bytes, m_bytes, sizeof m_bytes) == 0;
}

uint64_t NGUID::hash()
{
    // All 16 bytes, keyed: identifiers come from the network, and the XOR of
    // their words would let a sender make any number that share one hash.
    constexpr uint64_t kGUIDHashTweak = 0x4e47554944ull;
    return NHashBytes(m_bytes, sizeof m_bytes, kGUIDHashTweak);
}

void NGUID::description(NSmartPtr<NString>& out)
{
    char text[40];
    text[0] = '{';
    guidFormat(m_bytes, text + 1);
    text[37] = '}';
    text[38] = 0;
    NString::withCString(text, out);
}

void NGUID::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NGUID> guid = NMakeObject<NGUID>();
    std::memcpy(guid->m_bytes, m_bytes, sizeof m_bytes);
    out = guid.get();
}
