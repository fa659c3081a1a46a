#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plisttest {

// A binary property list from object bytes, the first object at the top:
// offsets and references four bytes wide unless the list and its containers
// are given other widths (which must agree).
class PlistBuilder {
public:
    // Adds an object; answers its index.
    uint32_t add(std::vector<uint8_t> bytes)
    {
        m_objects.push_back(std::move(bytes));
        return uint32_t(m_objects.size() - 1);
    }
    // The marker byte and count of a string, data or container.
    static std::vector<uint8_t> header(uint8_t kind, uint64_t count)
    {
        if (count < 15)
            return { uint8_t(kind << 4 | count) };
        std::vector<uint8_t> bytes = { uint8_t(kind << 4 | 0x0F), 0x13 };
        appendBigEndian(bytes, count, 8);
        return bytes;
    }
    static void appendBigEndian(std::vector<uint8_t>& bytes, uint64_t value, int size)
    {
        for (int i = size - 1; i >= 0; --i)
            bytes.push_back(uint8_t(value >> (8 * i)));
    }
    static std::vector<uint8_t> text(const std::u16string& units)
    {
        std::vector<uint8_t> bytes = header(0x6, units.size());
        for (char16_t unit : units)
            appendBigEndian(bytes, unit, 2);
        return bytes;
    }
    static std::vector<uint8_t> data(const std::vector<uint8_t>& content)
    {
        std::vector<uint8_t> bytes = header(0x4, content.size());
        bytes.insert(bytes.end(), content.begin(), content.end());
        return bytes;
    }
    static std::vector<uint8_t> integer(uint64_t value)
    {
        std::vector<uint8_t> bytes = { 0x13 };
        appendBigEndian(bytes, value, 8);
        return bytes;
    }
    static std::vector<uint8_t> real(double value)
    {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        std::vector<uint8_t> bytes = { 0x23 };
        appendBigEndian(bytes, bits, 8);
        return bytes;
    }
    static std::vector<uint8_t> date(double value)
    {
        std::vector<uint8_t> bytes = real(value);
        bytes[0] = 0x33;
        return bytes;
    }
    // A container of the kind (0xA array, 0xC set) over object indexes.
    static std::vector<uint8_t> container(uint8_t kind, const std::vector<uint32_t>& members, int referenceSize = 4)
    {
        std::vector<uint8_t> bytes = header(kind, members.size());
        for (uint32_t member : members)
            appendBigEndian(bytes, member, referenceSize);
        return bytes;
    }
    static std::vector<uint8_t> dictionary(const std::vector<uint32_t>& keys, const std::vector<uint32_t>& values,
        int referenceSize = 4)
    {
        std::vector<uint8_t> bytes = header(0xD, keys.size());
        for (uint32_t key : keys)
            appendBigEndian(bytes, key, referenceSize);
        for (uint32_t value : values)
            appendBigEndian(bytes, value, referenceSize);
        return bytes;
    }
    void set(uint32_t index, std::vector<uint8_t> bytes) { m_objects[index] = std::move(bytes); }

    std::vector<uint8_t> list(int offsetSize = 4, int referenceSize = 4) const
    {
        std::vector<uint8_t> list = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
        std::vector<uint64_t> offsets;
        for (const auto& object : m_objects) {
            offsets.push_back(list.size());
            list.insert(list.end(), object.begin(), object.end());
        }
        uint64_t table = list.size();
        for (uint64_t offset : offsets)
            appendBigEndian(list, offset, offsetSize);
        std::vector<uint8_t> trailer(6, 0);
        trailer.push_back(uint8_t(offsetSize));
        trailer.push_back(uint8_t(referenceSize));
        appendBigEndian(trailer, m_objects.size(), 8);
        appendBigEndian(trailer, 0, 8);
        appendBigEndian(trailer, table, 8);
        list.insert(list.end(), trailer.begin(), trailer.end());
        return list;
    }

private:
    std::vector<std::vector<uint8_t>> m_objects;
};

} // namespace plisttest
