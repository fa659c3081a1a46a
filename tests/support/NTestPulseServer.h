#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/NTestProcess.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

// A PulseAudio daemon of its own for a test: user mode, no hardware, one
// null sink (`sink`, "ZuTest" for people) at `rate` as the default, its
// socket, runtime and home in a folder of its own under /tmp, which goes
// with the object, as does the daemon (stopped by its process id).
// started() is false (why() says why) when pulseaudio is missing or does
// not come up. `server()` is its address for libpulse
// ("unix:/tmp/.../native").
class NTestPulseServer {
public:
    explicit NTestPulseServer(const std::string& sink = "zu_test", unsigned rate = 48000, const std::string& at = {})
        : m_sink(sink)
    {
        std::string pattern = testpath::temporaryPattern("zu-pulse");
        if (!mkdtemp(pattern.data())) {
            m_why = "no folder";
            return;
        }
        m_folder = pattern;
        m_socket = at.empty() ? m_folder + "/native" : at;
        for (const char* sub : { "/runtime", "/home", "/config" })
            mkdir((m_folder + sub).c_str(), 0700);
        std::ofstream(m_folder + "/zu.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                           << m_socket << "\n"
                                           << "load-module module-null-sink sink_name=" << sink << " rate=" << rate
                                           << " sink_properties=device.description=ZuTest\n"
                                           << "set-default-sink " << sink << "\n";
        m_process = std::make_unique<NTestProcess>(
            std::vector<std::string> { "pulseaudio", "-n", "-F", m_folder + "/zu.pa", "--daemonize=no",
                "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr" },
            environment());
        if (!m_process->started()) {
            m_why = "pulseaudio cannot be started (is the pulseaudio package installed?)";
            return;
        }
        // The socket is there once the daemon listens.
        for (int i = 0; i < int(kNTestPeerStartSeconds * 100) && m_process->running(); ++i) {
            struct stat status {};
            if (stat(m_socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
                m_started = true;
                return;
            }
            usleep(10000);
        }
        m_why = "pulseaudio did not come up";
        m_process.reset();
    }
    ~NTestPulseServer()
    {
        m_process.reset();
        if (!m_folder.empty()) {
            std::error_code error;
            std::filesystem::remove_all(m_folder, error);
        }
    }
    NTestPulseServer(const NTestPulseServer&) = delete;
    NTestPulseServer& operator=(const NTestPulseServer&) = delete;

    bool started() const { return m_started; }
    const std::string& why() const { return m_why; }
    std::string server() const { return "unix:" + m_socket; }
    const std::string& folder() const { return m_folder; }
    const std::string& sink() const { return m_sink; }

    // The variables a client of this daemon (paplay, pactl) runs with.
    std::vector<std::string> environment() const
    {
        return { "HOME=" + m_folder + "/home", "XDG_RUNTIME_DIR=" + m_folder + "/runtime",
            "XDG_CONFIG_HOME=" + m_folder + "/config", "PULSE_RUNTIME_PATH=" + m_folder + "/runtime",
            "PULSE_SERVER=" + server(), "DISPLAY=" };
    }
    // Runs pactl with the arguments against this daemon; its exit status.
    int pactl(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command = { "pactl" };
        command.insert(command.end(), arguments.begin(), arguments.end());
        NTestProcess run(command, environment());
        return run.started() ? run.wait(20) : -1;
    }
    // Plays a WAV file of `seconds` of a `frequency` Hz tone at `amplitude`
    // (of full scale), stereo 16-bit at `rate`, with paplay; the player runs
    // until the tone ends or the object goes.
    std::unique_ptr<NTestProcess> playTone(double frequency, double amplitude, double seconds, unsigned rate = 48000)
    {
        std::string path = m_folder + "/tone-" + std::to_string(m_tones++) + ".wav";
        writeTone(path, frequency, amplitude, seconds, rate);
        return std::make_unique<NTestProcess>(std::vector<std::string> { "paplay", path }, environment());
    }

    static void writeTone(const std::string& path, double frequency, double amplitude, double seconds, unsigned rate)
    {
        uint32_t frames = uint32_t(seconds * rate);
        std::string data;
        for (uint32_t i = 0; i < frames; ++i) {
            int16_t value = int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * i / rate)));
            for (int channel = 0; channel < 2; ++channel) {
                data += char(value & 0xFF);
                data += char((value >> 8) & 0xFF);
            }
        }
        auto le = [](uint32_t value, int bytes) {
            std::string out;
            for (int b = 0; b < bytes; ++b)
                out += char((value >> (8 * b)) & 0xFF);
            return out;
        };
        std::ofstream file(path, std::ios::binary);
        file << "RIFF" << le(uint32_t(36 + data.size()), 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(2, 2)
             << le(rate, 4) << le(rate * 4, 4) << le(4, 2) << le(16, 2) << "data" << le(uint32_t(data.size()), 4)
             << data;
    }

private:
    std::string m_sink;
    std::string m_folder;
    std::string m_socket;
    std::string m_why;
    bool m_started = false;
    int m_tones = 0;
    std::unique_ptr<NTestProcess> m_process;
};
