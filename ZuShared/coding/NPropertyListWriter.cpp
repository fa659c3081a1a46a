#include "ZuShared/coding/NPropertyListWriter.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NSet.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NPropertyListWriter"

namespace {

// Lists stay below 2 GiB: offsets and the byte count are 32-bit.
constexpr uint64_t kMaxListLength = 0x7FFFFFFF;
// Ids of collected objects: a string, number, date or data is known by its
// object index; an array or dictionary by the class of equal containers it
// belongs to, with this bit set.
constexpr uint64_t kContainerClassBit = uint64_t(1) << 32;
// Bytes gathered before they go to the output stream.
constexpr size_t kFlushSize = 65536;
// The most objects the collector makes room for before it starts.
constexpr uint64_t kCollectorReserve = uint64_t(1) << 20;

// The fewest bytes the containers of a tree take in a list: a marker and a
// one-byte reference per child for every occurrence of every container.
// Containers shared by several parents (a tree read from a list shares an
// object referred to twice) are counted through a memo, so that a tree whose
// occurrences multiply with every level is measured in time proportional to
// its distinct containers. Answers UINT64_MAX for a tree nested too deep
// (the collector then says so) and saturates.
uint64_t plistMinimumBytes(NObject* object, int depth, std::unordered_map<NObject*, uint64_t>& memo)
{
    bool isDictionary = NCast<NDictionary>(object) != nullptr;
    NSet* set = isDictionary ? nullptr : NCast<NSet>(object);
    if (!isDictionary && !set && !NCast<NArray>(object))
        return 0;
    if (depth >= kNPropertyListMaxDepth)
        return UINT64_MAX;
    auto found = memo.find(object);
    if (found != memo.end())
        return found->second;
    uint64_t total = 1;
    auto add = [&total](uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; };
    if (isDictionary) {
        const NHashTable& table = static_cast<NDictionary*>(object)->table();
        NHashTable::Walk walk = table.walk();
        while (NHashTable::Node* node = table.nextNode(walk)) {
            add(2);
            if (node->key)
                add(plistMinimumBytes(node->key, depth + 1, memo));
            if (node->value)
                add(plistMinimumBytes(node->value, depth + 1, memo));
        }
    } else if (set) {
        NHashSet::Walk walk = set->hashSet().walk();
        NSmartPtr<NObject> member;
        for (set->hashSet().nextMember(walk, member); member; set->hashSet().nextMember(walk, member)) {
            add(1);
            add(plistMinimumBytes(member, depth + 1, memo));
        }
    } else {
        NArray* array = static_cast<NArray*>(object);
        uint64_t count = array->count();
        for (uint64_t i = 0; i < count; ++i) {
            add(1);
            add(plistMinimumBytes(array->objectAtIndexNoRetain(i), depth + 1, memo));
        }
    }
    memo.emplace(object, total);
    return total;
}

} // namespace

enum class NPropertyListWriter::Kind : uint8_t {
    Bool,
    Integer,
    UInt64,
    Float,
    Double,
    Data,
    Date,
    String,
    Array,
    Set,
    Dictionary,
};

struct NPropertyListWriter::Entry {
    NObject* object;
    Kind kind;
    uint64_t firstChild; // into Collector::children
    uint64_t childCount; // a dictionary's keys, then its values
};

// Gives every object of the tree its index, in the order the list is
// written. Two containers are equal (isEqual) exactly when they are of the
// same sort and their children are pairwise equal, and equal scalars share
// one index; so a container's class of equals is found from the ids of its
// children (a signature) without comparing subtrees again and again.
struct NPropertyListWriter::Collector {
    // Strings, numbers, dates and data are shared by equality: the hash and
    // isEqual of the objects themselves, the hash mixed with the process's
    // key (numbers hash to themselves, and the table takes a remainder).
    struct ObjectHash {
        size_t operator()(NObject* object) const { return NHashKeyedWord()(object->hash()); }
    };
    struct ObjectEqual {
        bool operator()(NObject* a, NObject* b) const { return a == b || a->isEqual(b); }
    };

    struct SignatureHash {
        size_t operator()(const std::vector<uint64_t>& signature) const
        {
            NHashOrdered hash;
            for (uint64_t value : signature)
                hash.add(value);
            return size_t(hash.finish());
        }
    };

    std::vector<Entry> entries;
    std::vector<uint64_t> children;
    std::vector<uint64_t> stack;
    std::unordered_map<NObject*, uint32_t, ObjectHash, ObjectEqual> scalars;
    std::unordered_map<std::vector<uint64_t>, uint32_t, SignatureHash> signatures;
    // The index of the last container collected in each class of equals.
    std::vector<uint32_t> lastOfClass;

