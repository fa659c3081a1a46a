#include "app/QVAConnectionsInformer.h"

#include <cstdio>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/mac/NSystemSession.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NTimer.h"
#include "agent/MQVAgent.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "app/QVAConnectionsInformerItemsView.h"
#include "app/QVAUserImageRenderer.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiListView.h"
#include "platform/ui/NUiWindow.h"

#define kModule "ConnInformer"

namespace {

NSmartPtr<NString> connString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

std::string connText(NString* string)
{
    return string ? string->stdString() : std::string();
}

// The localised format with its one "%@" replaced by `argument`.
NSmartPtr<NString> connFormat(const char* format, const char* comment, const std::string& argument)
{
    NSmartPtr<NString> localized;
    NLocalizedString(format, comment, localized);
    std::string text = connText(localized);
    size_t at = text.find("%@");
    if (at != std::string::npos)
        text.replace(at, 2, argument);
    return connString(text);
}

std::string connLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    return connText(localized);
}

// Whole seconds from the wire as microseconds, saturating.
int64_t connMicroseconds(int64_t seconds)
{
    int64_t out = 0;
    if (__builtin_mul_overflow(seconds, int64_t(1000000), &out))
        return seconds < 0 ? INT64_MIN : INT64_MAX;
    return out;
}

bool connListsAction(NDictionary* client, const char* action)
{
    NSmartPtr<NArray> actions;
    client->getArray(NSTR("availableActions"), actions);
    uint64_t count = actions ? actions->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> element;
        actions->objectAtIndex(i, element);
        auto* name = NCast<NString>(element.get());
        if (name && name->stdString() == action)
            return true;
    }
    return false;
}

} // namespace

QVAConnectionsInformer::QVAConnectionsInformer(MQVAgent* agent)
    : m_agent(agent)
{
    NMutableArray::create(m_clients);
}

QVAConnectionsInformer::~QVAConnectionsInformer()
{
    if (m_updateTimer)
        m_updateTimer->invalidate();
}

void QVAConnectionsInformer::initWithAgent(MQVAgent* agent, NSmartPtr<QVAConnectionsInformer>& out)
{
    out = NSmartPtr<QVAConnectionsInformer>(new QVAConnectionsInformer(agent));
}

int64_t QVAConnectionsInformer::now() const
{
    return m_clock ? m_clock() : NTime::now();
}

NUiWindow* QVAConnectionsInformer::window()
{
    if (!m_window)
        loadWindow();
    return m_window.get();
}

void QVAConnectionsInformer::loadWindow()
{
    if (m_window)
        return;
    bool disallowMiniaturization = false;
    NSmartPtr<NAppSettings> defaults;
    NAppSettings::sharedInstance(defaults);
    if (defaults)
        disallowMiniaturization = defaults->boolForKey(NSTR("connInformerDisallowMiniaturization"));

    NUiWindow::create(connString(kWindowIdentifier), m_window);
    m_window->setFrame({ 0, 0, 0, 0 });
    uint32_t style = kNUiWindowTitled | kNUiWindowClosable;
    if (!disallowMiniaturization)
        style |= kNUiWindowMiniaturizable;
    m_window->setStyleMask(style);
    m_window->setLevel(kWindowLevel);
    NSmartPtr<NString> title;
    NLocalizedString("Active connections", "[Mac] Connections Informer - window title", title);
    m_window->setTitle(title);
    m_window->setCollectionBehavior(kCollectionBehavior);
    m_window->setController(this);
    m_window->setShouldClose(NUiShouldClose::createWeak(this, &QVAConnectionsInformer::shouldClose));

    QVAConnectionsInformerItemsView::create(m_itemsView);
    m_window->addControl(m_itemsView->list());
}

void QVAConnectionsInformer::clients(NSmartPtr<NArray>& out)
{
    out = m_clients.get();
}

