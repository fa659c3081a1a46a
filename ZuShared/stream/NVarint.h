#pragma once

#include <cstddef>
#include <cstdint>

// The zig-zag varint of the wire: a signed 64-bit value n becomes
// u = (n << 1) XOR (n >> 63), so 0, -1, 1, -2, 2 map to 0, 1, 2, 3, 4, and u is
// written in 7-bit groups, least significant first, with bit 7 set on every
// byte but the last. The session transport, the protocol server, the file
// server and the tagged coding all use this one form; NWriteByteBuffer writes
// it and NByteReader reads it.

// A full 64-bit value takes ten bytes; nothing longer is ever valid.
constexpr size_t kNVarintMaxLength = 10;

constexpr uint64_t NZigZagEncode(int64_t value)
{
    // The right shift of a signed value copies the sign bit (C++20).
    return (uint64_t(value) << 1) ^ uint64_t(value >> 63);
}

constexpr int64_t NZigZagDecode(uint64_t u)
{
    return int64_t((u >> 1) ^ (uint64_t(0) - (u & 1)));
}

// Writes the varint of `value` into `out`, which has room for
// kNVarintMaxLength bytes, and answers the number of bytes written (1 to 10).
inline size_t NVarintEncode(int64_t value, uint8_t* out)
{
    uint64_t u = NZigZagEncode(value);
    size_t length = 0;
    while (u > 127) {
        out[length++] = uint8_t((u & 127) | 128);
        u >>= 7;
    }
    out[length++] = uint8_t(u);
    return length;
}

// The number of bytes the varint of `value` takes.
constexpr size_t NVarintEncodedLength(int64_t value)
{
    uint64_t u = NZigZagEncode(value);
    size_t length = 1;
    while (u > 127) {
        u >>= 7;
        ++length;
    }
    return length;
}
