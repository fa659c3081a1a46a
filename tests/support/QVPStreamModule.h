#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "protocol/QVPServerModule.h"

// A channel module for tests and the test host that stands for output
// that comes from elsewhere, as a session agent's output does through a
// service: it takes channels named "STREAM", does not require remote
// control (so a service serves it itself), and answers a message of eight
// bytes, a little-endian count, by writing that many bytes in messages of
// at most 64 KiB from a thread of its own at once, without waiting for the
// connection's output to drain (the output's budget refuses no write).
class QVPStreamModule : public QVPServerModule {
    N_CLASS(QVPStreamModule, QVPServerModule)
public:
    QVPStreamModule();
    ~QVPStreamModule() override;

    bool acceptsChannel(int64_t channel, NData* name) override;
    bool requiresRemoteControl() override { return false; }
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    NResult start(QVPChannelParams* params) override;
    void stop() override;

private:
    void send(uint64_t count);

    std::thread m_thread;
    std::atomic<bool> m_stopping { false };
};

// Registers the module with the class factory (after the system's own),
// once per process.
void QVPStreamModuleRegister();