QVAConnectionsInformerItemView* QVAConnectionsInformer::itemViewForSessionId(NString* sessionId)
{
    auto it = m_itemViewMap.find(connText(sessionId));
    return sessionId && it != m_itemViewMap.end() ? it->second.get() : nullptr;
}

bool QVAConnectionsInformer::isUpdateTimerRunning() const
{
    return m_updateTimer && m_updateTimer->isValid();
}

void QVAConnectionsInformer::copyOwnSession(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NSystemSessionsManager> manager;
    NSystemSessionsManager::sharedInstance(manager);
    if (!manager)
        return;
    NSmartPtr<NSystemSession> session;
    manager->copyCurrentSession(session);
    if (session)
        session->copyIdentifier(out);
}

void QVAConnectionsInformer::serviceTypeString(NString* kind, NSmartPtr<NString>& out)
{
    std::string name = connText(kind);
    if (kind && name == "vnc")
        out = connString("VNC");
    else if (kind && name == "rdp")
        out = connString("RDP");
    else if (kind && name == "ssh")
        out = connString("SSH");
    else if (kind && name == "qvp")
        out = connString("KOBA");
    else if (kind && name == "qvp_ft")
        NLocalizedString("File transfer", "[Mac] Connections Informer - service type label", out);
    else
        out = connString("Unknown (" + (kind ? name : std::string("(null)")) + ")");
}

void QVAConnectionsInformer::typeText(NDictionary* client, NSmartPtr<NString>& out)
{
    NSmartPtr<NString> kind;
    client->getString(NSTR("serviceType"), kind);
    serviceTypeString(kind, out);
    if (!client->boolForKey(NSTR("isObserve")))
        return;
    std::string observing = connLocalized("Observing", "Conn informer observing addon");
    out = connString(connText(out) + " (" + observing + ")");
}

