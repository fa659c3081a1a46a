#pragma once

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/object/NResult.h"

// Runs one cryptor operation (encrypt or decrypt, same length in and out) over
// a whole data into a new one. On failure `out` stays null, so no partly
// transformed bytes ever leave.
template<typename Operation>
NResult NAESTransformData(NData* data, NSmartPtr<NMutableData>& out, Operation operation)
{
    out = nullptr;
    if (!data)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NMutableData> result;
    NMutableData::withLength(data->length(), result);
    NResult code = operation(data->bytes(), size_t(data->length()), result->mutableBytes());
    if (code.ok())
        out = result;
    return code;
}
