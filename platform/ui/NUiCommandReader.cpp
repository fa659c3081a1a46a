#include "platform/ui/NUiCommandReader.h"

#include <vector>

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

} // namespace

bool NUiCommandReader::parse(const std::string& line, NUiCommand& out, std::string& error)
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
    std::string verb = commandWord(trimmed, at);

    if (verb == "dump" || verb == "quit") {
        if (at != trimmed.size()) {
            error = verb + " takes no argument";
            return false;
        }
        out.kind = verb == "dump" ? NUiCommand::Kind::Dump : NUiCommand::Kind::Quit;
        return true;
    }
    if (verb == "alert") {
        std::string number = commandWord(trimmed, at);
        if (number.empty() || at != trimmed.size()) {
            error = "usage: alert N";
            return false;
        }
        if (number == "1")
            out.code = 1;
        else if (number == "0")
            out.code = 0;
        else if (number == "-1")
            out.code = -1;
        else {
            error = "alert answer must be 1, 0 or -1";
            return false;
        }
        out.kind = NUiCommand::Kind::Alert;
        return true;
    }
    if (verb == "click" || verb == "type") {
        out.window = commandWord(trimmed, at);
        out.control = commandWord(trimmed, at);
        if (out.window.empty() || out.control.empty()) {
            error = "usage: " + verb + (verb == "click" ? " WINDOW CONTROL" : " WINDOW CONTROL TEXT");
            out = NUiCommand();
            return false;
        }
        if (verb == "click") {
            if (at != trimmed.size()) {
                error = "usage: click WINDOW CONTROL";
                out = NUiCommand();
                return false;
            }
            out.kind = NUiCommand::Kind::Click;
            return true;
        }
        out.text = trimmed.substr(at);
        if (out.text.empty()) {
            error = "usage: type WINDOW CONTROL TEXT";
            out = NUiCommand();
            return false;
        }
        out.kind = NUiCommand::Kind::Type;
        return true;
    }
    error = "unknown command: " + verb.substr(0, 32);
    return false;
}
