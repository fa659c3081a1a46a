#include "platform/ui/NUiCommandReader.h"

#include <algorithm>
#include <utility>

#define kModule "NUiCommandReader"

namespace {

bool commandBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The next word from `at`, which moves past it and the blanks after it.
std::string commandWord(const std::string& line, size_t& at)
{
    size_t start = at;
    while (at < line.size() && !commandBlank(line[at]))
        ++at;
    std::string word = line.substr(start, at - start);
    while (at < line.size() && commandBlank(line[at]))
        ++at;
    return word;
}

bool commandHasControlBytes(const std::string& text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            return true;
        if (c == 0x7f)
            return true;
    }
    return false;
}

// What follows a command's name.
enum class CommandArguments : uint8_t {
    Nothing,
    Target,
    // A window, and a control in it or not.
    WindowOrTarget,
    TargetAndText,
    TargetAndCount,
    Answer,
    // A window or none.
    Window,
    // A window where commands name windows; none on the full screen (the
    // focused one).
    ShownWindow,
};

struct CommandVerb {
    const char* name;
    NUiCommand::Kind kind;
    CommandArguments arguments;
    const char* rest;  // the usage after the target
    const char* help;
    bool linesOnly;    // only where commands name windows (plain lines)
};

constexpr CommandVerb kCommandVerbs[] = {
    { "click", NUiCommand::Kind::Click, CommandArguments::Target, "",
        "press a button, a radio button or a check box, or follow a link", false },
    { "type", NUiCommand::Kind::Type, CommandArguments::TargetAndText, " TEXT", "type TEXT at the end of a field",
        false },
    { "choose", NUiCommand::Kind::Choose, CommandArguments::TargetAndText, " ITEM",
        "choose a pop-up's or a toolbar's item, by its text or its position (1 first)", false },
    { "clear", NUiCommand::Kind::Clear, CommandArguments::Target, "", "empty a field", false },
    { "erase", NUiCommand::Kind::Erase, CommandArguments::TargetAndCount, " [COUNT]",
        "delete the last character of a field, or the last COUNT", false },
    { "return", NUiCommand::Kind::Return, CommandArguments::Target, "", "press Return in a field", false },
    { "escape", NUiCommand::Kind::Escape, CommandArguments::WindowOrTarget, "",
        "press Escape: in a field it leaves the field; a dialog or sheet with a Cancel button cancels", false },
    { "close", NUiCommand::Kind::Close, CommandArguments::ShownWindow, "",
        "close a window, as its close button does", false },
    { "reopen", NUiCommand::Kind::Reopen, CommandArguments::Nothing, "",
        "open the application again, as a click on its icon does: its main window comes back", false },
    { "alert", NUiCommand::Kind::Alert, CommandArguments::Answer, "",
        "answer the alert showing: 1 its default button, 0 the alternate, -1 the other", false },
    { "help", NUiCommand::Kind::Help, CommandArguments::Window, "", "this list", false },
    { "dump", NUiCommand::Kind::Dump, CommandArguments::Nothing, "", "everything shown, as one JSON line", true },
    { "quit", NUiCommand::Kind::Quit, CommandArguments::Nothing, "", "quit, as the menu's Quit does", false },
};

std::string commandTarget(NUiCommandReader::Targets targets)
{
    return targets == NUiCommandReader::Targets::Number ? "N" : "WINDOW CONTROL";
}

std::string commandUsage(const CommandVerb& verb, NUiCommandReader::Targets targets)
{
    std::string usage = verb.name;
    switch (verb.arguments) {
    case CommandArguments::Nothing:
        break;
    case CommandArguments::Target:
    case CommandArguments::TargetAndText:
    case CommandArguments::TargetAndCount:
        usage += " " + commandTarget(targets) + verb.rest;
        break;
    case CommandArguments::WindowOrTarget:
        usage += targets == NUiCommandReader::Targets::Number ? " [N]" : " WINDOW [CONTROL]";
        break;
    case CommandArguments::Answer:
        usage += " N";
        break;
    case CommandArguments::Window:
        if (targets == NUiCommandReader::Targets::WindowAndControl)
            usage += " [WINDOW]";
        break;
    case CommandArguments::ShownWindow:
        if (targets == NUiCommandReader::Targets::WindowAndControl)
            usage += " WINDOW";
        break;
    }
    return usage;
}

