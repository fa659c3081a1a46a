#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "protocol/QVPServer.h"

class NArray;
class NData;
class NInputStream;
class NIOLoop;
class NOutputStream;
class NThread;
class QVPServerParams;

// What the test host sets up for a connection. The defaults are what the
// agent core sets for a gateway (quick-connect) connection with no user
// information: authentication required for everything, asking the person
// allowed, the access-code method offered when there is a code.
struct QVPTestHostOptions {
    int32_t mode = QVPServer::ModeQuickConnect;
    // The access code (none: the method is not offered).
    std::string code;
    // Or the code's hash as given (64 lower-case hex digits), made apart.
    std::string codeHash;
    // The offered methods; empty: built as the agent core builds them.
    std::vector<int32_t> methods;
    // The gateway's stream key (empty: none).
    std::vector<uint8_t> cryptKey;
    bool observe = false;
    bool rcIntentEnabled = true;
    bool ftIntentEnabled = true;
    bool askAllowed = true;
    // The answer of the person at the machine to the ask methods (2, 3, 8).
    bool askAccept = false;
    // Answer the intents and the credentials as the agent core's
    // authorisation does; off: the test answers.
    bool autoAnswer = true;
    // The user sessions the authorisation hands over (the first as the
    // console, the others not); empty: none.
    std::vector<std::string> sessions;
    double stopDelay = QVPServer::kTerminateStopDelay;
    // Register the module that takes "ECHO" channels and returns each
    // message.
    bool echoModule = false;
    // The keep-alive's tick and limit and the network-information period,
    // in seconds (0: the server's own).
    double pingInterval = 0;
    double pingTimeout = 0;
    double netInfoInterval = 0;
    // The silence watch's tick and its two limits, in seconds (0: the
    // server's own).
    double silenceInterval = 0;
    double silentInputSeconds = 0;
    double silenceLimitSeconds = 0;
    // Register the module that takes "STREAM" channels and writes as many
    // bytes as it is asked for at once, from a thread of its own.
    bool streamModule = false;
};

// A stand-in for the agent core around one protocol server at a time: it
// builds the parameters, runs the server in the mode asked for with the
// agent server's run loop on a thread of its own, binds the listener lists
// the agent core binds and records every call as one JSON line (no
// secrets). The test or the qvp_test_host tool reads the lines, or has
// them handed over as they come.
//
// Unless told otherwise it answers as the agent core's authorisation does:
// the intents with the offered methods; the access code (5) by comparing
// the hash of the received code with the parameters' hash (0 or -1); a
// session token (9) by accepting, once, the token of an earlier connection
// of this process that ended without a graceful Disconnect (0 or -2); the
// ask methods (2, 3, 8) as the options say (0 or -5); the user-and-password
// and local-account methods (4, 6) with -1; none (0) with 0.
class QVPTestHost : public NObject {
    N_CLASS(QVPTestHost, NObject)
public:
    explicit QVPTestHost(const QVPTestHostOptions& options);
    ~QVPTestHost() override;

    // Starts the run loop's thread: false when no loop could be made.
    bool open();
    // Stops the server (when one runs), the loop and its thread.
    void close();

    // A new server over the streams, started: -1 while the previous one
    // runs.
    NResult serve(NInputStream* input, NOutputStream* output);
    void server(NSmartPtr<QVPServer>& out);
    void params(NSmartPtr<QVPServerParams>& out);
    NRunLoop* runLoop();
    // Whether a server runs and has not stopped.
    bool isServing();

    // The recorded lines, oldest first; each line is a JSON object whose
    // "event" names the listener.
    std::vector<std::string> events();
    size_t count(const std::string& event);
    // Waits (without pumping the main loop) until `count(event)` reaches
    // `atLeast`.
    bool waitForEvent(const std::string& event, size_t atLeast = 1, double seconds = 10.0);
    void clearEvents();
    // Forgets the tokens of every connection of the process that ended
    // without a graceful Disconnect: a fuzz input starts from none, so that
    // it behaves alone as it did in a run and the list does not grow with
    // every admitted input.
    static void forgetReconnectTokens();

    // Adjusts the parameters of the next server before it starts.
    std::function<void(QVPServerParams*)> m_configureParams;
    // Called with each line as it is recorded, on the listener's thread.
    std::function<void(const std::string&)> m_onEvent;
    // Called after a listener call was recorded, with the event's name, on
    // the listener's thread, without any lock of the host's: a test may call
    // back into the server from here.
    std::function<void(QVPServer*, const std::string&)> m_afterEvent;

private:
    void buildParams(NSmartPtr<QVPServerParams>& out);
    void record(QVPServer* server, const std::string& event, const std::string& fields);
    void runLoopBody();

    void intentsReceived(QVPServer* server);
    void authRequested(QVPServer* server, QVPServerAuthCredentials* credentials);
    void startSessionAgent(QVPServer* server, QVPServerAuthCredentials* credentials, NString* session, uint8_t remoteControl, uint8_t reserved);
    void userAnswered(QVPServer* server, int32_t answer);
    void stateChanged(QVPServer* server, uint8_t flag);
    void stopped(QVPServer* server, int32_t code);
    // The agent core's answer to one set of credentials.
    int32_t authorise(QVPServer* server, QVPServerAuthCredentials* credentials);
    void sessionList(NSmartPtr<NArray>& out);

    const QVPTestHostOptions m_options;
    NSmartPtr<NIOLoop> m_loop;
    NSmartPtr<NThread> m_thread;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    NSmartPtr<QVPServer> m_server;
    NSmartPtr<QVPServerParams> m_params;
};

// A JSON string literal of `text` (quotes, backslashes and control
// characters escaped).
std::string QVPTestHostJSONString(const std::string& text);
