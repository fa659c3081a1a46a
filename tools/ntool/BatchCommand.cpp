// batch: runs many commands in this one process, one case per line of
// standard input, and answers each line with the case's exit status on a
// line of its own as soon as the case is done. A script can so keep one
// ntool running and talk to it case by case, or feed it every case at once.
//
// A line is words as a POSIX shell splits them: blanks separate words,
// 'single quotes' keep everything up to the next one, "double quotes" keep
// all but \" \\ \$ \` (backslash escaped), and a backslash elsewhere keeps
// the next character. A quoted newline continues the case on the next line.
// The first word is the command, the others its arguments, apart from three
// unquoted redirections that each take a path (joined or as the next word):
//   <PATH    standard input of the case (otherwise /dev/null)
//   >PATH    standard output of the case (otherwise discarded)
//   2>PATH   standard error of the case (otherwise batch's standard error)
// A blank line or one starting with # is no case and gets no answer.
//
// The statuses follow the shell's: the command's own, 127 for an unknown
// command, 1 when a redirection cannot be opened, 2 for a line that cannot
// be read. Commands that serve, connect or keep threads are better run on
// their own: a case runs to its end before the next line is read, and a
// case that crashes ends the batch (the script then sees no answer).

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

struct BatchWord {
    std::string text;
    size_t unquotedPrefix = 0; // leading characters that stood outside quotes
};

enum class LineParse { Complete, NeedsMore, Malformed };

