#include "filetransfer/QVClipboard.h"

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NArrayIterator.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"

#define kModule "QVClipboard"

QVClipboard::QVClipboard()
{
    NMutableArray::create(m_types);
    NMutableArray::create(m_items);
    NMutableDictionary::create(m_typeIndexes);
    NMutableArray::create(m_filePaths);
    NMutableArray::create(m_sourceIds);
}

QVClipboard::~QVClipboard() = default;

void QVClipboard::create(NSmartPtr<QVClipboard>& out)
{
    out = NMakeObject<QVClipboard>();
}

uint64_t QVClipboard::indexOfType(NString* type)
{
    if (!type)
        return NNotFound;
    NSmartPtr<NNumber> index;
    m_typeIndexes->getNumber(type, index);
    return index ? index->uint64Value() : NNotFound;
}

void QVClipboard::indexType(NString* type, uint64_t index)
{
    // A repeated type keeps the index of its first occurrence, which is
    // what every lookup finds.
    NSmartPtr<NObject> known;
    m_typeIndexes->objectForKey(type, known);
    if (known)
        return;
    NSmartPtr<NNumber> number;
    NNumber::withUInt64(index, number);
    m_typeIndexes->setObjectForKey(number, type);
}

void QVClipboard::appendType(NString* type, NMutableDictionary* item)
{
    indexType(type, m_types->count());
    m_types->addObject(type);
    m_items->addObject(item);
}

void QVClipboard::removeAllTypes()
{
    m_types->removeAllObjects();
    m_items->removeAllObjects();
    m_typeIndexes->removeAllObjects();
}

bool QVClipboard::hasType(NString* type)
{
    return indexOfType(type) != NNotFound;
}

void QVClipboard::types(NSmartPtr<NArray>& out)
{
    out = m_types.get();
}

void QVClipboard::itemForType(NString* type, NSmartPtr<NMutableDictionary>& out)
{
    out = nullptr;
    uint64_t index = indexOfType(type);
    if (index == NNotFound)
        return;
    out = NCast<NMutableDictionary>(m_items->objectAtIndexNoRetain(index));
}

void QVClipboard::dataForType(NString* type, NSmartPtr<NData>& out)
{
    out = nullptr;
    NSmartPtr<NMutableDictionary> item;
    itemForType(type, item);
    if (item)
        item->getData(kQVClipboardItemData, out);
}

void QVClipboard::tagsForType(NString* type, NSmartPtr<NArray>& out)
{
    out = nullptr;
    NSmartPtr<NMutableDictionary> item;
    itemForType(type, item);
    if (item)
        item->getArray(kQVClipboardItemTags, out);
}

void QVClipboard::storeItem(NString* type, NMutableDictionary* item)
{
    uint64_t index = indexOfType(type);
    if (index != NNotFound) {
        m_items->replaceObjectAtIndex(index, item);
        return;
    }
    appendType(type, item);
}

void QVClipboard::setDataForType(NString* type, NData* data)
{
    NSmartPtr<NMutableDictionary> item;
    setDataForType(type, data, item);
}

void QVClipboard::setDataForType(NString* type, NData* data, NSmartPtr<NMutableDictionary>& item)
{
    item = nullptr;
    if (!type)
        return;
    NMutableDictionary::create(item);
    if (data)
        item->setObjectForKey(data, kQVClipboardItemData);
    storeItem(type, item);
}

void QVClipboard::setEmptyDataForType(NString* type)
{
    NSmartPtr<NMutableDictionary> item;
    itemForType(type, item);
    if (!item)
        return;
    NSmartPtr<NData> empty;
    NData::withBytes(nullptr, 0, empty);
    item->setObjectForKey(empty, kQVClipboardItemData);
}

void QVClipboard::removeType(NString* type)
{
    uint64_t index = indexOfType(type);
    if (index == NNotFound)
        return;
    m_types->removeObjectAtIndex(index);
    m_items->removeObjectAtIndex(index);
    // The types after it moved down one place: the index is made again.
    m_typeIndexes->removeAllObjects();
    for (uint64_t i = 0; i < m_types->count(); ++i)
        indexType(static_cast<NString*>(m_types->objectAtIndexNoRetain(i)), i);
}

