#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "platform/media/MediaTime.h"

class NDictionary;
class NMediaSample;
class NMediaType;

namespace vmac {
class FormatDescription;
class PixelBuffer;
class SampleBuffer;
}

// Between the platform's media objects (pixel buffers, sample buffers,
// format descriptions, media times) and the system's samples and types.
// Class operations; any thread.
//
// The configuration-record readers check every length and count against the
// record, since decoder configuration can come from the wire: a record that
// does not hold what it announces gives null.
class NMediaHelpersApple {
public:
    // A sample over a pixel buffer with the given type's copy sized to it.
    // With `wrap` (and a sub type other than YV12) the sample's buffer is
    // the pixel buffer itself, read on first access; otherwise the picture
    // is copied: to YV12 planes from a '2vuy' pixel buffer, or row by row
    // with the pitch (14) set. Null when the pixel buffer cannot be locked.
    static void sampleFromPixelBuffer(vmac::PixelBuffer* pixelBuffer, NMediaType* type, bool wrap,
        NDictionary* attachments, double timeStamp, NSmartPtr<NMediaSample>& out);
    // The pixel buffer behind a sample made with `wrap`; null for any other.
    static void copyPixelBuffer(NMediaSample* sample, NSmartPtr<vmac::PixelBuffer>& out);
    // A sample holding a copy of the sample buffer's bytes; null when a
    // read of them fails.
    static void sampleFromSampleBuffer(vmac::SampleBuffer* sampleBuffer, NMediaType* type, NDictionary* attachments,
        double timeStamp, NSmartPtr<NMediaSample>& out);
    // PCM for linear PCM audio; AVCC or HVCC (with size, pixel aspect ratio
    // and configuration record) for H.264 or HEVC video; null otherwise.
    static void mediaTypeFromFormatDescription(vmac::FormatDescription* description, NSmartPtr<NMediaType>& out);
    // A format description from the first SPS and PPS of an avcC record.
    static void formatDescriptionFromAVCC(const uint8_t* bytes, uint64_t length,
        NSmartPtr<vmac::FormatDescription>& out);
    // A format description from the first NAL unit of each array of an
    // hvcC record; a record with more than four arrays is refused.
    static void formatDescriptionFromHVCC(const uint8_t* bytes, uint64_t length,
        NSmartPtr<vmac::FormatDescription>& out);

    static double secondsFromCMTime(vmac::MediaTime time);
    static double rateFromCMTime(vmac::MediaTime time);
    // Timescale 6000, the value truncated.
    static vmac::MediaTime cmTimeFromSeconds(double seconds);
};
