#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/NTestRealServers.h"

extern char** environ;

// An Xvfb of its own for a test: started on a display number the server
// picks free itself (-displayfd), with the screen and extensions asked for,
// and stopped by its process id when the object goes. started() is false
// (and why() says why) when Xvfb is missing or does not come up.
class NTestXServer {
public:
    explicit NTestXServer(const std::string& screen = "1024x768x24", const std::vector<std::string>& options = {})
    {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            m_why = "no pipe";
            return;
        }
        std::vector<std::string> arguments = { "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
            "-noreset" };
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeEnds[1]);
        if (spawned != 0) {
            m_pid = -1;
            close(pipeEnds[0]);
            m_why = "Xvfb cannot be started (is the xvfb package installed?)";
            return;
        }
        // The server writes its display number once it listens.
        std::string number;
        timespec start {};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            int left = int(kNTestPeerStartSeconds * 1000) - int((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
            pollfd readable { pipeEnds[0], POLLIN, 0 };
            if (left <= 0 || poll(&readable, 1, left) <= 0)
                break;
            char buffer[16];
            ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            number.append(buffer, size_t(got));
            if (number.find('\n') != std::string::npos)
                break;
        }
        close(pipeEnds[0]);
        if (number.empty() || number.find('\n') == std::string::npos) {
            m_why = "Xvfb did not come up";
            stop();
            return;
        }
        m_name = ":" + number.substr(0, number.find('\n'));
    }
    ~NTestXServer() { stop(); }
    NTestXServer(const NTestXServer&) = delete;
    NTestXServer& operator=(const NTestXServer&) = delete;

    bool started() const { return !m_name.empty(); }
    const std::string& why() const { return m_why; }
    // ":N".
    const std::string& name() const { return m_name; }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_name;
    std::string m_why;
};