void QVClipboard::clear()
{
    removeAllTypes();
    m_filePaths->removeAllObjects();
    m_dragImage = nullptr;
    m_dragImageData = nullptr;
}

bool QVClipboard::isEmpty()
{
    return m_types->count() == 0;
}

void QVClipboard::setPromisedTypes(NArray* types)
{
    clear();
    if (!types)
        return;
    for (uint64_t i = 0; i < types->count(); ++i) {
        NString* type = NCast<NString>(types->objectAtIndexNoRetain(i));
        if (!type)
            continue;
        NSmartPtr<NMutableDictionary> item;
        NMutableDictionary::create(item);
        appendType(type, item);
    }
}

void QVClipboard::setItems(NDictionary* items, FileTypes files)
{
    clear();
    if (!items)
        return;
    NDictionaryIterator walk(items, NDictionaryWalk::Keys);
    for (;;) {
        NSmartPtr<NObject> key;
        NSmartPtr<NObject> value;
        walk.nextKeyAndObject(key, value);
        if (!key)
            break;
        NString* type = NCast<NString>(key.get());
        NMutableDictionary* item = NCast<NMutableDictionary>(value.get());
        if (!type || !item)
            continue;
        if (files == FileTypes::Skip && (isFilesType(type) || isFileURLType(type)))
            continue;
        storeItem(type, item);
    }
}

void QVClipboard::dataAtIndex(uint64_t index, NSmartPtr<NData>& out)
{
    out = nullptr;
    NDictionary* item = NCast<NDictionary>(m_items->objectAtIndexNoRetain(index));
    if (item)
        item->getData(kQVClipboardItemData, out);
}

bool QVClipboard::hasOnlyPromisedTypes()
{
    for (uint64_t i = 0; i < m_items->count(); ++i) {
        NSmartPtr<NData> data;
        dataAtIndex(i, data);
        if (data)
            return false;
    }
    return true;
}

int64_t QVClipboard::totalDataSize()
{
    int64_t total = 0;
    for (uint64_t i = 0; i < m_items->count(); ++i) {
        NSmartPtr<NData> data;
        dataAtIndex(i, data);
        if (data)
            total += int64_t(data->length());
    }
    return total;
}

void QVClipboard::largestType(NSmartPtr<NString>& out)
{
    out = nullptr;
    uint64_t largest = 0;
    for (uint64_t i = 0; i < m_items->count(); ++i) {
        NSmartPtr<NData> data;
        dataAtIndex(i, data);
        if (!data || data->length() <= largest)
            continue;
        largest = data->length();
        out = NCast<NString>(m_types->objectAtIndexNoRetain(i));
    }
}

void QVClipboard::description(NSmartPtr<NString>& out)
{
    if (hasOnlyPromisedTypes()) {
        NString::withCStringFormat(out, "QVClipboard\ntypes: %N", m_types);
        return;
    }
    NString::withCStringFormat(out, "QVClipboard\ntypes: %N\ncontents: %N", m_types, m_items);
}

void QVClipboard::filePaths(NSmartPtr<NArray>& out)
{
    out = m_filePaths.get();
}

void QVClipboard::setFilePaths(NArray* paths)
{
    m_filePaths->removeAllObjects();
    if (!paths)
        return;
    m_filePaths->addObjectsFromArray(paths);
    for (uint64_t i = 0; i < paths->count(); ++i) {
        NString* path = NCast<NString>(paths->objectAtIndexNoRetain(i));
        NSmartPtr<NData> bytes;
        if (path)
            path->dataUsingEncoding(kNStringEncodingUTF8, bytes);
        if (bytes)
            setDataForType(kQVClipboardTypeFileURL, bytes);
    }
}

NResult QVClipboard::setFileContractProposal(NArray* paths)
{
    if (paths)
        NMutableArray::withArray(paths, m_proposalPaths);
    else
        NMutableArray::create(m_proposalPaths);
    NSmartPtr<NMutableData> list;
    if (paths) {
        if (paths->count() == 0)
            return NResult { kNResultFail };
        NPropertyList::binaryData(paths, list);
        if (!list) {
            NLog(kModule, this, 1, "file-contract proposal could not be written");
            return NResult { kNResultFail };
        }
    }
    removeAllTypes();
    setDataForType(kQVClipboardTypeFileContractProposal, list);
    return NResult { kNResultOK };
}

