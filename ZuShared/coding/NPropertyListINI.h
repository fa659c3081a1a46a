#pragma once

#include "ZuShared/coding/NPropertyListINIReader.h"

class NArray;
class NDictionary;

// The settings export and import file: flat key=value lines with ";"
// comment lines (see NPropertyListINIReader for the format).
//
// Writing turns each key and value into text: numbers by NNumberText
// ("true", "false", decimal integers, reals with six decimals unless that
// would lose the value; NaN and the infinities as "nan", "inf", "-inf"),
// strings as they are, dates as their UTC time "2024-01-31T23:05:09", and
// arrays (values only) as their elements' texts joined by ",". An entry
// whose key or value has no text is left out. Keys and values are written as
// they are, except that an entry whose text holds a line feed is left out
// with a warning: read back, it would become lines of its own.
class NPropertyListINI {
public:
    NPropertyListINI() = delete;

    // The dictionary of key and value strings, or null (the failure in
    // `error` when one is given).
    static void dictionaryWithData(NData* data, NPropertyListINIError* error, NSmartPtr<NDictionary>& out);
    // The same over the whole file; null when it cannot be read (the error
    // record then says line -1).
    static void dictionaryWithContentsOfFile(NString* path, NPropertyListINIError* error,
        NSmartPtr<NDictionary>& out);

    // The file's text as UTF-8: first the keys of `keyOrder` that the
    // dictionary holds, in that order, then its other keys in walk order;
    // the header comment on top; each key's comment from `comments` (key to
    // string) on the lines before it. Comment line breaks continue the
    // comment on a new ";" line. Lines end with a carriage return and line
    // feed when `crlf` is set, else with a line feed. keyOrder, header and
    // comments may be null. Null when `dictionary` is not a dictionary.
    static void dataWithDictionary(NObject* dictionary, NArray* keyOrder, NString* header, NDictionary* comments,
        bool crlf, NSmartPtr<NData>& out);
    // dataWithDictionary's text written to the file through the shared file
    // manager: its result, or -1 when `dictionary` is not a dictionary.
    static NResult writeToFile(NObject* dictionary, NArray* keyOrder, NString* header, NDictionary* comments,
        NString* path, bool crlf);
};
