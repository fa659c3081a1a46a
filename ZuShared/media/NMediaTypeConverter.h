#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NData;
class NMutableMediaType;

// The classic WAVE format record (16 bytes, little-endian).
struct NWaveFormat {
    uint16_t formatTag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;

    static constexpr uint64_t kSize = 16;
    // False when fewer than 16 bytes are given.
    static bool read(const void* bytes, uint64_t length, NWaveFormat* out);
};

// Conversions between outside descriptions and media types: WAVE format
// records, and H.264 parameter sets between the start-code form (Annex B)
// and the AVC decoder configuration record (avcC). Class operations only;
// any thread.
//
// The avcC reader checks every length and count against the record, since
// decoder configuration can come from the wire: a record that does not hold
// what it announces gives null.
class NMediaTypeConverter {
public:
    // PCM (tag 1) and MPEG-4 AAC (0xA106) give an audio type with rate,
    // channels, depth, average bytes per second and block align; any other
    // tag gives null.
    static void mediaTypeFromWaveFormat(const NWaveFormat& header, NSmartPtr<NMutableMediaType>& out);

    // An avcC record from "00 00 00 01 SPS [00 00 00 01 PPS ...]"; null
    // unless the bytes start with a start code, hold at least 9 bytes, an
    // SPS of at least 4 bytes, and sets of at most 65535 bytes (at most 255
    // PPSs). The NAL length size is 1 to 4.
    static void avccFromAnnexB(const uint8_t* bytes, uint64_t length, int32_t nalLengthSize, NSmartPtr<NData>& out);
    // The record's first SPS and its PPSs, each after a start code, and
    // the NAL length size it announces; null for a record that is not
    // version 1 or is cut short.
    static void annexBFromAVCC(const uint8_t* bytes, uint64_t length, int32_t* nalLengthSize, NSmartPtr<NData>& out);
    // The index of the first 00 00 00 01 that starts before the last four
    // bytes; INT64_MAX when there is none.
    static int64_t findStartCode(const uint8_t* bytes, uint64_t length);
};
