#pragma once

#include <cstddef>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NMutableData;

// AES in CBC mode without padding: the cipher of the encrypted stream records
// and the reliable-UDP payloads. Consecutive encrypt calls continue one CBC
// chain, consecutive decrypt calls another; reset() restarts both at a new IV.
// Inputs are whole 16-byte blocks. One thread at a time uses a cryptor.
//
// Every operation answers a code; on failure the output is zeroed, so a
// caller that sends the buffer anyway never sends plaintext.
class NAESCryptorCBC : public NObject {
    N_CLASS(NAESCryptorCBC, NObject)
public:
    static constexpr size_t kBlockSize = 16;
    static constexpr size_t kIVLength = 16;

    // `key` holds keyBits / 8 bytes (128, 192 or 256 bits); `iv` 16 bytes.
    // The cryptor is handed out even when a direction could not be set up
    // (that direction then fails every call with -120); the answer is the
    // set-up's code.
    static NResult create(const void* key, int keyBits, const void* iv, NSmartPtr<NAESCryptorCBC>& out);

    // Encrypts `length` bytes (a multiple of 16) from `input` into `output`,
    // or in place when `output` is null (the input must then be writable).
    virtual NResult encrypt(const void* input, size_t length, void* output) = 0;
    virtual NResult decrypt(const void* input, size_t length, void* output) = 0;
    // A new data of the input's length holding the result; null on failure.
    virtual NResult encryptData(NData* data, NSmartPtr<NMutableData>& out);
    virtual NResult decryptData(NData* data, NSmartPtr<NMutableData>& out);
    // Restarts both directions with a new 16-byte IV, keeping the key.
    virtual NResult reset(const void* iv) = 0;
};
