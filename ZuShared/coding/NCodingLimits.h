#pragma once

#include <cstdint>

// The most entries one container read from outside may hold: a JSON
// object's members or array's elements, a property list's dictionary pairs,
// array or set elements, a tagged object's fields. Far beyond what any real
// message holds (a million), it bounds what one object of a hostile message
// costs to build, whatever the hashes of its keys; a reader refuses a
// container past it with a log line.
constexpr uint64_t kNCodingMaxEntries = uint64_t(1) << 20;
