// tagged-encode: a coded object described in JSON on standard input, its
// tagged binary coding in hexadecimal on standard output.
// tagged-decode [HEX...]: the coded object in the hexadecimal arguments (or,
// without arguments, the raw bytes on standard input) described in JSON.
//
// The description is an array of fields in wire order, each an array of the
// field number, the wire type's name and the value:
//   [0,"int",5]        a varint (a JSON integer within the signed 64-bit
//                      range; unsigned values above it are written as the
//                      negative number with the same bits)
//   [1,"float",1.5]    4 bytes;  [2,"double",0.1]  8 bytes
//   [3,"bytes","0aff"] bytes in hexadecimal
//   [4,"string","abc"] UTF-8 text
//   [5,"null"]         no value
//   [6,"object",[...]] a nested object, described the same way

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NMutableString.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

// Deep enough for any message; keeps the JSON within the writer's depth.
constexpr int kTaggedMaxDepth = 200;

bool taggedFail(const char* command, const std::string& message)
{
    std::fprintf(stderr, "ntool %s: %s\n", command, message.c_str());
    return false;
}

NSmartPtr<NString> taggedString(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

bool encodeFields(NArray* fields, MDataEncoder* encoder, int depth);

bool encodeField(NObject* entry, MDataEncoder* encoder, int depth)
{
    const char* command = "tagged-encode";
    NArray* field = NCast<NArray>(entry);
    if (!field || field->count() < 2)
        return taggedFail(command, "every field is an array [number, type, value]");
    NNumber* number = NCast<NNumber>(field->objectAtIndexNoRetain(0));
    NString* typeName = NCast<NString>(field->objectAtIndexNoRetain(1));
    if (!number || !number->isInteger() || number->int64Value() < 0 || number->int64Value() > INT32_MAX || !typeName)
        return taggedFail(command, "a field number is an integer from 0 to 2147483647, followed by a type name");
    int32_t fieldNumber = int32_t(number->int64Value());
    std::string type = typeName->stdString();
    NObject* value = field->count() > 2 ? field->objectAtIndexNoRetain(2) : nullptr;
    NResult result { kNResultFail };
    if (type == "null") {
        result = encoder->encodeObject(nullptr, fieldNumber);
    } else if (!value) {
        return taggedFail(command, "field " + std::to_string(fieldNumber) + " of type " + type + " has no value");
    } else if (type == "int") {
        NNumber* integer = NCast<NNumber>(value);
        if (!integer || !integer->isInteger() || integer->type() == NNumber::kUInt64)
            return taggedFail(command, "field " + std::to_string(fieldNumber) + ": not a signed 64-bit integer");
        result = encoder->encodeInt64(integer->int64Value(), fieldNumber);
    } else if (type == "float" || type == "double") {
        NNumber* real = NCast<NNumber>(value);
        if (!real || real->type() == NNumber::kBool)
            return taggedFail(command, "field " + std::to_string(fieldNumber) + ": not a number");
        result = type == "float" ? encoder->encodeFloat(float(real->doubleValue()), fieldNumber)
                                 : encoder->encodeDouble(real->doubleValue(), fieldNumber);
    } else if (type == "bytes") {
        NString* hex = NCast<NString>(value);
        std::vector<uint8_t> bytes;
        if (!hex || !NToolBytes::parseHex(hex->stdString(), bytes))
            return taggedFail(command, "field " + std::to_string(fieldNumber) + ": bytes are given in hexadecimal");
        result = encoder->encodeBytes(bytes.data(), bytes.size(), fieldNumber);
    } else if (type == "string") {
        NString* text = NCast<NString>(value);
        if (!text)
            return taggedFail(command, "field " + std::to_string(fieldNumber) + ": not a string");
        result = encoder->encodeString(text, fieldNumber);
    } else if (type == "object") {
        NArray* nested = NCast<NArray>(value);
        if (!nested)
            return taggedFail(command, "field " + std::to_string(fieldNumber) + ": an object is an array of fields");
        if (depth >= kTaggedMaxDepth)
            return taggedFail(command, "objects nest too deep");
        NSmartPtr<MDataEncoder> sub;
        encoder->createSubEncoder(sub);
        if (!encodeFields(nested, sub, depth + 1))
            return false;
        result = encoder->encodeSubEncoder(sub, fieldNumber);
    } else {
        return taggedFail(command, "unknown type \"" + type + "\"");
    }
    if (result.failed())
        return taggedFail(command, "field " + std::to_string(fieldNumber) + " cannot be written (" +
            std::to_string(result.m_code) + ")");
    return true;
}

bool encodeFields(NArray* fields, MDataEncoder* encoder, int depth)
{
    for (uint64_t i = 0; i < fields->count(); ++i)
        if (!encodeField(fields->objectAtIndexNoRetain(i), encoder, depth))
            return false;
    return true;
}

int taggedEncode(int, char** argv)
{
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    NSmartPtr<NString> text;
    NString::withBytes(input.data(), input.size(), kNStringEncodingUTF8, text);
    NSmartPtr<NObject> tree;
    if (!text || NJSON::parse(text, tree).failed() || !NCast<NArray>(tree)) {
        std::fprintf(stderr, "ntool %s: standard input is not a JSON array of fields\n", argv[0]);
        return 1;
    }
    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    if (!encodeFields(NCast<NArray>(tree), encoder, 0))
        return 1;
    NData* bytes = encoder->data();
    std::string line = NToolBytes::hex(bytes->bytes(), size_t(bytes->length())) + "\n";
    return NToolBytes::writeAll(STDOUT_FILENO, line.data(), line.size()) ? 0 : 1;
}

NSmartPtr<NArray> fieldEntry(int64_t number, const char* type, NObject* value)
{
    NSmartPtr<NMutableArray> entry;
    NMutableArray::create(entry);
    NSmartPtr<NNumber> fieldNumber;
    NNumber::withInt64(number, fieldNumber);
    entry->addObject(fieldNumber);
    entry->addObject(taggedString(type));
    if (value)
        entry->addObject(value);
    return NSmartPtr<NArray>(entry.get());
}

bool decodeFields(MDataDecoder* decoder, NMutableArray* out, int depth)
{
    const char* command = "tagged-decode";
    uint64_t count = decoder->fieldCount();
    for (uint64_t i = 0; i < count; ++i) {
        int64_t number = decoder->fieldNumberAtIndex(i);
        if (number > INT32_MAX)
            return taggedFail(command, "field " + std::to_string(number) + " is beyond the readable range");
        int32_t field = int32_t(number);
        int32_t occurrence = 0;
        for (uint64_t j = 0; j < i; ++j)
            if (decoder->fieldNumberAtIndex(j) == number)
                ++occurrence;
        std::string where = "field " + std::to_string(field) + " (occurrence " + std::to_string(occurrence) + ")";

        NSmartPtr<NObject> value;
        NResult result = decoder->decodeObject(value, field, occurrence);
        if (result.ok()) {
            if (NNumber* numeric = NCast<NNumber>(value)) {
                const char* type = numeric->type() == NNumber::kFloat ? "float"
                    : numeric->type() == NNumber::kDouble             ? "double"
                                                                      : "int";
                out->addObject(fieldEntry(field, type, numeric));
            } else if (NData* data = NCast<NData>(value)) {
                out->addObject(fieldEntry(field, "bytes",
                    taggedString(NToolBytes::hex(data->bytes(), size_t(data->length())).c_str())));
            } else {
                out->addObject(fieldEntry(field, "string", value));
            }
            continue;
        }
        if (result.m_code == kNResultNotFound) {
            out->addObject(fieldEntry(field, "null", nullptr));
            continue;
        }
        NSmartPtr<MDataDecoder> sub;
        result = decoder->decodeSubDecoder(sub, field, occurrence);
        if (result.m_code == kNResultNotFound)
            return taggedFail(command, where + " cannot be read (cut off by the end, or not UTF-8)");
        if (result.failed())
            return taggedFail(command, where + ": the nested object is malformed");
        if (depth >= kTaggedMaxDepth)
            return taggedFail(command, "objects nest too deep");
        NSmartPtr<NMutableArray> nested;
        NMutableArray::create(nested);
        if (!decodeFields(sub, nested, depth + 1))
            return false;
        out->addObject(fieldEntry(field, "object", nested));
    }
    return true;
}

int taggedDecode(int argc, char** argv)
{
    std::vector<uint8_t> bytes;
    if (argc > 1) {
        std::string text;
        for (int i = 1; i < argc; ++i)
            text += argv[i];
        if (!NToolBytes::parseHex(text, bytes)) {
            std::fprintf(stderr, "usage: ntool tagged-decode [HEX...]\n");
            return 2;
        }
    } else if (!NToolBytes::readAll(STDIN_FILENO, bytes)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    NResult parsed = decoder->parse(bytes.data(), bytes.size());
    if (parsed.failed()) {
        std::fprintf(stderr, "ntool %s: the bytes are not a coded object (%d)\n", argv[0], parsed.m_code);
        return 1;
    }
    NSmartPtr<NMutableArray> fields;
    NMutableArray::create(fields);
    if (!decodeFields(decoder, fields, 0))
        return 1;
    NSmartPtr<NMutableString> output;
    if (NJSON::write(fields, output).failed()) {
        std::fprintf(stderr, "ntool %s: the fields cannot be written as JSON\n", argv[0]);
        return 1;
    }
    std::string line = output->stdString() + "\n";
    return NToolBytes::writeAll(STDOUT_FILENO, line.data(), line.size()) ? 0 : 1;
}

NToolCommandRegistration gTaggedEncode { "tagged-encode", "JSON fields on standard input: the tagged coding in hex",
    taggedEncode };
NToolCommandRegistration gTaggedDecode { "tagged-decode",
    "[HEX...]: the fields of a tagged-coded object (hex or standard input) as JSON", taggedDecode };

} // namespace
