#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A folder of the test program's own under /tmp ("/tmp/PREFIX-XXXXXX"),
// made at the first call and removed with everything in it when the
// program ends, whether its tests passed or not. The path travels in the
// environment, so a death test's child (gtest runs it as the program
// again, or as a fork) and any program a test starts take the same folder
// and leave it to the process that made it.
inline std::string testProgramFolder(const char* prefix)
{
    struct Folder {
        std::string path;
        pid_t owner = 0;
        ~Folder()
        {
            if (owner != getpid() || path.empty())
                return;
            std::error_code error;
            std::filesystem::remove_all(path, error);
        }
    };
    static Folder folder = [prefix] {
        Folder made;
        std::string variable = std::string("ZU_TEST_PROGRAM_FOLDER_") + prefix;
        for (char& c : variable) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        if (const char* inherited = std::getenv(variable.c_str())) {
            made.path = inherited;
            return made;
        }
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return made;
        made.path = pattern;
        made.owner = getpid();
        setenv(variable.c_str(), made.path.c_str(), 1);
        return made;
    }();
    return folder.path;
}
