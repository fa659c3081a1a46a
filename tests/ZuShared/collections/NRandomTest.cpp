#include "ZuShared/collections/NRandom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "tests/support/NDescriptorsInUse.h"

namespace {

TEST(NRandom, PseudoRandomValuesAreInRangeAndSeedable)
{
    std::set<int32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        int32_t value = NRandom::random();
        ASSERT_GE(value, 0);
        seen.insert(value);
    }
    EXPECT_GT(seen.size(), 990u);

    NRandom::seed(42);
    std::vector<int32_t> first;
    for (int i = 0; i < 8; ++i)
        first.push_back(NRandom::random());
    NRandom::seed(42);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(NRandom::random(), first[size_t(i)]);
    NRandom::seedFromTime();
}

TEST(NRandom, SystemRandomBytesFillTheBuffer)
{
    // Two large draws never agree and neither stays as it was.
    std::vector<uint8_t> a(4096, 0);
    std::vector<uint8_t> b(4096, 0);
    ASSERT_EQ(NRandom::systemRandomBytes(a.data(), a.size()), 0);
    ASSERT_EQ(NRandom::systemRandomBytes(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(4096, 0));
    // The tail is filled too: 2048 random bytes take most of the 256 values.
    std::set<uint8_t> values(a.begin() + 2048, a.end());
    EXPECT_GT(values.size(), 200u);

    EXPECT_EQ(NRandom::systemRandomBytes(nullptr, 0), 0);
}

// With every descriptor of the process in use (a flood of connections),
// system random bytes still come: session tokens and keys are made then.
TEST(NRandom, SystemRandomBytesNeedNoDescriptor)
{
    bool full = false;
    std::vector<uint8_t> bytes(64, 0);
    int32_t result = -1;
    ASSERT_NO_FATAL_FAILURE(withEveryDescriptorInUse(
        [&] { result = NRandom::systemRandomBytes(bytes.data(), bytes.size()); }, &full));
    EXPECT_TRUE(full) << "a descriptor was still free";
    EXPECT_EQ(result, 0);
    EXPECT_NE(bytes, std::vector<uint8_t>(64, 0));
}

} // namespace
