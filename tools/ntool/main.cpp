#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStdErr.h"
#include "tools/ntool/NToolCommand.h"

std::vector<NToolCommand>& NToolCommands()
{
    static std::vector<NToolCommand> commands;
    return commands;
}

namespace {

void printHelp(FILE* out)
{
    std::fprintf(out,
        "usage: ntool COMMAND [ARGUMENTS...]\n"
        "\n"
        "Runs the host's own codecs on standard input or files, so that their\n"
        "results can be compared with outside tools.\n"
        "\n"
        "commands:\n");
    auto commands = NToolCommands();
    std::sort(commands.begin(), commands.end(),
        [](const NToolCommand& a, const NToolCommand& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const NToolCommand& command : commands)
        std::fprintf(out, "  %-12s %s\n", command.name, command.usage);
    if (commands.empty())
        std::fprintf(out, "  (none yet)\n");
    std::fprintf(out, "  %-12s %s\n", "--help", "this text");
}

// Standard output carries the command's result, so log lines (warnings only)
// go to standard error.
void logToStandardError()
{
    NLogger* logger = NLogger::shared();
    logger->removeAllOutputs();
    logger->setStdErrOutput(NMakeObject<NLoggerOutputStdErr>(1));
}

} // namespace

int main(int argc, char** argv)
{
    logToStandardError();
    if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
        printHelp(stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const NToolCommand& command : NToolCommands()) {
        if (std::string_view(argv[1]) == command.name)
            return command.run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "ntool: unknown command \"%s\"\n\n", argv[1]);
    printHelp(stderr);
    return 2;
}
