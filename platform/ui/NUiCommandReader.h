#pragma once

#include <cstdint>
#include <string>

// One command of the plain renderer's input, read from one line:
//     click WINDOW CONTROL
//     type WINDOW CONTROL TEXT      (TEXT: the rest of the line, may hold blanks)
//     alert N                       (1 default, 0 alternate, -1 other)
//     dump
//     quit
// Words are separated by blanks or tabs; a window and a control name hold
// no blank. A line that is empty or only blanks is no command. Anything else
// is refused with a message that names what is wrong; nothing from the line
// is trusted for its length (a line longer than kMostLineBytes is refused).
struct NUiCommand {
    enum class Kind : uint8_t { None, Click, Type, Alert, Dump, Quit };
    Kind kind = Kind::None;
    std::string window;
    std::string control;
    std::string text;
    int64_t code = 0;
};

class NUiCommandReader {
public:
    static constexpr size_t kMostLineBytes = 4096;

    // True with the command in `out` (Kind::None for an empty line); false
    // with the reason in `error`.
    static bool parse(const std::string& line, NUiCommand& out, std::string& error);
};
