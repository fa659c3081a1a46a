// plist-encode: JSON on standard input, a binary property list on standard
// output. Objects become dictionaries, arrays arrays, integers integers, reals
// reals, strings strings, true and false booleans; a string "data:BASE64"
// becomes data and "date:2024-01-31T23:05:09Z" (fractions of a second and
// "+hh:mm" allowed) a date. null has no property-list form and fails.
// plist-decode: the reverse, compact JSON on standard output, with data and
// dates written in those string forms.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

bool hasPrefix(NString* string, const char* prefix, uint64_t length)
{
    if (string->length() < length)
        return false;
    for (uint64_t i = 0; i < length; ++i)
        if (string->characterAtIndex(i) != NChar(prefix[i]))
            return false;
    return true;
}

// JSON tree to property-list tree; false (with a message) for what has no
// property-list form.
bool plistFromJSON(NObject* object, NSmartPtr<NObject>& out)
{
    if (NString* string = NCast<NString>(object)) {
        NSmartPtr<NString> rest;
        if (hasPrefix(string, "data:", 5)) {
            string->substringFromIndex(5, rest);
            std::vector<uint8_t> bytes(NBase64DecodedMaxLength(rest->length()));
            size_t length = 0;
            if (NBase64DecodeInto(rest->characters(), rest->length(), bytes.data(), &length).failed()) {
                std::fprintf(stderr, "ntool plist-encode: bad Base64 in \"%s\"\n", string->utf8String());
                return false;
            }
            NSmartPtr<NData> data;
            NData::withBytes(bytes.data(), length, data);
            out = data.get();
            return true;
        }
        if (hasPrefix(string, "date:", 5)) {
            string->substringFromIndex(5, rest);
            NSmartPtr<NDate> date;
            NDate::withISO8601String(rest, date);
            if (!date) {
                std::fprintf(stderr, "ntool plist-encode: bad date in \"%s\"\n", string->utf8String());
                return false;
            }
            out = date.get();
            return true;
        }
        out = object;
        return true;
    }
    if (NCast<NNumber>(object)) {
        out = object;
        return true;
    }
    if (NDictionary* dictionary = NCast<NDictionary>(object)) {
        NSmartPtr<NMutableDictionary> result;
        NMutableDictionary::create(result);
        NHashTable::Walk walk = dictionary->table().walk();
        while (NHashTable::Node* node = dictionary->table().nextNode(walk)) {
            NSmartPtr<NObject> key;
            NSmartPtr<NObject> value;
            if (!plistFromJSON(node->key, key) || !plistFromJSON(node->value, value))
                return false;
            result->setObjectForKey(value, key);
        }
        out = result.get();
        return true;
    }
    if (NArray* array = NCast<NArray>(object)) {
        NSmartPtr<NMutableArray> result;
        NMutableArray::create(result);
        for (uint64_t i = 0; i < array->count(); ++i) {
            NSmartPtr<NObject> element;
            if (!plistFromJSON(array->objectAtIndexNoRetain(i), element))
                return false;
            result->addObject(element);
        }
        out = result.get();
        return true;
    }
    std::fprintf(stderr, "ntool plist-encode: null has no property-list form\n");
    return false;
}

void isoText(NDate* date, std::string& text)
{
    // Rounded once, to whole microseconds, then split: rounding the
    // fraction apart from the seconds would print 0.9999997 s as second 0
    // with no fraction.
    double seconds = date->timeIntervalSinceReferenceDate();
    int64_t whole = 0;
    int64_t micro = 0;
    if (std::isfinite(seconds) && std::fabs(seconds) < 1e15) {
        int64_t total = int64_t(std::llround(seconds * 1e6));
        whole = total / 1000000;
        micro = total % 1000000;
        if (micro < 0) {
            micro += 1000000;
            whole -= 1;
        }
    } else {
        whole = std::isfinite(seconds) ? int64_t(std::floor(seconds)) : 0;
    }
    int day, month, year, hour, minute, second;
    NDate::componentsFromSeconds(true, &day, &month, &year, &hour, &minute, double(whole), &second, nullptr);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    text = buffer;
    if (micro > 0) {
        std::snprintf(buffer, sizeof buffer, ".%06lld", (long long)micro);
        std::string digits = buffer;
        while (digits.back() == '0')
            digits.pop_back();
        text += digits;
    }
    text += "Z";
}

