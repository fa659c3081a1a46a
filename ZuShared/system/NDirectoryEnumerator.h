#pragma once

#include <cstdint>

#include "ZuShared/collections/NEnumerator.h"

class NDictionary;
class NString;

// Walks the entries of one directory, one name at a time (nextObject answers
// each name as an NString, never "." or ".."), and describes the current
// entry on demand. Made by NFileManager::createEnumerator; used by one
// thread at a time.
class NDirectoryEnumerator : public NEnumerator {
    N_CLASS(NDirectoryEnumerator, NEnumerator)
public:
    // The current entry's size in bytes (a link's own size); -1 when it
    // cannot be examined.
    virtual int64_t currentSize() = 0;
    // The current entry's kNFileManagerFileType... value, from what the
    // directory itself reports: an entry of unreported type is "unknown".
    virtual NString* currentFileType() = 0;
    // The file manager's attributes of the current entry, retained; null when
    // it cannot be examined.
    virtual void currentAttributes(NSmartPtr<NDictionary>& out) = 0;
};
