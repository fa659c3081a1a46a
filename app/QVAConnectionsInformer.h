#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "app/QVAConnectionsInformerItemView.h"

class MQVAgent;
class NArray;
class NDictionary;
class NMutableArray;
class NString;
class NTimer;
class NUiControl;
class NUiWindow;
class QVAConnectionsInformerItemsView;

// The "Active connections" window: one row per remote connection of this
// login session (and every VNC connection), with who is connected, from
// which machine, to which session, how, for how long, and the action
// buttons. It offers to disconnect everything when the window is closed or
// the application quits.
//
// The rows come from the agent's client list and are kept per session id
// across refreshes; a 1-second timer counts the times connected. The agent
// is not retained: the application keeps it alive for the informer's life.
// Main thread only.
class QVAConnectionsInformer : public NObject {
    N_CLASS(QVAConnectionsInformer, NObject)
public:
    // The window's identifier and the most rows' height shown, in points.
    static constexpr char kWindowIdentifier[] = "QVAConnectionsInformer";
    static constexpr double kMostListHeight = 140;
    static constexpr double kWindowWidth = 300;
    // The window's title bar: what a titled window's frame adds to its
    // content, at least 20 points.
    static constexpr double kTitleBarHeight = 22;
    static constexpr int32_t kWindowLevel = 103;
    // Joins all spaces, and stays beside full-screen windows.
    static constexpr uint32_t kCollectionBehavior = 257;

    static void initWithAgent(MQVAgent* agent, NSmartPtr<QVAConnectionsInformer>& out);
    ~QVAConnectionsInformer() override;

    // The window, built on first use.
    NUiWindow* window();
    void loadWindow();
    // The client dictionaries of the rows now shown, in list order.
    void clients(NSmartPtr<NArray>& out);
    void updateState();
    void updateDurationAndState();
    void updateWindowFrame();
    static void serviceTypeString(NString* kind, NSmartPtr<NString>& out);
    // The close and quit confirmation: `sender` is the close button, null for
    // the application's quit check. True lets the window close (or the
    // application quit).
    bool windowShouldClose(NObject* sender);
    void disconnectAll();
    void updateTimerFired(NTimer* timer);
    void itemAction(NUiControl* sender);

    // The row of a session id, or null.
    QVAConnectionsInformerItemView* itemViewForSessionId(NString* sessionId);
    QVAConnectionsInformerItemsView* itemsView() const { return m_itemsView.get(); }
    bool isUpdateTimerRunning() const;
    // Microseconds of the monotonic clock for the times connected.
    void setClockForTesting(QVAMonotonicClock clock) { m_clock = std::move(clock); }

private:
    explicit QVAConnectionsInformer(MQVAgent* agent);
    bool shouldClose(NUiWindow* window, NObject* sender);
    static void copyOwnSession(NSmartPtr<NString>& out);
    static void typeText(NDictionary* client, NSmartPtr<NString>& out);
    void clientWithSessionId(NString* sessionId, NSmartPtr<NDictionary>& out);
    int64_t now() const;

    MQVAgent* m_agent;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<QVAConnectionsInformerItemsView> m_itemsView;
    NSmartPtr<NMutableArray> m_clients;
    std::map<std::string, NSmartPtr<QVAConnectionsInformerItemView>> m_itemViewMap;
    NSmartPtr<NTimer> m_updateTimer;
    QVAMonotonicClock m_clock;
};
