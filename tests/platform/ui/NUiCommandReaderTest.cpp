#include "platform/ui/NUiCommandReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NUiCommandReaderTest, ReadsEachCommandAndRefusesMalformedOnes)
{
    using Kind = NUiCommand::Kind;
    struct Case {
        std::string line;
        bool accepted;
        Kind kind;
        const char* window;
        const char* control;
        const char* text;
        int64_t code;
        const char* error;
    };
    const Case cases[] = {
        { "click MainWindow m_accessCodeCopyButton", true, Kind::Click, "MainWindow", "m_accessCodeCopyButton", "", 0, "" },
        { "  click\tQVAConnectionsInformer  row1.disconnect  ", true, Kind::Click, "QVAConnectionsInformer",
            "row1.disconnect", "", 0, "" },
        { "type Settings m_password two words ", true, Kind::Type, "Settings", "m_password", "two words ", 0, "" },
        { "alert 1", true, Kind::Alert, "", "", "", 1, "" },
        { "alert 0", true, Kind::Alert, "", "", "", 0, "" },
        { "alert -1\r", true, Kind::Alert, "", "", "", -1, "" },
        { "dump", true, Kind::Dump, "", "", "", 0, "" },
        { "quit", true, Kind::Quit, "", "", "", 0, "" },
        { "", true, Kind::None, "", "", "", 0, "" },
        { " \t ", true, Kind::None, "", "", "", 0, "" },
        { "alert 2", false, Kind::None, "", "", "", 0, "alert answer must be 1, 0 or -1" },
        { "alert", false, Kind::None, "", "", "", 0, "usage: alert N" },
        { "alert 1 1", false, Kind::None, "", "", "", 0, "usage: alert N" },
        { "click MainWindow", false, Kind::None, "", "", "", 0, "usage: click WINDOW CONTROL" },
        { "click MainWindow a b", false, Kind::None, "", "", "", 0, "usage: click WINDOW CONTROL" },
        { "type MainWindow m_field", false, Kind::None, "", "", "", 0, "usage: type WINDOW CONTROL TEXT" },
        { "dump now", false, Kind::None, "", "", "", 0, "dump takes no argument" },
        { "Click MainWindow x", false, Kind::None, "", "", "", 0, "unknown command: Click" },
        { "click Main\x1b[2JWindow x", false, Kind::None, "", "", "", 0, "control character in command" },
        { "type W c " + std::string(5000, 'x'), false, Kind::None, "", "", "", 0, "line too long" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        NUiCommand command;
        std::string error;
        EXPECT_EQ(NUiCommandReader::parse(c.line, command, error), c.accepted);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.window, c.window);
        EXPECT_EQ(command.control, c.control);
        EXPECT_EQ(command.text, c.text);
        EXPECT_EQ(command.code, c.code);
        if (!c.accepted)
            EXPECT_EQ(error, c.error);
    }
}

} // namespace
