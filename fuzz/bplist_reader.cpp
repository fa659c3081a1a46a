// Reads arbitrary bytes as a binary property list, the way gateway replies,
// broker messages and stored settings are read. Whatever reads must write
// back (unless it stands for a list beyond the writer's range), and the list
// written must read back to the same tree and write again to a list of the
// same length (a dictionary rebuilt from a list may walk its keys in another
// order, so the bytes themselves may differ).

#include <cstdint>
#include <cstdlib>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NMutableData.h"
#include "fuzz/FuzzSupport.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NObject> tree;
    NPropertyList::withBinaryBytes(data, size, tree);
    if (!tree)
        return 0;
    // The reader bounds the tree that shared objects expand to by the
    // list's length, so every tree it answers is walked whole.
    NSmartPtr<NMutableData> first;
    NPropertyList::binaryData(tree, first);
    if (!first)
        std::abort();
    NSmartPtr<NObject> again;
    NPropertyList::withBinaryData(first, again);
    if (!again)
        std::abort();
    NSmartPtr<NMutableData> second;
    NPropertyList::binaryData(again, second);
    if (!second || second->length() != first->length()
        || CodingTest::treeText(tree) != CodingTest::treeText(again))
        std::abort();
    return 0;
}
