// fuzz-link: zu_qvp_test_host
// Drives the servers of the protocol's channels in process, without
// sockets, with what a viewer sends them. The first byte chooses the
// server; the rest is the channel's bytes as the transport hands them over:
//
//   0  input: each injection is checked (positions finite and near a
//      display, key symbols of 16 bits)
//   1  input in a view-only session: nothing may be injected at all
//   2  clipboard
//   3  sound, on the virtual machine's capture with a sine playing; a few
//      capture slices run after the messages
//   4  channel zero of a protocol server run by the test host (the agent
//      core's stand-in), the bytes read from a stream: hello, intents,
//      authentication records and the rest in any order. The host offers
//      only methods nobody can pass here (asking a person who declines, a
//      token of no earlier connection), so the server must end without
//      having authenticated the viewer or started a session agent
//   5  channel zero as in 4, admitted (authenticated, not encrypted) before
//      the first byte, so that what follows authentication runs
//
// Every server writes into memory; what it writes must be whole messages.
//
// A relay the viewer asks for connects to a port on 127.0.0.1: the target
// first moves into a network namespace of its own whose loopback is down,
// so that no service of the machine is reached. Where it cannot (no
// privilege), inputs for channel zero are passed over, or fail a run that
// requires everything the tests use.

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/mac/NSystemEventInjection.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVPClipboardServer.h"
#include "fuzz/FuzzSupport.h"
#include "platform/pasteboard/Pasteboard.h"
#include "protocol/QVPInputServer.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPSoundServer.h"
#include "tests/protocol/SoundTestSupport.h"
#include "tests/support/NScriptedInputStream.h"
#include "tests/support/QVPTestHost.h"

namespace {

// Farther than this from the origin no display of the virtual machine
// reaches, even after the server's own limit on relative positions.
constexpr double kFuzzPositionLimit = 1048576.0 + 65536.0;

// Collects what a server writes, from any thread.
class FuzzSink : public NOutputStream {
    N_CLASS(FuzzSink, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        std::lock_guard<std::mutex> locker(m_lock);
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        // What was checked is dropped, so a long input stays small.
        if (m_bytes.size() > (1u << 20))
            checkLocked(false);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
        return NResult { int32_t(length) };
    }
    // The bytes written are whole varint-framed messages.
    void check()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        checkLocked(true);
    }

private:
    void checkLocked(bool whole)
    {
        NByteReader reader { m_bytes.data(), m_bytes.size(), 0 };
        uint64_t end = 0;
        while (reader.m_position < reader.m_length) {
            int64_t length = 0;
            if (reader.readVarint(&length).failed() || length < 0
                || uint64_t(length) > reader.m_length - reader.m_position)
                break;
            reader.m_position += uint64_t(length);
            end = reader.m_position;
        }
        fuzzCheck(!whole || end == m_bytes.size());
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + ptrdiff_t(end));
    }

    std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
};

// An injection that checks every call: nothing at all in a view-only
// session, otherwise values an event can carry.
class FuzzInjection : public NSystemEventInjection, public MSystemEventShortcuts {
    N_CLASS(FuzzInjection, NSystemEventInjection, MSystemEventShortcuts)
public:
    NResult injectMouse(uint8_t, bool, double x, double y, double deltaX, double deltaY, double time) override
    {
        checkPoint(x, y);
        fuzzCheck(std::isfinite(deltaX) && std::isfinite(deltaY) && std::isfinite(time));
        return NResult {};
    }
    // The wheel's amounts are rounded and bounded by the injection.
    NResult injectWheel(bool, double x, double y, double, double) override
    {
        checkPoint(x, y);
        return NResult {};
    }
    NResult injectKey(int32_t, uint32_t keySym, bool) override
    {
        allowed();
        fuzzCheck(keySym <= 0xFFFF);
        return NResult {};
    }
    NResult injectText(NString*) override
    {
        allowed();
        return NResult {};
    }
    NPoint lastMousePosition() override { return NPoint { -1, -1 }; }
    void releaseModifiers() override {}
    void releaseHeldInput() override {}
    NResult injectTabletPoint(const NSystemEventTabletPoint* point) override
    {
        fuzzCheck(point != nullptr);
        checkPoint(point->x, point->y);
        return NResult {};
    }
    NResult injectTabletProximity(const NSystemEventTabletProximity* proximity) override
    {
        fuzzCheck(proximity != nullptr);
        allowed();
        return NResult {};
    }
    bool hasInjectPermission() override { return true; }
    void copyShortcutNames(NSmartPtr<NArray>& out) override
    {
        NSmartPtr<NString> name;
        NString::withUTF8String("minimize", name);
        NArray::withObject(name, out);
    }
    NResult performShortcut(NString*) override
    {
        allowed();
        return NResult {};
    }

