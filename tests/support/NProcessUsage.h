#pragma once

// What this process holds at one moment, read from /proc: its threads, its
// resident memory and its open descriptors. Tests check a bound by these,
// not by counting calls.

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

struct NProcessUsage {
    int64_t threads = -1;
    int64_t residentKiB = -1;
    int64_t descriptors = -1;

    static NProcessUsage now()
    {
        NProcessUsage usage;
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status)) {
                long long value = 0;
                if (std::sscanf(line, "Threads: %lld", &value) == 1)
                    usage.threads = value;
                else if (std::sscanf(line, "VmRSS: %lld", &value) == 1)
                    usage.residentKiB = value;
            }
            std::fclose(status);
        }
        if (DIR* folder = opendir("/proc/self/fd")) {
            usage.descriptors = 0;
            while (dirent* entry = readdir(folder))
                usage.descriptors += entry->d_name[0] != '.';
            closedir(folder);
            // The listing's own descriptor.
            --usage.descriptors;
        }
        return usage;
    }
};
