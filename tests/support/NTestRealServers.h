#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// Whether the run asks for every real server the tests start (Xvfb, xclip,
// pulseaudio, paplay, opusdec): scripts/test sets ZU_REQUIRE_REAL_SERVERS,
// so that a machine without one fails instead of passing without the
// tests that need it.
inline bool NTestRealServersRequired()
{
    const char* required = std::getenv("ZU_REQUIRE_REAL_SERVERS");
    return required && required[0] && required[0] != '0';
}

// In a test or its SetUp: a real server the test needs is missing (`why`):
// the test is skipped, or fails when the run requires real servers.
#define ZU_REAL_SERVER_MISSING(why)                                                                                    \
    do {                                                                                                               \
        if (NTestRealServersRequired())                                                                                \
            GTEST_FAIL() << (why) << " (ZU_REQUIRE_REAL_SERVERS is set)";                                              \
        GTEST_SKIP() << (why);                                                                                         \
    } while (0)
