#pragma once

#include <cstddef>
#include <cstdint>

// Words drawn at random once per process. Every hash that data from outside
// can choose is keyed with them (text, bytes, collections), and so is the
// bucket choice of the hash tables: keys of tables come from the network
// and from files, and a sender who could predict where they land could put
// every key of a message into one chain and make each insertion walk all
// the others. Hashes and walk orders are therefore the same throughout a
// process and differ between processes.
struct NHashKey {
    // The bucket choice (NHashBucketIndex).
    uint64_t first;
    uint64_t second;
    // The hashes below: the starting state and the words that enter each
    // multiplication.
    uint64_t seed;
    uint64_t secret[4];
};

// Drawn on first use, thread-safely.
const NHashKey& NProcessHashKeyMake();
inline const NHashKey& NProcessHashKey()
{
    static const NHashKey& key = NProcessHashKeyMake();
    return key;
}

// The 128-bit product of two words folded to 64 bits: every bit of either
// reaches the middle of the result.
inline uint64_t NHashFold(uint64_t a, uint64_t b)
{
    unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return uint64_t(product) ^ uint64_t(product >> 64);
}

// A keyed hash of `length` bytes: multiply and fold, 16 bytes a step (48
// over long inputs), with a secret word on both sides of every
// multiplication, so that no input, whatever its length, can make a
// product known without the key. `tweak` separates kinds of object whose
// bytes could be alike (a text's UTF-16 units and a data blob).
uint64_t NHashBytes(const void* bytes, uint64_t length, uint64_t tweak);

// Two hashes combined in order, keyed: (a, b) and (b, a) differ, and equal
// halves give no fixed value (as a XOR would, 0 for every pair of equals).
inline uint64_t NHashPair(uint64_t first, uint64_t second)
{
    const NHashKey& key = NProcessHashKey();
    return NHashFold(first ^ key.secret[2], second ^ key.secret[3]);
}

// One word mixed with the key: for values that hash to themselves
// (numbers), before they meet others in a sum or a table of their own.
inline uint64_t NHashWord(uint64_t value)
{
    const NHashKey& key = NProcessHashKey();
    unsigned __int128 product = static_cast<unsigned __int128>(value ^ key.secret[2]) * key.secret[3];
    return NHashFold(uint64_t(product) ^ key.secret[0], uint64_t(product >> 64) ^ key.secret[1]);
}

// The hash of a sequence whose order counts (an array's elements): every
// element folded into the state in turn. No elements hash to 0.
class NHashOrdered {
public:
    void add(uint64_t hash)
    {
        m_state = NHashPair(m_state, hash);
        ++m_count;
    }
    uint64_t finish() const { return m_count ? NHashPair(m_state, m_count) : 0; }

private:
    uint64_t m_state = NProcessHashKey().seed;
    uint64_t m_count = 0;
};

// The hash of members whose order does not count (a set's members, a
// dictionary's entries): each member mixed with the key and the results
// added up, so a walk in any order gives the same hash. No members hash
// to 0.
class NHashUnordered {
public:
    void add(uint64_t hash)
    {
        m_sum += NHashWord(hash);
        ++m_count;
    }
    uint64_t finish() const { return m_count ? NHashPair(m_sum, m_count) : 0; }

private:
    uint64_t m_sum = 0;
    uint64_t m_count = 0;
};

// For the standard library's tables over values from outside: the keyed
// mix of the value's own hash.
struct NHashKeyedWord {
    size_t operator()(uint64_t value) const { return size_t(NHashWord(value)); }
};
