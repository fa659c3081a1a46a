#pragma once

#include <cstdint>

#include "ZuShared/coding/MDataEncoder.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NObject.h"

class NData;
class NOutputStream;

// Wire types of the tagged binary coding. A field is a key, the zig-zag
// varint of (field number * 8 + wire type), followed by its value.
enum NBinaryWireType : int32_t {
    kNBinaryWireInteger = 0, // one varint
    kNBinaryWireFloat = 1,   // 4 bytes, IEEE 754 binary32, little-endian
    kNBinaryWireDouble = 2,  // 8 bytes, IEEE 754 binary64, little-endian
    kNBinaryWireBytes = 3,   // varint length, then the bytes
    kNBinaryWireString = 4,  // varint length, then UTF-8 without a terminator
    kNBinaryWireNull = 5,    // nothing
    kNBinaryWireNested = 6,  // varint length, then a complete coded object
    kNBinaryWireUnused = 7,  // never written; a reader rejects the object
};

// The writer of the tagged binary coding, the wire form of every channel
// message: fields go out as they are written, with no header, count or
// terminator (the extent of a coded object comes from its container).
//
// Built over an output stream, it writes straight into it (the channel
// servers keep one for their connection and write many objects onto it);
// over an NDataOutputStream it appends to the stream's data itself, as the
// stream would. Each field reaches the stream in at most two writes (key
// with a fixed-size value or a length, then a byte payload). No lock: one
// thread at a time.
//
// A nested object's length precedes its bytes. When this encoder appends to
// a data, the sub-encoder made by createSubEncoder writes the object in
// place, after a gap left in the same data for the key and the length,
// which encodeSubEncoder fills in. The gap is as long as the last nested
// object's head here, so that in a run of like messages the object's bytes
// never move. Meanwhile this encoder's own writes take the slow way, which
// first settles the sub-encoder: one still held takes its bytes into its
// own data and goes on collecting there; one let go without being written
// is taken out of the data (until this encoder's next write, its bytes stand
// there as a failed write's would). Over any other stream, a sub-encoder
// collects in its own data and is copied out. Either way, once written it is
// empty again. Once its holder lets go, the next createSubEncoder hands the
// same sub-encoder out again, so that a kept encoder writes nested objects
// without allocating.
class NBinaryEncoder : public NObject, public MDataEncoder {
    N_CLASS(NBinaryEncoder, NObject, MDataEncoder)
public:
    // Collects into its own data (what createSubEncoder makes).
    NBinaryEncoder();
    // Writes into `stream`, retained for the encoder's life.
    explicit NBinaryEncoder(NOutputStream* stream);
    ~NBinaryEncoder() override;

    static void create(NOutputStream* stream, NSmartPtr<NBinaryEncoder>& out);

    NResult encodeUInt8(uint8_t value, int32_t field) override;
    NResult encodeUInt16(uint16_t value, int32_t field) override;
    NResult encodeUInt32(uint32_t value, int32_t field) override;
    NResult encodeUInt64(uint64_t value, int32_t field) override;
    NResult encodeInt8(int8_t value, int32_t field) override;
    NResult encodeInt16(int16_t value, int32_t field) override;
    NResult encodeInt32(int32_t value, int32_t field) override;
    NResult encodeLong(long value, int32_t field) override;
    NResult encodeInt64(int64_t value, int32_t field) override;
    NResult encodeFloat(float value, int32_t field) override;
    NResult encodeDouble(double value, int32_t field) override;
    NResult encodeBytes(const void* bytes, uint64_t length, int32_t field) override;
    NResult encodeNumber(NNumber* number, int32_t field) override;
    NResult encodeString(NString* string, int32_t field) override;
    NResult encodeObject(NObject* object, int32_t field) override;
    void createSubEncoder(NSmartPtr<MDataEncoder>& out) override;
    NResult encodeSubEncoder(MDataEncoder* subEncoder, int32_t field) override;

    // What an encoder made for nesting has collected; null for one over a
    // stream.
    NData* data() const;

private:
    // A key and a varint or an 8-byte value fit in this.
    static constexpr size_t kHeadMax = 20;

