#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vmac {

// What another X program hands over for one conversion of the clipboard,
// checked as it comes: nothing of it is trusted. Stateless functions and a
// class without X calls (X11Clipboard makes them), so that any input can be
// tried on them.

// The bytes of a property as Xlib hands its items: 8-bit items as they are,
// 16 and 32-bit items (which Xlib widens to shorts and longs) as their
// 2 and 4 little-endian bytes. An unknown format gives nothing.
std::string x11PropertyBytes(int format, const void* items, unsigned long count);

// The atoms of a target list (a TARGETS answer, 4 bytes an atom), at most
// `limit` of them, named or not: a list is never worth more work than
// that. None (0) and atoms past the 29 bits an atom has are left out, as
// is a trailing part of an atom.
std::vector<uint32_t> x11TargetListAtoms(const std::string& bytes, size_t limit);

// One conversion's data as it comes: the answer's property, then, when
// that announces INCR, the pieces until the empty one. The whole stays
// within `largest` bytes; a conversion whose data may be cut (a target
// list) is cut there and ends, any other fails.
class X11IncomingData {
public:
    enum class Step {
        Incremental, // the answer announced INCR: pieces follow
        More, // a piece was taken; more follow
        Done, // the data is whole (data(), type())
        Failed, // nothing usable (failure() says why)
    };

    X11IncomingData(size_t largest, bool mayBeCut);

    // The answer's property: its type (`incremental` when it is INCR), its
    // bytes, and whether the property held more than was read.
    Step answered(uint32_t type, bool incremental, std::string bytes, bool more);
    // The next piece of an INCR transfer (the empty one ends it).
    Step piece(uint32_t type, std::string bytes, bool more);

    size_t largest() const { return m_largest; }
    bool mayBeCut() const { return m_mayBeCut; }
    bool incremental() const { return m_incremental; }
    bool finished() const { return m_step == Step::Done || m_step == Step::Failed; }
    uint32_t type() const { return m_type; }
    const std::string& data() const { return m_data; }
    std::string& data() { return m_data; }
    size_t pieces() const { return m_pieces; }
    const char* failure() const { return m_failure; }

private:
    Step add(uint32_t type, std::string& bytes, bool more);
    Step fail(const char* why);

    size_t m_largest;
    bool m_mayBeCut;
    bool m_incremental = false;
    Step m_step = Step::More;
    uint32_t m_type = 0;
    std::string m_data;
    size_t m_pieces = 0;
    const char* m_failure = "";
};

} // namespace vmac
