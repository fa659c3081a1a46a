#include "ZuShared/system/NCPUInfo.h"

#include <gtest/gtest.h>

#include "ZuShared/system/NCPUInfoPosix.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/system/FileTestSupport.h"

using filetest::text;

namespace {

// A processor that answers a given architecture code.
class ServicesFixedCPU : public NCPUInfo {
    N_CLASS(ServicesFixedCPU, NCPUInfo)
public:
    explicit ServicesFixedCPU(int32_t code)
        : m_code(code)
    {
    }
    int32_t architecture() override { return m_code; }
    int32_t m_code;
};

} // namespace

TEST(NCPUInfo, SharedInstanceDescribesThisProcessor)
{
    NSmartPtr<NCPUInfo> first;
    NSmartPtr<NCPUInfo> second;
    NCPUInfo::sharedInstance(first);
    NCPUInfo::sharedInstance(second);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_STREQ(first->className(), "NCPUInfoPosix");
    NSmartPtr<NString> name;
    first->architectureName(name);
#if defined(__x86_64__)
    EXPECT_EQ(first->architecture(), 2);
    EXPECT_EQ(text(name), "x86_64");
    // Every x86-64 processor has MMX, SSE and SSE2.
    EXPECT_TRUE(first->hasMMX());
    EXPECT_TRUE(first->hasSSE());
    EXPECT_TRUE(first->hasSSE2());
    EXPECT_TRUE(first->hasMMXExtensions());
    EXPECT_EQ(first->hasSSE2(), bool(__builtin_cpu_supports("sse2")));
#endif
}

TEST(NCPUInfo, DecodesTheIdentificationLeaves)
{
    constexpr uint32_t mmx = 1u << 23, sse = 1u << 25, sse2 = 1u << 26;
    constexpr uint32_t amdMMXExtensions = 1u << 22, amd3DNowExtensions = 1u << 30, amd3DNow = 1u << 31;
    struct Case {
        const char* name;
        NCPUInfoPosix::Registers registers;
        bool mmx, sse, sse2, mmxExtensions, threeDNow, threeDNowExtensions;
    };
    const Case cases[] = {
        { "no leaves", { 0, mmx | sse | sse2, 0, 0 }, false, false, false, false, false, false },
        // Intel: the extended leaf leaves bit 23 clear (reserved); MMX stays.
        { "intel", { 13, mmx | sse | sse2, 0x80000008, 0 }, true, true, true, true, false, false },
        { "amd", { 13, mmx, 0x80000008, mmx | amdMMXExtensions | amd3DNow | amd3DNowExtensions }, true, false,
            false, true, true, true },
        // SSE2 comes from leaf 1 alone.
        { "sse2 only in the extended leaf", { 1, 0, 0x80000001, sse2 }, false, false, false, false, false, false },
        { "extended leaf too low", { 1, 0, 0x80000000, amd3DNow | mmx }, false, false, false, false, false, false },
        { "extended only", { 0, 0, 0x80000001, mmx | amdMMXExtensions }, true, false, false, true, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NCPUInfoPosix> info = NMakeObject<NCPUInfoPosix>(c.registers);
        EXPECT_EQ(info->hasMMX(), c.mmx);
        EXPECT_EQ(info->hasSSE(), c.sse);
        EXPECT_EQ(info->hasSSE2(), c.sse2);
        EXPECT_EQ(info->hasMMXExtensions(), c.mmxExtensions);
        EXPECT_EQ(info->has3DNow(), c.threeDNow);
        EXPECT_EQ(info->has3DNowExtensions(), c.threeDNowExtensions);
    }
}

TEST(NCPUInfo, ArchitectureNames)
{
    const std::pair<int32_t, const char*> cases[] = {
        { 1, "x86" }, { 2, "x86_64" }, { 3, "ARM" }, { 4, "ARM64" }, { 5, "68k" }, { 0, "Unknown" }, { 6, "Unknown" },
    };
    for (auto [code, name] : cases) {
        NSmartPtr<ServicesFixedCPU> info = NMakeObject<ServicesFixedCPU>(code);
        NSmartPtr<NString> answer;
        info->architectureName(answer);
        EXPECT_EQ(text(answer), name);
        EXPECT_FALSE(info->hasMMX());
    }
}