void QVAConnectionsInformer::updateState()
{
    NLog(kModule, this, 3, "updating state.");
    window();
    if (m_updateTimer) {
        m_updateTimer->invalidate();
        m_updateTimer = nullptr;
    }

    NSmartPtr<NArray> clients;
    if (m_agent)
        m_agent->copyRemoteClients(clients);
    NMutableArray::create(m_clients);
    std::map<std::string, bool> leftovers;
    for (const auto& entry : m_itemViewMap)
        leftovers[entry.first] = true;

    NSmartPtr<NString> ownSession;
    copyOwnSession(ownSession);

    NUiListView* list = m_itemsView->list();
    list->removeAllRows();

    NSmartPtr<NSystemSessionsManager> sessions;
    NSystemSessionsManager::sharedInstance(sessions);

    std::vector<QVAConnectionsInformerItemView*> shown;
    uint64_t count = clients ? clients->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> element;
        clients->objectAtIndex(i, element);
        if (!NCast<NDictionary>(element.get()))
            continue;
        NSmartPtr<NMutableDictionary> c;
        NMutableDictionary::mutableCopyOf(element, c);
        if (!c)
            continue;

        NSmartPtr<NString> sessionId;
        c->getString(NSTR("sessionID"), sessionId);
        if (!sessionId) {
            NLog(kModule, this, 1, "client without a session id skipped.");
            continue;
        }
        std::string id = connText(sessionId);

        NSmartPtr<NString> name, userId, machineUid, kind;
        c->getString(NSTR("name"), name);
        c->getString(NSTR("userID"), userId);
        c->getString(NSTR("machineuid"), machineUid);
        c->getString(NSTR("serviceType"), kind);
        int64_t oldSessionsDuration = c->int64ForKey(NSTR("oldSessionsDuration"));
        int64_t connectTS = c->int64ForKey(NSTR("connectTS"));
        NSmartPtr<NArray> availableActions;
        c->getArray(NSTR("availableActions"), availableActions);

        // A client without a login session counts as this session's.
        std::string sessionText = connLocalized("Unknown session", nullptr);
        NSmartPtr<NString> sid;
        c->getString(NSTR("systemSessionID"), sid);
        if (!sid && ownSession) {
            c->setObjectForKey(ownSession, NSTR("systemSessionID"));
            sid = ownSession;
        }
        bool isOwn = false;
        if (sid) {
            isOwn = ownSession && sid->isEqual(ownSession);
            NSmartPtr<NSystemSession> session;
            if (sessions)
                sessions->copySessionWithIdentifier(sid, session);
            if (session) {
                NSmartPtr<NString> userName;
                session->copyLongUserName(userName);
                if (!userName)
                    session->copyUserName(userName);
                if (userName)
                    sessionText = connText(userName);
            } else {
                sessionText = connText(sid);
            }
        }
        NSmartPtr<NString> sessionLine
            = connFormat("Connected to: %@", "[Mac] Connections Informer - user name label; session name", sessionText);

        bool isVNC = kind && connText(kind) == "vnc";
        bool isRDP = kind && connText(kind) == "rdp";
        if (!((isOwn || isVNC) && !isRDP))
            continue;

        // One row per session id: a repeated id would stack one row twice.
        bool alreadyShown = false;
        for (QVAConnectionsInformerItemView* row : shown)
            alreadyShown = alreadyShown || connText(row->row()->identifier()) == id;
        if (alreadyShown) {
            NLog(kModule, this, 1, "client listed twice skipped.");
            continue;
        }

        NSmartPtr<QVAConnectionsInformerItemView> itemView;
        auto existing = m_itemViewMap.find(id);
        if (existing != m_itemViewMap.end()) {
            itemView = existing->second;
            leftovers.erase(id);
        } else {
            QVAConnectionsInformerItemView::create(sessionId, [this] { return now(); }, itemView);
            m_itemViewMap[id] = itemView;
        }

        m_clients->addObject(c);

        bool hasName = name && name->length() > 0;
        bool hasUserId = userId && userId->length() > 0;
        if (hasName)
            itemView->nameLabel()->setStringValue(name);
        else if (hasUserId)
            itemView->nameLabel()->setStringValue(userId);
        else
            itemView->nameLabel()->setStringValue(
                connString(connLocalized("Unnamed user", "[Mac] Connections Informer - user name label")));
        bool hasBoth = hasName && hasUserId;

        // Bytes that are no picture give none, which changes nothing.
        NSmartPtr<NData> imageData;
        c->getData(NSTR("profileImageData"), imageData);
        NSmartPtr<NBitmap> picture;
        if (imageData)
            QVAUserImageRenderer::imageWithData(imageData, picture);
        itemView->setHaveUsername(false);
        itemView->setUserImage(picture);

        itemView->machineUIDLabel()->setStringValue(machineUid ? machineUid.get() : NSTR(""));
        itemView->emailLabel()->setStringValue(hasBoth ? userId.get() : NSTR(""));
        itemView->sessionNameLabel()->setStringValue(sessionLine);
        itemView->setHaveSessionName(false);

        itemView->setConnectTS(connMicroseconds(connectTS), connMicroseconds(oldSessionsDuration));
        itemView->updateDuration();

        NSmartPtr<NString> type;
        typeText(c, type);
        itemView->typeLabel()->setStringValue(type);

        itemView->setupButtonsWithAvailableActions(availableActions, true);
        itemView->setHaveSeparator(false);
        for (const auto& [action, button] : itemView->actionButtonsMap())
            button->setAction(NUiAction::createWeak(this, &QVAConnectionsInformer::itemAction));

        list->insertRow(itemView->row(), -1);
        shown.push_back(itemView.get());
    }

    // Stack the rows: every row but the last draws a separator.
    double rowHeight = 0;
    for (uint64_t i = 0; i < shown.size(); ++i) {
        shown[i]->setHaveSeparator(i + 1 < shown.size());
        rowHeight = std::max(rowHeight, shown[i]->height());
    }
    list->setRowHeight(rowHeight);

    NTimer::scheduledTimer(NTimerCallback::createWeak(this, &QVAConnectionsInformer::updateTimerFired), true, nullptr,
        1.0, m_updateTimer);

    for (const auto& entry : leftovers) {
        list->removeRow(connString(entry.first));
        m_itemViewMap.erase(entry.first);
    }

    m_itemsView->setBoundsHeight(list->contentHeight());
    updateWindowFrame();
}

