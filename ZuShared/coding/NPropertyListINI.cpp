#include "ZuShared/coding/NPropertyListINI.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/coding/NNumberText.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"

#define kModule "NPropertyListINI"

namespace {

void iniAppendASCII(NMutableString* out, const char* text)
{
    out->appendCString(text, kNStringEncodingASCII);
}

// The text form of a key or value; false when it has none.
bool iniTextForm(NObject* object, bool allowArray, NMutableString* out)
{
    if (!object)
        return false;
    if (NString* string = NCast<NString>(object)) {
        out->appendString(string);
        return true;
    }
    if (NNumber* number = NCast<NNumber>(object)) {
        std::string text;
        if (!NNumberText(number, text)) {
            double value = number->doubleValue();
            text = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
        }
        iniAppendASCII(out, text.c_str());
        return true;
    }
    if (NDate* date = NCast<NDate>(object)) {
        int day, month, year, hour, minute, second;
        date->getComponents(true, &day, &month, &year, &hour, &minute, &second, nullptr);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
        iniAppendASCII(out, buffer);
        return true;
    }
    if (NArray* array = NCast<NArray>(object)) {
        if (!allowArray)
            return false;
        uint64_t count = array->count();
        for (uint64_t i = 0; i < count; ++i) {
            if (i)
                out->appendCharacter(',');
            if (!iniTextForm(array->objectAtIndexNoRetain(i), false, out))
                return false;
        }
        return true;
    }
    return false;
}

// A comment on one or more ";" lines: carriage returns are dropped and each
// line feed starts a new comment line.
void iniAppendComment(NMutableString* out, NString* comment, const char* lineEnd)
{
    const NChar* units = comment->characters();
    uint64_t length = comment->length();
    for (uint64_t i = 0; i < length; ++i) {
        if (units[i] == '\r')
            continue;
        if (units[i] == '\n') {
            iniAppendASCII(out, lineEnd);
            out->appendCharacter(';');
            continue;
        }
        out->appendCharacter(units[i]);
    }
}

bool iniHoldsLineFeed(NString* text)
{
    for (uint64_t i = 0; i < text->length(); ++i)
        if (text->characterAtIndex(i) == '\n')
            return true;
    return false;
}

} // namespace

void NPropertyListINI::dictionaryWithData(NData* data, NPropertyListINIError* error, NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NPropertyListINIReader> reader = NMakeObject<NPropertyListINIReader>(data);
    if (reader->parse(error).failed()) {
        out = nullptr;
        return;
    }
    NSmartPtr<NMutableDictionary> result;
    reader->result(result);
    out = result.get();
}

void NPropertyListINI::dictionaryWithContentsOfFile(NString* path, NPropertyListINIError* error,
    NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NMutableData> data;
    NData::withContentsOfFile(path, data);
    if (!data) {
        if (error) {
            error->line = -1;
            error->text = nullptr;
        }
        out = nullptr;
        return;
    }
    dictionaryWithData(data, error, out);
}

NResult NPropertyListINI::writeToFile(NObject* dictionary, NArray* keyOrder, NString* header, NDictionary* comments,
    NString* path, bool crlf)
{
    NSmartPtr<NData> data;
    dataWithDictionary(dictionary, keyOrder, header, comments, crlf, data);
    if (!data)
        return NResult { kNResultFail };
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    if (!files)
        return NResult { kNResultFail };
    return files->writeFile(path, data);
}

void NPropertyListINI::dataWithDictionary(NObject* object, NArray* keyOrder, NString* header, NDictionary* comments,
    bool crlf, NSmartPtr<NData>& out)
{
    out = nullptr;
    NDictionary* dictionary = NCast<NDictionary>(object);
    if (!dictionary)
        return;

    // Keys of the order that the dictionary holds, each once, then the rest
    // in walk order.
    NSmartPtr<NMutableArray> keys;
    NMutableArray::create(keys);
    NSmartPtr<NMutableDictionary> taken;
    NMutableDictionary::create(taken);
    NSmartPtr<NObject> present;
    for (uint64_t i = 0; keyOrder && i < keyOrder->count(); ++i) {
        NObject* key = keyOrder->objectAtIndexNoRetain(i);
        if (!dictionary->table().findNode(key) || taken->table().findNode(key))
            continue;
        keys->addObject(key);
        taken->setObjectForKey(key, key);
    }
    const NHashTable& table = dictionary->table();
    NHashTable::Walk walk = table.walk();
    while (NHashTable::Node* node = table.nextNode(walk)) {
        if (!taken->table().findNode(node->key))
            keys->addObject(node->key);
    }

    const char* lineEnd = crlf ? "\r\n" : "\n";
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    if (header) {
        iniAppendASCII(text, "; ");
        iniAppendComment(text, header, lineEnd);
        iniAppendASCII(text, lineEnd);
    }
    bool first = true;
    bool previousHadComment = false;
    for (uint64_t i = 0; i < keys->count(); ++i) {
        NObject* key = keys->objectAtIndexNoRetain(i);
        NSmartPtr<NObject> value;
        dictionary->objectForKey(key, value);
        NSmartPtr<NMutableString> keyText;
        NSmartPtr<NMutableString> valueText;
        NMutableString::create(keyText);
        NMutableString::create(valueText);
        if (!iniTextForm(key, false, keyText) || !iniTextForm(value, true, valueText))
            continue;
        if (iniHoldsLineFeed(keyText) || iniHoldsLineFeed(valueText)) {
            NLog(kModule, nullptr, 1, "entry \"%s\" left out: its text holds a line break",
                keyText->utf8String() ? keyText->utf8String() : "?");
            continue;
        }
        NSmartPtr<NString> comment;
        if (comments)
            comments->stringForKey(key, comment);
        if (comment) {
            iniAppendASCII(text, lineEnd);
            iniAppendASCII(text, "; ");
            iniAppendComment(text, comment, lineEnd);
            iniAppendASCII(text, lineEnd);
        } else if (first || previousHadComment) {
            iniAppendASCII(text, lineEnd);
        }
        text->appendString(keyText);
        text->appendCharacter('=');
        text->appendString(valueText);
        iniAppendASCII(text, lineEnd);
        first = false;
        previousHadComment = comment != nullptr;
    }

    int64_t count = int64_t(text->length());
    std::vector<uint8_t> bytes(size_t(NStringEncodedCapacity(count, kNStringEncodingUTF8)) + 1);
    int64_t length = NStringEncodeUnits(text->characters(), count, kNStringEncodingUTF8, false, bytes.data());
    if (length < 0) {
        NLog(kModule, nullptr, 1, "settings text holds a lone surrogate and cannot be written as UTF-8");
        return;
    }
    NData::withBytes(bytes.data(), uint64_t(length), out);
}
