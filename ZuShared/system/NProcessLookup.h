#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Processes by their command name: the kernel's short name of a process
// (/proc/<pid>/comm), which Linux cuts to 15 bytes. A name is compared on its
// first 15 bytes for that reason, so a longer name still finds its process,
// and two names that agree on those bytes cannot be told apart.
//
// Not for a signal handler or a crash path: reading the process list goes
// through opendir and readdir, which allocate and take the C library's locks.

constexpr size_t kNProcessNameLength = 15;

// Finds every process whose command name equals `name` in its first 15
// bytes. Answers 0 when at least one was found, -1 when none, -2 for a null
// name, array or count or a capacity of 0, -3 when the process list cannot
// be read (errno in `error` when given), -5 when a further match found the
// array already full. The array and the count are cleared first; `error` is
// set to 0 unless the list cannot be read.
int32_t findProcessIdsByName(const char* name, pid_t* pids, size_t capacity, size_t* count, int* error);

// The process id when exactly one process has the name; -1 when none does,
// when several do, or on any failure.
pid_t findProcessIdByName(const char* name);

// The process's command name as a new C string (free() it), or null when the
// process does not exist or cannot be read.
char* processNameForPid(pid_t pid);

// Processes that run outside the kernel's list: those of a machine the
// process hosts (the virtual Mac). Their ids must not collide with real ones.
// `find` adds the ids of the source's processes named `name` (compared on
// kNProcessNameLength bytes) to `pids` from `*count` on, up to `capacity`,
// and answers false when a match found the array full; `nameOf` answers a
// new C string (free() it) or null. Both may be called from any thread.
struct NProcessSource {
    bool (*find)(const char* name, pid_t* pids, size_t capacity, size_t* count);
    char* (*nameOf)(pid_t pid);
};

// Installs the source the lookups above consult after /proc (null: none).
void setNProcessSource(const NProcessSource* source);
