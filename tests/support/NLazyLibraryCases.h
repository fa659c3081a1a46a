#pragma once

// The cases every library opened at first use answers: the installed
// library loads with every call looked up; a missing file, a library without
// the calls and no file named are refused, `why` saying what is missing, and
// leave no call behind.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/object/NResult.h"
#include "ZuShared/system/LazyLibrary.h"

// A library file no system has.
constexpr const char* kNLazyLibraryMissingFile = "libzu-missing-for-test.so.1";

// `present(calls)` lists, for each call of the table, whether it is set.
template<typename Calls, typename Present>
void NExpectLazyLibraryCases(const char* firstCall, Present present)
{
    struct Case {
        const char* name;
        const char* file;
        int32_t code;
        std::string why;
    };
    const Case cases[] = {
        { "the installed library", Calls::kFile, kNResultOK, "" },
        { "no library", kNLazyLibraryMissingFile, kNResultNotFound, kNLazyLibraryMissingFile },
        { "a library without the calls", "libz.so.1", kNResultNotFound, std::string("libz.so.1 has no ") + firstCall },
        { "no file named", nullptr, kNResultNotFound, "no library named" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        std::string why;
        EXPECT_EQ(Calls::load(c.file, calls, why).m_code, c.code);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        std::vector<bool> set = present(calls);
        ASSERT_FALSE(set.empty());
        for (size_t i = 0; i < set.size(); ++i)
            EXPECT_EQ(set[i], c.code == kNResultOK) << "call " << i;
    }
    std::string why;
    EXPECT_NE(Calls::shared(why), nullptr) << why;
}

// NExpectLazyLibraryCases for the table `Calls` whose calls `FUNCTIONS(F)`
// lists, the first of them `firstCall`.
#define N_LAZY_LIBRARY_TEST_PRESENT(name) set.push_back(calls.name != nullptr);
#define N_EXPECT_LAZY_LIBRARY_CASES(Calls, FUNCTIONS, firstCall)       \
    NExpectLazyLibraryCases<Calls>(firstCall, [](const Calls& calls) { \
        std::vector<bool> set;                                         \
        FUNCTIONS(N_LAZY_LIBRARY_TEST_PRESENT)                         \
        return set;                                                    \
    })

// What the program does without the library of `Calls`: `check()` (the
// failures it saw, empty when every case held) runs in a child process, the
// test program run again for this test alone, where the library is first
// used after it was pointed at a missing file, as on a system without its
// package.
template<typename Calls, typename Check>
void NExpectWithoutLibrary(Check check)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vmac::LazyLibraryUseFileForTest<Calls>(kNLazyLibraryMissingFile);
            std::string failure = check();
            std::string why;
            if (Calls::shared(why))
                failure += "; the library was loaded before the test could point it at a missing file";
            else if (why.find(kNLazyLibraryMissingFile) == std::string::npos)
                failure += "; the library was not missing but " + why;
            if (!failure.empty())
                std::fprintf(stderr, "%s\n", failure.c_str());
            std::fflush(stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// NExpectWithoutLibrary for a library whose loader is not such a table (it
// names its file itself): `useFile(file)` points it at a missing file, in
// the child process before `check()`, which must itself see that the
// library was missing (its log line names the file given).
template<typename UseFile, typename Check>
void NExpectWithoutLibraryFile(UseFile useFile, Check check)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            useFile(kNLazyLibraryMissingFile);
            std::string failure = check();
            if (!failure.empty())
                std::fprintf(stderr, "%s\n", failure.c_str());
            std::fflush(stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The line a program without the library logs, after `unavailable`: "FILE
// could not be loaded (why); install PACKAGE and start the host again", for
// the file `file` that was pointed at kNLazyLibraryMissingFile.
inline std::string NLazyLibraryMissingLine(const char* unavailable, const char* file, const char* package)
{
    return std::string(unavailable) + ": " + file + " could not be loaded (" + kNLazyLibraryMissingFile
        + ": cannot open shared object file: No such file or directory); install " + package
        + " and start the host again";
}

// How many times `line` is in `text`.
inline size_t NLazyLibraryCount(const std::string& text, const std::string& line)
{
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}