    bool collect(NObject* object, int depth, uint64_t* id);
    bool collectContainer(NObject* object, Kind kind, int depth, uint64_t* id);

    uint64_t referenceOf(uint64_t id) const
    {
        return (id & kContainerClassBit) ? lastOfClass[id & 0xFFFFFFFF] : id;
    }
};

bool NPropertyListWriter::Collector::collect(NObject* object, int depth, uint64_t* id)
{
    if (!object) {
        NLog(kModule, nullptr, 1, "NPropertyListWriter: unsupported data type %s", "(null)");
        return false;
    }
    Kind kind;
    if (NCast<NString>(object)) {
        kind = Kind::String;
    } else if (NNumber* number = NCast<NNumber>(object)) {
        switch (number->type()) {
        case NNumber::kBool: kind = Kind::Bool; break;
        case NNumber::kUInt64: kind = Kind::UInt64; break;
        case NNumber::kFloat: kind = Kind::Float; break;
        case NNumber::kDouble: kind = Kind::Double; break;
        default: kind = Kind::Integer; break;
        }
    } else if (NCast<NDictionary>(object)) {
        return collectContainer(object, Kind::Dictionary, depth, id);
    } else if (NCast<NArray>(object)) {
        return collectContainer(object, Kind::Array, depth, id);
    } else if (NCast<NSet>(object)) {
        return collectContainer(object, Kind::Set, depth, id);
    } else if (NCast<NData>(object)) {
        kind = Kind::Data;
    } else if (NCast<NDate>(object)) {
        kind = Kind::Date;
    } else {
        NLog(kModule, nullptr, 1, "NPropertyListWriter: unsupported data type %s", object->className());
        return false;
    }
    auto [found, added] = scalars.try_emplace(object, uint32_t(entries.size()));
    if (added)
        entries.push_back(Entry { object, kind, 0, 0 });
    *id = found->second;
    return true;
}

bool NPropertyListWriter::Collector::collectContainer(NObject* object, Kind kind, int depth, uint64_t* id)
{
    if (depth >= kNPropertyListMaxDepth) {
        NLog(kModule, nullptr, 1, "NPropertyListWriter: nesting deeper than %d", kNPropertyListMaxDepth);
        return false;
    }
    uint64_t index = entries.size();
    entries.push_back(Entry { object, kind, 0, 0 });
    size_t start = stack.size();
    uint64_t childId = 0;
    if (kind == Kind::Dictionary) {
        const NHashTable& table = static_cast<NDictionary*>(object)->table();
        NHashTable::Walk walk = table.walk();
        while (NHashTable::Node* node = table.nextNode(walk)) {
            if (!collect(node->key, depth + 1, &childId))
                return false;
            stack.push_back(childId);
        }
        walk = table.walk();
        while (NHashTable::Node* node = table.nextNode(walk)) {
            if (!collect(node->value, depth + 1, &childId))
                return false;
            stack.push_back(childId);
        }
    } else if (kind == Kind::Set) {
        const NHashSet& members = static_cast<NSet*>(object)->hashSet();
        NHashSet::Walk walk = members.walk();
        NSmartPtr<NObject> member;
        for (members.nextMember(walk, member); member; members.nextMember(walk, member)) {
            if (!collect(member, depth + 1, &childId))
                return false;
            stack.push_back(childId);
        }
    } else {
        NArray* array = static_cast<NArray*>(object);
        uint64_t count = array->count();
        for (uint64_t i = 0; i < count; ++i) {
            if (!collect(array->objectAtIndexNoRetain(i), depth + 1, &childId))
                return false;
            stack.push_back(childId);
        }
    }
    uint64_t childCount = stack.size() - start;
    entries[index].firstChild = children.size();
    entries[index].childCount = childCount;
    children.insert(children.end(), stack.begin() + ptrdiff_t(start), stack.end());

    std::vector<uint64_t> signature;
    signature.reserve(childCount + 1);
    signature.push_back(uint64_t(kind));
    if (kind == Kind::Dictionary) {
        // Equal dictionaries hold the same pairs, in whatever order.
        uint64_t pairs = childCount / 2;
        std::vector<std::pair<uint64_t, uint64_t>> sorted(pairs);
        for (uint64_t i = 0; i < pairs; ++i)
            sorted[i] = { stack[start + i], stack[start + pairs + i] };
        std::sort(sorted.begin(), sorted.end());
        for (const auto& pair : sorted) {
            signature.push_back(pair.first);
            signature.push_back(pair.second);
        }
    } else if (kind == Kind::Set) {
        // Equal sets hold equal members, in whatever order.
        size_t at = signature.size();
        signature.insert(signature.end(), stack.begin() + ptrdiff_t(start), stack.end());
        std::sort(signature.begin() + ptrdiff_t(at), signature.end());
    } else {
        signature.insert(signature.end(), stack.begin() + ptrdiff_t(start), stack.end());
    }
    stack.resize(start);

    auto [found, added] = signatures.try_emplace(std::move(signature), uint32_t(lastOfClass.size()));
    if (added)
        lastOfClass.push_back(uint32_t(index));
    else
        lastOfClass[found->second] = uint32_t(index);
    *id = kContainerClassBit | found->second;
    return true;
}

