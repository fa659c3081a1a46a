#include "ZuShared/system/NCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutput.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/system/FileTestSupport.h"

namespace {

NSmartPtr<NString> commandLineText(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

// A logger of its own, so the options never touch the process's logger.
struct CommandLineRun {
    NSmartPtr<NLogger> logger;
    NSmartPtr<NCommandLine> commandLine = NMakeObject<NCommandLine>();
    std::string console;
    bool recognised = false;

    CommandLineRun() { NLogger::newInstance(logger); }

    void apply(const std::vector<std::string>& arguments, const char* stop = nullptr)
    {
        std::vector<const char*> argv { "/usr/bin/zu" };
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        commandLine->setArguments(int(argv.size()), argv.data());
        testing::internal::CaptureStdout();
        recognised = commandLine->applyLogOptions(logger, stop ? commandLineText(stop).get() : nullptr);
        console = testing::internal::GetCapturedStdout();
    }
    int32_t debugLevel()
    {
        NSmartPtr<NLoggerOutput> output;
        logger->debugOutput(output);
        return output ? output->level() : -100;
    }
    uint64_t outputCount()
    {
        NSmartPtr<NArray> outputs;
        logger->outputs(outputs);
        return outputs->count();
    }
};

TEST(NCommandLine, ParsesTheFourLevelNamesOnly)
{
    struct Case {
        const char* text;
        int32_t answer;
        int32_t level;
    };
    const Case cases[] = {
        { "none", 0, 0 }, { "debug", 0, 3 }, { "warn", 0, 1 }, { "info", 0, 2 },
        { "Debug", -1, 42 }, { "", -1, 42 }, { "error", -1, 42 }, { "debug ", -1, 42 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t level = 42;
        EXPECT_EQ(NCommandLine::parseLogLevel(commandLineText(c.text), level), c.answer);
        EXPECT_EQ(level, c.level);
    }
    int32_t level = 7;
    EXPECT_EQ(NCommandLine::parseLogLevel(nullptr, level), -1);
    EXPECT_EQ(level, 7);
}

TEST(NCommandLine, KeepsProgramPathAndArgumentsInBothForms)
{
    NSmartPtr<NCommandLine> commandLine = NMakeObject<NCommandLine>();
    const char* utf8[] = { "/opt/zu", "--dc", "eu\xC3\xA9", "bad\xFF" };
    commandLine->setArguments(4, utf8);
    NSmartPtr<NString> path;
    commandLine->programPath(path);
    EXPECT_EQ(path->stdString(), "/opt/zu");
    NSmartPtr<NMutableArray> arguments;
    commandLine->arguments(arguments);
    // The argument that is no UTF-8 is skipped.
    ASSERT_EQ(arguments->count(), 2u);
    EXPECT_EQ(static_cast<NString*>(arguments->objectAtIndexNoRetain(1))->stdString(), "eu\xC3\xA9");

    const NChar program[] = { u'/', u'z', 0 };
    const NChar argument[] = { u'-', u'x', 0 };
    const NChar* utf16[] = { program, argument };
    commandLine->setArguments(2, utf16);
    commandLine->arguments(arguments);
    ASSERT_EQ(arguments->count(), 1u);
    EXPECT_EQ(static_cast<NString*>(arguments->objectAtIndexNoRetain(0))->stdString(), "-x");

    commandLine->setArguments(0, utf8);
    commandLine->arguments(arguments);
    commandLine->programPath(path);
    EXPECT_EQ(arguments->count(), 0u);
    EXPECT_FALSE(path);
}

TEST(NCommandLine, LogOptionEdgeCases)
{
    filetest::TemporaryDirectory directory;
    const std::string missing = directory.path() + "/no/such/dir/zu.log";
    struct Case {
        std::vector<std::string> arguments;
        bool recognised;
        std::string console; // every line expected, in order, without time stamps
        int32_t debugLevel;  // the console debug output's level afterwards
    };
    const int32_t initial = 2; // a bad level name sets 3 (debug)
    const Case cases[] = {
        { { "--nloglevel=loud" }, true, "Usage: --nloglevel=[debug|info|warn|none]\n", 3 },
        { { "--nloglevel" }, true, "Usage: --nloglevel=[debug|info|warn|none]\n", initial },
        { { "--nloglevel=" }, true, "Usage: --nloglevel=[debug|info|warn|none]\n", 3 },
        { { "--nloglevel=warn" }, true, "", 1 },
        { { "--nloglevel=none=debug=x" }, true, "", 0 },
        { { "--nlogfile=debug" }, true, "Usage: --nlogfile=[debug|info|warn|none],filename\n", initial },
        { { "--nlogfile=loud," + directory.path() + "/a.log" }, true,
            "Usage: --nlogfile=[debug|info|warn|none],filename\n", initial },
        { { "--nlogfile=debug," + missing }, true,
            "Failed to open " + missing + "\nUsage: --nlogfile=[debug|info|warn|none],filename\n", initial },
        { { "--nlog:stderr" }, true, "loglevel expected\n", initial },
        { { "--nlog:stderr=loud" }, true, "bad argument to --nlog:stderr\n", initial },
        { { "--nlog:stdout" }, true, "loglevel expected\n", initial },
        { { "--nlog:stdout=x" }, true, "bad argument to --nlog:stdout\n", initial },
        { { "--nlog:mutemodule=" }, true, "bad argument to --nlog:mutemodule\n", initial },
        { { "--nlog:mutemodule" }, true, "bad argument to --nlog:mutemodule\n", initial },
        { { "--dc", "eu", "-v" }, false, "", initial },
        { { "--dc", "--nloglevel=warn" }, true, "", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        CommandLineRun run;
        run.logger->setDebugOutputLevel(initial);
        run.apply(c.arguments);
        EXPECT_EQ(run.recognised, c.recognised);
        // Each console line starts with "HH:MM:SS.mmm ".
        std::string lines;
        size_t start = 0;
        while (start < run.console.size()) {
            size_t end = run.console.find('\n', start);
            std::string line = run.console.substr(start, end - start);
            lines += (line.size() > 13 ? line.substr(13) : line) + "\n";
            start = end + 1;
        }
        EXPECT_EQ(lines, c.console);
        EXPECT_EQ(run.debugLevel(), c.debugLevel);
    }
}

TEST(NCommandLine, AppliesFileStreamsAndMutedModules)
{
    filetest::TemporaryDirectory directory;
    const std::string path = directory.path() + "/zu.log";
    CommandLineRun run;
    uint64_t before = run.outputCount();
    run.apply({ "--nlogfile=info," + path, "--nlog:stderr=warn", "--nlog:stdout=none",
        "--nlog:mutemodule=QVAgentServer" });
    EXPECT_TRUE(run.recognised);
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.outputCount(), before + 3);
    NSmartPtr<NLoggerOutput> output;
    run.logger->stdErrOutput(output);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->level(), 1);
    run.logger->stdOutOutput(output);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->level(), 0);

    run.logger->log(2, "QVAgentServer", nullptr, "muted line");
    run.logger->log(2, "QVAgent", nullptr, "kept line");
    run.logger->removeAllOutputs(); // closes the file
    std::string written = filetest::readBytes(path);
    EXPECT_EQ(written.find("muted line"), std::string::npos);
    EXPECT_NE(written.find("kept line"), std::string::npos);
}

TEST(NCommandLine, StopArgumentEndsTheOptions)
{
    CommandLineRun run;
    run.logger->setDebugOutputLevel(3);
    run.apply({ "--nloglevel=warn", "--", "--nloglevel=none" }, "--");
    EXPECT_TRUE(run.recognised);
    EXPECT_EQ(run.debugLevel(), 1);

    CommandLineRun first;
    first.apply({ "--", "--nloglevel=none" }, "--");
    EXPECT_FALSE(first.recognised);
    EXPECT_EQ(first.debugLevel(), 3);
}

TEST(NCommandLine, IsRegisteredUnderItsOwnName)
{
    NSmartPtr<NCommandLine> shared;
    NCommandLine::sharedInstance(shared);
    ASSERT_TRUE(shared);
    NSmartPtr<NCommandLine> again;
    NCommandLine::sharedInstance(again);
    EXPECT_EQ(shared.get(), again.get());
}

} // namespace
