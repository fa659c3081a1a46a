#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPServerModule.h"

class MDataCoding;
class MSystemEventInjection;
class MSystemEventShortcuts;
class NBinaryDecoder;
class NData;
class NOutputStream;
class QVPInputMessageClientCaps;
class QVPInputMessageKeyboard;
class QVPInputMessageMouse;
class QVPInputMessageSetDisplay;
class QVPInputMessageShortcut;
class QVPInputMessageTabletPoint;
class QVPInputMessageTabletProximity;
class QVPInputMessageUnicode;
class QVPInputMessageWheel;
class QVDisplayManager;
class QVPServerParams;

// The refusal of injected input in a view-only session.
constexpr char kQVPInputServerObserveMessage[] = "Observe mode";
constexpr int32_t kQVPInputServerObserveCode = -8;

// Serves an "INPUT" channel: turns the viewer's input messages into events
// through the connection's injection service, answers the capabilities
// request, performs named shortcuts, and maps display-relative positions to
// global ones through the display manager it shares with the video channel
// (creating and sharing one when the video channel has not yet), which it
// watches from its first mapping to its stop, so that the layout it maps
// through follows the system's.
//
// One channel per module: once started it takes no further channel, which
// goes to a module of its own, answered on its own number and stopped on
// its own.
//
// A view-only session refuses every kind of injected input (pointer, keys,
// text, wheel, shortcuts, tablet) with one "Observe mode" error per message.
// Without an injection service the capabilities say it cannot inject and
// input is dropped with a log line. Pointer, wheel and tablet input before
// the viewer chose a display (or for a display that is not there) is
// dropped.
//
// Messages arrive on the transport's reader thread with the module's mutex
// held; every call into the injection service is made with it released,
// the interface retained meanwhile. Stopped (its channel closed, the
// connection gone) or going away, the module releases every key and button
// the injection still holds down; so it does when the server finds the
// viewer silent, and when the session begins to end, after which nothing
// more is injected.
class QVPInputServer : public QVPServerModule {
    N_CLASS(QVPInputServer, QVPServerModule)
public:
    QVPInputServer();
    ~QVPInputServer() override;

    // Names that begin with "INPUT", while not started.
    bool acceptsChannel(int64_t channel, NData* name) override;
    bool requiresRemoteControl() override { return true; }
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    // Input never waits behind the viewer's own downloads.
    QVPMessageTurn messageTurn(const uint8_t*, uint64_t) override { return QVPMessageTurn::AtOnce; }
    NResult start(QVPChannelParams* params) override;
    void stop() override;
    void releaseViewerInput(QVPViewerInputEnd why) override;

    // The types the capabilities announce, in order.
    static const std::vector<int64_t>& announcedMessageTypes();

private:
    NResult send(MDataCoding* message);
    void sendCapabilities();
    // In a view-only session: sends the refusal and answers true.
    bool refuseObserved();
    // Once the session ends: answers true (the first time with a log line).
    bool droppedAtEnd(const char* what);
    // Whether a message of this kind may be injected: not in a view-only
    // session (refused) nor without a service (dropped with a log line).
    bool mayInject(const char* what);
    // Display-relative to global points in place; false (logging `failure`)
    // when there is no such display.
    bool mapPoint(double& x, double& y, const char* failure);
    NResult mapToGlobal(double& x, double& y);

    template<typename Message>
    NResult dispatch(NBinaryDecoder& decoder, void (QVPInputServer::*act)(Message&));
    void onClientCaps(QVPInputMessageClientCaps& message);
    void onMouse(QVPInputMessageMouse& message);
    void onKeyboard(QVPInputMessageKeyboard& message);
    void onUnicode(QVPInputMessageUnicode& message);
    void onWheel(QVPInputMessageWheel& message);
    void onSetDisplay(QVPInputMessageSetDisplay& message);
    void onShortcut(QVPInputMessageShortcut& message);
    void onTabletPoint(QVPInputMessageTabletPoint& message);
    void onTabletProximity(QVPInputMessageTabletProximity& message);
    // Runs `call` with the module's mutex released and the interfaces
    // retained.
    template<typename Call>
    void callInjection(Call call);

    QVPChannelMessageBuffer m_out;
    NSmartPtr<NOutputStream> m_stream;
    NSmartPtr<MSystemEventInjection> m_injection;
    NSmartPtr<MSystemEventShortcuts> m_shortcuts;
    bool m_observe = false;
    NSmartPtr<QVPServerParams> m_params;
    uint32_t m_displayId = 0;
    bool m_started = false;
    bool m_stopped = false;
    // The session is ending: input is dropped (logged once).
    bool m_sessionEnding = false;
    bool m_endingDropLogged = false;
    // The shared manager this module watches, until it stops.
    NSmartPtr<QVDisplayManager> m_watchedManager;
};
