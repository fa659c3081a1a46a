#pragma once

#include <cstdarg>
#include <cstdint>

#include "ZuShared/text/NString.h"

class NObjectArena;

// A string that edits its units in place. It is used by one thread at a time
// (its owner's, or under the owner's lock); every edit drops the conversions
// handed out before, so pointers from cString and the like stay valid only
// until the next edit.
class NMutableString : public NString {
    N_CLASS(NMutableString, NString)
public:
    NMutableString();
    ~NMutableString() override;

    static void create(NSmartPtr<NMutableString>& out);
    // Empty, with room for `units` units in the object's own heap block, so
    // that a text of known length costs one allocation. It grows like any
    // other beyond that. With an arena, the block is made there.
    static void createWithCapacity(uint64_t units, NSmartPtr<NMutableString>& out, NObjectArena* arena = nullptr);
    static void withString(NString* string, NSmartPtr<NMutableString>& out);
    // Null when the text is null or cannot be decoded.
    static void withCString(const char* text, NStringEncoding encoding, NSmartPtr<NMutableString>& out);
    static void withBytes(const void* bytes, uint64_t length, NStringEncoding encoding,
        NSmartPtr<NMutableString>& out);
    // Null for a null data or bytes that cannot be decoded.
    static void withData(NData* data, NStringEncoding encoding, NSmartPtr<NMutableString>& out);
    template<typename... Arguments>
    static void withFormat(NSmartPtr<NMutableString>& out, NString* format, const Arguments&... arguments)
    {
        create(out);
        out->appendFormatVariadic(format, NFormatPass(arguments)...);
    }
    template<typename... Arguments>
    static void withFormat(NSmartPtr<NMutableString>& out, const char* format, const Arguments&... arguments)
    {
        create(out);
        out->appendCFormatVariadic(format, NFormatPass(arguments)...);
    }
    static void withFormatV(NSmartPtr<NMutableString>& out, NString* format, va_list arguments);

    // Decoded text; text that cannot be decoded appends nothing.
    void appendCString(const char* text, NStringEncoding encoding);
    void appendUTF8String(const char* text);
    // Formats onto the end (NStringFormatEngine); they answer the number of
    // conversions made.
    template<typename... Arguments>
    int appendFormat(NString* format, const Arguments&... arguments)
    {
        return appendFormatVariadic(format, NFormatPass(arguments)...);
    }
    int appendFormatV(NString* format, va_list arguments);
    template<typename... Arguments>
    int appendCFormat(const char* format, const Arguments&... arguments)
    {
        return appendCFormatVariadic(format, NFormatPass(arguments)...);
    }
    int appendCFormatV(const char* format, va_list arguments);
    void appendString(NString* string); // null appends nothing
    void appendCharacters(const NChar* units, uint64_t count);
    // Decodes one sequence at a time and stops at the first byte that does
    // not begin a complete, well-formed sequence; what came before stays.
    void appendUTF8Bytes(const uint8_t* bytes, uint64_t length);
    // One unit: a plain store while there is room and no conversion has
    // been handed out.
    void appendCharacter(NChar unit)
    {
        if (!appendsInPlace(1))
            return appendCharacterSlowly(unit);
        m_units[m_length] = unit;
        m_units[++m_length] = 0;
    }
    void appendSubstring(NString* string, uint64_t location, uint64_t length);

    void makeUppercase();
    void makeLowercase();
    // Removes Unicode white space and line breaks at both ends.
    void trimWhitespace();

    void replaceCharactersInRange(uint64_t location, uint64_t length, NString* string);
    // Literal, case-sensitive replace-all, forwards and without overlaps;
    // answers the number of replacements. The options have no effect.
    uint64_t replaceOccurrencesInRange(NString* target, NString* replacement, uint32_t options, uint64_t location,
        uint64_t length);
    uint64_t replaceOccurrences(NString* target, NString* replacement, uint32_t options);
    void setString(NString* string);
    void deleteCharactersInRange(uint64_t location, uint64_t length);
    void deleteAllCharacters();
    void insertString(NString* string, uint64_t index);

    // In place, without cleaning up separators: appends "/" unless the text
    // already ends in one (so an empty string becomes "/component"), then
    // the component as it is.
    void appendPathComponent(NString* component);
    // Deletes from the last "/" to the end; the root alone and a text
    // without "/" stay as they are ("/a" becomes empty).
    void deleteLastPathComponent();

    // Chainable appends on a holder: the object's description, or "(null)";
    // "%d", "%lld", "%llu".
    static NSmartPtr<NMutableString>& appendDescription(NSmartPtr<NMutableString>& holder, NObject* object);
    static NSmartPtr<NMutableString>& appendInt(NSmartPtr<NMutableString>& holder, int32_t value);
    static NSmartPtr<NMutableString>& appendInt64(NSmartPtr<NMutableString>& holder, int64_t value);
    static NSmartPtr<NMutableString>& appendUInt64(NSmartPtr<NMutableString>& holder, uint64_t value);

    // Room for `count` more units at the end: write them at the answered
    // pointer, then commitAppend with the number actually written.
    NChar* reserveAppend(uint64_t count)
    {
        if (!appendsInPlace(count))
            return reserveAppendSlowly(count);
        return m_units + m_length;
    }
    void commitAppend(uint64_t count)
    {
        m_length += count;
        m_units[m_length] = 0;
    }

    // Hands the units over to a new immutable string and leaves this one
    // empty; no copy.
    void moveToImmutable(NSmartPtr<NString>& out);

private:
    friend class NString;

    int appendFormatVariadic(NString* format, ...);
    int appendCFormatVariadic(const char* format, ...);

    // Whether `count` more units (and the terminator) fit the storage this
    // string may write to, with nothing cached to drop.
    bool appendsInPlace(uint64_t count) const
    {
        return (m_flags & (kBorrowedUnits | kInlineUnits)) != kBorrowedUnits && m_length + count + 1 <= m_capacity
            && !m_caches.load(std::memory_order_relaxed);
    }
    void appendCharacterSlowly(NChar unit);
    NChar* reserveAppendSlowly(uint64_t count);

    void ensureCapacity(uint64_t length);
    void replaceUnits(uint64_t location, uint64_t length, const NChar* units, uint64_t count);
    void setUnits(NChar* units, uint64_t length);
    enum class CaseMapping : uint8_t { Upper, Lower };
    void mapCase(CaseMapping mapping);
    void normalizeInto(int form);
};
