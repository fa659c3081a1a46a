// Reads arbitrary bytes as a binary property list, the way gateway replies,
// broker messages and stored settings are read. Whatever reads must write
// back (unless it stands for a list beyond the writer's range), and the list
// written must read and write again to the very same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"

namespace {

// Container occurrences of the tree, counted through shared containers.
uint64_t occurrences(NObject* object, std::unordered_map<NObject*, uint64_t>& memo)
{
    NArray* array = NCast<NArray>(object);
    NDictionary* dictionary = NCast<NDictionary>(object);
    if (!array && !dictionary)
        return 0;
    auto found = memo.find(object);
    if (found != memo.end())
        return found->second;
    uint64_t total = 1;
    if (array) {
        for (uint64_t i = 0; i < array->count() && total < (uint64_t(1) << 40); ++i)
            total += occurrences(array->objectAtIndexNoRetain(i), memo);
    } else {
        NHashTable::Walk walk = dictionary->table().walk();
        while (NHashTable::Node* node = dictionary->table().nextNode(walk)) {
            if (total >= (uint64_t(1) << 40))
                break;
            total += occurrences(node->key, memo) + occurrences(node->value, memo);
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
    if (occurrences(tree, memo) > 100000)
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
        || std::memcmp(second->bytes(), first->bytes(), first->length()) != 0)
        std::abort();
    return 0;
}
