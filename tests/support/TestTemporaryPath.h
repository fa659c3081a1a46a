#pragma once

// Where a test keeps its temporary files: under $TMPDIR, else /tmp.
// scripts/test gives each run a folder of its own there and removes it at
// the end, so that a test killed at its time limit, whose own clean-up never
// runs, leaves nothing behind.

#include <cstdlib>
#include <string>

namespace testpath {

// A pattern for mkdtemp or mkstemp: the temporary folder, "/", the name
// and "-XXXXXX". Its data() is writable, as both want.
inline std::string temporaryPattern(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    std::string folder = base && base[0] ? base : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/" + name + "-XXXXXX";
}

} // namespace testpath
