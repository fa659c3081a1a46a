// The conversions of QVClipboard between representations: text encodings,
// the HTML clipboard format, device-independent bitmaps, type tags, dynamic
// type identifiers, scrap data and the property lists made from local paths.

#include "filetransfer/QVClipboard.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/media/graphics/NImageDecoder.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "filetransfer/QVFileContract.h"
#include "filetransfer/QVPClipboardFileIndexator.h"
#include "platform/pasteboard/UniformTypes.h"
#include "platform/text/FileURL.h"

#define kModule "QVClipboard"

namespace {

constexpr uint64_t kDIBHeaderLength = 40;

// ---- Scrap data ----

void scrapAppendUInt32(NMutableData* out, uint32_t value)
{
    uint8_t bytes[4] = { uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value) };
    out->appendBytes(bytes, 4);
}

// A 4-byte length and the bytes; data beyond what the length can say is
// written as none.
void scrapAppendBytes(NMutableData* out, const void* bytes, uint64_t length)
{
    if (length > UINT32_MAX) {
        NLog(kModule, nullptr, 1, "a flavour of %llu bytes is too long for scrap data", (unsigned long long)length);
        length = 0;
    }
    scrapAppendUInt32(out, uint32_t(length));
    if (length)
        out->appendBytes(bytes, length);
}

void scrapAppendString(NMutableData* out, NString* text)
{
    std::string bytes = text ? text->encodedBytes() : std::string();
    scrapAppendBytes(out, bytes.data(), bytes.size());
}

// Reads scrap data front to back; every length is checked against the bytes
// left before anything is taken.
class ScrapCursor {
public:
    ScrapCursor(const uint8_t* bytes, uint64_t length)
        : m_bytes(bytes)
        , m_left(length)
    {
    }

    bool atEnd() const { return m_left == 0; }

    bool readUInt32(uint32_t* out)
    {
        if (m_left < 4)
            return false;
        *out = uint32_t(m_bytes[0]) << 24 | uint32_t(m_bytes[1]) << 16 | uint32_t(m_bytes[2]) << 8 | m_bytes[3];
        advance(4);
        return true;
    }

    // A length and that many bytes.
    bool readBlock(const uint8_t** bytes, uint32_t* length)
    {
        if (!readUInt32(length) || *length > m_left)
            return false;
        *bytes = m_bytes;
        advance(*length);
        return true;
    }

    // A length and that many bytes as UTF-8 text; `out` is null for an
    // empty text or one that does not decode.
    bool readString(NSmartPtr<NString>& out)
    {
        out = nullptr;
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        if (!readBlock(&bytes, &length))
            return false;
        if (length)
            NString::withBytes(bytes, length, kNStringEncodingUTF8, out);
        return true;
    }

private:
    void advance(uint64_t count)
    {
        m_bytes += count;
        m_left -= count;
    }

    const uint8_t* m_bytes;
    uint64_t m_left;
};

// ---- HTML format ----

// Where `needle` starts in bytes [from, length), or -1.
int64_t findBytes(const uint8_t* bytes, uint64_t length, uint64_t from, const char* needle)
{
    uint64_t needleLength = std::strlen(needle);
    if (from > length || length - from < needleLength)
        return -1;
    const void* found = memmem(bytes + from, size_t(length - from), needle, needleLength);
    return found ? int64_t(static_cast<const uint8_t*>(found) - bytes) : -1;
}

// The decimal number at the start of the text (white space, a sign and
// digits); 0 when it holds none. False when the bytes are not UTF-8. A
// number too large for 64 bits is kept at the largest value: it is an
// offset beyond any data.
bool readHTMLOffset(const uint8_t* bytes, uint64_t length, int64_t* out)
{
    *out = 0;
    NSmartPtr<NString> text;
    NString::withBytes(bytes, length, kNStringEncodingUTF8, text);
    if (!text)
        return false;
    std::string digits = text->encodedBytes();
    size_t i = 0;
    while (i < digits.size() && (digits[i] == ' ' || digits[i] == '\t' || digits[i] == '\r' || digits[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < digits.size() && (digits[i] == '-' || digits[i] == '+'))
        negative = digits[i++] == '-';
    int64_t value = 0;
    for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digits[i] - '0', &value))
            value = INT64_MAX;
    }
    *out = negative ? -value : value;
    return true;
}

