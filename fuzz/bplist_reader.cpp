// Reads arbitrary bytes as a binary property list, the way gateway replies,
// broker messages and stored settings are read. Whatever reads must write
// back (unless it stands for a list beyond the writer's range), and the list
// written must read back to the same tree and write again to a list of the
// same length (a dictionary rebuilt from a list may walk its keys in another
// order, so the bytes themselves may differ).

#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NSet.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"

namespace {

// Objects of the tree as written out (every container occurrence and every
// reference), counted through shared containers.
uint64_t occurrences(NObject* object, std::unordered_map<NObject*, uint64_t>& memo)
{
    NArray* array = NCast<NArray>(object);
    NDictionary* dictionary = NCast<NDictionary>(object);
    NSet* set = NCast<NSet>(object);
    if (!array && !dictionary && !set)
        return 0;
    auto found = memo.find(object);
    if (found != memo.end())
        return found->second;
    uint64_t total = 1;
    if (array) {
        for (uint64_t i = 0; i < array->count() && total < (uint64_t(1) << 40); ++i)
            total += 1 + occurrences(array->objectAtIndexNoRetain(i), memo);
    } else if (set) {
        NHashSet::Walk walk = set->hashSet().walk();
        NSmartPtr<NObject> member;
        for (set->hashSet().nextMember(walk, member); member && total < (uint64_t(1) << 40);
             set->hashSet().nextMember(walk, member))
            total += 1 + occurrences(member, memo);
    } else {
        NHashTable::Walk walk = dictionary->table().walk();
        while (NHashTable::Node* node = dictionary->table().nextNode(walk)) {
            if (total >= (uint64_t(1) << 40))
                break;
            total += 2 + occurrences(node->key, memo) + occurrences(node->value, memo);
        }
    }
    memo.emplace(object, total);
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NSmartPtr<NObject> tree;
    NPropertyList::withBinaryBytes(data, size, tree);
    if (!tree)
        return 0;
    std::unordered_map<NObject*, uint64_t> memo;
    if (occurrences(tree, memo) > 20000)
        return 0; // valid, but too big to write again within a fuzzing run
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
