#include "ZuShared/system/NProcessLookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel keeps 15 bytes and a zero; room for a newline and more.
constexpr size_t kCommBufferSize = 32;

// Reads /proc/<pid>/comm without its newline. False when the process is gone
// or unreadable.
bool readProcessComm(pid_t pid, char* buffer, size_t size)
{
    if (pid <= 0)
        return false;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    do {
        n = read(fd, buffer, size - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return false;
    size_t length = size_t(n);
    if (buffer[length - 1] == '\n')
        --length;
    buffer[length] = 0;
    return true;
}

// A /proc entry that names a process: decimal digits only, above 0.
pid_t processIdFromEntryName(const char* name)
{
    if (!*name)
        return 0;
    long value = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        value = value * 10 + (*c - '0');
        if (value > 0x7FFFFFFF)
            return 0;
    }
    return pid_t(value);
}

std::atomic<const NProcessSource*> s_processSource { nullptr };

} // namespace

void setNProcessSource(const NProcessSource* source)
{
    s_processSource.store(source);
}

int32_t findProcessIdsByName(const char* name, pid_t* pids, size_t capacity, size_t* count, int* error)
{
    if (!name || !pids || !count || capacity == 0)
        return -2;
    std::memset(pids, 0, capacity * sizeof *pids);
    *count = 0;
    if (error)
        *error = 0;
    DIR* processes = opendir("/proc");
    if (!processes) {
        if (error)
            *error = errno;
        return -3;
    }
    int32_t answer = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(processes);
        if (!entry) {
            if (errno) {
                if (error)
                    *error = errno;
                answer = -3;
            }
            break;
        }
        pid_t pid = processIdFromEntryName(entry->d_name);
        char comm[kCommBufferSize];
        // A process that ended since the listing is simply not there.
        if (!pid || !readProcessComm(pid, comm, sizeof comm))
            continue;
        if (std::strncmp(comm, name, kNProcessNameLength) != 0)
            continue;
        if (*count == capacity) {
            answer = -5;
            break;
        }
        pids[(*count)++] = pid;
    }
    closedir(processes);
    const NProcessSource* source = s_processSource.load();
    if (answer == 0 && source && source->find && !source->find(name, pids, capacity, count))
        answer = -5;
    if (answer < 0)
        return answer;
    return *count ? 0 : -1;
}

pid_t findProcessIdByName(const char* name)
{
    pid_t pid = 0;
    size_t count = 0;
    if (findProcessIdsByName(name, &pid, 1, &count, nullptr) != 0 || count != 1)
        return -1;
    return pid;
}

char* processNameForPid(pid_t pid)
{
    char comm[kCommBufferSize];
    if (readProcessComm(pid, comm, sizeof comm))
        return strdup(comm);
    const NProcessSource* source = s_processSource.load();
    return source && source->nameOf ? source->nameOf(pid) : nullptr;
}