// ---- Bitmaps ----

void appendUInt32LE(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

// The bitmap (32 bits a pixel) as a device-independent bitmap: the header,
// then the rows from the bottom one up.
void dibFromBitmap(NBitmap* bitmap, NSmartPtr<NData>& out)
{
    out = nullptr;
    NIntSize size = bitmap->size();
    if (size.width <= 0 || size.height <= 0 || !bitmap->pixelData() || bitmap->bytesPerPixel() != 4
        || size.width > INT32_MAX || size.height > INT32_MAX)
        return;
    uint64_t rowLength = uint64_t(size.width) * 4;
    uint64_t length = kDIBHeaderLength + rowLength * uint64_t(size.height);
    NSmartPtr<NMutableData> dib;
    NMutableData::withLength(length, dib);
    uint8_t* bytes = dib->mutableBytes();
    std::memset(bytes, 0, kDIBHeaderLength);
    appendUInt32LE(bytes, uint32_t(kDIBHeaderLength));
    appendUInt32LE(bytes + 4, uint32_t(size.width));
    appendUInt32LE(bytes + 8, uint32_t(size.height));
    bytes[12] = 1;  // planes
    bytes[14] = 32; // bits per pixel
    uint8_t* row = bytes + kDIBHeaderLength;
    for (int64_t y = size.height - 1; y >= 0; --y, row += rowLength)
        std::memcpy(row, bitmap->rowAddress(y), size_t(rowLength));
    out = dib.get();
}

} // namespace

NResult QVClipboard::setText(NString* text)
{
    const struct {
        NString* type;
        NStringEncoding encoding;
    } representations[] = {
        { kQVClipboardTypeUTF8Text, kNStringEncodingUTF8 },
        { kQVClipboardTypeUTF16ExternalText, kNStringEncodingUTF16BE },
        { kQVClipboardTypeUTF16Text, kNStringEncodingUTF16LE },
    };
    for (const auto& representation : representations) {
        NSmartPtr<NData> bytes;
        if (text)
            text->dataUsingEncoding(representation.encoding, bytes);
        setDataForType(representation.type, bytes);
    }
    return NResult { kNResultOK };
}

