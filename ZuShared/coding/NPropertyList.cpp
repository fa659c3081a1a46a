#include "ZuShared/coding/NPropertyList.h"

#include <cstring>
#include <new>
#include <vector>

#include "ZuShared/coding/NCodingLimits.h"
#include "ZuShared/coding/NPropertyListWriter.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NHashChains.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NPropertyList"

namespace {

uint64_t plistBigEndian(const uint8_t* bytes, uint64_t size)
{
    uint64_t value = 0;
    for (uint64_t i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// What the reader knows of each object it has reached, by the object's
// index. Where an entry for every declared object costs little beside the
// list itself, they are one table indexed directly, the fastest to reach;
// otherwise only objects reached have an entry, so a list that declares
// millions of objects and reads a few costs a few entries: open addressing
// over a power-of-two table whose slot is chosen by the index mixed with the
// process's key (the indexes are the sender's to choose). Entries hold a
// reference to their object, given back with the table.
class PlistObjectStates {
public:
    struct Entry {
        uint64_t key = 0; // the index + 1; 0: a free slot
        NObject* object = nullptr; // retained; null for objects without a value
        uint64_t nodes = 0; // kParsing while its children are read
    };
    static constexpr uint64_t kParsing = ~uint64_t(0);

    PlistObjectStates() = default;
    ~PlistObjectStates()
    {
        for (uint64_t i = 0; i < m_capacity; ++i)
            NReleaseObject(m_slots[i].object);
        NFree(m_slots);
    }
    PlistObjectStates(const PlistObjectStates&) = delete;
    PlistObjectStates& operator=(const PlistObjectStates&) = delete;

    // One entry for each of `count` objects, indexed directly.
    void makeDirect(uint64_t count)
    {
        m_slots = static_cast<Entry*>(NCalloc(count * sizeof(Entry)));
        if (!m_slots)
            throw std::bad_alloc();
        m_capacity = count;
        m_direct = true;
    }

    Entry* find(uint64_t index) const
    {
        if (!m_count)
            return nullptr;
        Entry* slot = m_direct ? &m_slots[index] : slotOf(m_slots, m_capacity, index + 1);
        return slot->key ? slot : nullptr;
    }
    // A new entry for an index that has none, marked as being parsed.
    Entry& add(uint64_t index)
    {
        if (!m_direct && (m_count + 1) * 4 > m_capacity * 3)
            grow();
        Entry* slot = m_direct ? &m_slots[index] : slotOf(m_slots, m_capacity, index + 1);
        *slot = Entry { index + 1, nullptr, kParsing };
        ++m_count;
        return *slot;
    }

private:
    static Entry* slotOf(Entry* slots, uint64_t capacity, uint64_t key)
    {
        uint64_t at = NHashBucketIndex(key, capacity);
        while (slots[at].key && slots[at].key != key)
            at = (at + 1) & (capacity - 1);
        return &slots[at];
    }
    void grow()
    {
        uint64_t capacity = m_capacity ? m_capacity * 2 : 16;
        auto* slots = static_cast<Entry*>(NCalloc(capacity * sizeof(Entry)));
        if (!slots)
            throw std::bad_alloc();
        for (uint64_t i = 0; i < m_capacity; ++i) {
            if (m_slots[i].key)
                *slotOf(slots, capacity, m_slots[i].key) = m_slots[i];
        }
        NFree(m_slots);
        m_slots = slots;
        m_capacity = capacity;
    }

    Entry* m_slots = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_count = 0;
    bool m_direct = false;
};

// One parse of one list. Objects live between byte 8 and the offset table;
// everything read is checked against that span before it is touched.
class PlistReader {
public:
    PlistReader(const uint8_t* bytes, uint64_t length)
        : m_bytes(bytes)
        , m_length(length)
    {
    }
    PlistReader(const PlistReader&) = delete;
    PlistReader& operator=(const PlistReader&) = delete;

    bool read(NSmartPtr<NObject>& out)
    {
        if (!readTrailer())
            return false;
        // Direct entries for every object while they cost at most twice the
        // list's own size (every list a writer makes); a list of many objects
        // in few bytes gets entries for those it reaches only.
        if (m_objectCount <= 2 * m_length / sizeof(PlistObjectStates::Entry))
            m_states.makeDirect(m_objectCount);
        // Each reference takes at least one byte, so a list whose objects
        // are shared only as leaves (what writers make) expands to fewer
        // nodes than it has bytes; a shared container can double the tree
        // with every level and is allowed only so far.
        m_nodeBudget = kNodesPerByte * m_length + kNodesAnyList;
        uint64_t nodes = 0;
        return parseObject(m_topIndex, 0, out, &nodes);
    }

private:
    static constexpr uint64_t kNodesPerByte = 4;
    static constexpr uint64_t kNodesAnyList = 4096;

    bool readTrailer();
    // `nodes` answers how many objects the tree below the object holds when
    // every reference counts, repeats included: what a walk of it visits.
    bool parseObject(uint64_t index, int depth, NSmartPtr<NObject>& out, uint64_t* nodes);
    bool parseAt(uint64_t position, int depth, NSmartPtr<NObject>& out, uint64_t* nodes);
    bool parseContainer(uint8_t marker, uint64_t position, int depth, NSmartPtr<NObject>& out, uint64_t* nodes);
    bool readCount(uint8_t low, uint64_t& position, uint64_t* count);
    bool readReference(uint64_t position, uint64_t* index);

    // Whether `size` bytes from `position` lie inside the object span.
    bool fits(uint64_t position, uint64_t size) const { return position <= m_objectsEnd && size <= m_objectsEnd - position; }
    // Objects of a well-formed list each have bytes of their own, so
    // together they read no more than the object span; offsets that make
    // objects share their bytes could otherwise multiply a small list into
    // an enormous tree.
    bool take(uint64_t size)
    {
        if (size > m_unread) {
            NLog(kModule, nullptr, 1, "NPropertyList: objects overlap");
            return false;
        }
        m_unread -= size;
        return true;
    }
    bool outOfBounds() const
    {
        NLog(kModule, nullptr, 1, "NPropertyList: out of bounds");
        return false;
    }

    const uint8_t* m_bytes;
    uint64_t m_length;
    uint64_t m_objectsEnd = 0; // the offset table's offset
    uint64_t m_objectCount = 0;
    uint64_t m_topIndex = 0;
    uint64_t m_offsetSize = 0;
    uint64_t m_referenceSize = 0;
    uint64_t m_unread = 0; // object-span bytes not yet read by any object
    // The objects reached so far, parsed or being parsed.
    PlistObjectStates m_states;
    uint64_t m_nodeBudget = 0;
};

bool PlistReader::readTrailer()
{
    if (m_length <= 38 || std::memcmp(m_bytes, "bplist0", 7) != 0)
        return false;
    const uint8_t* trailer = m_bytes + m_length - 32;
    m_offsetSize = trailer[6];
    m_referenceSize = trailer[7];
    m_objectCount = plistBigEndian(trailer + 8, 8);
    m_topIndex = plistBigEndian(trailer + 16, 8);
    uint64_t tableOffset = plistBigEndian(trailer + 24, 8);
    const uint64_t kHalf = uint64_t(1) << 63;
    if (m_objectCount == 0 || m_objectCount >= kHalf || tableOffset >= kHalf || m_topIndex >= m_objectCount
        || tableOffset <= 8 || tableOffset >= m_length - 32 || m_offsetSize == 0 || m_referenceSize == 0)
        return false;
    // Widths beyond 8 bytes cannot name anything inside a list, and the
    // offset table must fit between its offset and the trailer.
    if (m_offsetSize > 8 || m_referenceSize > 8)
        return outOfBounds();
    if (m_objectCount > (m_length - 32 - tableOffset) / m_offsetSize)
        return outOfBounds();
    // Every object takes at least its marker byte: more objects than the
    // object span has bytes cannot all be there.
    if (m_objectCount > tableOffset - 8) {
        NLog(kModule, nullptr, 1, "NPropertyList: %llu objects declared in %llu bytes",
            (unsigned long long)m_objectCount, (unsigned long long)(tableOffset - 8));
        return false;
    }
    m_objectsEnd = tableOffset;
    m_unread = tableOffset - 8;
    return true;
}

bool PlistReader::parseObject(uint64_t index, int depth, NSmartPtr<NObject>& out, uint64_t* nodes)
{
    if (index >= m_objectCount)
        return outOfBounds();
    if (PlistObjectStates::Entry* known = m_states.find(index)) {
        if (known->nodes == PlistObjectStates::kParsing) {
            NLog(kModule, nullptr, 1, "NPropertyList: object %llu contains itself", (unsigned long long)index);
            return false;
        }
        out = known->object;
        *nodes = known->nodes;
        return true;
    }
    uint64_t offset = plistBigEndian(m_bytes + m_objectsEnd + index * m_offsetSize, m_offsetSize);
    if (offset < 8 || offset >= m_objectsEnd)
        return outOfBounds();
    m_states.add(index);
    NSmartPtr<NObject> object;
    if (!parseAt(offset, depth, object, nodes))
        return false;
    // Found again: the table may have moved while the children were read.
    PlistObjectStates::Entry* entry = m_states.find(index);
    entry->nodes = *nodes;
    entry->object = object.leak();
    out = entry->object;
    return true;
}

bool PlistReader::parseAt(uint64_t position, int depth, NSmartPtr<NObject>& out, uint64_t* nodes)
{
    uint8_t marker = m_bytes[position++];
    uint8_t low = marker & 0x0F;
    out = nullptr;
    *nodes = 1;
    switch (marker >> 4) {
    case 0x0:
        if (marker == 0x00)
            return true;
        if (marker == 0x08 || marker == 0x09) {
            NSmartPtr<NNumber> number;
            NNumber::withBool(marker == 0x09, number);
            out = number.get();
            return true;
        }
        break;
    case 0x1: {
        if (low > 4) {
            NLog(kModule, nullptr, 1, "int bigger than 16 bytes in bin plist");
            return false;
        }
        uint64_t size = uint64_t(1) << low;
        if (!fits(position, size))
            return outOfBounds();
        // Of a 16-byte integer only the low 8 bytes are kept.
        uint64_t value = plistBigEndian(m_bytes + position + (size > 8 ? size - 8 : 0), size > 8 ? 8 : size);
        NSmartPtr<NNumber> number;
        if (low <= 1)
            NNumber::withInt(int32_t(value), number);
        else if (low == 2)
            NNumber::withUnsignedInt(uint32_t(value), number);
        else if (low == 3)
            NNumber::withLong(int64_t(value), number);
        else
            NNumber::withUInt64(value, number);
        out = number.get();
        return true;
    }
    case 0x2: {
        if (low != 2 && low != 3) {
            NLog(kModule, nullptr, 1, "float less than 4 or bigger than 8 bytes in bin plist");
            return false;
        }
        uint64_t size = low == 2 ? 4 : 8;
        if (!fits(position, size))
            return outOfBounds();
        uint64_t bits = plistBigEndian(m_bytes + position, size);
        NSmartPtr<NNumber> number;
        if (size == 4) {
            uint32_t bits32 = uint32_t(bits);
            float value;
            std::memcpy(&value, &bits32, sizeof value);
            NNumber::withFloat(value, number);
        } else {
            double value;
            std::memcpy(&value, &bits, sizeof value);
            NNumber::withDouble(value, number);
        }
        out = number.get();
        return true;
    }
    case 0x3: {
        if (marker != 0x33)
            break;
        if (!fits(position, 8))
            return outOfBounds();
        uint64_t bits = plistBigEndian(m_bytes + position, 8);
        double seconds;
        std::memcpy(&seconds, &bits, sizeof seconds);
        NSmartPtr<NDate> date;
        NDate::withTimeIntervalSinceReferenceDate(seconds, date);
        out = date.get();
        return true;
    }
    case 0x4:
    case 0x5:
    case 0x6: {
        uint64_t count = 0;
        if (!readCount(low, position, &count))
            return false;
        uint64_t unitSize = (marker >> 4) == 0x6 ? 2 : 1;
        if (count > (m_objectsEnd - position) / unitSize)
            return outOfBounds();
        if (!take(count * unitSize))
            return false;
        const uint8_t* bytes = m_bytes + position;
        if ((marker >> 4) == 0x4) {
            NSmartPtr<NData> data;
            NData::withBytes(bytes, count, data);
            out = data.get();
            return true;
        }
        NSmartPtr<NString> string;
        if (count == 0)
            NString::emptyString(string);
        else
            NString::withBytes(bytes, count * unitSize,
                unitSize == 1 ? kNStringEncodingASCII : kNStringEncodingUTF16BE, string);
        out = string.get();
        return true;
    }
    case 0x8:
        // A uid has no value here; its bytes are not read.
        return true;
    case 0xA:
    case 0xC:
    case 0xD:
        return parseContainer(marker, position, depth, out, nodes);
    default:
        break;
    }
    NLog(kModule, nullptr, 1, "unknown encoding in bin plist");
    return false;
}

bool PlistReader::readCount(uint8_t low, uint64_t& position, uint64_t* count)
{
    if (low != 0x0F) {
        *count = low;
        return true;
    }
    if (!fits(position, 1))
        return outOfBounds();
    uint8_t marker = m_bytes[position];
    if ((marker >> 4) != 0x1) {
        NLog(kModule, nullptr, 1, "NPropertyList: bad int");
        return false;
    }
    uint64_t power = marker & 0x0F;
    if (power > 4) {
        NLog(kModule, nullptr, 1, "int bigger than 16 bytes in bin plist");
        return false;
    }
    uint64_t size = uint64_t(1) << power;
    if (!fits(position + 1, size))
        return outOfBounds();
    *count = plistBigEndian(m_bytes + position + 1 + (size > 8 ? size - 8 : 0), size > 8 ? 8 : size);
    position += 1 + size;
    return true;
}

bool PlistReader::readReference(uint64_t position, uint64_t* index)
{
    *index = plistBigEndian(m_bytes + position, m_referenceSize);
    if (*index >= m_objectCount)
        return outOfBounds();
    return true;
}

bool PlistReader::parseContainer(uint8_t marker, uint64_t position, int depth, NSmartPtr<NObject>& out, uint64_t* nodes)
{
    if (depth >= kNPropertyListMaxDepth) {
        NLog(kModule, nullptr, 1, "NPropertyList: nesting deeper than %d", kNPropertyListMaxDepth);
        return false;
    }
    uint64_t count = 0;
    if (!readCount(marker & 0x0F, position, &count))
        return false;
    bool dictionary = (marker >> 4) == 0xD;
    uint64_t references = count;
    if (dictionary && count > (uint64_t(1) << 62))
        return outOfBounds();
    if (dictionary)
        references = count * 2;
    if (references > (m_objectsEnd - position) / m_referenceSize)
        return outOfBounds();
    if (count > kNCodingMaxEntries) {
        NLog(kModule, nullptr, 1, "NPropertyList: container of %llu entries refused (more than %llu)",
            (unsigned long long)count, (unsigned long long)kNCodingMaxEntries);
        return false;
    }
    if (!take(references * m_referenceSize))
        return false;

    std::vector<NSmartPtr<NObject>> children(references);
    uint64_t total = 1;
    for (uint64_t i = 0; i < references; ++i) {
        uint64_t index = 0;
        if (!readReference(position + i * m_referenceSize, &index))
            return false;
        uint64_t childNodes = 0;
        if (!parseObject(index, depth + 1, children[i], &childNodes)) {
            if (dictionary && i >= count)
                NLog(kModule, nullptr, 1, "NPropertyList: fail");
            return false;
        }
        // Both sides stay within the budget, so the sum cannot wrap.
        total += childNodes;
        if (total > m_nodeBudget) {
            NLog(kModule, nullptr, 1, "NPropertyList: shared objects expand past %llu nodes",
                (unsigned long long)m_nodeBudget);
            return false;
        }
    }
    *nodes = total;

    if (!dictionary) {
        // Elements without a value cannot be held by an array or a set:
        // left out.
        uint64_t kept = 0;
        for (uint64_t i = 0; i < references; ++i) {
            if (children[i])
                children[kept++] = std::move(children[i]);
        }
        if ((marker >> 4) == 0xC) {
            NSmartPtr<NSet> set;
            NSet::withObjects(children.data(), kept, set);
            out = set.get();
            return true;
        }
        NSmartPtr<NArray> array;
        NArray::withObjects(children.data(), kept, array);
        out = array.get();
        return true;
    }
    std::vector<NSmartPtr<NObject>> keys;
    std::vector<NSmartPtr<NObject>> values;
    keys.reserve(count);
    values.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        if (!children[i] || !children[count + i])
            continue;
        keys.push_back(std::move(children[i]));
        values.push_back(std::move(children[count + i]));
    }
    NSmartPtr<NDictionary> result;
    NDictionary::withKeysAndObjects(keys.data(), values.data(), keys.size(), result);
    out = result.get();
    return true;
}

} // namespace

void NPropertyList::withBinaryBytes(const void* bytes, uint64_t length, NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (!bytes)
        return;
    PlistReader reader(static_cast<const uint8_t*>(bytes), length);
    NSmartPtr<NObject> object;
    if (reader.read(object))
        out = object;
}

void NPropertyList::withBinaryData(NData* data, NSmartPtr<NObject>& out)
{
    if (!data) {
        out = nullptr;
        return;
    }
    withBinaryBytes(data->bytes(), data->length(), out);
}

NResult NPropertyList::writeBinaryToData(NObject* object, NMutableData* data)
{
    if (!data)
        return NResult { kNResultInvalidArguments };
    NSmartPtr<NDataOutputStream> output;
    NDataOutputStream::withData(data, output);
    NSmartPtr<NPropertyListWriter> writer = NMakeObject<NPropertyListWriter>(output.get());
    return writer->write(object);
}

void NPropertyList::binaryData(NObject* object, NSmartPtr<NMutableData>& out)
{
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    if (writeBinaryToData(object, data).failed()) {
        out = nullptr;
        return;
    }
    out = data;
}

void NPropertyList::withBinaryFile(NString* path, NSmartPtr<NObject>& out)
{
    out = nullptr;
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    NSmartPtr<NMutableData> data;
    if (!files || files->readFile(path, data).failed() || !data)
        return;
    withBinaryData(data, out);
}

NResult NPropertyList::writeBinaryFile(NObject* object, NString* path)
{
    // The list is built whole before the file is touched, so a tree that
    // cannot be written leaves the file as it was.
    NSmartPtr<NMutableData> data;
    NMutableData::create(data);
    NResult result = writeBinaryToData(object, data);
    if (result.failed())
        return result;
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    if (!files || files->writeFile(path, data).failed())
        return NResult { kNResultFail };
    return NResult { kNResultOK };
}
