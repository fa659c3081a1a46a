// Reads arbitrary bytes as a multipart form body, the way request bodies
// reaching the HTTP server and the client are read: the first line is the
// boundary, the rest the body. Checks that every part's data lies inside the
// body, and that writing the parts again gives a body that reads back into
// the same names, file names, content types and data.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NMIMENode.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

namespace {

// What a getter hands out through its out-parameter, as a value.
template<typename T, typename Owner, typename Holder>
NSmartPtr<T> mimeGot(const Holder& holder, void (Owner::*getter)(NSmartPtr<T>&) const)
{
    NSmartPtr<T> out;
    const Owner* owner = &*holder;
    (owner->*getter)(out);
    return out;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// What a header text becomes once written: no control character but the
// tab, white space trimmed as the reader trims it; an absent name is written
// empty.
NSmartPtr<NString> written(NString* text, bool absentIsEmpty)
{
    if (!text)
        return absentIsEmpty ? NSTR("") : nullptr;
    NSmartPtr<NMutableString> kept;
    NMutableString::create(kept);
    for (uint64_t i = 0; i < text->length(); ++i) {
        NChar unit = text->characterAtIndex(i);
        if ((unit < 0x20 && unit != '\t') || unit == 0x7F)
            continue;
        kept->appendCharacter(unit);
    }
    return kept;
}

NSmartPtr<NString> trimmed(NString* text)
{
    NSmartPtr<NMutableString> copy;
    NMutableString::withString(text, copy);
    copy->trimWhitespace();
    return copy;
}

NMIMENode* partAt(NMutableArray* parts, uint64_t index)
{
    NMIMENode* node = NCast<NMIMENode>(parts->objectAtIndexNoRetain(index));
    check(node != nullptr);
    return node;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Fuzzing writes no log lines: the logger keeps no outputs.
    fuzzQuiet();
    if (size == 0)
        return 0;
    const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    if (!newline)
        return 0;
    size_t boundaryLength = size_t(newline - data);
    NSmartPtr<NString> boundary;
    NString::withBytes(data, boundaryLength, kNStringEncodingASCII, boundary);
    if (!boundary)
        return 0;
    NSmartPtr<NData> body;
    NData::withBytes(newline + 1, size - boundaryLength - 1, body);

    NSmartPtr<NMutableArray> parts;
    NMIMENode::parseMultipart(body, boundary, parts);
    if (!parts)
        return 0;
    check(parts->count() > 0);
    uint64_t total = 0;
    for (uint64_t i = 0; i < parts->count(); ++i) {
        NMIMENode* node = partAt(parts, i);
        check(bool(mimeGot(node, &NMIMENode::data)));
        total += mimeGot(node, &NMIMENode::data)->length();
    }
    check(total <= body->length());

    NSmartPtr<NString> chosen;
    NSmartPtr<NMutableData> rewritten;
    NMIMENode::writeMultipart(parts, chosen, rewritten);
    check(chosen && chosen->length() == 8);
    for (uint64_t i = 0; i < 8; ++i)
        check(chosen->characterAtIndex(i) >= 'a' && chosen->characterAtIndex(i) <= 'y');

    NSmartPtr<NMutableArray> again;
    NMIMENode::parseMultipart(rewritten, chosen, again);
    check(again && again->count() == parts->count());
    for (uint64_t i = 0; i < parts->count(); ++i) {
        NMIMENode* before = partAt(parts, i);
        NMIMENode* after = partAt(again, i);
        check(NIsEqual(mimeGot(after, &NMIMENode::data), mimeGot(before, &NMIMENode::data)));
        check(NIsEqual(mimeGot(after, &NMIMENode::name), written(mimeGot(before, &NMIMENode::name), true)));
        check(NIsEqual(mimeGot(after, &NMIMENode::filename), written(mimeGot(before, &NMIMENode::filename), false)));
        NSmartPtr<NString> type = mimeGot(before, &NMIMENode::contentType);
        check(NIsEqual(mimeGot(after, &NMIMENode::contentType), trimmed(written(type, true))));
    }
    return 0;
}
