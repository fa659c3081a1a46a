#include "ZuShared/mac/QVKeyMap.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The keysym table, row by row, as the map must hold it.
const uint16_t kRows[128] = {
    0x0061, 0x0073, 0x0064, 0x0066, 0x0068, 0x0067, 0x007A, 0x0078, 0x0063, 0x0076, 0x00A4, 0x0062, 0x0071, 0x0077,
    0x0065, 0x0072, 0x0079, 0x0074, 0x0031, 0x0032, 0x0033, 0x0034, 0x0036, 0x0035, 0x003D, 0x0039, 0x0037, 0x002D,
    0x0038, 0x0030, 0x005D, 0x006F, 0x0075, 0x005B, 0x0069, 0x0070, 0xFF0D, 0x006C, 0x006A, 0x0027, 0x006B, 0x003B,
    0x005C, 0x002C, 0x002F, 0x006E, 0x006D, 0x002E, 0xFF09, 0x0020, 0x0060, 0xFF08, 0x0003, 0xFF1B, 0x0000, 0xFFE9,
    0xFFE1, 0xFFE5, 0xFFE7, 0xFFE3, 0x0000, 0x0000, 0x0000, 0xFFED, 0xFFCE, 0xFFAE, 0x001D, 0xFFAA, 0x0000, 0xFFAB,
    0x001C, 0xFF0B, 0x001F, 0xFF50, 0x0000, 0xFFAF, 0xFF8D, 0x001E, 0xFFAD, 0xFFCF, 0xFFD0, 0xFFBD, 0xFFB0, 0xFFB1,
    0xFFB2, 0xFFB3, 0xFFB4, 0xFFB5, 0xFFB6, 0xFFB7, 0x0000, 0xFFB8, 0xFFB9, 0x0000, 0x0000, 0x0000, 0xFFC2, 0xFFC3,
    0xFFC4, 0xFFC0, 0xFFC5, 0xFFC6, 0xFF24, 0xFFC8, 0xFF25, 0xFFCA, 0xFFCD, 0xFFCB, 0x0010, 0xFFC7, 0xFF67, 0xFFC9,
    0x0010, 0xFFCC, 0xFF6A, 0xFF58, 0xFF55, 0xFFFF, 0xFFC1, 0xFF57, 0xFFBF, 0xFF56, 0xFFBE, 0xFF51, 0xFF53, 0xFF54,
    0xFF52, 0x0000,
};

const std::map<uint16_t, int32_t> kDirect = {
    { 0xFF50, 115 }, { 0xFF95, 115 }, { 0xFF96, 123 }, { 0xFF97, 126 }, { 0xFF98, 124 }, { 0xFF99, 125 },
    { 0xFF9A, 116 }, { 0xFF9B, 121 }, { 0xFF9C, 119 }, { 0xFF9E, 114 }, { 0xFF9F, 51 }, { 0x1001, 145 },
    { 0x1002, 144 }, { 0x1003, 160 }, { 0x1004, 130 },
};

TEST(QVKeyMap, KeySymForEveryCodeIsItsRow)
{
    for (int32_t code = 0; code < 128; ++code) {
        uint32_t keySym = 0xDEAD;
        ASSERT_EQ(QVKeyMap::keySymForKeyCode(code, &keySym).m_code, 0) << code;
        EXPECT_EQ(keySym, kRows[code]) << code;
    }
    for (int32_t code : { -1, 128, 160, 0x10000 }) {
        uint32_t keySym = 0;
        EXPECT_EQ(QVKeyMap::keySymForKeyCode(code, &keySym).m_code, -1) << code;
    }
}

// Direct keysyms first, then the lowest code whose row holds the keysym.
TEST(QVKeyMap, EveryTableKeySymFindsItsLowestCode)
{
    for (int32_t code = 0; code < 128; ++code) {
        uint16_t keySym = kRows[code];
        if (keySym == 0)
            continue;
        int32_t lowest = 0;
        while (kRows[lowest] != keySym)
            ++lowest;
        auto direct = kDirect.find(keySym);
        int32_t want = direct != kDirect.end() ? direct->second : lowest;
        int32_t got = -2;
        EXPECT_EQ(QVKeyMap::keyCodeForKeySym(keySym, &got).m_code, 0) << std::hex << keySym;
        EXPECT_EQ(got, want) << std::hex << keySym;
    }
    for (const auto& [keySym, code] : kDirect) {
        int32_t got = -2;
        EXPECT_EQ(QVKeyMap::keyCodeForKeySym(keySym, &got).m_code, 0) << std::hex << keySym;
        EXPECT_EQ(got, code) << std::hex << keySym;
    }
}

TEST(QVKeyMap, SpecialCases)
{
    struct Case {
        uint32_t keySym;
        int32_t code; // -1: no key
    };
    const Case cases[] = {
        { 0x0000, -1 },      // would match an empty row: no key
        { 0x10000, -1 },     // only the low 16 bits count
        { 0x1FF50, 115 },
        { 0x0041, -1 },      // capital letters have no row of their own
        { 0xFF9D, -1 },      // keypad Begin takes the search and finds nothing
        { 0x0010, 108 },     // two rows hold it: the lower
        { 0xFF50, 115 },     // Home maps directly, before row 73
        { 0xFFE9, 55 },      // Alt_L is the left Command key
        { 0xFFEA, -1 },      // the right-hand modifiers have empty rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keySym);
        int32_t got = -2;
        NResult result = QVKeyMap::keyCodeForKeySym(c.keySym, &got);
        EXPECT_EQ(result.m_code, c.code < 0 ? -1 : 0);
        EXPECT_EQ(got, c.code);
    }
}

TEST(QVKeyMap, EveryPrintableCharacterHasItsUsKeys)
{
    const char* shiftedPairs = "!1@2#3$4%5^6&7*8(9)0_-+={[}]|\\:;\"'<,>.?/~`";
    for (uint16_t character = 0x20; character <= 0x7E; ++character) {
        SCOPED_TRACE(character);
        uint16_t keys[2] = { 0xFFFF, 0xFFFF };
        int32_t count = QVKeyMap::keysForCharacter(character, keys);
        uint16_t plain = character;
        if (character >= 'A' && character <= 'Z')
            plain = uint16_t(character + 32);
        for (const char* p = shiftedPairs; *p; p += 2) {
            if (uint16_t(p[0]) == character)
                plain = uint16_t(uint8_t(p[1]));
        }
        if (plain == character) {
            ASSERT_EQ(count, 1);
            EXPECT_EQ(kRows[keys[0]], character);
        } else {
            ASSERT_EQ(count, 2);
            EXPECT_EQ(keys[0], QVKeyMap::kShiftKeyCode);
            EXPECT_EQ(kRows[keys[1]], plain);
        }
    }
    uint16_t keys[2];
    for (uint16_t character : { 0x00, 0x0D, 0x1F, 0x7F, 0xE9, 0x2019 })
        EXPECT_EQ(QVKeyMap::keysForCharacter(character, keys), 0) << character;
}

} // namespace