void QVClipboard::text(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NData> data;
    dataForType(kQVClipboardTypeUTF8Text, data);
    if (data) {
        NString::withData(data, kNStringEncodingUTF8, out);
        return;
    }
    dataForType(kQVClipboardTypeUTF16ExternalText, data);
    if (data) {
        const uint8_t* bytes = data->bytes();
        // The mark says the order and is no part of the text.
        if (data->length() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
            NString::withBytes(bytes + 2, data->length() - 2, kNStringEncodingUTF16LE, out);
        else
            NString::withBytes(bytes, data->length(), kNStringEncodingUTF16BE, out);
        return;
    }
    dataForType(kQVClipboardTypeUTF16Text, data);
    if (data)
        NString::withData(data, kNStringEncodingUTF16LE, out);
}

NResult QVClipboard::setHTMLFragment(NData* data)
{
    if (!data)
        return NResult { kNResultFail };
    const uint8_t* bytes = data->bytes();
    uint64_t length = data->length();
    int64_t startHTML = findBytes(bytes, length, 0, "StartHTML:");
    if (startHTML < 0)
        return NResult { kNResultFail };
    int64_t endHTML = findBytes(bytes, length, uint64_t(startHTML) + 1, "EndHTML:");
    if (endHTML < 0)
        return NResult { kNResultFail };
    int64_t startFragment = findBytes(bytes, length, uint64_t(endHTML) + 1, "StartFragment:");
    if (startFragment < 0)
        return NResult { kNResultFail };

    int64_t start = 0;
    int64_t end = 0;
    uint64_t startDigits = uint64_t(startHTML) + 10;
    uint64_t endDigits = uint64_t(endHTML) + 8;
    if (!readHTMLOffset(bytes + startDigits, uint64_t(endHTML) - startDigits, &start)
        || !readHTMLOffset(bytes + endDigits, uint64_t(startFragment) - endDigits, &end)) {
        NLog(kModule, this, 1, "HTML clipboard header is not UTF-8");
        return NResult { kNResultFail };
    }
    if (start < 0 || end < start || uint64_t(end) > length) {
        NLog(kModule, this, 1, "HTML offsets %lld-%lld lie outside the %llu bytes", (long long)start,
            (long long)end, (unsigned long long)length);
        return NResult { kNResultFail };
    }
    NSmartPtr<NString> document;
    NString::withBytes(bytes + start, uint64_t(end - start), kNStringEncodingUTF8, document);
    if (!document) {
        NLog(kModule, this, 1, "HTML document is not UTF-8");
        return NResult { kNResultFail };
    }
    NSmartPtr<NString> unified;
    document->stringByReplacingOccurrencesOfString(NSTR("\r\n"), NSTR("\n"), unified);
    NSmartPtr<NMutableData> html;
    static const uint8_t kByteOrderMark[3] = { 0xEF, 0xBB, 0xBF };
    NMutableData::withBytes(kByteOrderMark, 3, html);
    std::string utf8 = unified->encodedBytes();
    html->appendBytes(utf8.data(), utf8.size());
    return setHTML(html);
}

void QVClipboard::dib(NSmartPtr<NData>& out)
{
    dataForType(kQVClipboardTypeDIB, out);
    if (out)
        return;
    NSmartPtr<NData> source;
    for (NString* type : { kQVClipboardTypePNG, kQVClipboardTypeTIFF, kQVClipboardTypeJPEG }) {
        dataForType(type, source);
        if (source)
            break;
    }
    if (!source)
        return;
    NSmartPtr<NBitmap> bitmap;
    NBitmap::create(kNBitmapFormatBGRA32, 0, bitmap);
    if (!bitmap || NImageDecoder::decode(source, bitmap).failed()) {
        NLog(kModule, this, 1, "image of %llu bytes could not be decoded for a bitmap",
            (unsigned long long)source->length());
        return;
    }
    dibFromBitmap(bitmap, out);
    if (out)
        (void)setDIB(out);
}

void QVClipboard::makeDynamicType(NSmartPtr<NString>& out)
{
    do {
        char text[64];
        std::snprintf(text, sizeof text, "dyn.qv-%4.4x%4.4x%4.4x", unsigned(NRandom::random()),
            unsigned(NRandom::random()), unsigned(NRandom::random()));
        NString::withUTF8String(text, out);
    } while (hasType(out));
}

void QVClipboard::addTag(NString* tagClass, NString* tag, NMutableArray* tags)
{
    if (!tagClass || !tag || !tags)
        return;
    NSmartPtr<NMutableDictionary> entry;
    NMutableDictionary::withObjectForKey(tagClass, kQVClipboardTagClass, entry);
    entry->setObjectForKey(tag, kQVClipboardTag);
    tags->addObject(entry);
}

bool QVClipboard::tagParts(NObject* tag, NSmartPtr<NString>& tagClass, NSmartPtr<NString>& name)
{
    tagClass = nullptr;
    name = nullptr;
    NDictionary* entry = NCast<NDictionary>(tag);
    if (!entry)
        return false;
    entry->getString(kQVClipboardTagClass, tagClass);
    entry->getString(kQVClipboardTag, name);
    if (tagClass && name)
        return true;
    tagClass = nullptr;
    name = nullptr;
    return false;
}

void QVClipboard::defaultTagsForType(NString* type, NSmartPtr<NMutableArray>& out)
{
    out = nullptr;
    NSmartPtr<NArray> classes;
    vmac::UniformTypes::tagClasses(classes);
    NSmartPtr<NMutableArray> tags;
    NMutableArray::create(tags);
    for (uint64_t i = 0; i < classes->count(); ++i) {
        NString* tagClass = NCast<NString>(classes->objectAtIndexNoRetain(i));
        NSmartPtr<NString> tag;
        vmac::UniformTypes::preferredTag(type, tagClass, tag);
        if (tag)
            addTag(tagClass, tag, tags);
    }
    if (tags->count() > 0)
        out = tags;
}

void QVClipboard::scrapData(NSmartPtr<NData>& out)
{
    NSmartPtr<NMutableData> scrap;
    NMutableData::create(scrap);
    scrapAppendUInt32(scrap, uint32_t(m_types->count()));
    for (uint64_t i = 0; i < m_types->count(); ++i) {
        NString* type = NCast<NString>(m_types->objectAtIndexNoRetain(i));
        NLog(kModule, this, 2, "[%d] type %N.", int(i), type);
        scrapAppendString(scrap, vmac::UniformTypes::isDynamic(type) ? nullptr : type);
        scrapAppendUInt32(scrap, 0);

        NDictionary* item = NCast<NDictionary>(m_items->objectAtIndexNoRetain(i));
        NSmartPtr<NArray> tags;
        NSmartPtr<NObject> given;
        if (item)
            item->objectForKey(kQVClipboardItemTags, given);
        if (given) {
            tags = NCast<NArray>(given.get());
        } else {
            NSmartPtr<NMutableArray> defaults;
            defaultTagsForType(type, defaults);
            tags = defaults.get();
        }
        // Only tags of two strings can be written: class and tag in turn.
        NSmartPtr<NMutableArray> usable;
        NMutableArray::create(usable);
        for (uint64_t j = 0; tags && j < tags->count(); ++j) {
            NSmartPtr<NString> tagClass;
            NSmartPtr<NString> name;
            if (tagParts(tags->objectAtIndexNoRetain(j), tagClass, name)) {
                usable->addObject(tagClass);
                usable->addObject(name);
            }
        }
        scrapAppendUInt32(scrap, uint32_t(usable->count() / 2));
        for (uint64_t j = 0; j < usable->count(); ++j)
            scrapAppendString(scrap, NCast<NString>(usable->objectAtIndexNoRetain(j)));

        NSmartPtr<NData> data;
        dataAtIndex(i, data);
        scrapAppendBytes(scrap, data ? data->bytes() : nullptr, data ? data->length() : 0);
    }
    out = scrap.get();
}

NResult QVClipboard::setScrapData(NData* data)
{
    clear();
    if (!data || data->length() == 0)
        return NResult { kNResultOK };
    ScrapCursor cursor(data->bytes(), data->length());
    int64_t index = 0;
    while (!cursor.atEnd()) {
        uint32_t count = 0;
        if (!cursor.readUInt32(&count))
            break;
        NLog(kModule, this, 3, "filling with Apple ScrapData, flavorCount %d.", int(count));
        for (uint32_t i = 0; i < count; ++i, ++index) {
            NSmartPtr<NString> type;
            uint32_t reserved = 0;
            uint32_t tagCount = 0;
            if (!cursor.readString(type) || !cursor.readUInt32(&reserved) || !cursor.readUInt32(&tagCount)) {
                NLog(kModule, this, 1, "scrap data ends inside flavour %lld", (long long)index);
                return NResult { kNResultOK };
            }
            if (type) {
                NLog(kModule, this, 3, "flavor[%d] UTI: %N.", int(index), type);
            } else {
                makeDynamicType(type);
                NLog(kModule, this, 3, "flavor[%d] dynamic UTI: %N.", int(index), type);
            }
            NSmartPtr<NMutableArray> tags;
            NMutableArray::create(tags);
            for (uint32_t j = 0; j < tagCount; ++j) {
                NSmartPtr<NString> tagClass;
                NSmartPtr<NString> tag;
                if (!cursor.readString(tagClass) || !cursor.readString(tag)) {
                    NLog(kModule, this, 1, "scrap data ends inside flavour %lld", (long long)index);
                    return NResult { kNResultOK };
                }
                if (!tagClass || !tag)
                    continue;
                NLog(kModule, this, 3, "flavor[%d] tag: %N :: %N.", int(index), tagClass, tag);
                addTag(tagClass, tag, tags);
            }
            const uint8_t* bytes = nullptr;
            uint32_t length = 0;
            if (!cursor.readBlock(&bytes, &length)) {
                NLog(kModule, this, 1, "scrap data ends inside flavour %lld", (long long)index);
                return NResult { kNResultOK };
            }
            NSmartPtr<NData> flavorData;
            if (length)
                NData::withBytes(bytes, length, flavorData);
            takeScrapFlavor(index, type, tags, flavorData);
        }
    }
    return NResult { kNResultOK };
}

void QVClipboard::takeScrapFlavor(int64_t index, NString* type, NMutableArray* tags, NData* data)
{
    if (isFileURLType(type)) {
        if (!data)
            return;
        NSmartPtr<NString> text;
        NString::withData(data, kNStringEncodingUTF8, text);
        NSmartPtr<NString> path;
        vmac::FileURL::pathFromURL(text, path);
        // A bare absolute path is a URL without a scheme.
        if (!path && text && text->hasPrefix(NSTR("/")))
            path = text;
        if (!path) {
            NLog(kModule, this, 2, "flavor[%d] file URL is no file URL", int(index));
            return;
        }
        NLog(kModule, this, 3, "flavor[%d] adding file path: %N", int(index), path);
        m_filePaths->addObject(path);
        return;
    }
    if (NIsEqual(type, kQVClipboardTypeDragImagePNG)) {
        if (data)
            takeScrapDragImage(data);
        return;
    }
    NSmartPtr<NMutableDictionary> item;
    setDataForType(type, data, item);
    if (item && tags->count() > 0)
        item->setObjectForKey(tags, kQVClipboardItemTags);
}

void QVClipboard::takeScrapDragImage(NData* png)
{
    NSmartPtr<NBitmap> bitmap;
    NBitmap::create(kNBitmapFormatRGBA32, 0, bitmap);
    if (!bitmap || NImageDecoder::decode(png, bitmap).failed()) {
        m_dragImage = nullptr;
        m_dragImageData = nullptr;
        NLog(kModule, this, 1, "dragImage decoding failed.");
        return;
    }
    m_dragImage = bitmap;
    m_dragImageData = png;
    NIntSize size = bitmap->size();
    NLog(kModule, this, 3, "found dragImage %dx%d.", int(size.width), int(size.height));
}

void QVClipboard::dragImage(NSmartPtr<NBitmap>& out)
{
    out = m_dragImage;
}

void QVClipboard::dragImageData(NSmartPtr<NData>& out)
{
    out = m_dragImageData;
}

void QVClipboard::indexForPaths(NArray* paths, NString* root, NSmartPtr<NData>& out)
{
    out = nullptr;
    NSmartPtr<NMutableDictionary> index;
    if (QVPClipboardFileIndexator::indexOfPaths(paths, kModule, index) != kNResultOK)
        return;
    if (root) {
        NSmartPtr<NString> slashed;
        root->stringByReplacingOccurrencesOfString(NSTR("\\"), NSTR("/"), slashed);
        index->setObjectForKey(slashed, kQVFileContractRoot);
    }
    NSmartPtr<NMutableData> written;
    NPropertyList::binaryData(index, written);
    out = written.get();
}

void QVClipboard::fileContentsList(NArray* paths, NSmartPtr<NData>& out)
{
    out = nullptr;
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    if (!files)
        return;
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (uint64_t i = 0; paths && i < paths->count(); ++i) {
        NString* path = NCast<NString>(paths->objectAtIndexNoRetain(i));
        if (!path)
            continue;
        NLog(kModule, nullptr, 3, "processing path [%N].", path);
        bool isFolder = false;
        if (!files->fileExists(path, &isFolder) || isFolder)
            continue;
        NSmartPtr<NMutableData> contents;
        if (files->readFile(path, contents).failed() || !contents) {
            NLog(kModule, nullptr, 1, "Failed to open file path: %N", path);
            continue;
        }
        NSmartPtr<NString> name;
        path->lastPathComponent(name);
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::withObjectForKey(name, NSTR("name"), entry);
        entry->setObjectForKey(contents, NSTR("contents"));
        list->addObject(entry);
    }
    if (list->count() == 0)
        return;
    NSmartPtr<NMutableData> written;
    NPropertyList::binaryData(list, written);
    out = written.get();
}