// Property-list tree to JSON tree: data and dates become tagged strings.
void jsonFromPlist(NObject* object, NSmartPtr<NObject>& out)
{
    if (NData* data = NCast<NData>(object)) {
        std::string text = "data:";
        size_t at = text.size();
        text.resize(at + NBase64EncodedLength(data->length()));
        NBase64EncodeInto(data->bytes(), data->length(), text.data() + at);
        NSmartPtr<NString> string;
        NString::withCString(text.c_str(), string);
        out = string.get();
        return;
    }
    if (NDate* date = NCast<NDate>(object)) {
        std::string text;
        isoText(date, text);
        text = "date:" + text;
        NSmartPtr<NString> string;
        NString::withCString(text.c_str(), string);
        out = string.get();
        return;
    }
    if (NDictionary* dictionary = NCast<NDictionary>(object)) {
        NSmartPtr<NMutableDictionary> result;
        NMutableDictionary::create(result);
        NHashTable::Walk walk = dictionary->table().walk();
        while (NHashTable::Node* node = dictionary->table().nextNode(walk)) {
            NSmartPtr<NObject> key;
            NSmartPtr<NObject> value;
            jsonFromPlist(node->key, key);
            jsonFromPlist(node->value, value);
            result->setObjectForKey(value, key);
        }
        out = result.get();
        return;
    }
    if (NArray* array = NCast<NArray>(object)) {
        NSmartPtr<NMutableArray> result;
        NMutableArray::create(result);
        for (uint64_t i = 0; i < array->count(); ++i) {
            NSmartPtr<NObject> element;
            jsonFromPlist(array->objectAtIndexNoRetain(i), element);
            result->addObject(element);
        }
        out = result.get();
        return;
    }
    out = object;
}

int plistEncode(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    NSmartPtr<NString> text;
    NString::withBytes(input.data(), input.size(), kNStringEncodingUTF8, text);
    NSmartPtr<NObject> json;
    if (!text || NJSON::parse(text, json).failed()) {
        std::fprintf(stderr, "ntool %s: standard input is not JSON\n", argv[0]);
        return 1;
    }
    NSmartPtr<NObject> tree;
    if (!plistFromJSON(json, tree))
        return 1;
    NSmartPtr<NMutableData> list;
    NPropertyList::binaryData(tree, list);
    if (!list) {
        std::fprintf(stderr, "ntool %s: the tree cannot be written\n", argv[0]);
        return 1;
    }
    return NToolBytes::writeAll(STDOUT_FILENO, list->bytes(), list->length()) ? 0 : 1;
}

int plistDecode(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    NSmartPtr<NObject> tree;
    NPropertyList::withBinaryBytes(input.data(), input.size(), tree);
    if (!tree) {
        std::fprintf(stderr, "ntool %s: standard input is not a binary property list\n", argv[0]);
        return 1;
    }
    NSmartPtr<NObject> json;
    jsonFromPlist(tree, json);
    NSmartPtr<NMutableString> text;
    if (NJSON::write(json, text).failed()) {
        std::fprintf(stderr, "ntool %s: the tree cannot be written as JSON\n", argv[0]);
        return 1;
    }
    std::string output = text->stdString();
    output += '\n';
    return NToolBytes::writeAll(STDOUT_FILENO, output.data(), output.size()) ? 0 : 1;
}

NToolCommandRegistration gPlistEncode { "plist-encode", "JSON on standard input as a binary property list", plistEncode };
NToolCommandRegistration gPlistDecode { "plist-decode", "a binary property list on standard input as JSON", plistDecode };

} // namespace
