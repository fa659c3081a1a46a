// Reads arbitrary bytes as an INI settings file, the way a settings import
// or the gateway's settings update is read. What reads must write out and
// read back to the same dictionary.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/coding/NPropertyListINI.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "fuzz/FuzzSupport.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NData> input;
    NData::withBytes(data, size, input);
    NPropertyListINIError error;
    NSmartPtr<NDictionary> first;
    NPropertyListINI::dictionaryWithData(input, &error, first);
    if (!first) {
        if (error.line == 0 || (error.line > 0 && !error.text))
            std::abort();
        return 0;
    }
    NSmartPtr<NData> written;
    NPropertyListINI::dataWithDictionary(first, nullptr, nullptr, nullptr, size % 2 == 1, written);
    if (!written)
        std::abort();
    NSmartPtr<NDictionary> second;
    NPropertyListINI::dictionaryWithData(written, nullptr, second);
    if (!second || CodingTest::treeText(first) != CodingTest::treeText(second))
        std::abort();
    return 0;
}