void QVAConnectionsInformer::updateTimerFired(NTimer*)
{
    updateDurationAndState();
}

void QVAConnectionsInformer::updateDurationAndState()
{
    for (const auto& entry : m_itemViewMap)
        entry.second->updateDuration();
    uint64_t count = m_clients->count();
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> element;
        m_clients->objectAtIndex(i, element);
        auto* client = NCast<NDictionary>(element.get());
        NSmartPtr<NString> sessionId;
        client->getString(NSTR("sessionID"), sessionId);
        QVAConnectionsInformerItemView* itemView = itemViewForSessionId(sessionId);
        if (!itemView)
            continue;
        NSmartPtr<NString> type;
        typeText(client, type);
        itemView->typeLabel()->setStringValue(type);
    }
}

void QVAConnectionsInformer::updateWindowFrame()
{
    if (m_clients->count() == 0 || !m_window)
        return;
    auto listHeight = float(m_itemsView ? m_itemsView->boundsHeight() : 0);
    double titleHeight = kTitleBarHeight < 20 ? 20 : kTitleBarHeight;
    NUiRect visible = NUiApplication::shared()->visibleFrame();
    double shownHeight = listHeight < kMostListHeight ? double(listHeight) : kMostListHeight;
    NUiRect frame { visible.x + visible.width - kWindowWidth, visible.y, kWindowWidth, shownHeight + titleHeight };
    char text[160];
    snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", frame.x, frame.y, frame.width, frame.height);
    NLog(kModule, this, 3, "setting frame to %s", text);
    m_window->setFrame(frame);

    NUiListView* list = m_itemsView->list();
    list->setFrame({ 0, 0, kWindowWidth, shownHeight });
    if (listHeight > kMostListHeight) {
        NLog(kModule, this, 3, "scrolling to %f", double(listHeight) - kMostListHeight);
        list->scrollToOriginY(double(listHeight) - kMostListHeight);
    } else {
        list->scrollToOriginY(0);
    }
}

bool QVAConnectionsInformer::shouldClose(NUiWindow*, NObject* sender)
{
    return windowShouldClose(sender);
}

bool QVAConnectionsInformer::windowShouldClose(NObject* sender)
{
    NSmartPtr<QVAConnectionsInformer> protectedThis(this);
    bool canDisconnect = false;
    uint64_t count = m_clients->count();
    for (uint64_t i = 0; i < count && !canDisconnect; ++i) {
        NSmartPtr<NObject> element;
        m_clients->objectAtIndex(i, element);
        auto* client = NCast<NDictionary>(element.get());
        canDisconnect = client && connListsAction(client, "disconnect");
    }
    if (!canDisconnect) {
        if (!sender)
            return true;
        if (m_window)
            m_window->miniaturize();
        return false;
    }

    NSmartPtr<NString> message, defaultButton, alternateButton, informative;
    NLocalizedString("Active connections", "[Mac] Connections Informer - alert title", message);
    NLocalizedString("Disconnect all", "[Mac] Connections Informer - alert button", defaultButton);
    NLocalizedString("Cancel", nullptr, alternateButton);
    NLocalizedString("All active sessions will be disconnected. Do you want to continue?",
        "[Mac] Connections Informer - alert message", informative);
    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(message, defaultButton, alternateButton, NSTR(""), informative, alert);
    alert->setDisconnectQuestion();
    NUiApplication::shared()->activateIgnoringOtherApps(true);
    if (alert->runModal() == kNUiAlertDefaultReturn) {
        NLogAction(kModule, this, "disconnect all.");
        disconnectAll();
        return true;
    }
    NLogAction(kModule, this, "cancel.");
    return false;
}

