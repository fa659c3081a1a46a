#include "platform/x11/X11ClipboardTransfer.h"

#include <algorithm>

namespace vmac {

namespace {

// The largest atom: the protocol leaves an atom's top three bits zero.
constexpr uint32_t kLargestAtom = 0x1FFFFFFF;

uint32_t littleEndian32(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8
        | uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

} // namespace

std::string x11PropertyBytes(int format, const void* items, unsigned long count)
{
    std::string out;
    if (!items)
        return out;
    if (format == 8) {
        out.assign(static_cast<const char*>(items), count);
    } else if (format == 16) {
        const auto* shorts = static_cast<const unsigned short*>(items);
        out.resize(size_t(count) * 2);
        for (unsigned long i = 0; i < count; ++i) {
            out[2 * i] = char(shorts[i] & 0xFF);
            out[2 * i + 1] = char((shorts[i] >> 8) & 0xFF);
        }
    } else if (format == 32) {
        const auto* longs = static_cast<const unsigned long*>(items);
        out.resize(size_t(count) * 4);
        for (unsigned long i = 0; i < count; ++i) {
            for (int b = 0; b < 4; ++b)
                out[4 * i + size_t(b)] = char((longs[i] >> (8 * b)) & 0xFF);
        }
    }
    return out;
}

std::vector<uint32_t> x11TargetListAtoms(const std::string& bytes, size_t limit)
{
    std::vector<uint32_t> out;
    // Each entry counts, kept or not: the work stays bounded.
    size_t entries = std::min(bytes.size() / 4, limit);
    for (size_t i = 0; i < entries; ++i) {
        uint32_t atom = littleEndian32(bytes, 4 * i);
        if (atom != 0 && atom <= kLargestAtom && std::find(out.begin(), out.end(), atom) == out.end())
            out.push_back(atom);
    }
    return out;
}

X11IncomingData::X11IncomingData(size_t largest, bool mayBeCut)
    : m_largest(largest)
    , m_mayBeCut(mayBeCut)
{
}

X11IncomingData::Step X11IncomingData::fail(const char* why)
{
    m_failure = why;
    m_data.clear();
    m_step = Step::Failed;
    return m_step;
}

X11IncomingData::Step X11IncomingData::add(uint32_t type, std::string& bytes, bool more)
{
    m_type = type;
    ++m_pieces;
    if (!more && m_data.size() + bytes.size() <= m_largest) {
        m_data += bytes;
        return Step::More;
    }
    if (!m_mayBeCut)
        return fail("the data is larger than the largest transfer");
    m_data.append(bytes, 0, std::min(bytes.size(), m_largest - m_data.size()));
    m_step = Step::Done;
    return m_step;
}

X11IncomingData::Step X11IncomingData::answered(uint32_t type, bool incremental, std::string bytes, bool more)
{
    if (finished() || m_incremental || m_pieces > 0)
        return fail("a second answer to one conversion");
    if (incremental) {
        // The owner's size is a lower bound: one past the largest is refused
        // before a piece comes.
        if (bytes.size() >= 4 && littleEndian32(bytes, 0) > m_largest && !m_mayBeCut)
            return fail("the data is larger than the largest transfer");
        m_incremental = true;
        m_step = Step::Incremental;
        return m_step;
    }
    if (add(type, bytes, more) == Step::Failed)
        return m_step;
    m_step = Step::Done;
    return m_step;
}

X11IncomingData::Step X11IncomingData::piece(uint32_t type, std::string bytes, bool more)
{
    if (finished())
        return m_step;
    if (!m_incremental)
        return fail("a piece of a transfer that was not announced");
    if (bytes.empty() && !more) {
        // The empty piece ends the transfer; its type counts when no piece
        // before it had one.
        if (m_pieces == 0)
            m_type = type;
        m_step = Step::Done;
        return m_step;
    }
    m_step = add(type, bytes, more);
    return m_step;
}

} // namespace vmac
