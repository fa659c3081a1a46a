#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"

// Converts X11-style keysyms into the machine's virtual key codes (and
// back), and printable characters into the US keys that type them.
//
// The table holds one keysym per virtual key 0-127; a few keysyms (the
// keypad's navigation keys, Home, and four vendor keysyms) map directly
// before the table is searched. Stateless; any thread.
class QVKeyMap {
public:
    static constexpr int32_t kKeyCount = 128;
    static constexpr uint16_t kShiftKeyCode = 56;

    // 0 and the virtual key for the keysym's low 16 bits, or -1 when no key
    // carries it (*keyCode is then -1). Keysym 0 has no key: it would only
    // match an empty table row.
    static NResult keyCodeForKeySym(uint32_t keySym, int32_t* keyCode);
    // 0 and the table row of a code 0-127 (0 for an empty row), or -1.
    static NResult keySymForKeyCode(int32_t keyCode, uint32_t* keySym);

    // The keys that type a printable ASCII character (0x20-0x7E) on a US
    // keyboard, in the order they are pressed: the character's own key, or
    // Shift and the key of its unshifted partner. Answers how many keys
    // (1 or 2), 0 for any other character.
    static int32_t keysForCharacter(uint16_t character, uint16_t keys[2]);
};
