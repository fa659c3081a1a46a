#pragma once

#include <cstdint>

#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"

// Immutable text in UTF-16 units.
// FIXME: the first cut holds only what the object model needs; the full
// string class replaces it.
class NString : public NObject {
    N_CLASS(NString, NObject)
public:
    ~NString() override;

    static void withCString(const char* utf8, NSmartPtr<NString>& out);

    uint64_t length() const { return m_units.count; }
    NChar characterAtIndex(uint64_t index) const { return m_units.items[index]; }
    // UTF-8 copy; belongs to the string and lives as long as it does.
    const char* cString();

    bool isEqual(NObject* other) override;

private:
    NGrowableArray<NChar> m_units {};
    char* m_utf8 = nullptr;
};
