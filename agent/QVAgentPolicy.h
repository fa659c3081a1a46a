#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"

class NData;
class NObject;
class NString;
class QVAgentSettings;

// A management policy: a JSON document that switches remote-access features
// on and off. apply writes the policy state and each switch it governs into
// the settings' stored values, some inverted.
//
// Settings written before a failing section stay written: callers apply a
// policy to a copy of their settings and keep the copy on success.
class QVAgentPolicy {
public:
    QVAgentPolicy() = delete;

    // 0 when the document was applied; -1 when it was rejected or a section
    // failed.
    static NResult apply(NData* data, QVAgentSettings* settings);
    // 0 with `out` the number's boolean value under `key`, or `fallback`
    // when the key is missing or holds no number; -1 when `object` is no
    // dictionary.
    static NResult readBool(NObject* object, NString* key, bool fallback, bool* out);
};
