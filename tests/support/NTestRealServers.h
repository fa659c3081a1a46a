#pragma once

#include <cstdlib>

// Whether the run asks for every outside program the tests start or read
// (Xvfb, xclip, pulseaudio, nginx, the Python peers and oracles, openssl,
// the proxies, network namespaces ...): scripts/test sets
// ZU_REQUIRE_REAL_SERVERS, so that a machine without one, or a peer that
// did not come up in time, fails instead of passing without the tests that
// need it.
inline bool NTestRealServersRequired()
{
    const char* required = std::getenv("ZU_REQUIRE_REAL_SERVERS");
    return required && required[0] && required[0] != '0';
}

// How long a test waits for an outside program it started to listen or say
// it is ready. On a busy machine a Python interpreter took more than 5 s
// to listen; a peer that is not up after this long is missing.
constexpr double kNTestPeerStartSeconds = 60.0;

// In a test, its SetUp or its suite's SetUpTestSuite (which include
// GoogleTest; the support headers that only wait for a peer do not): an outside program
// or facility the test needs is missing or did not come up (`why`, which
// may stream several parts: "no " << name): the test is skipped, or fails
// when the run requires real servers. Every such skip goes through here.
#define ZU_REAL_SERVER_MISSING(why)                                                                                    \
    do {                                                                                                               \
        if (NTestRealServersRequired())                                                                                \
            GTEST_FAIL() << why << " (ZU_REQUIRE_REAL_SERVERS is set)";                                                \
        GTEST_SKIP() << why;                                                                                           \
    } while (0)
