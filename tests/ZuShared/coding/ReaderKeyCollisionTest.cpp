// Messages whose keys were chosen so that their string hashes agree in the
// low bits: with buckets taken from those bits, every key of such a message
// lands in one chain and reading it costs the square of its size.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyListINI.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NString.h"

namespace {

// The strings' hash: FNV-1a over the UTF-16 units, low byte first. Only the
// low bits are followed here, and those depend only on the low bits before.
uint64_t collisionStep(uint64_t state, const std::string& ascii)
{
    for (unsigned char c : ascii) {
        state ^= c;
        state *= 0x100000001b3ULL;
        state *= 0x100000001b3ULL; // the high byte of an ASCII unit is 0
    }
    return state;
}

// 2^rounds keys whose hashes share their low `bits` bits: each round finds
// two blocks that lead from one state to states equal in those bits, and a
// key picks one block of each round.
std::vector<std::string> collidingKeys(int rounds, int bits)
{
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    uint64_t state = 0xcbf29ce484222325ULL;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int round = 0; round < rounds; ++round) {
        std::unordered_map<uint64_t, std::string> seen;
        for (uint32_t n = 0;; ++n) {
            std::string block;
            for (uint32_t v = n, i = 0; i < 4; ++i, v /= 26)
                block += char('a' + v % 26);
            uint64_t next = collisionStep(state, block);
            auto [found, fresh] = seen.emplace(next & mask, block);
            if (!fresh && found->second != block) {
                pairs.emplace_back(found->second, block);
                state = collisionStep(state, block);
                break;
            }
        }
    }
    std::vector<std::string> keys;
    for (uint32_t pick = 0; pick < (uint32_t(1) << rounds); ++pick) {
        std::string key;
        for (int round = 0; round < rounds; ++round)
            key += (pick >> round) & 1 ? pairs[size_t(round)].second : pairs[size_t(round)].first;
        keys.push_back(key);
    }
    return keys;
}

NSmartPtr<NString> collisionString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
    return string;
}

TEST(ReaderKeyCollisions, CraftedKeysStayInShortChains)
{
    const int kRounds = 12; // 4096 keys
    std::vector<std::string> keys = collidingKeys(kRounds, 20);
    ASSERT_EQ(keys.size(), 4096u);
    uint64_t low = 0;
    for (const std::string& key : keys) {
        uint64_t hash = collisionString(key)->hash() & 0xFFFFF;
        if (&key == &keys.front())
            low = hash;
        ASSERT_EQ(hash, low) << "the keys are not crafted as meant";
    }

    std::string json = "{";
    std::string ini;
    for (size_t i = 0; i < keys.size(); ++i) {
        json += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
        ini += keys[i] + "=" + std::to_string(i) + "\n";
    }
    json += "}";

    struct Reader {
        const char* name;
        NSmartPtr<NDictionary> dictionary;
    };
    std::vector<Reader> readers;
    {
        NSmartPtr<NObject> tree;
        ASSERT_EQ(NJSON::parse(collisionString(json), tree).m_code, 0);
        readers.push_back({ "JSON", NSmartPtr<NDictionary>(NCast<NDictionary>(tree)) });
    }
    {
        NSmartPtr<NData> data;
        NData::withBytes(ini.data(), ini.size(), data);
        NSmartPtr<NDictionary> dictionary;
        NPropertyListINI::dictionaryWithData(data, nullptr, dictionary);
        readers.push_back({ "INI", dictionary });
    }
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        ASSERT_TRUE(reader.dictionary);
        EXPECT_EQ(reader.dictionary->count(), keys.size());
        // Without a keyed bucket choice this is the whole message.
        EXPECT_LE(reader.dictionary->table().longestChain(), 16u);
        NSmartPtr<NObject> value;
        reader.dictionary->objectForKey(collisionString(keys[1234]), value);
        EXPECT_TRUE(value);
    }
}

} // namespace
