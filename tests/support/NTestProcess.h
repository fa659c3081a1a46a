#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

// A program a test starts (found on PATH), with standard input from a file
// (or /dev/null) and standard output into a file (or /dev/null), more
// variables in its environment, and stopped by its process id when the
// object goes: SIGTERM, then SIGKILL after five seconds.
class NTestProcess {
public:
    NTestProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
        const std::string& inputPath = {}, const std::string& outputPath = {})
        : m_outputPath(outputPath)
    {
        std::vector<std::string> variables;
        for (char** each = environ; *each; ++each)
            variables.push_back(*each);
        for (const std::string& variable : environment) {
            std::string name = variable.substr(0, variable.find('=') + 1);
            for (std::string& held : variables) {
                if (held.compare(0, name.size(), name) == 0)
                    held.clear();
            }
            variables.push_back(variable);
        }
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            if (!variable.empty())
                envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> copied = arguments;
        std::vector<char*> argv;
        for (std::string& argument : copied)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inputPath.empty() ? "/dev/null" : inputPath.c_str(), O_RDONLY,
            0);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.empty() ? "/dev/null" : outputPath.c_str(),
            O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A group of its own: a program that forks leaves nothing behind.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~NTestProcess() { stop(); }
    NTestProcess(const NTestProcess&) = delete;
    NTestProcess& operator=(const NTestProcess&) = delete;

    bool started() const { return m_pid > 0 || m_ended; }
    pid_t pid() const { return m_pid; }

    // Its exit status once it ended within `seconds`; -1 when it did not.
    int wait(double seconds)
    {
        for (double waited = 0; m_pid > 0; waited += 0.01) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_ended = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (waited >= seconds)
                return -1;
            usleep(10000);
        }
        return m_ended ? m_status : -1;
    }
    bool running() { return m_pid > 0 && wait(0) < 0; }
    // What it wrote to its output file so far.
    std::string output() const
    {
        std::string out;
        if (FILE* file = std::fopen(m_outputPath.c_str(), "rb")) {
            char buffer[65536];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                out.append(buffer, got);
            std::fclose(file);
        }
        return out;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(-m_pid, SIGTERM);
        if (wait(5) < 0) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = -1;
    std::string m_outputPath;
};
