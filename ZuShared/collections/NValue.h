#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/collections/NRange.h"
#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"

// Boxes a plain record (a range, a point, a rectangle, a pointer) under a
// type-encoding tag, so that it can travel in collections. The tag is stored
// and compared as given; the bytes are the record's own. Immutable.
class NValue : public NObject {
    N_CLASS(NValue, NObject)
public:
    NValue();
    ~NValue() override;

    // Copies `length` bytes and the tag (which must not be null).
    static void withBytes(const void* bytes, uint64_t length, const char* typeEncoding, NSmartPtr<NValue>& out);
    static void withPointer(const void* pointer, NSmartPtr<NValue>& out);
    static void withRange(uint64_t location, uint64_t length, NSmartPtr<NValue>& out);
    static void withPoint(double x, double y, NSmartPtr<NValue>& out);
    static void withSize(double width, double height, NSmartPtr<NValue>& out);
    static void withRect(NRect rect, NSmartPtr<NValue>& out);
    static void withIntPoint(int64_t x, int64_t y, NSmartPtr<NValue>& out);
    static void withIntSize(int64_t width, int64_t height, NSmartPtr<NValue>& out);
    static void withIntRect(NIntRect rect, NSmartPtr<NValue>& out);

    // The readers copy the record from the start of the bytes without
    // looking at the tag; bytes the value does not have read as zero.
    void* pointerValue();
    NRange rangeValue();
    NPoint pointValue();
    NSize sizeValue();
    NRect rectValue();
    NIntPoint intPointValue();
    NIntSize intSizeValue();
    NIntRect intRectValue();
    // Copies all value bytes; the destination must hold length() bytes.
    void getValue(void* destination);
    uint64_t length() const { return m_bytes.count; }
    const char* typeEncoding() const { return m_type.items; }

    // The byte size a type-encoding text describes, or -1 when the text is
    // not exactly one complete encoding.
    static int64_t sizeOfTypeEncoding(const char* text);

    bool isEqual(NObject* other) override;
    uint64_t hash() override;
    void description(NSmartPtr<NString>& out) override;
    void copy(NSmartPtr<NObject>& out) override;

private:
    void readRecord(void* record, uint64_t size);

    NGrowableArray<uint8_t> m_bytes;
    // The tag with its terminating zero.
    NGrowableArray<char> m_type;
};
