#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NResult.h"

class MDataDecoder;
class MDataEncoder;

// The records that several video channel messages share, and the coding of
// their integer lists.
//
// A rectangle is a nested record of fields 0 x, 1 y, 2 width, 3 height and a
// size one of fields 0 width, 1 height, each a signed 32-bit varint: encoding
// keeps the low 32 bits, decoding requires every field and widens with the
// sign. A nested record is read through a sub-decoder over its own bytes, so
// it can never read past its length.

NResult QVPVideoEncodeRect(MDataEncoder* encoder, const NIntRect& rect, int32_t field);
// Occurrence 0 of `field`; `rect` changes only when the whole record reads.
NResult QVPVideoDecodeRect(MDataDecoder* decoder, int32_t field, NIntRect& rect);
NResult QVPVideoEncodeSize(MDataEncoder* encoder, const NIntSize& size, int32_t field);
NResult QVPVideoDecodeSize(MDataDecoder* decoder, int32_t field, NIntSize& size);

// A repeated signed 64-bit field: one occurrence per element, in order.
NResult QVPVideoEncodeList(MDataEncoder* encoder, const NGrowableArray<int64_t>& list, int32_t field);
// Appends every occurrence in order; a failing occurrence ends the reading
// with its code, the ones before it appended.
NResult QVPVideoDecodeList(MDataDecoder* decoder, int32_t field, NGrowableArray<int64_t>& list);

// Whether the list holds the value.
bool QVPVideoListContains(const NGrowableArray<int64_t>& list, int64_t value);

// An empty list that grows; its owner frees it with freeStorage().
NGrowableArray<int64_t> QVPVideoMakeList();
// A new list holding `count` values.
NGrowableArray<int64_t> QVPVideoMakeList(const int64_t* values, uint64_t count);

// What a viewer decodes of one codec, held once for H.264 and once for HEVC
// by the client information and the start request (each codes it as fields
// of its own). The host does not interpret the two options.
struct QVPVideoCodecLimits {
    int32_t option1 = 0;
    int32_t option2 = 0;
    int64_t width = 0;
    int64_t height = 0;
    // A frame size in 16 x 16 macroblocks.
    int64_t macroblocks = 0;
};
