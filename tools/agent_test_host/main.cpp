// agent_test_host: the real agent (QVAgent with its agent server) on the
// main loop, without the application's windows, for end-to-end tests whose
// viewer runs in another process and reaches the host through a gateway.
// A test fixture, not the application: settings come from the command line,
// nothing is stored, and the agent's state is printed instead of shown.
//
//     agent_test_host --gateway URL [--relay-only] [--log FILE]
//
// --relay-only sets "disable_udp" and "disable_local_tcp", so a broker can
// only take the relay tunnel. --log writes the whole log (debug level) to
// FILE; standard error gets the warnings. The virtual Mac reads its scenario
// from the file named by ZU_VMAC_SCENARIO.
//
// Standard output carries one JSON line per change of what the main window
// would show: {"event": "state", "state": N, "id": ID, "code": CODE,
// "clients": [...]}, with the computer id and the access code only while
// connected (as the window shows them) and for each client its "name",
// "machineuid", "serviceType", "connectTS", "oldSessionsDuration" and
// "isObserve" (never its session id, which is the session's secret token).
// Lines on standard input: "disconnect N" ends the N-th client's session as
// the informer's button does. The end of standard input stops the agent and
// exits 0.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStdErr.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "agent/QVAgent.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"

namespace {

struct Arguments {
    std::string gateway;
    std::string log;
    bool relayOnly = false;
};

bool parseArguments(int argc, char** argv, Arguments& out)
{
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--gateway" && i + 1 < argc)
            out.gateway = argv[++i];
        else if (argument == "--log" && i + 1 < argc)
            out.log = argv[++i];
        else if (argument == "--relay-only")
            out.relayOnly = true;
        else
            return false;
    }
    return !out.gateway.empty();
}

NSmartPtr<NString> hostText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withStdString(text, kNStringEncodingUTF8, out);
    return out;
}

NSmartPtr<NNumber> hostBool(bool value)
{
    NSmartPtr<NNumber> out;
    NNumber::withBool(value, out);
    return out;
}

// Copies the client's shown fields; the session id stays out.
void shownClient(NDictionary* client, NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    for (const char* key : { "name", "machineuid", "serviceType", "connectTS", "oldSessionsDuration", "isObserve" }) {
        NSmartPtr<NString> name;
        NString::withUTF8String(key, name);
        NSmartPtr<NObject> value;
        client->objectForKey(name, value);
        if (value)
            out->setObjectForKey(value, name);
    }
}

// Owns the agent on the main thread and prints what it shows.
class AgentTestHost : public NObject {
    N_CLASS(AgentTestHost, NObject)
public:
    bool start(const Arguments& arguments)
    {
        NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
        NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(defaults.get());
        settings->setObjectForKey(hostText(arguments.gateway), kQVAgentSettingGSURL1New);
        if (arguments.relayOnly) {
            settings->setObjectForKey(hostBool(true), kQVAgentDisableUDP);
            settings->setObjectForKey(hostBool(true), kQVAgentDisableLocalTCP);
        }
        NSmartPtr<NMutableArray> capabilities;
        NMutableArray::create(capabilities);
        capabilities->addObject(NSTR("rc"));
        capabilities->addObject(NSTR("ft"));
        m_agent = NMakeObject<QVAgent>(NSTR("org.zu.agent-test-host"), NSTR("zoro-d"), NSTR("1.0.0"), true,
            capabilities.get(), NSTR("agent-test-host"), NSTR("agent-test-host"), nullptr);
        m_agent->stateChanged.add(this, &AgentTestHost::onStateChanged);
        m_agent->applySettings(settings);
        m_agent->start();
        onStateChanged(m_agent.get());
        return true;
    }

    void command(std::string line)
    {
        if (line.rfind("disconnect ", 0) == 0) {
            disconnect(std::atoi(line.c_str() + 11));
            return;
        }
        std::fprintf(stderr, "agent_test_host: unknown command: %s\n", line.c_str());
    }