void QVClipboard::fileContractProposal(NSmartPtr<NArray>& out)
{
    out = m_proposalPaths.get();
}

void QVClipboard::setFileContractData(NData* data)
{
    setDataForType(kQVClipboardTypeFileContract, data);
}

void QVClipboard::propertyListForType(NString* type, NSmartPtr<NObject>& out)
{
    out = nullptr;
    NSmartPtr<NData> data;
    dataForType(type, data);
    if (data)
        NPropertyList::withBinaryData(data, out);
}

void QVClipboard::fileContractInfo(NSmartPtr<NDictionary>& out)
{
    NSmartPtr<NObject> list;
    propertyListForType(kQVClipboardTypeFileContract, list);
    out = NCast<NDictionary>(list.get());
}

void QVClipboard::fileList(NSmartPtr<NArray>& out)
{
    NSmartPtr<NObject> list;
    propertyListForType(kQVClipboardTypeFiles, list);
    out = NCast<NArray>(list.get());
}

void QVClipboard::sourceIds(NSmartPtr<NArray>& out)
{
    out = m_sourceIds.get();
}

bool QVClipboard::addSourceId(NGUID* id)
{
    if (!id || hasSourceId(id))
        return false;
    m_sourceIds->addObject(id);
    return true;
}

bool QVClipboard::hasSourceId(NGUID* id)
{
    return id && m_sourceIds->indexOfObject(id) != NNotFound;
}

void QVClipboard::setSourceIds(NArray* ids)
{
    if (ids)
        NMutableArray::withArray(ids, m_sourceIds);
    else
        NMutableArray::create(m_sourceIds);
}

void QVClipboard::stringFromSourceIds(NArray* ids, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    bool first = true;
    for (uint64_t i = 0; ids && i < ids->count(); ++i) {
        NGUID* id = NCast<NGUID>(ids->objectAtIndexNoRetain(i));
        if (!id)
            continue;
        NSmartPtr<NString> idText;
        id->string(idText);
        if (!first)
            text->appendString(NSTR("\n"));
        text->appendString(idText);
        first = false;
    }
    text->moveToImmutable(out);
}

void QVClipboard::sourceIdsFromString(NString* text, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    if (!text || text->length() == 0)
        return;
    NSmartPtr<NMutableArray> lines;
    text->componentsSeparatedByString(NSTR("\n"), lines);
    NArrayIterator walk(lines);
    NSmartPtr<NString> line;
    while (walk.next(line)) {
        NSmartPtr<NGUID> id;
        NGUID::withString(line, id);
        if (id)
            out->addObject(id);
    }
}

NResult QVClipboard::setTypedData(NString* type, NData* data)
{
    setDataForType(type, data);
    return NResult { kNResultOK };
}

NResult QVClipboard::setRTFString(NString* text)
{
    if (!text) {
        setDataForType(kQVClipboardTypeRTF, nullptr);
        return NResult { kNResultOK };
    }
    NSmartPtr<NData> bytes;
    text->dataUsingEncoding(kNStringEncodingUTF8, bytes);
    if (bytes)
        setDataForType(kQVClipboardTypeRTF, bytes);
    return NResult { kNResultOK };
}

void QVClipboard::utf8TextForType(NString* type, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NData> data;
    dataForType(type, data);
    if (data)
        NString::withData(data, kNStringEncodingUTF8, out);
}

void QVClipboard::rtfString(NSmartPtr<NString>& out)
{
    utf8TextForType(kQVClipboardTypeRTF, out);
}

void QVClipboard::url(NSmartPtr<NString>& out)
{
    utf8TextForType(kQVClipboardTypeURL, out);
}

bool QVClipboard::isTextType(NString* type)
{
    return NIsEqual(type, kQVClipboardTypeUTF8Text) || NIsEqual(type, kQVClipboardTypeUTF16Text)
        || NIsEqual(type, kQVClipboardTypeUTF16ExternalText);
}

bool QVClipboard::hasText()
{
    return hasType(kQVClipboardTypeUTF8Text) || hasType(kQVClipboardTypeUTF16Text)
        || hasType(kQVClipboardTypeUTF16ExternalText);
}
