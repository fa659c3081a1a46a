#pragma once

#include <vector>

// One sub-command of ntool. Commands register themselves from a static
// initialiser: NToolCommandRegistration r { "name", "usage", run };
struct NToolCommand {
    const char* name;
    const char* usage;
    int (*run)(int argc, char** argv); // argv[0] is the command's name
};

std::vector<NToolCommand>& NToolCommands();

struct NToolCommandRegistration {
    NToolCommandRegistration(const char* name, const char* usage, int (*run)(int, char**))
    {
        NToolCommands().push_back({ name, usage, run });
    }
};
