#include "ZuShared/system/NProcessLookup.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Child processes that take a command name and wait until the test ends
// them. The name is set before the parent hears from the child, so a lookup
// made after start() sees it.
class NamedChildren {
public:
    ~NamedChildren() { stop(); }

    pid_t start(const std::string& name)
    {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(release[1]);
            // Only the parent may hold a sibling's release end, or that
            // sibling would never see it closed.
            for (const Child& sibling : m_children)
                close(sibling.release);
            prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            // Ends when the parent closes its end, or dies.
            while (read(release[0], &byte, 1) > 0) { }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char byte = 0;
        bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (!started) {
            close(release[1]);
            return -1;
        }
        m_children.push_back({ pid, release[1] });
        return pid;
    }

    void stop()
    {
        for (const Child& child : m_children)
            close(child.release);
        for (const Child& child : m_children) {
            int status = 0;
            waitpid(child.pid, &status, 0);
        }
        m_children.clear();
    }

private:
    struct Child {
        pid_t pid;
        int release;
    };
    std::vector<Child> m_children;
};

// A name no other process on the machine carries.
std::string uniqueName(const char* stem)
{
    return std::string(stem) + std::to_string(getpid());
}

TEST(NProcessLookup, OwnNameMatchesProc)
{
    std::ifstream file("/proc/self/comm");
    std::string expected;
    std::getline(file, expected);
    char* name = processNameForPid(getpid());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), expected);
    std::free(name);

    EXPECT_EQ(processNameForPid(0), nullptr);
    EXPECT_EQ(processNameForPid(-1), nullptr);
    EXPECT_EQ(processNameForPid(0x7FFFFFF0), nullptr);
}

TEST(NProcessLookup, ExactlyOneMatchGivesItsId)
{
    std::string name = uniqueName("zuone");
    NamedChildren children;
    pid_t child = children.start(name);
    ASSERT_GT(child, 0);
    EXPECT_EQ(findProcessIdByName(name.c_str()), child);
    char* childName = processNameForPid(child);
    ASSERT_NE(childName, nullptr);
    EXPECT_EQ(std::string(childName), name);
    std::free(childName);
    // A prefix of the name is another name.
    EXPECT_EQ(findProcessIdByName(name.substr(0, name.size() - 1).c_str()), -1);
}

TEST(NProcessLookup, TwoMatchesAreNoAnswer)
{
    std::string name = uniqueName("zutwo");
    NamedChildren children;
    pid_t first = children.start(name);
    pid_t second = children.start(name);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(findProcessIdByName(name.c_str()), -1);

    pid_t pids[2] = { 7, 7 };
    size_t count = 9;
    int error = 5;
    ASSERT_EQ(findProcessIdsByName(name.c_str(), pids, 2, &count, &error), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(error, 0);
    std::vector<pid_t> found(pids, pids + 2);
    std::sort(found.begin(), found.end());
    std::vector<pid_t> expected { std::min(first, second), std::max(first, second) };
    EXPECT_EQ(found, expected);

    // Room for one: the second match finds the array full.
    pid_t one = 0;
    EXPECT_EQ(findProcessIdsByName(name.c_str(), &one, 1, &count, nullptr), -5);
    EXPECT_EQ(count, 1u);
}

TEST(NProcessLookup, LongNamesMatchOnTheirFirstFifteenBytes)
{
    // The kernel keeps 15 bytes of a longer name, so the full name, as a
    // caller knows it, must still find the process.
    std::string name = uniqueName("zulongname");
    while (name.size() < 20)
        name += 'x';
    NamedChildren children;
    pid_t child = children.start(name);
    ASSERT_GT(child, 0);
    char* kept = processNameForPid(child);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(kept), name.substr(0, kNProcessNameLength));
    std::free(kept);
    EXPECT_EQ(findProcessIdByName(name.c_str()), child);
    EXPECT_EQ(findProcessIdByName(name.substr(0, kNProcessNameLength).c_str()), child);
    EXPECT_EQ(findProcessIdByName(name.substr(0, kNProcessNameLength - 1).c_str()), -1);
}

TEST(NProcessLookup, BadArgumentsAndNoMatch)
{
    pid_t pids[2] = { 3, 3 };
    size_t count = 4;
    EXPECT_EQ(findProcessIdsByName(nullptr, pids, 2, &count, nullptr), -2);
    EXPECT_EQ(findProcessIdsByName("x", nullptr, 2, &count, nullptr), -2);
    EXPECT_EQ(findProcessIdsByName("x", pids, 2, nullptr, nullptr), -2);
    EXPECT_EQ(findProcessIdsByName("x", pids, 0, &count, nullptr), -2);

    std::string absent = uniqueName("zunone");
    EXPECT_EQ(findProcessIdsByName(absent.c_str(), pids, 2, &count, nullptr), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(pids[0], 0);
    EXPECT_EQ(pids[1], 0);
    EXPECT_EQ(findProcessIdByName(absent.c_str()), -1);
    EXPECT_EQ(findProcessIdByName(nullptr), -1);
}

} // namespace
