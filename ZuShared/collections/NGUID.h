#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
// A 16-byte identifier with the usual hyphenated hex text. The text groups the
// bytes as 3 2 1 0 - 5 4 - 7 6 - 8 9 - 10 to 15: the first three groups are
// little-endian 32- and 16-bit numbers in memory. Immutable once made.
class NGUID : public NObject {
    N_CLASS(NGUID, NObject)
public:
    NGUID();
    ~NGUID() override;

    // A new random identifier.
    static void create(NSmartPtr<NGUID>& out);
    // Bytes 0 to 11 zero, bytes 12 to 15 the value big-endian, so the text
    // ends in the value's eight hex digits.
    static void withInt32(uint32_t value, NSmartPtr<NGUID>& out);
    // Bytes 0 to 7 the first value and 8 to 15 the second, each little-endian.
    static void withHalves(uint64_t first, uint64_t second, NSmartPtr<NGUID>& out);
    // Null when the text is not an identifier (see parseString).
    static void withString(NString* text, NSmartPtr<NGUID>& out);

    // Fills the bytes from the system's random device, or from four
    // pseudo-random words when the device fails.
    void randomize();
    // Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either case,
    // white space around allowed, nothing else) into the bytes; -1 and the
    // bytes unchanged for any other text, braces included.
    NResult parseString(NString* text);
    // The text in upper case, without braces.
    void string(NSmartPtr<NString>& out);
    // The 16 bytes in memory order.
    const uint8_t* bytes() const { return m_bytes; }
    // A new data of the 16 bytes in memory order.
    void data(NSmartPtr<NData>& out);

    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    // The text in braces.
    void description(NSmartPtr<NString>& out) override;
    void copy(NSmartPtr<NObject>& out) override;

private:
    uint8_t m_bytes[16];
};
