#include "platform/ui/NUiCommandReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        // A control known by a label with blanks: the rest of the line
        // names it (the renderer refuses a name nothing shows).
        { "click MainWindow Check  proxy \t", true, Kind::Click, "MainWindow", "Check  proxy", "", 0, "" },
        { "type MainWindow m_field", false, Kind::None, "", "", "", 0, "usage: type WINDOW CONTROL TEXT" },
        { "dump now", false, Kind::None, "", "", "", 0, "dump takes no argument" },
        { "choose SettingsEditor m_toolbar Network", true, Kind::Choose, "SettingsEditor", "m_toolbar", "Network", 0,
            "" },
        { "choose S m_selector 1 week", true, Kind::Choose, "S", "m_selector", "1 week", 0, "" },
        { "clear S m_field", true, Kind::Clear, "S", "m_field", "", 0, "" },
        { "erase S m_field", true, Kind::Erase, "S", "m_field", "", 1, "" },
        { "erase S m_field 3", true, Kind::Erase, "S", "m_field", "", 3, "" },
        { "return S m_field", true, Kind::Return, "S", "m_field", "", 0, "" },
        { "escape S m_field", true, Kind::Escape, "S", "m_field", "", 0, "" },
        { "help", true, Kind::Help, "", "", "", 0, "" },
        { "help SettingsEditor", true, Kind::Help, "SettingsEditor", "", "", 0, "" },
        { "choose S m_toolbar", false, Kind::None, "", "", "", 0, "usage: choose WINDOW CONTROL ITEM" },
        { "clear S m_field now", true, Kind::Clear, "S", "m_field now", "", 0, "" },
        { "erase S m_field 0", false, Kind::None, "", "", "", 0, "erase takes a count from 1 to 1000" },
        { "erase S m_field 1001", false, Kind::None, "", "", "", 0, "erase takes a count from 1 to 1000" },
        { "erase S m_field x", false, Kind::None, "", "", "", 0, "erase takes a count from 1 to 1000" },
        { "erase S m_field 99999999999999999999", false, Kind::None, "", "", "", 0,
            "erase takes a count from 1 to 1000" },
        { "erase S m_field 2 2", false, Kind::None, "", "", "", 0, "usage: erase WINDOW CONTROL [COUNT]" },
        { "return S", false, Kind::None, "", "", "", 0, "usage: return WINDOW CONTROL" },
        { "help A B", false, Kind::None, "", "", "", 0, "usage: help [WINDOW]" },
        { "Click MainWindow x", false, Kind::None, "", "", "", 0, "unknown command: Click (help lists the commands)" },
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

// The full-screen renderer names a control by its number; "dump" is for
// plain lines only.
TEST(NUiCommandReaderTest, NumberedTargets)
{
    using Kind = NUiCommand::Kind;
    using Targets = NUiCommandReader::Targets;
    struct Case {
        std::string line;
        bool accepted;
        Kind kind;
        const char* control;
        const char* text;
        int64_t code;
        const char* error;
    };
    const Case cases[] = {
        { "click 4", true, Kind::Click, "4", "", 0, "" },
        { "choose 3 1 week", true, Kind::Choose, "3", "1 week", 0, "" },
        { "erase 7 4", true, Kind::Erase, "7", "", 4, "" },
        { "return 7", true, Kind::Return, "7", "", 0, "" },
        { "help", true, Kind::Help, "", "", 0, "" },
        { "help MainWindow", false, Kind::None, "", "", 0, "usage: help" },
        { "clear m_field", false, Kind::None, "", "", 0, "usage: clear N" },
        { "clear 1234567", false, Kind::None, "", "", 0, "usage: clear N" },
        { "type 2", false, Kind::None, "", "", 0, "usage: type N TEXT" },
        { "dump", false, Kind::None, "", "", 0, "unknown command: dump (help lists the commands)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NUiCommand command;
        std::string error;
        EXPECT_EQ(NUiCommandReader::parse(c.line, command, error, Targets::Number), c.accepted);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.window, "");
        EXPECT_EQ(command.control, c.control);
        EXPECT_EQ(command.text, c.text);
        EXPECT_EQ(command.code, c.code);
        if (!c.accepted)
            EXPECT_EQ(error, c.error);
    }

    // Help lists every command each way, "dump" only for plain lines.
    for (Targets targets : { Targets::WindowAndControl, Targets::Number }) {
        std::vector<std::string> lines;
        NUiCommandReader::helpLines(targets, lines);
        std::string all = "\n";
        for (const std::string& line : lines)
            all += line + "\n";
        for (const char* verb : { "click", "type", "choose", "clear", "erase", "return", "escape", "alert", "help",
                 "quit" })
            EXPECT_NE(all.find(std::string("\n") + verb + " "), std::string::npos) << verb << "\n" << all;
        EXPECT_EQ(all.find("\ndump ") != std::string::npos, targets == Targets::WindowAndControl);
    }
}

} // namespace
