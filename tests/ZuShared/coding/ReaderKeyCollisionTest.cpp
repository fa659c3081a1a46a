// Messages whose keys were chosen so that their string hashes agree in the
// low bits: with buckets taken from those bits, the keys of such a message
// land in a few chains and reading it costs the square of its size.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyListINI.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NString.h"

namespace {

// Keys whose string hashes share their low `bits` bits, found by trying
// key after key in this process (the hash is keyed per process, so nobody
// outside could choose them, but a reader must not rely on that alone).
std::vector<std::string> collidingKeys(size_t count, int bits)
{
    const uint64_t mask = (uint64_t(1) << bits) - 1;
    std::vector<std::string> keys;
    std::vector<NChar> units;
    for (uint64_t n = 0; keys.size() < count; ++n) {
        std::string key = "key" + std::to_string(n);
        units.assign(key.begin(), key.end());
        if ((NStringHashUnits(units.data(), units.size()) & mask) == 0)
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
    // 4096 keys whose hashes agree in their low 9 bits: taken straight from
    // those bits, the 8192 buckets of a table of 4096 keys would leave them
    // 16 buckets, chains of 256.
    std::vector<std::string> keys = collidingKeys(4096, 9);
    ASSERT_EQ(keys.size(), 4096u);
    uint64_t low = 0;
    for (const std::string& key : keys) {
        uint64_t hash = collisionString(key)->hash() & 0x1FF;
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