NPropertyListWriter::NPropertyListWriter(NOutputStream* output)
    : m_output(output)
{
}

NPropertyListWriter::~NPropertyListWriter() = default;

NResult NPropertyListWriter::write(NObject* object)
{
    m_written = 0;
    m_offsets.clear();
    m_buffer.clear();
    m_failure = NResult { kNResultOK };
    std::memset(m_trailer, 0, sizeof m_trailer);
    writeBytes("bplist00", 8);

    // Every container occurrence is written, so a tree that shares
    // containers can stand for a list far beyond the 2 GiB range: refuse it
    // before collecting.
    Collector collector;
    if (object) {
        std::unordered_map<NObject*, uint64_t> memo;
        uint64_t minimum = plistMinimumBytes(object, 0, memo);
        if (minimum != UINT64_MAX && minimum > kMaxListLength) {
            NLog(kModule, nullptr, 1, "NPropertyListWriter: list of 2 GiB or more refused");
            return NResult { kNResultOverflow };
        }
        // Every reference is at most one more object: room for them all at
        // once spares the collector's arrays their regrowing.
        if (minimum != UINT64_MAX) {
            size_t room = size_t(std::min<uint64_t>(minimum, kCollectorReserve));
            collector.entries.reserve(room + 1);
            collector.children.reserve(room);
        }
    }

    uint64_t topId = 0;
    if (!collector.collect(object, 0, &topId)) {
        // The header is already the output's, as a streaming writer would
        // have left it.
        NResult result = flush();
        return result.failed() ? result : NResult { kNResultFail };
    }
    NResult result = writeObjects(collector);
    NResult flushed = flush();
    return result.failed() ? result : flushed;
}

NResult NPropertyListWriter::writeObjects(Collector& collector)
{
    uint64_t count = collector.entries.size();
    m_referenceSize = count < 256 ? 1 : count < 65537 ? 2 : count < (uint64_t(1) << 32) ? 4 : 8;
    m_offsets.reserve(count);
    for (const Entry& entry : collector.entries) {
        m_offsets.push_back(uint32_t(m_written));
        writeEntry(entry, collector);
        if (m_failure.failed())
            return m_failure;
        if (m_written > kMaxListLength) {
            NLog(kModule, nullptr, 1, "NPropertyListWriter: list of 2 GiB or more refused");
            return NResult { kNResultOverflow };
        }
    }

    uint64_t tableOffset = m_written;
    int offsetSize = tableOffset < 256 ? 1 : tableOffset < 65537 ? 2 : 4;
    for (uint32_t offset : m_offsets)
        writeBigEndian(offset, offsetSize);

    m_trailer[6] = uint8_t(offsetSize);
    m_trailer[7] = uint8_t(m_referenceSize);
    for (int i = 0; i < 8; ++i) {
        m_trailer[8 + i] = uint8_t(count >> (56 - 8 * i));
        m_trailer[24 + i] = uint8_t(tableOffset >> (56 - 8 * i));
    }
    writeBytes(m_trailer, sizeof m_trailer);
    if (m_written > kMaxListLength) {
        NLog(kModule, nullptr, 1, "NPropertyListWriter: list of 2 GiB or more refused");
        return NResult { kNResultOverflow };
    }
    return NResult { kNResultOK };
}

