#include "ZuShared/system/NDLLPosix.h"

#include <gtest/gtest.h>

#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"

TEST(NDLL, OpensLibrariesAndFindsSymbols)
{
    NSmartPtr<NDLLPosix> library;
    NDLLPosix::create(library);
    ASSERT_TRUE(library);
    ASSERT_EQ(library->open(NSTR("libm.so.6")).m_code, 0);
    auto cosine = reinterpret_cast<double (*)(double)>(library->symbol(NSTR("cos")));
    ASSERT_TRUE(cosine);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_FALSE(library->symbol(NSTR("no_such_symbol_here")));
    EXPECT_FALSE(library->symbol(nullptr));

    // The program itself.
    NSmartPtr<NDLLPosix> program;
    NDLLPosix::create(program);
    EXPECT_EQ(program->open(nullptr).m_code, 0);
    EXPECT_TRUE(program->symbol(NSTR("malloc")));
    NSmartPtr<NDLLPosix> empty;
    NDLLPosix::create(empty);
    EXPECT_EQ(empty->open(NSTR("")).m_code, 0);

    NLogCapture log;
    NSmartPtr<NDLLPosix> missing;
    NDLLPosix::create(missing);
    EXPECT_EQ(missing->open(NSTR("/nonexistent/libnothing.so")).m_code, -1);
    EXPECT_TRUE(log.contains("libnothing.so")) << log.text();
    // Without a library the global scope answers.
    EXPECT_TRUE(missing->symbol(NSTR("malloc")));
}