    bool m_viewOnly = false;

private:
    void allowed() { fuzzCheck(!m_viewOnly); }
    void checkPoint(double x, double y)
    {
        allowed();
        fuzzCheck(std::isfinite(x) && std::isfinite(y));
        fuzzCheck(std::fabs(x) <= kFuzzPositionLimit && std::fabs(y) <= kFuzzPositionLimit);
    }
};

class FuzzInputServer : public QVPInputServer {
    N_CLASS(FuzzInputServer, QVPInputServer)
public:
    void useStream(NOutputStream* stream) { setChannelStream(stream); }
};

class FuzzClipboardServer : public QVPClipboardServer {
    N_CLASS(FuzzClipboardServer, QVPClipboardServer)
public:
    void useStream(NOutputStream* stream) { setChannelStream(stream); }
};

class FuzzSoundServer : public QVPSoundServer {
    N_CLASS(FuzzSoundServer, QVPSoundServer)
public:
    void useStream(NOutputStream* stream) { useChannelStream(stream); }
};

// The machine with its sound capture, made once.
soundtest::CaptureRig& fuzzRig()
{
    static soundtest::CaptureRig* rig = [] {
        auto* made = new soundtest::CaptureRig();
        fuzzCheck(made->setUp(nullptr));
        return made;
    }();
    return *rig;
}

// Parameters per injection kind, kept so that the display manager the
// input server makes is made once.
QVPServerParams* fuzzInputParams(bool viewOnly)
{
    static NSmartPtr<QVPServerParams> params[2];
    static NSmartPtr<FuzzInjection> injections[2];
    NSmartPtr<QVPServerParams>& made = params[viewOnly ? 1 : 0];
    if (!made) {
        injections[viewOnly ? 1 : 0] = NMakeObject<FuzzInjection>();
        injections[viewOnly ? 1 : 0]->m_viewOnly = viewOnly;
        QVPServerParams::create(made);
        made->setEventInjection(injections[viewOnly ? 1 : 0]);
        made->m_observe = viewOnly;
        made->setUseSharedDisplayManager(true);
    }
    return made.get();
}

// Starts the module on channel 3 over the parameters, with its channel
// written into a sink (after the start, which sets the channel's own),
// feeds it the bytes, stops it and checks what it wrote.
template<typename Server>
void fuzzModuleServed(const char* name, QVPServerParams* params, NRunLoop* runLoop, const uint8_t* data, size_t size)
{
    NSmartPtr<Server> server = NMakeObject<Server>();
    NSmartPtr<NData> channelName;
    NData::withBytes(name, std::strlen(name), channelName);
    fuzzCheck(server->acceptsChannel(3, channelName));
    auto channel = NMakeObject<QVPChannelParams>(params, 3, nullptr, nullptr, runLoop);
    if (server->start(channel).failed())
        return;
    NSmartPtr<FuzzSink> sink = NMakeObject<FuzzSink>();
    server->useStream(sink);
    // A copy of exactly the input, so that a read past its end stops.
    std::vector<uint8_t> bytes(data, data + size);
    (void)server->onChannelData(3, bytes.data(), bytes.size());
    // The provider's notices and the replies that wait for them.
    if (runLoop)
        (void)runLoop->run(0.001);
    server->stop();
    sink->check();
}

// The module's input; then the threads its server started for it (the
// clipboard's reader, which finishes a read under way after the stop) end
// before the input does, so that a leak report after it means a leak: a
// reader still reading when the fuzzer looked for leaks had the objects of
// its read reported as leaked.
template<typename Server>
void fuzzModule(const char* name, QVPServerParams* params, NRunLoop* runLoop, const uint8_t* data, size_t size)
{
    int threads = fuzzThreadCount();
    fuzzModuleServed<Server>(name, params, runLoop, data, size);
    fuzzCheck(fuzzWaitForThreads(threads));
}

