#include "ZuShared/collections/NHashMember.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

namespace {

// Kinds whose members can equal only one another. Numbers split in four:
// a boolean equals only a boolean, an integer up to 2^63 - 1 only such an
// integer, a larger unsigned one only such a one, a real only a real.
enum class HashKind : uint64_t {
    Other,
    Null,
    Boolean,
    Integer,
    LargeUnsigned,
    Real,
    Date,
    Text,
    Data,
    Array,
    Dictionary,
    Set,
    Count,
};

HashKind numberKind(NNumber* number)
{
    if (number->type() == NNumber::kBool)
        return HashKind::Boolean;
    if (number->isFloat())
        return HashKind::Real;
    return number->isLargeUnsigned() ? HashKind::LargeUnsigned : HashKind::Integer;
}

// The classes the readers make are known by their class names (no cast
// needed); anything derived from them by its casts.
HashKind hashKindOf(NObject* member)
{
    const char* name = member->className();
    if (name == NString::kClassName || name == NMutableString::kClassName)
        return HashKind::Text;
    if (name == NNumber::kClassName)
        return numberKind(static_cast<NNumber*>(member));
    if (name == NDictionary::kClassName || name == NMutableDictionary::kClassName)
        return HashKind::Dictionary;
    if (name == NArray::kClassName || name == NMutableArray::kClassName)
        return HashKind::Array;
    if (NCast<NString>(member))
        return HashKind::Text;
    if (NNumber* number = NCast<NNumber>(member))
        return numberKind(number);
    if (NCast<NDictionary>(member))
        return HashKind::Dictionary;
    if (NCast<NArray>(member))
        return HashKind::Array;
    if (NCast<NData>(member))
        return HashKind::Data;
    if (NCast<NSet>(member))
        return HashKind::Set;
    if (NCast<NDate>(member))
        return HashKind::Date;
    if (NCast<NNull>(member))
        return HashKind::Null;
    return HashKind::Other;
}

// One secret word per kind, drawn from the process's key.
struct KindWords {
    uint64_t words[uint64_t(HashKind::Count)];
    KindWords()
    {
        for (uint64_t kind = 0; kind < uint64_t(HashKind::Count); ++kind)
            words[kind] = NHashWord(0x6b696e64ull << 8 | kind);
    }
};

} // namespace

uint64_t NHashOfMember(NObject* member)
{
    if (!member)
        return 0;
    static const KindWords kinds;
    return member->hash() ^ kinds.words[uint64_t(hashKindOf(member))];
}
