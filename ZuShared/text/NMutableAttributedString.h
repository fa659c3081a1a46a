#pragma once

#include "ZuShared/text/NAttributedString.h"

class NMutableDictionary;
class NMutableString;

// An attributed string whose text and runs change together: an edit splits
// the runs where it starts and ends, and neighbours whose dictionaries became
// equal are joined. Every run lies inside the text and holds an
// NMutableDictionary of its own.
class NMutableAttributedString : public NAttributedString {
    N_CLASS(NMutableAttributedString, NAttributedString)
public:
    // A mutable copy of the other's text (or an empty text), a mutable copy of
    // every dictionary, the same runs.
    explicit NMutableAttributedString(NAttributedString* other = nullptr);
    ~NMutableAttributedString() override;

    static void create(NSmartPtr<NMutableAttributedString>& out);
    static void withStringAttributes(NString* string, NDictionary* attributes,
        NSmartPtr<NMutableAttributedString>& out);
    static void withAttributedString(NAttributedString* other, NSmartPtr<NMutableAttributedString>& out);
    static void withAttributedStringInRange(NAttributedString* other, uint64_t location, uint64_t length,
        NSmartPtr<NMutableAttributedString>& out);

    // A mutable copy of the string; with attributes, one run over it with a
    // mutable copy of them.
    void initWithStringAttributes(NString* string, NDictionary* attributes);

    using NAttributedString::attributesAtIndex;
    void attributesAtIndex(uint64_t index, NRange* range, NSmartPtr<NMutableDictionary>& out);

    // The runs of the range go; the new text gets one run with an empty
    // dictionary.
    void replaceCharactersInRange(uint64_t location, uint64_t length, NString* string);
    // The runs of the range go, runs left without attributes are dropped and
    // equal neighbours joined.
    void deleteCharactersInRange(uint64_t location, uint64_t length);
    // The range gets one run holding a mutable copy of the dictionary.
    void setAttributes(NDictionary* attributes, uint64_t location, uint64_t length);
    void addAttribute(NObject* key, NObject* value, uint64_t location, uint64_t length);
    // Every position of the range gets the dictionary's entries (replacing
    // equal keys); stretches without a run get one.
    void addAttributes(NDictionary* attributes, uint64_t location, uint64_t length);
    // Every run of the range loses the key.
    void removeAttribute(NObject* key, uint64_t location, uint64_t length);
    // The other's text and runs (with mutable copies of their dictionaries)
    // at the index.
    void insertAttributedString(NAttributedString* other, uint64_t index);
    void appendAttributedString(NAttributedString* other);
    void replaceCharactersInRangeWithAttributedString(uint64_t location, uint64_t length, NAttributedString* other);
    // Text, dictionaries and runs become those of the other.
    void setAttributedString(NAttributedString* other);

private:
    NMutableDictionary* dictionaryOfRun(uint64_t run);
    void insertRunAt(uint64_t position, NRange range, NMutableDictionary* dictionary);
    void removeRunAt(uint64_t position);

    void splitRunAt(uint64_t index);
    void shiftRuns(uint64_t index, int64_t delta);
    void fillGaps(uint64_t location, uint64_t length, NDictionary* attributes);
    void insertRun(uint64_t location, uint64_t length, NDictionary* attributes);
    void removeRunsInRange(uint64_t location, uint64_t length);
    void removeEmptyRuns();
    void mergeRuns();

    NSmartPtr<NMutableString> m_mutableString;
};