void NPropertyListWriter::writeEntry(const Entry& entry, const Collector& collector)
{
    uint8_t bytes[16];
    switch (entry.kind) {
    case Kind::Bool:
        bytes[0] = static_cast<NNumber*>(entry.object)->boolValue() ? 0x09 : 0x08;
        writeBytes(bytes, 1);
        return;
    case Kind::Integer:
        writeInteger(uint64_t(static_cast<NNumber*>(entry.object)->int64Value()));
        return;
    case Kind::UInt64:
        bytes[0] = 0x14;
        writeBytes(bytes, 1);
        writeBigEndian(0, 8);
        writeBigEndian(static_cast<NNumber*>(entry.object)->uint64Value(), 8);
        return;
    case Kind::Float: {
        float value = static_cast<NNumber*>(entry.object)->floatValue();
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        bytes[0] = 0x22;
        writeBytes(bytes, 1);
        writeBigEndian(bits, 4);
        return;
    }
    case Kind::Double: {
        double value = static_cast<NNumber*>(entry.object)->doubleValue();
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        bytes[0] = 0x23;
        writeBytes(bytes, 1);
        writeBigEndian(bits, 8);
        return;
    }
    case Kind::Data: {
        NData* data = static_cast<NData*>(entry.object);
        writeMarkerWithCount(0x40, data->length());
        writeBytes(data->bytes(), data->length());
        return;
    }
    case Kind::Date: {
        double value = static_cast<NDate*>(entry.object)->timeIntervalSinceReferenceDate();
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        bytes[0] = 0x33;
        writeBytes(bytes, 1);
        writeBigEndian(bits, 8);
        return;
    }
    case Kind::String: {
        NString* string = static_cast<NString*>(entry.object);
        uint64_t length = string->length();
        const NChar* units = string->characters();
        bool ascii = true;
        for (uint64_t i = 0; i < length && ascii; ++i)
            ascii = units[i] < 0x80;
        writeMarkerWithCount(ascii ? 0x50 : 0x60, length);
        uint8_t chunk[1024];
        uint64_t perUnit = ascii ? 1 : 2;
        uint64_t done = 0;
        while (done < length) {
            uint64_t n = std::min<uint64_t>(length - done, sizeof chunk / perUnit);
            for (uint64_t i = 0; i < n; ++i) {
                NChar unit = units[done + i];
                if (ascii) {
                    chunk[i] = uint8_t(unit);
                } else {
                    chunk[2 * i] = uint8_t(unit >> 8);
                    chunk[2 * i + 1] = uint8_t(unit);
                }
            }
            writeBytes(chunk, n * perUnit);
            done += n;
        }
        return;
    }
    case Kind::Array:
    case Kind::Set:
    case Kind::Dictionary: {
        uint64_t count = entry.kind == Kind::Dictionary ? entry.childCount / 2 : entry.childCount;
        uint8_t marker = entry.kind == Kind::Array ? 0xA0 : entry.kind == Kind::Set ? 0xC0 : 0xD0;
        writeMarkerWithCount(marker, count);
        for (uint64_t i = 0; i < entry.childCount; ++i)
            writeBigEndian(collector.referenceOf(collector.children[entry.firstChild + i]), m_referenceSize);
        return;
    }
    }
}

// Values of 2^32 and more as unsigned, negative ones included, take 8
// signed bytes; smaller ones the fewest of 1, 2 or 4 unsigned bytes.
void NPropertyListWriter::writeInteger(uint64_t value)
{
    uint8_t marker;
    int size;
    if (value >= (uint64_t(1) << 32)) {
        marker = 0x13;
        size = 8;
    } else if (value <= 0xFF) {
        marker = 0x10;
        size = 1;
    } else if (value <= 0xFFFF) {
        marker = 0x11;
        size = 2;
    } else {
        marker = 0x12;
        size = 4;
    }
    writeBytes(&marker, 1);
    writeBigEndian(value, size);
}

void NPropertyListWriter::writeMarkerWithCount(uint8_t marker, uint64_t count)
{
    if (count < 15) {
        uint8_t byte = uint8_t(marker | count);
        writeBytes(&byte, 1);
        return;
    }
    uint8_t byte = uint8_t(marker | 0x0F);
    writeBytes(&byte, 1);
    writeInteger(count);
}

void NPropertyListWriter::writeBigEndian(uint64_t value, int size)
{
    uint8_t bytes[8];
    for (int i = 0; i < size; ++i)
        bytes[i] = uint8_t(value >> (8 * (size - 1 - i)));
    writeBytes(bytes, uint64_t(size));
}

void NPropertyListWriter::writeBytes(const void* bytes, uint64_t length)
{
    m_written += length;
    if (m_failure.failed())
        return;
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    while (length > 0 && m_failure.ok()) {
        size_t n = size_t(std::min<uint64_t>(length, kFlushSize - m_buffer.size()));
        m_buffer.insert(m_buffer.end(), from, from + n);
        from += n;
        length -= n;
        if (m_buffer.size() == kFlushSize)
            (void)flush();
    }
}

NResult NPropertyListWriter::flush()
{
    if (m_failure.failed() || m_buffer.empty())
        return m_failure;
    m_failure = m_output->write(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return m_failure;
}
