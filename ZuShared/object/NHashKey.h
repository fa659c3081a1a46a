#pragma once

#include <cstdint>

// Two 64-bit words drawn at random once per process. The hashes of text and
// the bucket choice of the hash tables are keyed with them: keys of tables
// come from the network and from files, and a sender who could predict where
// they land could put every key of a message into one chain and make each
// insertion walk all the others. Hashes and walk orders are therefore the
// same throughout a process and differ between processes.
struct NHashKey {
    uint64_t first;
    uint64_t second;
};

// Drawn on first use, thread-safely.
const NHashKey& NProcessHashKeyMake();
inline const NHashKey& NProcessHashKey()
{
    static const NHashKey& key = NProcessHashKeyMake();
    return key;
}
