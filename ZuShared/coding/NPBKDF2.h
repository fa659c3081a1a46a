#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;

// PBKDF2 with HMAC-SHA256 (RFC 8018) on libcrypto: the access-code hash of the
// agent. Salt, iteration count and key length are the caller's.
//
// Derives `keyLength` bytes into `out`. -5 when a length or the count does
// not fit libcrypto's 32-bit arguments or the count is below 1, -1 when the
// library call fails; `out` is zeroed on failure.
NResult NPBKDF2SHA256(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
    int64_t iterations, uint8_t* out, size_t keyLength);

// The same over datas: a new data of keyLength bytes, or null (and the code)
// on failure. A null password or salt counts as empty.
NResult NPBKDF2SHA256(NData* password, NData* salt, int64_t iterations, int64_t keyLength, NSmartPtr<NData>& out);
