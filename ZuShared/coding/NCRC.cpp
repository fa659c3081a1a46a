#include "ZuShared/coding/NCRC.h"

#include <array>

#include "ZuShared/object/NClassFactory.h"

N_REGISTER_CLASS_NAME(NCRC);

namespace {

// table[i] is the register after feeding i through eight shifts of the
// polynomial, most significant bit first.
constexpr std::array<uint32_t, 256> makeCRC32Table()
{
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> makeCRC16Table()
{
    std::array<uint16_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = uint16_t(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000u) ? uint16_t((crc << 1) ^ 0x8005u) : uint16_t(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCRC32Table = makeCRC32Table();
constexpr std::array<uint16_t, 256> kCRC16Table = makeCRC16Table();

} // namespace

uint32_t NCRC::crc32(const void* bytes, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ kCRC32Table[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

uint16_t NCRC::crc16(const void* bytes, size_t length)
{
    if (!length)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        crc = uint16_t(kCRC16Table[((crc >> 8) ^ p[i]) & 0xFF] ^ uint16_t(crc << 8));
    return uint16_t(~crc);
}

void NCRC::sharedInstance(NSmartPtr<NCRC>& out)
{
    NClassFactory::sharedInstanceOf(out);
}