void QVAConnectionsInformer::clientWithSessionId(NString* sessionId, NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    uint64_t count = m_clients->count();
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> element;
        m_clients->objectAtIndex(i, element);
        auto* client = NCast<NDictionary>(element.get());
        NSmartPtr<NString> id;
        client->getString(NSTR("sessionID"), id);
        if (id && sessionId && id->isEqual(sessionId)) {
            out = client;
            return;
        }
    }
}

void QVAConnectionsInformer::disconnectAll()
{
    NLog(kModule, this, 3, "disconnecting all own sessions.");
    NSmartPtr<NString> ownSession;
    copyOwnSession(ownSession);
    if (!ownSession || !m_agent)
        return;
    // In list order, so the agent hears the connections as they are shown.
    NSmartPtr<NArray> clients = m_clients.get();
    uint64_t count = clients->count();
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> element;
        clients->objectAtIndex(i, element);
        auto* client = NCast<NDictionary>(element.get());
        NSmartPtr<NString> id, sid;
        client->getString(NSTR("sessionID"), id);
        client->getString(NSTR("systemSessionID"), sid);
        if (!itemViewForSessionId(id) || !sid || !sid->isEqual(ownSession))
            continue;
        // The session id is the session's token, which resumes it: the log
        // shows its short form only.
        NSmartPtr<NData> token;
        NData::withHexString(id, token);
        NSmartPtr<NString> shown;
        QVAgentServerSessionInfo::shortToken(token, shown);
        NLog(kModule, this, 3, "disconnecting: %s.", shown ? connText(shown).c_str() : "...");
        m_agent->sessionAction(id, NSTR("disconnect"), nullptr);
    }
}

void QVAConnectionsInformer::itemAction(NUiControl* sender)
{
    NSmartPtr<QVAConnectionsInformer> protectedThis(this);
    auto* button = NCast<NUiButton>(sender);
    if (!button)
        return;
    std::string action;
    std::string id;
    for (const auto& [sessionId, itemView] : m_itemViewMap) {
        action = itemView->actionForButton(button);
        if (!action.empty()) {
            id = sessionId;
            break;
        }
    }
    if (action.empty())
        return;
    NLogAction(kModule, this, "item: %s.", action.c_str());
    NSmartPtr<NString> sessionId = connString(id);
    if (action == "chat")
        return;
    if (action == "disconnect") {
        NSmartPtr<NDictionary> client;
        clientWithSessionId(sessionId, client);
        NSmartPtr<NString> name, userId;
        if (client) {
            client->getString(NSTR("name"), name);
            client->getString(NSTR("userID"), userId);
        }
        NLog(kModule, this, 3, "found clientInfo: name [%N], userID [%N].", name, userId);
        std::string user;
        if (name && name->length() > 0)
            user = connText(name);
        else if (userId && userId->length() > 0)
            user = connText(userId);
        else
            user = connLocalized("Unnamed user", "[Mac] Connections Informer - user name label");

        NSmartPtr<NString> message, defaultButton, alternateButton;
        NLocalizedString("Active connections", "[Mac] Connections Informer - alert title", message);
        NLocalizedString("Disconnect", "[Mac] Connections Informer - alert button", defaultButton);
        NLocalizedString("Cancel", nullptr, alternateButton);
        NSmartPtr<NString> informative = connFormat("This action will disconnect %@. Do you want to continue?",
            "[Mac] Connections Informer - alert message; email or 'unnamed user'", user);
        NSmartPtr<NUiAlert> alert;
        NUiAlert::createClassic(message, defaultButton, alternateButton, NSTR(""), informative, alert);
        alert->setDisconnectQuestion();
        if (alert->runModal() != kNUiAlertDefaultReturn) {
            NLogAction(kModule, this, "cancel.");
            return;
        }
    }
    if (m_agent)
        m_agent->sessionAction(sessionId, connString(action), nullptr);
}