    NResult write(const void* bytes, uint64_t length)
    {
        if (m_sink) {
            m_sink->appendBytes(bytes, length);
            return NResult { kNResultOK };
        }
        return writeToStream(bytes, length);
    }
    NResult writeToStream(const void* bytes, uint64_t length);
    // A sub-encoder writing in place freezes this encoder's own writes
    // (m_sink is null meanwhile): settle it before writing.
    void settle()
    {
        if (m_openSub) [[unlikely]]
            settleOpenSub();
    }
    [[gnu::noinline]] void settleOpenSub();
    // For a sub-encoder writing in place: its bytes go to its own data
    // (detach) or are dropped, and its parent writes again.
    void detachFromParent();
    void leaveParent();
    // Fills in the key and the length of m_openSub's object (which has
    // none of its own open), moving its bytes when the gap is not as long.
    NResult closeOpenSub(int32_t field);
    [[gnu::noinline]] void moveOpenSubBody(size_t headLength);
    [[gnu::noinline]] NResult closeCutOpenSub(int32_t field);
    [[gnu::noinline]] NResult encodeSubEncoderSlowly(MDataEncoder* subEncoder, int32_t field);
    // The spare sub-encoder when nobody else holds it.
    NBinaryEncoder* freeSpare() const;
    static void handOutSpare(NBinaryEncoder* sub, NSmartPtr<MDataEncoder>& out);
    // Hands `sub` the end of this encoder's sink, after a gap.
    void openInPlace(NBinaryEncoder* sub);
    [[gnu::noinline]] void createSubEncoderSlowly(NSmartPtr<MDataEncoder>& out);
    // Where a field's head (its key with a varint or a fixed-size value) is
    // built: in the sink's own storage when there is one, else in `local`
    // (kHeadMax bytes), from where endHead writes it to the stream.
    uint8_t* beginHead(uint8_t* local) { return m_sink ? m_sink->reserveAppend(kHeadMax) : local; }
    NResult endHead(const uint8_t* head, size_t length)
    {
        if (m_sink) {
            m_sink->commitAppend(length);
            return NResult { kNResultOK };
        }
        return writeToStream(head, length);
    }
    // Key and value in one write. Inlined into each encode operation: they
    // are the whole of it.
    [[gnu::always_inline]] inline NResult writeInteger(int64_t value, int32_t field);
    [[gnu::always_inline]] inline NResult writeFixed(const uint8_t* littleEndian, uint64_t size, NBinaryWireType type,
        int32_t field);
    [[gnu::noinline]] NResult writeIntegerSlowly(int64_t value, int32_t field);
    [[gnu::noinline]] NResult writeFixedSlowly(const uint8_t* littleEndian, uint64_t size, NBinaryWireType type,
        int32_t field);
    // Key, length, then the payload.
    NResult writeLengthPrefixed(const void* bytes, uint64_t length, NBinaryWireType type, int32_t field);
    [[gnu::noinline]] NResult encodeStringSlowly(NString* string, int32_t field);
    // Everything but a null written into a sink with room.
    [[gnu::noinline]] NResult encodeObjectSlowly(NObject* object, int32_t field);
    bool writeASCIIString(const NChar* units, uint64_t count, int32_t field);

    NSmartPtr<NMutableData> m_data;
    NSmartPtr<NOutputStream> m_stream;
    // Where bytes are appended without a stream call: m_data, or the data
    // of an NDataOutputStream (kept alive by m_stream); null otherwise.
    NMutableData* m_sink = nullptr;
    // A sub-encoder made before, handed out again once nobody else holds it.
    NSmartPtr<NBinaryEncoder> m_spareSubEncoder;
    // The sub-encoder writing in place into this encoder's data, if any (at
    // most one at a time), and, for that sub-encoder, this encoder and where
    // its object's bytes begin (the gap for the head lies before). Neither
    // retains: each side unlinks the other before it goes.
    NBinaryEncoder* m_openSub = nullptr;
    NBinaryEncoder* m_parent = nullptr;
    uint64_t m_bodyStart = 0;
    // The gap left before the object (for a sub-encoder writing in place),
    // and the one to leave for the next nested object (the length of the
    // last head written here: a kept encoder writes the same messages again).
    uint8_t m_headRoom = 0;
    uint8_t m_nestedHeadGuess = 2;
};
