#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NMutableData;
class NString;

// Binary property lists ("bplist00") in memory: gateway requests and
// replies, peer-broker messages, control-channel records, stored settings.
// The writing side is NPropertyListWriter; these functions make a new writer
// per tree.
//
// Reading takes bytes from the network and from files, so nothing in them is
// trusted: every offset, count, length and object reference is checked
// against the list, containers may nest at most kNPropertyListMaxDepth deep
// and hold at most kNCodingMaxEntries elements or pairs each (NCodingLimits.h),
// a container that contains itself is refused, and an object referred to
// from several places is parsed once and shared. Every reference, repeats
// included, counts towards the size of the tree a walk of it would visit,
// and a list whose tree would pass four nodes per byte of the list (plus a
// few thousand) is refused: a short list of containers that each name the
// next twice would otherwise make a tree no walk finishes. A list that breaks any rule
// reads as null (never a partial tree), with a log line saying why.
//
// What a list holds becomes: dictionaries NDictionary, arrays NArray,
// strings NString, integers, reals and booleans NNumber, dates NDate, data
// NData, sets NSet. The null and uid objects have no value: at the top the
// list reads as null, inside a container the element (or the dictionary
// pair) is left out, as is a string whose bytes do not decode.
class NPropertyList {
public:
    NPropertyList() = delete;

    // The top object, or null.
    static void withBinaryBytes(const void* bytes, uint64_t length, NSmartPtr<NObject>& out);
    static void withBinaryData(NData* data, NSmartPtr<NObject>& out);
    // The whole file read through the shared file manager, then parsed; null
    // when it cannot be read or does not parse.
    static void withBinaryFile(NString* path, NSmartPtr<NObject>& out);

    // Appends the tree's list to `data`: 0 or the writer's failure; bytes
    // appended before a failure stay. -5 for a null data.
    static NResult writeBinaryToData(NObject* object, NMutableData* data);
    // The tree's list in a new data, or null when writing fails.
    static void binaryData(NObject* object, NSmartPtr<NMutableData>& out);
    // Writes the tree's list to the file (created or truncated): 0, the
    // writer's failure (the file is then left alone), or -1 when the file
    // cannot be written.
    static NResult writeBinaryFile(NObject* object, NString* path);
};