bool commandNumber(const std::string& word)
{
    return !word.empty() && word.size() <= 6 && word.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

bool NUiCommandReader::parse(const std::string& line, NUiCommand& out, std::string& error, Targets targets)
{
    out = NUiCommand();
    if (line.size() > kMostLineBytes) {
        error = "line too long";
        return false;
    }
    std::string trimmed = line;
    if (!trimmed.empty() && trimmed.back() == '\r')
        trimmed.pop_back();
    if (commandHasControlBytes(trimmed)) {
        error = "control character in command";
        return false;
    }
    size_t at = 0;
    while (at < trimmed.size() && commandBlank(trimmed[at]))
        ++at;
    if (at == trimmed.size())
        return true;
    std::string name = commandWord(trimmed, at);
    const CommandVerb* verb = nullptr;
    for (const CommandVerb& candidate : kCommandVerbs) {
        if (name == candidate.name && (!candidate.linesOnly || targets == Targets::WindowAndControl))
            verb = &candidate;
    }
    if (!verb) {
        error = "unknown command: " + name.substr(0, 32) + " (help lists the commands)";
        return false;
    }
    auto refuse = [&](const std::string& why) {
        error = why.empty() ? "usage: " + commandUsage(*verb, targets) : why;
        out = NUiCommand();
        return false;
    };

    switch (verb->arguments) {
    case CommandArguments::Nothing:
        if (at != trimmed.size())
            return refuse(std::string(verb->name) + " takes no argument");
        break;
    case CommandArguments::Answer: {
        std::string number = commandWord(trimmed, at);
        if (number.empty() || at != trimmed.size())
            return refuse("");
        if (number == "1")
            out.code = 1;
        else if (number == "0")
            out.code = 0;
        else if (number == "-1")
            out.code = -1;
        else
            return refuse("alert answer must be 1, 0 or -1");
        break;
    }
    case CommandArguments::Window:
    case CommandArguments::ShownWindow:
        if (targets == Targets::WindowAndControl)
            out.window = commandWord(trimmed, at);
        if (at != trimmed.size())
            return refuse("");
        if (verb->arguments == CommandArguments::ShownWindow && targets == Targets::WindowAndControl
            && out.window.empty())
            return refuse("");
        break;
    case CommandArguments::WindowOrTarget:
        if (targets == Targets::WindowAndControl) {
            out.window = commandWord(trimmed, at);
            if (out.window.empty())
                return refuse("");
        }
        out.control = commandWord(trimmed, at);
        if (at != trimmed.size())
            return refuse("");
        if (targets == Targets::Number && !out.control.empty() && !commandNumber(out.control))
            return refuse("");
        break;
    case CommandArguments::Target:
    case CommandArguments::TargetAndText:
    case CommandArguments::TargetAndCount:
        if (targets == Targets::WindowAndControl)
            out.window = commandWord(trimmed, at);
        if (verb->arguments == CommandArguments::Target && targets == Targets::WindowAndControl) {
            // Nothing follows the control: a label with blanks names it
            // whole ("click SettingsEditor Check proxy").
            size_t end = trimmed.size();
            while (end > at && commandBlank(trimmed[end - 1]))
                --end;
            out.control = trimmed.substr(at, end - at);
            at = trimmed.size();
        } else {
            out.control = commandWord(trimmed, at);
        }
        if (out.control.empty() || (targets == Targets::WindowAndControl && out.window.empty()))
            return refuse("");
        if (targets == Targets::Number && !commandNumber(out.control))
            return refuse("");
        if (verb->arguments == CommandArguments::Target) {
            if (at != trimmed.size())
                return refuse("");
        } else if (verb->arguments == CommandArguments::TargetAndText) {
            out.text = trimmed.substr(at);
            if (out.text.empty())
                return refuse("");
        } else {
            out.code = 1;
            std::string count = commandWord(trimmed, at);
            if (at != trimmed.size())
                return refuse("");
            if (!count.empty()) {
                if (!commandNumber(count) || std::stoll(count) < 1 || std::stoll(count) > kMostErased)
                    return refuse("erase takes a count from 1 to " + std::to_string(kMostErased));
                out.code = std::stoll(count);
            }
        }
        break;
    }
    out.kind = verb->kind;
    return true;
}

void NUiCommandReader::helpLines(Targets targets, std::vector<std::string>& out,
    const std::vector<std::pair<std::string, std::string>>& shortForms)
{
    out.clear();
    std::vector<std::pair<std::string, std::string>> rows = shortForms;
    for (const CommandVerb& verb : kCommandVerbs) {
        if (verb.linesOnly && targets != Targets::WindowAndControl)
            continue;
        std::string help = verb.help;
        if (verb.kind == NUiCommand::Kind::Help && targets == Targets::WindowAndControl)
            help = "this list; with WINDOW, that window's controls by name";
        rows.emplace_back(commandUsage(verb, targets), help);
    }
    size_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.first.size());
    for (const auto& [usage, help] : rows)
        out.push_back(usage + std::string(width - usage.size() + 2, ' ') + help);
}