void fuzzInput(bool viewOnly, const uint8_t* data, size_t size)
{
    fuzzModule<FuzzInputServer>("INPUT", fuzzInputParams(viewOnly), nullptr, data, size);
}

void fuzzClipboard(const uint8_t* data, size_t size)
{
    static NSmartPtr<NRunLoop> loop = [] {
        NSmartPtr<NRunLoop> made;
        NRunLoop::newInstance(made);
        return made;
    }();
    // The virtual pasteboard asks the keeper of promised data (a viewer's
    // promises an input left on it) on the main run loop, which nothing
    // runs here: a read of promised data waited the pasteboard's 30 s for
    // an answer, on into later inputs. Here such a promise fails at once.
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    if (pasteboard)
        pasteboard->setPromiseTimeoutForTesting(0);
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    fuzzModule<FuzzClipboardServer>("CLIPBOARD", params, loop, data, size);
}

void fuzzSound(const uint8_t* data, size_t size)
{
    soundtest::CaptureRig& rig = fuzzRig();
    NSmartPtr<FuzzSoundServer> server = NMakeObject<FuzzSoundServer>();
    NSmartPtr<FuzzSink> sink = NMakeObject<FuzzSink>();
    server->useStream(sink);
    server->setSplitterForTesting(rig.splitter);
    server->setClockForTesting([] { return int64_t(1000000); });
    std::vector<uint8_t> bytes(data, data + size);
    (void)server->onChannelData(1, bytes.data(), bytes.size());
    rig.audio->runSlicesForTesting(2);
    server->stop();
    if (rig.splitter->isPlaying())
        rig.audio->runSlicesForTesting(1);
    sink->check();
}

bool fuzzIsolated()
{
    static const bool isolated = unshare(CLONE_NEWNET) == 0;
    return isolated;
}

void fuzzChannelZeroServed(bool admitted, const uint8_t* data, size_t size);

void fuzzChannelZero(bool admitted, const uint8_t* data, size_t size)
{
    if (!fuzzIsolated()) {
        fuzzMissing("no network namespace of its own for channel zero's relays (needs root)");
        return;
    }
    int threads = fuzzThreadCount();
    fuzzChannelZeroServed(admitted, data, size);
    // The server's threads (its reader, the relay's, the session's) end
    // with the input: what they held is given back, so that a leak report
    // after it means a leak.
    fuzzCheck(fuzzWaitForThreads(threads));
    // The token an admitted server left when it stopped is of this input
    // alone. Kept, the list grew by one an input, and an input that ends
    // holding more than it started with is run again and searched for
    // leaks by the fuzzer: that halved the executions a second.
    QVPTestHost::forgetReconnectTokens();
}

void fuzzChannelZeroServed(bool admitted, const uint8_t* data, size_t size)
{
    QVPTestHostOptions options;
    options.stopDelay = 0.001;
    NSmartPtr<QVPTestHost> host = NMakeObject<QVPTestHost>(options);
    NSmartPtr<NScriptedInputStream> input = NMakeObject<NScriptedInputStream>();
    NSmartPtr<FuzzSink> output = NMakeObject<FuzzSink>();
    fuzzCheck(host->serve(input, output).ok());
    NSmartPtr<QVPServer> server;
    host->server(server);
    if (admitted)
        server->setAdmissionForTesting(true, false, false);
    input->feed(data, size);
    input->end();
    for (int i = 0; i < 20000 && host->isServing(); ++i)
        usleep(100);
    if (!admitted) {
        fuzzCheck(!server->isAuthenticated());
        fuzzCheck(host->count("startSessionAgent") == 0);
    }
    host->close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    (void)fuzzIsolated();
    if (size == 0)
        return 0;
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;
    switch (data[0] % 6) {
    case 0:
    case 1:
        fuzzInput(data[0] % 6 == 1, bytes, length);
        break;
    case 2:
        fuzzClipboard(bytes, length);
        break;
    case 3:
        fuzzSound(bytes, length);
        break;
    default:
        fuzzChannelZero(data[0] % 6 == 5, bytes, length);
        break;
    }
    return 0;
}
