#pragma once

#include "protocol/QVPServerModule.h"

// A channel module for tests and the test host: it takes channels named
// "ECHO", requires remote control, reads each message's type code (a
// message that does not decode fails with the decoder's code) and sends the
// message back unchanged.
class QVPEchoModule : public QVPServerModule {
    N_CLASS(QVPEchoModule, QVPServerModule)
public:
    QVPEchoModule();
    ~QVPEchoModule() override;

    bool acceptsChannel(int64_t channel, NData* name) override;
    bool requiresRemoteControl() override { return true; }
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    NResult start(QVPChannelParams* params) override;
    void stop() override;
};

// Registers the module with the class factory (after the system's own),
// once per process.
void QVPEchoModuleRegister();