// Splits one case into words. NeedsMore when the text ends inside quotes or
// after a backslash: the next line belongs to the same case.
LineParse splitWords(const std::string& text, std::vector<BatchWord>& words)
{
    words.clear();
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i == n)
            break;
        BatchWord word;
        bool quotedYet = false;
        while (i < n && text[i] != ' ' && text[i] != '\t') {
            char c = text[i];
            if (c == '\'') {
                size_t end = text.find('\'', i + 1);
                if (end == std::string::npos)
                    return LineParse::NeedsMore;
                word.text.append(text, i + 1, end - i - 1);
                quotedYet = true;
                i = end + 1;
            } else if (c == '"') {
                ++i;
                for (;;) {
                    if (i == n)
                        return LineParse::NeedsMore;
                    char d = text[i];
                    if (d == '"')
                        break;
                    if (d == '\\' && i + 1 < n && std::strchr("\"\\$`", text[i + 1])) {
                        word.text += text[i + 1];
                        i += 2;
                        continue;
                    }
                    if (d == '\\' && i + 1 == n)
                        return LineParse::NeedsMore;
                    word.text += d;
                    ++i;
                }
                quotedYet = true;
                ++i;
            } else if (c == '\\') {
                if (i + 1 == n)
                    return LineParse::NeedsMore;
                word.text += text[i + 1];
                quotedYet = true;
                i += 2;
            } else {
                word.text += c;
                if (!quotedYet)
                    word.unquotedPrefix = word.text.size();
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    return LineParse::Complete;
}

struct BatchCase {
    std::vector<std::string> arguments;
    std::optional<std::string> input, output, error;
};

// Takes the redirections out of the words. False, with a reason, for a
// redirection without a path or one given twice.
bool parseCase(const std::vector<BatchWord>& words, BatchCase& out, std::string& reason)
{
    for (size_t i = 0; i < words.size(); ++i) {
        const BatchWord& word = words[i];
        std::optional<std::string>* target = nullptr;
        size_t operatorLength = 0;
        if (word.unquotedPrefix >= 2 && word.text.compare(0, 2, "2>") == 0) {
            target = &out.error;
            operatorLength = 2;
        } else if (word.unquotedPrefix >= 1 && word.text[0] == '<') {
            target = &out.input;
            operatorLength = 1;
        } else if (word.unquotedPrefix >= 1 && word.text[0] == '>') {
            target = &out.output;
            operatorLength = 1;
        }
        if (!target) {
            out.arguments.push_back(word.text);
            continue;
        }
        std::string path = word.text.substr(operatorLength);
        if (path.empty()) {
            if (i + 1 == words.size()) {
                reason = "\"" + word.text + "\" without a path";
                return false;
            }
            path = words[++i].text;
        }
        if (path.empty() || target->has_value()) {
            reason = path.empty() ? "an empty path after \"" + word.text + "\"" : "\"" + word.text.substr(0, operatorLength) + "\" given twice";
            return false;
        }
        *target = path;
    }
    if (out.arguments.empty()) {
        reason = "no command";
        return false;
    }
    return true;
}

// Reads lines from a descriptor that no case reads or writes.
class LineReader {
public:
    explicit LineReader(int fd)
        : m_fd(fd)
    {
    }

    // False at the end of the input with nothing left.
    bool next(std::string& line)
    {
        line.clear();
        for (;;) {
            size_t end = m_buffer.find('\n', m_start);
            if (end != std::string::npos) {
                line.assign(m_buffer, m_start, end - m_start);
                m_start = end + 1;
                return true;
            }
            if (m_eof) {
                if (m_start == m_buffer.size())
                    return false;
                line.assign(m_buffer, m_start, std::string::npos);
                m_start = m_buffer.size();
                return true;
            }
            m_buffer.erase(0, m_start);
            m_start = 0;
            char chunk[4096];
            ssize_t got = read(m_fd, chunk, sizeof chunk);
            if (got <= 0)
                m_eof = true;
            else
                m_buffer.append(chunk, size_t(got));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
    size_t m_start = 0;
    bool m_eof = false;
};

// Flushes every stream the commands write through, so that nothing of one
// case lands in the next one's files.
void flushStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// What a case reads and writes, opened before the case starts. Each field is
// a descriptor this object owns, or -1.
struct CaseFiles {
    int input = -1, output = -1, error = -1;
    ~CaseFiles()
    {
        for (int fd : { input, output, error }) {
            if (fd >= 0)
                close(fd);
        }
    }
};

int openFor(const std::optional<std::string>& path, const char* fallback, int flags)
{
    return open(path ? path->c_str() : fallback, flags | O_CLOEXEC, 0644);
}

// Runs one case with its standard streams on the given files; the batch's
// own streams are back in place when it returns.
int runCase(const NToolCommand& command, const BatchCase& batchCase, const CaseFiles& files, int savedError)
{
    std::vector<std::string> arguments = batchCase.arguments;
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    flushStreams();
    dup2(files.input, STDIN_FILENO);
    dup2(files.output, STDOUT_FILENO);
    dup2(files.error >= 0 ? files.error : savedError, STDERR_FILENO);
    // A previous case may have left input buffered or the end-of-file mark
    // set on the streams that read descriptor 0.
    __fpurge(stdin);
    std::clearerr(stdin);
    std::cin.clear();

    int status = command.run(int(arguments.size()), argv.data());
    // As an exit status would be, but a failure never reads as success.
    if (status < 0 || status > 255)
        status = (status & 0xFF) ? (status & 0xFF) : 1;

    flushStreams();
    __fpurge(stdin);
    std::clearerr(stdin);
    std::cin.clear();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(savedError, STDERR_FILENO);
    close(null);
    return status;
}

int batchCommand(int argc, char** argv)
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: ntool batch < CASES\n");
        return 2;
    }
    // The cases' lines and their answers keep descriptors of their own; the
    // standard ones are the cases'.
    int input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    int answers = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int savedError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (input < 0 || answers < 0 || savedError < 0 || null < 0) {
        std::fprintf(stderr, "ntool batch: cannot set up its descriptors\n");
        return 1;
    }
    flushStreams();
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);

    LineReader reader(input);
    std::string line, text;
    std::vector<BatchWord> words;
    unsigned lineNumber = 0;
    bool writeFailed = false;
    while (!writeFailed && reader.next(line)) {
        ++lineNumber;
        unsigned firstLine = lineNumber;
        text = line;
        LineParse parse = splitWords(text, words);
        while (parse == LineParse::NeedsMore && reader.next(line)) {
            ++lineNumber;
            text += '\n';
            text += line;
            parse = splitWords(text, words);
        }
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#')
            continue;

        int status = 2;
        BatchCase batchCase;
        std::string reason;
        if (parse != LineParse::Complete) {
            dprintf(savedError, "ntool batch: line %u: the input ends inside quotes\n", firstLine);
        } else if (!parseCase(words, batchCase, reason)) {
            dprintf(savedError, "ntool batch: line %u: %s\n", firstLine, reason.c_str());
        } else {
            const std::string& name = batchCase.arguments[0];
            const NToolCommand* command = nullptr;
            for (const NToolCommand& candidate : NToolCommands()) {
                if (name == candidate.name && name != "batch")
                    command = &candidate;
            }
            // What is said about a case goes where its messages go.
            CaseFiles files;
            if (batchCase.error)
                files.error = openFor(batchCase.error, nullptr, O_WRONLY | O_CREAT | O_TRUNC);
            int messages = files.error >= 0 ? files.error : savedError;
            if (batchCase.error && files.error < 0) {
                dprintf(messages, "ntool batch: line %u: cannot open a redirection: %s\n", firstLine, std::strerror(errno));
                status = 1;
            } else if (!command) {
                dprintf(messages, "ntool batch: line %u: unknown command \"%s\"\n", firstLine, name.c_str());
                status = 127;
            } else if ((files.input = openFor(batchCase.input, "/dev/null", O_RDONLY)) < 0
                || (files.output = openFor(batchCase.output, "/dev/null", O_WRONLY | O_CREAT | O_TRUNC)) < 0) {
                dprintf(messages, "ntool batch: line %u: cannot open a redirection: %s\n", firstLine, std::strerror(errno));
                status = 1;
            } else {
                status = runCase(*command, batchCase, files, savedError);
            }
        }
        std::string answer = std::to_string(status) + "\n";
        writeFailed = !NToolBytes::writeAll(answers, answer.data(), answer.size());
    }
    close(input);
    close(answers);
    close(savedError);
    return writeFailed ? 1 : 0;
}

NToolCommandRegistration gBatch { "batch", "many commands in one process, one per line of standard input", batchCommand };

} // namespace
