#pragma once

#include <cstdint>

class NObject;

// The hash of a member of a collection (an array's element, a set's member,
// a dictionary's key or value) as the collection's own hash combines it: the
// member's hash with a secret word of its kind of value mixed in. Values of
// different kinds never equal one another, but many of them hash alike (0,
// false, null, an empty data, array, set or dictionary all hash to 0; 1,
// true and the real whose bits are 1 all hash to 1): mixed in as they are, a
// sender could make any number of distinct collections of them with one
// hash. Kept apart by kind, members that are not equal have hashes that
// differ, unless the process's key makes them meet by chance; members that
// are equal are of one kind and keep one hash. Null (a dictionary's missing
// value) gives 0.
uint64_t NHashOfMember(NObject* member);
