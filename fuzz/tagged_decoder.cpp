// Reads arbitrary bytes as a tagged-coding object, the way the channel
// servers read every message from the viewer: parse, then read every field
// with every reader and descend into nested objects. Whatever reads is
// written again field by field, and what is written must parse to the same
// field numbers with the same values. A field that cannot be read (cut off
// by the end, or a string that is not UTF-8) is left out of the copy. The
// sanitizers catch any read outside the bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int kMaxDepth = 24;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Every reader on one field; none may fail in a way its wire type rules out.
void readEveryWay(MDataDecoder* decoder, int32_t field, int32_t n)
{
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    long l;
    int64_t i64;
    float f;
    double d;
    uint8_t bytes[16];
    NSmartPtr<NData> data;
    NSmartPtr<NString> string;
    (void)decoder->decodeUInt8(u8, field, n);
    (void)decoder->decodeUInt16(u16, field, n);
    (void)decoder->decodeUInt32(u32, field, n);
    (void)decoder->decodeUInt64(u64, field, n);
    (void)decoder->decodeInt8(i8, field, n);
    (void)decoder->decodeInt16(i16, field, n);
    (void)decoder->decodeInt32(i32, field, n);
    (void)decoder->decodeLong(l, field, n);
    NResult integer = decoder->decodeInt64(i64, field, n);
    (void)decoder->decodeFloat(f, field, n);
    (void)decoder->decodeDouble(d, field, n);
    for (uint64_t length = 0; length <= sizeof bytes; ++length)
        (void)decoder->decodeBytes(bytes, length, field, n);
    (void)decoder->decodeData(data, field, n);
    (void)decoder->decodeString(string, field, n);
    // An integer field is never anything but readable: parse checked it.
    if (integer.failed())
        check(integer.m_code == kNResultNotFound);
}

// Equal objects, and floating numbers of the same kind and bits (NaN too).
bool sameValue(NObject* a, NObject* b)
{
    NNumber* x = NCast<NNumber>(a);
    NNumber* y = NCast<NNumber>(b);
    if (x && y && x->isFloat()) {
        double dx = x->doubleValue();
        double dy = y->doubleValue();
        return x->type() == y->type() && std::memcmp(&dx, &dy, sizeof dx) == 0;
    }
    return NIsEqual(a, b);
}

struct Copied {
    int32_t field;
    int32_t occurrence; // in the original
};

// Writes the readable fields of `decoder` into `encoder`; answers how many
// were written.
uint64_t copyFields(MDataDecoder* decoder, MDataEncoder* encoder, int depth, std::vector<Copied>& copied)
{
    uint64_t count = decoder->fieldCount();
    uint64_t written = 0;
    for (uint64_t i = 0; i < count; ++i) {
        int64_t number = decoder->fieldNumberAtIndex(i);
        check(number >= 0);
        if (number > INT32_MAX)
            continue; // beyond what the readers can ask for
        int32_t field = int32_t(number);
        int32_t n = 0;
        for (uint64_t j = 0; j < i; ++j)
            if (decoder->fieldNumberAtIndex(j) == number)
                ++n;
        readEveryWay(decoder, field, n);

        NSmartPtr<NObject> object;
        NResult result = decoder->decodeObject(object, field, n);
        NResult wrote { kNResultFail };
        if (result.ok()) {
            if (NNumber* value = NCast<NNumber>(object)) {
                if (value->type() == NNumber::kFloat)
                    wrote = encoder->encodeFloat(value->floatValue(), field);
                else if (value->type() == NNumber::kDouble)
                    wrote = encoder->encodeDouble(value->doubleValue(), field);
                else
                    wrote = encoder->encodeInt64(value->int64Value(), field);
            } else {
                wrote = encoder->encodeObject(object, field);
            }
        } else if (result.m_code == kNResultNotFound) {
            check(NCast<NNull>(object) != nullptr || !object);
            wrote = encoder->encodeObject(nullptr, field);
        } else {
            NSmartPtr<MDataDecoder> sub;
            if (depth < kMaxDepth && decoder->decodeSubDecoder(sub, field, n).ok()) {
                NSmartPtr<MDataEncoder> subEncoder;
                encoder->createSubEncoder(subEncoder);
                std::vector<Copied> ignored;
                copyFields(sub, subEncoder, depth + 1, ignored);
                wrote = encoder->encodeSubEncoder(subEncoder, field);
            }
        }
        if (wrote.ok()) {
            copied.push_back({ field, n });
            ++written;
        }
    }
    return written;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Fuzzing writes no log lines: the logger keeps no outputs.
    fuzzQuiet();
    // An exactly sized copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    if (decoder->parse(bytes.data(), bytes.size()).failed())
        return 0;
    check(decoder->fieldCount() <= size);

    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    std::vector<Copied> copied;
    uint64_t written = copyFields(decoder, encoder, 0, copied);

    NData* copy = encoder->data();
    NSmartPtr<NBinaryDecoder> again;
    NBinaryDecoder::create(again);
    check(again->parse(copy->bytes(), copy->length()).ok());
    check(again->fieldCount() == written);
    std::unordered_map<int32_t, int32_t> seen;
    for (uint64_t i = 0; i < written; ++i) {
        int32_t field = copied[i].field;
        check(again->fieldNumberAtIndex(i) == field);
        int32_t n = seen[field]++;
        // Numbers and bytes come back equal (strings may lose what follows
        // a U+0000, which the writer cuts off).
        NSmartPtr<NObject> before;
        NSmartPtr<NObject> after;
        if (decoder->decodeObject(before, field, copied[i].occurrence).ok()
            && (NCast<NNumber>(before) || NCast<NData>(before))) {
            check(again->decodeObject(after, field, n).ok());
            check(sameValue(before, after));
        }
    }
    // Canonical varints are the shortest, and nothing was added.
    check(copy->length() <= size);
    return 0;
}
