// fuzz-link: zu_desktops
// Plays another X program answering one conversion of the clipboard: the
// first byte picks the largest size and whether the data may be cut (a
// target list), then records of [type, flags (bit 0: the type is INCR,
// bit 1: the property held more), length (2 bytes, little-endian), bytes]
// are the answer's property and the INCR pieces after it. The data never
// passes the largest size, a failed conversion holds nothing, a finished
// one changes no more, and whole data is what came, in order. The input
// is also read as a target list and as property items of each format.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/x11/X11ClipboardTransfer.h"

namespace {

void checkTargetList(const std::string& bytes, size_t limit)
{
    std::vector<uint32_t> atoms = vmac::x11TargetListAtoms(bytes, limit);
    fuzzCheck(atoms.size() <= limit && atoms.size() <= bytes.size() / 4);
    for (size_t i = 0; i < atoms.size(); ++i) {
        fuzzCheck(atoms[i] != 0 && atoms[i] <= 0x1FFFFFFF);
        fuzzCheck(std::find(atoms.begin() + long(i) + 1, atoms.end(), atoms[i]) == atoms.end());
    }
}

void checkPropertyItems(const uint8_t* data, size_t size)
{
    // As Xlib hands them: shorts and longs, each read back little-endian.
    std::vector<unsigned short> shorts(size / 2);
    for (size_t i = 0; i < shorts.size(); ++i)
        shorts[i] = uint16_t(data[2 * i] | data[2 * i + 1] << 8);
    std::string two = vmac::x11PropertyBytes(16, shorts.data(), shorts.size());
    fuzzCheck(two == std::string(reinterpret_cast<const char*>(data), shorts.size() * 2));
    std::vector<unsigned long> longs(size / 4);
    for (size_t i = 0; i < longs.size(); ++i)
        longs[i] = uint32_t(data[4 * i]) | uint32_t(data[4 * i + 1]) << 8 | uint32_t(data[4 * i + 2]) << 16
            | uint32_t(data[4 * i + 3]) << 24;
    std::string four = vmac::x11PropertyBytes(32, longs.data(), longs.size());
    fuzzCheck(four == std::string(reinterpret_cast<const char*>(data), longs.size() * 4));
    fuzzCheck(vmac::x11PropertyBytes(8, data, size) == std::string(reinterpret_cast<const char*>(data), size));
    fuzzCheck(vmac::x11PropertyBytes(7, data, size).empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    checkTargetList(bytes, size ? data[0] % 8 * 3 : 1024);
    checkTargetList(bytes, 1024);
    checkPropertyItems(data, size);
    if (size < 1)
        return 0;

    static const size_t kLargest[] = { 0, 1, 5, 64, 4096, 16 * 1024 * 1024 };
    size_t largest = kLargest[(data[0] & 0x7F) % (sizeof kLargest / sizeof kLargest[0])];
    bool mayBeCut = data[0] & 0x80;
    vmac::X11IncomingData incoming(largest, mayBeCut);
    // What came, in order, to hold the data against.
    std::string came;
    bool first = true;
    for (size_t at = 1; at + 4 <= size;) {
        uint8_t type = data[at];
        bool incremental = data[at + 1] & 1;
        bool more = data[at + 1] & 2;
        size_t length = std::min(size_t(data[at + 2] | data[at + 3] << 8), size - at - 4);
        std::string piece(reinterpret_cast<const char*>(data + at + 4), length);
        at += 4 + length;

        bool wasFinished = incoming.finished();
        std::string before = incoming.data();
        vmac::X11IncomingData::Step step = first ? incoming.answered(type, incremental, piece, more)
                                                 : incoming.piece(type, piece, more);
        bool counted = first ? !incremental : true;
        first = false;
        if (wasFinished) {
            fuzzCheck(incoming.data() == before);
            continue;
        }
        if (counted && step != vmac::X11IncomingData::Step::Failed)
            came += piece;
        fuzzCheck(incoming.data().size() <= largest);
        if (step == vmac::X11IncomingData::Step::Failed) {
            fuzzCheck(incoming.data().empty() && incoming.failure()[0] != '\0');
            continue;
        }
        // Whole data is what came; cut data is its beginning.
        if (incoming.data().size() == came.size())
            fuzzCheck(incoming.data() == came);
        else
            fuzzCheck(mayBeCut && came.compare(0, incoming.data().size(), incoming.data()) == 0);
    }
    return 0;
}
