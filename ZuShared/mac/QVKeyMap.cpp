#include "ZuShared/mac/QVKeyMap.h"

#define kModule "QVKeyMap"

namespace {

// The keysym of each virtual key; 0 marks a key without one.
constexpr uint16_t kKeySymByCode[QVKeyMap::kKeyCount] = {
    0x0061, 0x0073, 0x0064, 0x0066, 0x0068, 0x0067, 0x007A, 0x0078, // 0-7
    0x0063, 0x0076, 0x00A4, 0x0062, 0x0071, 0x0077, 0x0065, 0x0072, // 8-15
    0x0079, 0x0074, 0x0031, 0x0032, 0x0033, 0x0034, 0x0036, 0x0035, // 16-23
    0x003D, 0x0039, 0x0037, 0x002D, 0x0038, 0x0030, 0x005D, 0x006F, // 24-31
    0x0075, 0x005B, 0x0069, 0x0070, 0xFF0D, 0x006C, 0x006A, 0x0027, // 32-39
    0x006B, 0x003B, 0x005C, 0x002C, 0x002F, 0x006E, 0x006D, 0x002E, // 40-47
    0xFF09, 0x0020, 0x0060, 0xFF08, 0x0003, 0xFF1B, 0x0000, 0xFFE9, // 48-55
    0xFFE1, 0xFFE5, 0xFFE7, 0xFFE3, 0x0000, 0x0000, 0x0000, 0xFFED, // 56-63
    0xFFCE, 0xFFAE, 0x001D, 0xFFAA, 0x0000, 0xFFAB, 0x001C, 0xFF0B, // 64-71
    0x001F, 0xFF50, 0x0000, 0xFFAF, 0xFF8D, 0x001E, 0xFFAD, 0xFFCF, // 72-79
    0xFFD0, 0xFFBD, 0xFFB0, 0xFFB1, 0xFFB2, 0xFFB3, 0xFFB4, 0xFFB5, // 80-87
    0xFFB6, 0xFFB7, 0x0000, 0xFFB8, 0xFFB9, 0x0000, 0x0000, 0x0000, // 88-95
    0xFFC2, 0xFFC3, 0xFFC4, 0xFFC0, 0xFFC5, 0xFFC6, 0xFF24, 0xFFC8, // 96-103
    0xFF25, 0xFFCA, 0xFFCD, 0xFFCB, 0x0010, 0xFFC7, 0xFF67, 0xFFC9, // 104-111
    0x0010, 0xFFCC, 0xFF6A, 0xFF58, 0xFF55, 0xFFFF, 0xFFC1, 0xFF57, // 112-119
    0xFFBF, 0xFF56, 0xFFBE, 0xFF51, 0xFF53, 0xFF54, 0xFF52, 0x0000, // 120-127
};

struct DirectKeySym {
    uint16_t keySym;
    int32_t keyCode;
};

// Tested before the table.
constexpr DirectKeySym kDirectKeySyms[] = {
    { 0xFF50, 115 }, // Home
    { 0xFF95, 115 }, // keypad Home
    { 0xFF96, 123 }, // keypad Left
    { 0xFF97, 126 }, // keypad Up
    { 0xFF98, 124 }, // keypad Right
    { 0xFF99, 125 }, // keypad Down
    { 0xFF9A, 116 }, // keypad Page Up
    { 0xFF9B, 121 }, // keypad Page Down
    { 0xFF9C, 119 }, // keypad End
    { 0xFF9E, 114 }, // keypad Insert
    { 0xFF9F, 51 },  // keypad Delete
    { 0x1001, 145 },
    { 0x1002, 144 },
    { 0x1003, 160 },
    { 0x1004, 130 },
};

// A character typed with Shift, and the character of the same key without.
struct ShiftedPartner {
    char shifted;
    char plain;
};

constexpr ShiftedPartner kShiftedPartners[] = {
    { '!', '1' }, { '@', '2' }, { '#', '3' }, { '$', '4' }, { '%', '5' }, { '^', '6' }, { '&', '7' },
    { '*', '8' }, { '(', '9' }, { ')', '0' }, { '_', '-' }, { '+', '=' }, { '{', '[' }, { '}', ']' },
    { '|', '\\' }, { ':', ';' }, { '"', '\'' }, { '<', ',' }, { '>', '.' }, { '?', '/' }, { '~', '`' },
};

int32_t tableKeyCode(uint16_t keySym)
{
    if (keySym == 0)
        return -1;
    for (int32_t code = 0; code < QVKeyMap::kKeyCount; ++code) {
        if (kKeySymByCode[code] == keySym)
            return code;
    }
    return -1;
}

} // namespace

NResult QVKeyMap::keyCodeForKeySym(uint32_t keySym, int32_t* keyCode)
{
    auto low = uint16_t(keySym & 0xFFFF);
    int32_t found = -1;
    for (const DirectKeySym& direct : kDirectKeySyms) {
        if (direct.keySym == low) {
            found = direct.keyCode;
            break;
        }
    }
    if (found < 0)
        found = tableKeyCode(low);
    if (keyCode)
        *keyCode = found;
    return NResult { found < 0 ? kNResultFail : kNResultOK };
}

NResult QVKeyMap::keySymForKeyCode(int32_t keyCode, uint32_t* keySym)
{
    if (keyCode < 0 || keyCode >= kKeyCount)
        return NResult { kNResultFail };
    if (keySym)
        *keySym = kKeySymByCode[keyCode];
    return NResult {};
}

int32_t QVKeyMap::keysForCharacter(uint16_t character, uint16_t keys[2])
{
    if (character < 0x20 || character > 0x7E)
        return 0;
    int32_t own = tableKeyCode(character);
    if (own >= 0) {
        keys[0] = uint16_t(own);
        return 1;
    }
    uint16_t plain = 0;
    if (character >= 'A' && character <= 'Z')
        plain = uint16_t(character - 'A' + 'a');
    for (const ShiftedPartner& partner : kShiftedPartners) {
        if (partner.shifted == char(character))
            plain = uint16_t(partner.plain);
    }
    int32_t partnerKey = plain ? tableKeyCode(plain) : -1;
    if (partnerKey < 0)
        return 0;
    keys[0] = kShiftKeyCode;
    keys[1] = uint16_t(partnerKey);
    return 2;
}
