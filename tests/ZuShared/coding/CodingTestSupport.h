#pragma once

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/text/NString.h"

// Small builders for object trees and a type-strict text of a tree, shared by
// the property-list, JSON and INI tests. The tree text has the same form as
// the `canon` function of kPythonCanon, so trees can be compared with what
// Debian's Python reads from the same bytes.
namespace CodingTest {

using Object = NSmartPtr<NObject>;

inline Object str(const char* utf8)
{
    NSmartPtr<NString> made;
    NString::withCString(utf8, made);
    return made.get();
}

inline Object integer(int64_t value)
{
    NSmartPtr<NNumber> made;
    NNumber::withLong(value, made);
    return made.get();
}

inline Object real(double value)
{
    NSmartPtr<NNumber> made;
    NNumber::withDouble(value, made);
    return made.get();
}

inline Object boolean(bool value)
{
    NSmartPtr<NNumber> made;
    NNumber::withBool(value, made);
    return made.get();
}

inline Object bytes(const std::string& content)
{
    NSmartPtr<NData> made;
    NData::withBytes(content.data(), content.size(), made);
    return made.get();
}

inline Object date(double secondsSince2001)
{
    NSmartPtr<NDate> made;
    NDate::withTimeIntervalSinceReferenceDate(secondsSince2001, made);
    return made.get();
}

inline Object null()
{
    NSmartPtr<NNull> made;
    NNull::sharedInstance(made);
    return made.get();
}

inline Object array(std::initializer_list<Object> elements)
{
    NSmartPtr<NMutableArray> made;
    NMutableArray::create(made);
    for (const Object& element : elements)
        made->addObject(element);
    return made.get();
}

inline Object dictionary(std::initializer_list<std::pair<Object, Object>> pairs)
{
    NSmartPtr<NMutableDictionary> made;
    NMutableDictionary::create(made);
    for (const auto& pair : pairs)
        made->setObjectForKey(pair.second, pair.first);
    return made.get();
}

inline std::string realText(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// b1, i-5, r0.5, s"text", d0aff, t12.5 (seconds since 2001), n (null),
// [a,b], {k=v,...} with the pairs sorted by their text, (a,b) for a set with
// its members sorted. String units outside
// printable ASCII, quotes and backslashes are written \uXXXX.
inline std::string treeText(NObject* object)
{
    if (!object || NCast<NNull>(object))
        return "n";
    if (NNumber* number = NCast<NNumber>(object)) {
        if (number->type() == NNumber::kBool)
            return number->boolValue() ? "b1" : "b0";
        if (number->type() == NNumber::kUInt64 || number->type() == NNumber::kUInt32)
            return "i" + std::to_string(number->uint64Value());
        if (number->isInteger())
            return "i" + std::to_string(number->int64Value());
        return "r" + realText(number->doubleValue());
    }
    if (NString* string = NCast<NString>(object)) {
        std::string text = "s\"";
        for (uint64_t i = 0; i < string->length(); ++i) {
            NChar unit = string->characterAtIndex(i);
            if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
                text += char(unit);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(unit));
                text += escape;
            }
        }
        return text + "\"";
    }
    if (NData* data = NCast<NData>(object)) {
        static const char digits[] = "0123456789abcdef";
        std::string text = "d";
        for (uint64_t i = 0; i < data->length(); ++i) {
            text += digits[data->bytes()[i] >> 4];
            text += digits[data->bytes()[i] & 15];
        }
        return text;
    }
    if (NDate* value = NCast<NDate>(object))
        return "t" + realText(value->timeIntervalSinceReferenceDate());
    if (NDictionary* map = NCast<NDictionary>(object)) {
        std::vector<std::string> pairs;
        const NHashTable& table = map->table();
        NHashTable::Walk walk = table.walk();
        while (NHashTable::Node* node = table.nextNode(walk))
            pairs.push_back(treeText(node->key) + "=" + treeText(node->value));
        std::sort(pairs.begin(), pairs.end());
        std::string text = "{";
        for (size_t i = 0; i < pairs.size(); ++i)
            text += (i ? "," : "") + pairs[i];
        return text + "}";
    }
    if (NSet* set = NCast<NSet>(object)) {
        std::vector<std::string> members;
        NHashSet::Walk walk = set->hashSet().walk();
        NSmartPtr<NObject> member;
        for (set->hashSet().nextMember(walk, member); member; set->hashSet().nextMember(walk, member))
            members.push_back(treeText(member));
        std::sort(members.begin(), members.end());
        std::string text = "(";
        for (size_t i = 0; i < members.size(); ++i)
            text += (i ? "," : "") + members[i];
        return text + ")";
    }
    if (NArray* list = NCast<NArray>(object)) {
        std::string text = "[";
        for (uint64_t i = 0; i < list->count(); ++i)
            text += (i ? "," : "") + treeText(list->objectAtIndexNoRetain(i));
        return text + "]";
    }
    return std::string("?") + object->className();
}

// Python's side of treeText (plistlib gives datetime for dates, bytes for
// data; json gives None for null).
constexpr const char* kPythonCanon = R"PY(
import datetime
def canon(x):
    if x is None: return 'n'
    if isinstance(x, bool): return 'b1' if x else 'b0'
    if isinstance(x, int): return 'i%d' % x
    if isinstance(x, float): return 'r%.17g' % x
    if isinstance(x, str):
        b = x.encode('utf-16-be', 'surrogatepass')
        out = 's"'
        for i in range(0, len(b), 2):
            u = b[i] << 8 | b[i + 1]
            out += chr(u) if 0x20 <= u < 0x7f and u not in (0x22, 0x5c) else '\\u%04X' % u
        return out + '"'
    if isinstance(x, (bytes, bytearray)): return 'd' + x.hex()
    if isinstance(x, datetime.datetime):
        return 't%.17g' % (x - datetime.datetime(2001, 1, 1)).total_seconds()
    if isinstance(x, list): return '[' + ','.join(canon(v) for v in x) + ']'
    if isinstance(x, dict): return '{' + ','.join(sorted(canon(k) + '=' + canon(v) for k, v in x.items())) + '}'
    return '?' + type(x).__name__
)PY";

} // namespace CodingTest
