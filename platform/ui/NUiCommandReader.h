#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One command of a renderer's input, read from one line. A control is
// named by WINDOW CONTROL (the plain renderer: the window's name, the
// control's outlet name) or by its number N on the screen (the full-screen
// renderer):
//     click TARGET                  a button, radio button, check box or link
//     type TARGET TEXT              TEXT typed at the end of a field
//     choose TARGET ITEM            a pop-up's or a toolbar's item, by its
//                                   text or its position (1 first)
//     clear TARGET                  a field emptied
//     erase TARGET [COUNT]          the field's last COUNT characters deleted (1)
//     return TARGET                 Return pressed in a field
//     escape WINDOW [CONTROL]       Escape pressed in a field, or in the
//                                   window (the full-screen renderer:
//                                   escape [N], the focused window)
//     close WINDOW                  the window's close button (the
//                                   full-screen renderer: close, the
//                                   focused window)
//     reopen                        the application opened again, as a
//                                   click on its icon does
//     alert N                       (1 default, 0 alternate, -1 other)
//     help [WINDOW]                 every command; with WINDOW (plain only)
//                                   that window's controls by name
//     dump
//     quit
// TEXT and ITEM are the rest of the line and may hold blanks. Words are
// separated by blanks or tabs; a window and a control name hold no blank.
// A control may also be named by the label it shows (a button's title, a
// link's text); for click, clear and return, where nothing follows it, the
// rest of the line names it, blanks and all.
// A line that is empty or only blanks is no command. Anything else is
// refused with a message that names what is wrong; nothing from the line
// is trusted for its length (a line longer than kMostLineBytes is refused).
struct NUiCommand {
    enum class Kind : uint8_t {
        None,
        Click,
        Type,
        Choose,
        Clear,
        Erase,
        Return,
        Escape,
        Close,
        Reopen,
        Alert,
        Help,
        Dump,
        Quit,
    };
    Kind kind = Kind::None;
    std::string window;
    // The control's name, or its number as typed; empty for an escape in
    // the window itself.
    std::string control;
    std::string text;
    // The alert's answer, or how many characters erase deletes.
    int64_t code = 0;
};

class NUiCommandReader {
public:
    static constexpr size_t kMostLineBytes = 4096;
    // The most characters one erase deletes.
    static constexpr int64_t kMostErased = 1000;

    // How commands name a control.
    enum class Targets : uint8_t { WindowAndControl, Number };

    // True with the command in `out` (Kind::None for an empty line); false
    // with the reason in `error`.
    static bool parse(const std::string& line, NUiCommand& out, std::string& error,
        Targets targets = Targets::WindowAndControl);
    // Every command with what it does, one line each, for `help`; a
    // renderer's own short forms (usage, what it does) come first.
    static void helpLines(Targets targets, std::vector<std::string>& out,
        const std::vector<std::pair<std::string, std::string>>& shortForms = {});
};
