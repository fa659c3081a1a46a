#pragma once

#include <cstdint>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/object/NObject.h"

class NDictionary;
class NMediaSampleBuffer;
class NMediaType;
class NMutableDictionary;
class NString;

// Flag bits of a sample.
enum : uint64_t {
    // The sample has a time stamp.
    kNMediaSampleFlagTimeStamp = 0x8,
    // Either bit makes the coding carry the time stamp.
    kNMediaSampleFlagsTimeStampMask = 0x18,
};

// Attachment keys.
constexpr char kNMediaSampleAttachmentRects[] = "rects";           // NSampleInfoRects
constexpr char kNMediaSampleAttachmentWindowList[] = "windowList"; // NSampleWindowList
constexpr char kNMediaSampleAttachmentLatency[] = "latency";       // NNumber, microseconds
constexpr char kNMediaSampleAttachmentDebugInfo[] = "debugInfo";   // NString

// One unit of media: a screen frame, an encoded frame, a block of PCM, an
// encoded audio packet. It carries its type, a time stamp in seconds, a
// word of flags, its bytes (a sample buffer) and named attachments. Built
// by one thread, then handed on and only read; not locked.
//
// The coding carries the low 32 bits of the flags only; attachments coded as
// nested records (rects, window lists) do not decode back.
class NMediaSample : public NObject, public MDataCoding {
    N_CLASS(NMediaSample, NObject, MDataCoding)
public:
    NMediaSample();
    ~NMediaSample() override;

    // The type and buffer are retained, the attachments (may be null)
    // copied; flag 0x8 is added when the time stamp is 0 or more, otherwise
    // the flags stay as given.
    static void create(NMediaType* type, NMediaSampleBuffer* buffer, uint64_t flags, NDictionary* attachments,
        double timeStamp, NSmartPtr<NMediaSample>& out);
    // The same over a new buffer holding a copy of the bytes.
    static void createWithBytes(NMediaType* type, const void* bytes, uint64_t length, uint64_t flags,
        NDictionary* attachments, double timeStamp, NSmartPtr<NMediaSample>& out);

    void type(NSmartPtr<NMediaType>& out) const;
    void buffer(NSmartPtr<NMediaSampleBuffer>& out) const;
    // Borrowed forms, valid while the sample lives.
    NMediaType* typeNoRetain() const { return m_type.get(); }
    NMediaSampleBuffer* bufferNoRetain() const { return m_buffer.get(); }
    uint64_t flags() const { return m_flags; }
    // The time stamp when flag 0x8 is set, else -1.0.
    double timeStamp() const;
    // The attachments dictionary, or null when the sample has none.
    void copyAttachments(NSmartPtr<NDictionary>& out) const;
    // The buffer's length, 0 without a buffer.
    uint64_t length() const;

    void description(NSmartPtr<NString>& out) override;
    // A new NMutableMediaSample with the same type, time stamp and flags and
    // a copy of the bytes; the attachments are not copied.
    void mutableCopy(NSmartPtr<NObject>& out) override;

    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

protected:
    void setAttachmentValue(NString* key, NObject* value);

    NSmartPtr<NMediaType> m_type;
    double m_timeStamp = -1.0;
    uint64_t m_flags = 0;
    NSmartPtr<NMutableDictionary> m_attachments;
    NSmartPtr<NMediaSampleBuffer> m_buffer;
};

// The producer's side of a sample.
class NMutableMediaSample : public NMediaSample {
    N_CLASS(NMutableMediaSample, NMediaSample)
public:
    // No type, flags 0, time stamp -1.0, an empty buffer of its own.
    NMutableMediaSample();
    // Over `buffer` (null: a new one of its own).
    explicit NMutableMediaSample(NMediaSampleBuffer* buffer);

    // Flag 0x8 follows the time stamp (set when it is 0 or more).
    static void create(NMediaType* type, NMediaSampleBuffer* buffer, uint64_t flags, double timeStamp,
        NSmartPtr<NMutableMediaSample>& out);

    void setTimeStamp(double seconds);
    void setFlags(uint64_t flags) { m_flags = flags; }
    // Contents up to the old length kept; new bytes not cleared.
    void setLength(uint64_t length);
    // Creates the dictionary when absent; replaces an equal key.
    void setAttachment(NString* key, NObject* value);
    void setAttachment(const char* key, NObject* value);

    void description(NSmartPtr<NString>& out) override;
};
