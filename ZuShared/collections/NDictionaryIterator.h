#pragma once

#include <cstdint>

#include "ZuShared/collections/NHashTable.h"
#include "ZuShared/object/NObject.h"

class NDictionary;

// What a dictionary walk answers.
enum class NDictionaryWalk : uint8_t {
    Values = 0,
    Keys = 1,
};

// A stack walker over a dictionary's keys or values, in walk order:
//     NDictionaryIterator it(dictionary, NDictionaryWalk::Keys);
//     NSmartPtr<NString> key;
//     while (it.next(key)) { ... }
// A typed step answers null at the end and at the first element that is not
// a T. Values stored as null are skipped. The dictionary is retained for the
// iterator's life and must not change meanwhile.
class NDictionaryIterator {
public:
    NDictionaryIterator(NDictionary* dictionary, NDictionaryWalk walk);
    ~NDictionaryIterator();
    NDictionaryIterator(const NDictionaryIterator&) = delete;
    NDictionaryIterator& operator=(const NDictionaryIterator&) = delete;

    // The next key or value, retained; null at the end and on every later call.
    void nextElement(NSmartPtr<NObject>& out);
    // The next key, with its value into `value`.
    void nextKeyAndObject(NSmartPtr<NObject>& key, NSmartPtr<NObject>& value);

    // The next element cast by name to T; the element itself becomes current.
    template<typename T>
    bool next(NSmartPtr<T>& out)
    {
        NSmartPtr<NObject> element;
        nextElement(element);
        m_current = element;
        out = NCast<T>(element.get());
        return bool(out);
    }
    NObject* current() const { return m_current.get(); }

private:
    NSmartPtr<NDictionary> m_dictionary;
    NDictionaryWalk m_walkKind;
    NHashTable::Walk m_walk;
    NSmartPtr<NObject> m_current;
};
