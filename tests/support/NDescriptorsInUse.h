#pragma once

// Runs code with every descriptor of this process in use, as under a flood
// of connections: the soft limit on open descriptors is lowered to one above
// the highest descriptor open, and the numbers below it still free are taken
// by /dev/null. The numbers and the limit are given back afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

// Runs `work` with every descriptor in use; `full`, when given, tells
// whether no descriptor was left free while it ran. Call it under
// ASSERT_NO_FATAL_FAILURE: a limit that cannot be read or set fails the test.
template <typename Work>
void withEveryDescriptorInUse(Work&& work, bool* full = nullptr)
{
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            highest = fd;
    }
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (full)
        *full = opened < 0;
    work();
    if (opened >= 0)
        close(opened);
    for (int fd : fillers)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}
