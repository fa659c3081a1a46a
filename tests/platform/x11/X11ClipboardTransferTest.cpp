#include "platform/x11/X11ClipboardTransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vmac::X11IncomingData;
using Step = X11IncomingData::Step;

std::string atomBytes(const std::vector<uint32_t>& atoms)
{
    std::string out;
    for (uint32_t atom : atoms) {
        for (int b = 0; b < 4; ++b)
            out += char((atom >> (8 * b)) & 0xFF);
    }
    return out;
}

// A target list is read up to the limit in entries, named or not: an atom
// past it is never looked at, however many entries before it were of no
// use. None, atoms past 29 bits and repeats are left out.
TEST(X11ClipboardTransfer, ATargetListIsBoundedInEntries)
{
    std::vector<uint32_t> many(100000, 0);
    for (size_t i = 1; i < many.size(); ++i)
        many[i] = 0x1FFF0000 - uint32_t(i);
    many[0] = 300;
    many[50000] = 301;
    std::vector<uint32_t> atoms = vmac::x11TargetListAtoms(atomBytes(many), 1024);
    EXPECT_EQ(atoms.size(), 1024u);
    EXPECT_EQ(atoms.front(), 300u);
    EXPECT_EQ(std::count(atoms.begin(), atoms.end(), 301u), 0);

    std::string odd = atomBytes({ 0, 5, 0x20000000, 0xFFFFFFFF, 5, 0x1FFFFFFF, 7 }) + "\x09\x00";
    EXPECT_EQ(vmac::x11TargetListAtoms(odd, 1024), (std::vector<uint32_t> { 5, 0x1FFFFFFF, 7 }));
    EXPECT_EQ(vmac::x11TargetListAtoms(odd, 2), (std::vector<uint32_t> { 5 }));
}

TEST(X11ClipboardTransfer, PropertyItemsBecomeTheirLittleEndianBytes)
{
    const unsigned short shorts[] = { 0x0201, 0xFFFE };
    EXPECT_EQ(vmac::x11PropertyBytes(16, shorts, 2), std::string("\x01\x02\xFE\xFF", 4));
    // Xlib's longs carry 32-bit items; nothing above them is kept.
    const unsigned long longs[] = { 0x04030201UL, 0xFFFFFFFFUL };
    EXPECT_EQ(vmac::x11PropertyBytes(32, longs, 2), std::string("\x01\x02\x03\x04\xFF\xFF\xFF\xFF", 8));
    EXPECT_EQ(vmac::x11PropertyBytes(8, "a\0b", 3), std::string("a\0b", 3));
    EXPECT_EQ(vmac::x11PropertyBytes(24, longs, 2), "");
    EXPECT_EQ(vmac::x11PropertyBytes(8, nullptr, 3), "");
}

// One conversion's answer and pieces, held to the largest size: data that
// may be cut (a target list) is cut there, other data fails; a piece that
// was not announced, or a second answer, fails it.
TEST(X11ClipboardTransfer, IncomingDataStaysWithinItsLargestSize)
{
    struct Piece {
        std::string bytes;
        bool more = false;
    };
    struct Case {
        const char* name;
        size_t largest;
        bool mayBeCut;
        bool incremental;
        std::string answer;
        bool answerMore;
        std::vector<Piece> pieces;
        Step step;
        std::string data;
    };
    const std::string size100("\x64\0\0\0", 4);
    const std::string size5("\x05\0\0\0", 4);
    // The announced size is a lower bound: more may come.
    const std::string size3("\x03\0\0\0", 4);
    const Case cases[] = {
        { "whole answer", 8, false, false, "12345678", false, {}, Step::Done, "12345678" },
        { "answer held more", 8, false, false, "12345678", true, {}, Step::Failed, "" },
        { "answer held more, cut", 8, true, false, "12345678", true, {}, Step::Done, "12345678" },
        { "pieces", 8, false, true, size5, false, { { "123" }, { "45" }, { "" } }, Step::Done, "12345" },
        { "pieces pass the largest", 4, false, true, size3, false, { { "123" }, { "45" } }, Step::Failed, "" },
        { "pieces cut at the largest", 4, true, true, size5, false, { { "123" }, { "45" } }, Step::Done, "1234" },
        { "announced larger than the largest", 50, false, true, size100, false, {}, Step::Failed, "" },
        { "pieces go on", 8, false, true, size5, false, { { "1" }, { "2" } }, Step::More, "12" },
        { "a piece without INCR", 8, false, false, "ab", false, { { "cd" } }, Step::Done, "ab" },
        { "a piece held more", 8, false, true, size5, false, { { "12", true } }, Step::Failed, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X11IncomingData incoming(c.largest, c.mayBeCut);
        Step step = incoming.answered(31, c.incremental, c.answer, c.answerMore);
        for (const Piece& piece : c.pieces)
            step = incoming.piece(31, piece.bytes, piece.more);
        EXPECT_EQ(step, c.step);
        EXPECT_EQ(incoming.data(), c.data);
        EXPECT_LE(incoming.data().size(), c.largest);
        if (step == Step::Failed)
            EXPECT_STRNE(incoming.failure(), "");
    }
    X11IncomingData twice(8, false);
    twice.answered(31, true, size5, false);
    EXPECT_EQ(twice.answered(31, false, "x", false), Step::Failed);
}

} // namespace
