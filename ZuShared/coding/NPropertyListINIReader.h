#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NMutableDictionary;
class NString;

// Where an INI text failed: the line number counted from 1 (-1 when the
// failure is not tied to a line) and the offending line, trimmed.
struct NPropertyListINIError {
    int64_t line = -1;
    NSmartPtr<NString> text;
};

// Reads the settings export format: UTF-8 lines ended by a line feed or a
// carriage return and line feed; blank lines and lines whose first
// non-blank character is ";" are skipped; every other line is a key, "=" and
// a value, split at the first "=", both trimmed of white space, the key not
// empty. There are no sections, quotes or escapes. The first bad line ends
// the parse. Messages go to the log at the debug level.
//
// Made for one parse on one thread.
class NPropertyListINIReader : public NObject {
    N_CLASS(NPropertyListINIReader, NObject)
public:
    // Over `data` (retained; may be null).
    explicit NPropertyListINIReader(NData* data);
    ~NPropertyListINIReader() override;

    // 0, or -1 with the failure in `error` when one is given (its line is
    // reset to -1 and its text to null first).
    NResult parse(NPropertyListINIError* error);
    // Key strings to value strings; a repeated key keeps the last value.
    // Emptied at the start of every parse.
    void result(NSmartPtr<NMutableDictionary>& out);

private:
    NSmartPtr<NMutableDictionary> m_result;
    NSmartPtr<NData> m_data;
};