    void quit()
    {
        if (!m_agent)
            return;
        m_agent->stateChanged.removeTarget(this);
        m_agent->stop();
        m_agent = nullptr;
        NMainRunLoop::shared()->stop();
    }

private:
    void disconnect(int index)
    {
        NSmartPtr<NArray> clients;
        m_agent->copyRemoteClients(clients);
        NDictionary* client = clients && index >= 0 && uint64_t(index) < clients->count()
            ? NCast<NDictionary>(clients->objectAtIndexNoRetain(uint64_t(index)))
            : nullptr;
        NSmartPtr<NString> sessionId;
        if (client)
            client->getString(NSTR("sessionID"), sessionId);
        if (!sessionId) {
            std::fprintf(stderr, "agent_test_host: no client %d\n", index);
            return;
        }
        m_agent->sessionAction(sessionId, NSTR("disconnect"), nullptr);
    }

    void onStateChanged(MQVAgent* agent)
    {
        int32_t state = agent->state();
        NSmartPtr<NMutableDictionary> line;
        NMutableDictionary::create(line);
        line->setObjectForKey(NSTR("state"), NSTR("event"));
        NSmartPtr<NNumber> number;
        NNumber::withInt64(state, number);
        line->setObjectForKey(number, NSTR("state"));
        if (state == kQVAgentStateConnected) {
            NSmartPtr<NString> computerId;
            agent->copyComputerId(computerId);
            if (computerId)
                line->setObjectForKey(computerId, NSTR("id"));
            NSmartPtr<QVAgentSettings> settings;
            agent->copySettings(settings);
            QVAgentAccessCodeSettings code;
            if (settings)
                code = settings->accessCodeInfo();
            if (code.m_accessCode)
                line->setObjectForKey(code.m_accessCode, NSTR("code"));
        }
        NSmartPtr<NArray> clients;
        agent->copyRemoteClients(clients);
        NSmartPtr<NMutableArray> shown;
        NMutableArray::create(shown);
        for (uint64_t i = 0; clients && i < clients->count(); ++i) {
            if (NDictionary* client = NCast<NDictionary>(clients->objectAtIndexNoRetain(i))) {
                NSmartPtr<NMutableDictionary> entry;
                shownClient(client, entry);
                shown->addObject(entry);
            }
        }
        line->setObjectForKey(shown, NSTR("clients"));
        NSmartPtr<NString> text;
        NJSON::stringWithObject(line, text);
        if (!text)
            return;
        std::string printed = text->stdString();
        // The agent tells of changes the window would not show.
        if (printed == m_lastLine)
            return;
        m_lastLine = printed;
        std::fputs(printed.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    NSmartPtr<QVAgent> m_agent;
    std::string m_lastLine;
};

void usage()
{
    std::fprintf(stderr, "usage: agent_test_host --gateway URL [--relay-only] [--log FILE]\n");
}

} // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments)) {
        usage();
        return 2;
    }
    // Standard output carries the state lines only.
    NLogger* logger = NLogger::shared();
    logger->removeAllOutputs();
    logger->setStdErrOutput(NMakeObject<NLoggerOutputStdErr>(1));
    if (!arguments.log.empty() && logger->addFileOutput(3, hostText(arguments.log)).failed()) {
        std::fprintf(stderr, "agent_test_host: cannot write %s\n", arguments.log.c_str());
        return 1;
    }

    NSmartPtr<AgentTestHost> host = NMakeObject<AgentTestHost>();
    host->start(arguments);
    // Commands reach the agent on the main thread; the end of input quits.
    std::thread reader([host] {
        std::string line;
        while (std::getline(std::cin, line))
            NMainRunLoop::shared()->perform(NSelectorWithTarget::create(host.get(), &AgentTestHost::command, line),
                false);
        NMainRunLoop::shared()->perform(NSelectorWithTarget::create(host.get(), &AgentTestHost::quit), false);
    });
    NMainRunLoop::shared()->run();
    reader.join();
    host = nullptr;
    // As the application ends: threads still running (the gateway client's
    // exchanges among them) are cancelled and joined.
    NClassFactory::terminate();
    return 0;
}
