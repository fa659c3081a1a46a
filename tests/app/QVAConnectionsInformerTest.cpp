#include "app/QVAConnectionsInformer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/system/NAppSettings.h"
#include "app/QVAConnectionsInformerItemsView.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiColor.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiImageView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiListView.h"
#include "platform/ui/NUiRenderer.h"
#include "platform/ui/NUiWindow.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/NLogCapture.h"

using namespace apptest;

namespace {

class QVAConnectionsInformerTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        QVAConnectionsInformer::initWithAgent(agent, informer);
        informer->setClockForTesting([this] { return clock; });
        informer->window()->orderFront();
    }
    void TearDown() override
    {
        informer = nullptr;
        AppTest::TearDown();
    }

    void show(const std::vector<ClientFields>& wanted)
    {
        agent->m_clients = makeClients(wanted);
        informer->updateState();
    }
    QVAConnectionsInformerItemView* row(const std::string& id) { return informer->itemViewForSessionId(str(id)); }
    std::string label(NUiLabel* label)
    {
        NSmartPtr<NString> value;
        label->stringValue(value);
        return text(value);
    }
    // The rows' session ids in list order.
    std::string order()
    {
        std::string ids;
        NUiListView* list = informer->itemsView()->list();
        for (uint64_t i = 0; i < list->rowCount(); ++i)
            ids += (i ? "," : "") + text(list->rowAt(i)->identifier());
        return ids;
    }

    NSmartPtr<QVAConnectionsInformer> informer;
    int64_t clock = 200500000;
    NUiDriver driver;
};

ClientFields koba(const std::string& id, const std::string& session = kOwnSession)
{
    ClientFields fields;
    fields.sessionId = id;
    fields.name = "Grace";
    fields.userId = "grace@example.org";
    fields.machineUid = "M-" + id;
    fields.serviceType = "qvp";
    fields.systemSessionId = session;
    fields.actions = { "disconnect" };
    fields.connectTS = 100;
    return fields;
}

TEST_F(QVAConnectionsInformerTest, ShowsOwnSessionsAndVNCButNeverRDP)
{
    struct Case {
        const char* what;
        ClientFields fields;
        bool shown;
        const char* sessionLine;
    };
    ClientFields noSession = koba("tok-nosid");
    noSession.systemSessionId.clear();
    ClientFields otherVNC = koba("tok-vnc-other", kOtherSession);
    otherVNC.serviceType = "vnc";
    ClientFields unknownVNC = koba("tok-vnc-gone", "cgssid_999");
    unknownVNC.serviceType = "vnc";
    ClientFields ownRDP = koba("tok-rdp");
    ownRDP.serviceType = "rdp";
    const std::vector<Case> cases = {
        { "own KOBA", koba("tok-own"), true, "Connected to: Ada Lovelace" },
        { "other session's KOBA", koba("tok-other", kOtherSession), false, nullptr },
        { "no login session counts as own", noSession, true, "Connected to: Ada Lovelace" },
        { "other session's VNC", otherVNC, true, "Connected to: Robert Brown" },
        { "VNC of an unknown session", unknownVNC, true, "Connected to: cgssid_999" },
        { "own RDP", ownRDP, false, nullptr },
    };
    std::vector<ClientFields> wanted;
    for (const Case& c : cases)
        wanted.push_back(c.fields);
    show(wanted);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVAConnectionsInformerItemView* view = row(c.fields.sessionId);
        ASSERT_EQ(view != nullptr, c.shown);
        if (view)
            EXPECT_EQ(label(view->sessionNameLabel()), c.sessionLine);
    }
    EXPECT_EQ(order(), "tok-own,tok-nosid,tok-vnc-other,tok-vnc-gone");
    NSmartPtr<NArray> clients;
    informer->clients(clients);
    ASSERT_EQ(clients->count(), 4u);
    // The client without a login session was given this one.
    NSmartPtr<NObject> second;
    clients->objectAtIndex(1, second);
    NSmartPtr<NString> sid;
    NCast<NDictionary>(second.get())->getString(str("systemSessionID"), sid);
    EXPECT_EQ(text(sid), kOwnSession);

    // Disconnect all reaches this session's connections only.
    driver.answerNextAlert(kNUiAlertDefaultReturn);
    EXPECT_TRUE(informer->windowShouldClose(nullptr));
    EXPECT_EQ(agent->m_sessionActions, (std::vector<std::string> { "tok-own:disconnect", "tok-nosid:disconnect" }));
}

TEST_F(QVAConnectionsInformerTest, RowLinesForEachKindOfClient)
{
    struct Case {
        const char* what;
        ClientFields fields;
        const char* name;
        const char* machine;
        const char* email;
        const char* type;
    };
    ClientFields fileTransfer = koba("t1");
    fileTransfer.serviceType = "qvp_ft";
    ClientFields observing = koba("t2");
    observing.isObserve = true;
    ClientFields unknownKind = koba("t3");
    unknownKind.serviceType = "telnet";
    unknownKind.name.clear();
    ClientFields noKind = koba("t4");
    noKind.serviceType.clear();
    noKind.name.clear();
    noKind.userId.clear();
    noKind.machineUid.clear();
    ClientFields ssh = koba("t5");
    ssh.serviceType = "ssh";
    ssh.isObserve = true;
    const std::vector<Case> cases = {
        { "KOBA", koba("t0"), "Grace", "M-t0", "grace@example.org", "KOBA" },
        { "file transfer", fileTransfer, "Grace", "M-t1", "grace@example.org", "File transfer" },
        { "observing", observing, "Grace", "M-t2", "grace@example.org", "KOBA (Observing)" },
        { "unknown kind, user id only", unknownKind, "grace@example.org", "M-t3", "", "Unknown (telnet)" },
        { "nothing known", noKind, "Unnamed user", "", "", "Unknown ((null))" },
        { "ssh observing", ssh, "Grace", "M-t5", "grace@example.org", "SSH (Observing)" },
    };
    std::vector<ClientFields> wanted;
    for (const Case& c : cases)
        wanted.push_back(c.fields);
    show(wanted);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVAConnectionsInformerItemView* view = row(c.fields.sessionId);
        ASSERT_TRUE(view);
        EXPECT_EQ(label(view->nameLabel()), c.name);
        EXPECT_EQ(label(view->machineUIDLabel()), c.machine);
        EXPECT_EQ(label(view->emailLabel()), c.email);
        EXPECT_EQ(label(view->typeLabel()), c.type);
        // Lines 2 and 3 stay collapsed: every row is 59 points high.
        EXPECT_EQ(view->emailHeight(), 0);
        EXPECT_EQ(view->sessionNameHeight(), 0);
        EXPECT_EQ(view->height(), 59);
    }
    // The every-second refresh sets the kind again from the client.
    row("t2")->typeLabel()->setStringValue(str("stale"));
    informer->updateDurationAndState();
    EXPECT_EQ(label(row("t2")->typeLabel()), "KOBA (Observing)");
}

TEST_F(QVAConnectionsInformerTest, TimeConnectedCountsEverySecond)
{
    ClientFields fields = koba("tok-time");
    fields.oldSessionsDuration = 30;
    show({ fields });
    QVAConnectionsInformerItemView* view = row("tok-time");
    ASSERT_TRUE(view);
    EXPECT_EQ(label(view->durationLabel()), "0:02:10");
    ASSERT_TRUE(informer->isUpdateTimerRunning());

    // The 1-second timer shows the next second.
    clock += 1000000;
    EXPECT_TRUE(driver.pumpUntil([&] { return label(view->durationLabel()) == "0:02:11"; }, 1.5));

    struct Case {
        int64_t seconds;
        const char* shown;
    };
    for (const Case& c : { Case { 5, "0:00:05" }, Case { 3723, "1:02:03" }, Case { 97200, "27:00:00" } })
        EXPECT_EQ(QVAConnectionsInformerItemView::formatDuration(uint64_t(c.seconds)), c.shown);

    // A start after the clock's reading, or beyond the range, shows no time
    // rather than a wrapped count.
    ClientFields future = koba("tok-future");
    future.connectTS = 10000;
    ClientFields huge = koba("tok-huge");
    huge.connectTS = INT64_MIN;
    huge.oldSessionsDuration = INT64_MAX;
    show({ future, huge });
    EXPECT_EQ(label(row("tok-future")->durationLabel()), "0:00:00");
    EXPECT_FALSE(label(row("tok-huge")->durationLabel()).empty());
}

TEST_F(QVAConnectionsInformerTest, RefreshKeepsRowsPerIdAndRemovesLeftovers)
{
    show({ koba("a"), koba("b") });
    QVAConnectionsInformerItemView* rowA = row("a");
    NSmartPtr<QVAConnectionsInformerItemView> keptB = row("b");
    ASSERT_TRUE(rowA && keptB);
    EXPECT_TRUE(rowA->haveSeparator());
    EXPECT_FALSE(keptB->haveSeparator());

    show({ koba("b"), koba("c") });
    EXPECT_EQ(row("a"), nullptr);
    EXPECT_EQ(row("b"), keptB.get());
    EXPECT_EQ(order(), "b,c");
    EXPECT_TRUE(row("b")->haveSeparator());
    EXPECT_FALSE(row("c")->haveSeparator());

    // An empty list (not null) removes every row; the timer still runs and
    // the frame stays.
    NUiRect frame = informer->window()->frame();
    show({});
    EXPECT_EQ(informer->itemsView()->list()->rowCount(), 0u);
    EXPECT_TRUE(informer->isUpdateTimerRunning());
    EXPECT_EQ(informer->window()->frame(), frame);

    // A null list too; a client listed twice gets one row.
    agent->m_clients = nullptr;
    informer->updateState();
    EXPECT_EQ(informer->itemsView()->list()->rowCount(), 0u);
    show({ koba("d"), koba("d") });
    EXPECT_EQ(order(), "d");
}

TEST_F(QVAConnectionsInformerTest, ButtonsFollowTheActionTable)
{
    ClientFields fields = koba("tok-buttons");
    fields.actions = { "disconnect", "reboot", "observe", "control", "chat", "soundEnable" };
    NLogCapture log;
    show({ fields });
    std::string logged = log.text();
    QVAConnectionsInformerItemView* view = row("tok-buttons");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->actionButtonsMap().size(), 5u);
    EXPECT_EQ(view->actionButtonsMap().count("reboot"), 0u);
    size_t first = logged.find("unknown action: reboot.");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(logged.find("unknown action: reboot.", first + 1), std::string::npos);

    struct Case {
        const char* action;
        const char* image;
        const char* toolTip;
        int64_t state;
        double width;
    };
    const Case cases[] = {
        { "disconnect", "CIDisconnectTemplate", "Disconnect", kNUiStateOn, 18 },
        { "observe", "CIControlTemplate", "Force observe", kNUiStateOn, 18 },
        { "control", "CIObserveTemplate", "Allow control", kNUiStateOn, 18 },
        { "chat", "CIChatTemplate", "Open the chat", kNUiStateOn, 22 },
        { "soundEnable", "CISoundTemplate", "Enable sound", kNUiStateOff, 18 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        NUiButton* button = view->actionButtonsMap().at(c.action).get();
        NSmartPtr<NString> image, toolTip;
        button->imageName(image);
        button->toolTip(toolTip);
        EXPECT_EQ(text(image), c.image);
        EXPECT_EQ(text(toolTip), c.toolTip);
        EXPECT_EQ(button->state(), c.state);
        EXPECT_EQ(button->frame().width, c.width);
    }
    // "chat" sends nothing; other actions go to the agent at once.
    std::string base = std::string("m_itemsView/tok-buttons/");
    EXPECT_TRUE(driver.click("QVAConnectionsInformer", (base + "chat").c_str()));
    EXPECT_TRUE(driver.click("QVAConnectionsInformer", (base + "observe").c_str()));
    EXPECT_EQ(agent->m_sessionActions, (std::vector<std::string> { "tok-buttons:observe" }));

    // Refreshing replaces the buttons.
    fields.actions = { "chat" };
    show({ fields });
    EXPECT_EQ(view->actionButtonsMap().size(), 1u);
    EXPECT_EQ(driver.control("QVAConnectionsInformer", (base + "disconnect").c_str()), nullptr);
}

TEST_F(QVAConnectionsInformerTest, RowDisconnectAsksNamingTheUser)
{
    struct Case {
        const char* what;
        std::string name;
        std::string userId;
        const char* question;
    };
    const Case cases[] = {
        { "named", "Grace", "grace@example.org", "This action will disconnect Grace. Do you want to continue?" },
        { "user id only", "", "grace@example.org",
            "This action will disconnect grace@example.org. Do you want to continue?" },
        { "unnamed", "", "", "This action will disconnect Unnamed user. Do you want to continue?" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        agent->m_sessionActions.clear();
        ClientFields fields = koba("tok-row");
        fields.name = c.name;
        fields.userId = c.userId;
        show({ fields });
        std::string question;
        NUiApplication::shared()->setAlertResponder([&](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
            NSmartPtr<NString> informative;
            alert->informativeText(informative);
            question = text(informative);
            return NUiAlertAnswer { kNUiAlertAlternateReturn, 0 };
        });
        EXPECT_TRUE(driver.click("QVAConnectionsInformer", "m_itemsView/tok-row/disconnect"));
        EXPECT_EQ(question, c.question);
        EXPECT_TRUE(agent->m_sessionActions.empty());

        NUiApplication::shared()->setAlertResponder(nullptr);
        driver.answerNextAlert(kNUiAlertDefaultReturn);
        EXPECT_TRUE(driver.click("QVAConnectionsInformer", "m_itemsView/tok-row/disconnect"));
        EXPECT_EQ(agent->m_sessionActions, (std::vector<std::string> { "tok-row:disconnect" }));
    }
}

TEST_F(QVAConnectionsInformerTest, CloseAsksBeforeDisconnectingAll)
{
    ClientFields vnc = koba("tok-vnc", kOtherSession);
    vnc.serviceType = "vnc";
    vnc.actions.clear();
    show({ koba("tok-koba"), vnc });

    NLogCapture log;
    std::string question;
    NUiApplication::shared()->setAlertResponder([&](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
        NSmartPtr<NString> informative;
        alert->informativeText(informative);
        question = text(informative);
        return NUiAlertAnswer { kNUiAlertAlternateReturn, 0 };
    });
    EXPECT_FALSE(driver.closeWindow("QVAConnectionsInformer"));
    EXPECT_EQ(question, "All active sessions will be disconnected. Do you want to continue?");
    EXPECT_TRUE(agent->m_sessionActions.empty());
    EXPECT_TRUE(informer->window()->isVisible());
    EXPECT_EQ(informer->itemsView()->list()->rowCount(), 2u);
    // The quit check asks the same.
    EXPECT_FALSE(informer->windowShouldClose(nullptr));
    EXPECT_TRUE(log.contains("action: cancel."));

    NUiApplication::shared()->setAlertResponder(nullptr);
    driver.answerNextAlert(kNUiAlertDefaultReturn);
    EXPECT_TRUE(driver.closeWindow("QVAConnectionsInformer"));
    EXPECT_TRUE(informer->window()->isClosed());
    EXPECT_EQ(agent->m_sessionActions, (std::vector<std::string> { "tok-koba:disconnect" }));
}

// A session id is the session's token, which resumes the session: the
// log shows its short form only.
TEST_F(QVAConnectionsInformerTest, DisconnectingAllKeepsTheTokensOutOfTheLog)
{
    std::string token;
    for (int i = 0; i < 64; ++i)
        token += "a5";
    show({ koba(token) });
    NLogCapture log;
    driver.answerNextAlert(kNUiAlertDefaultReturn);
    EXPECT_TRUE(driver.closeWindow("QVAConnectionsInformer"));
    EXPECT_EQ(agent->m_sessionActions, (std::vector<std::string> { token + ":disconnect" }));
    EXPECT_TRUE(log.contains("disconnecting: a5a5a5a5a5a5a5a..."));
    EXPECT_FALSE(log.contains(token.substr(0, 32)));
}

TEST_F(QVAConnectionsInformerTest, CloseWithNothingToDisconnectMiniaturizes)
{
    ClientFields vnc = koba("tok-vnc", kOtherSession);
    vnc.serviceType = "vnc";
    vnc.actions.clear();
    show({ vnc });
    EXPECT_FALSE(driver.closeWindow("QVAConnectionsInformer"));
    EXPECT_TRUE(informer->window()->isMiniaturized());
    EXPECT_EQ(NUiApplication::shared()->alertCount(), 0u);
    EXPECT_TRUE(informer->windowShouldClose(nullptr));
    EXPECT_TRUE(agent->m_sessionActions.empty());
}

// A person's close from a renderer is the close button's: with nothing
// to disconnect the window goes to the dock; with a KOBA row it asks, and
// Cancel keeps the window and the session.
TEST_F(QVAConnectionsInformerTest, ARenderersCloseIsTheCloseButtons)
{
    ClientFields vnc = koba("tok-vnc", kOtherSession);
    vnc.serviceType = "vnc";
    vnc.actions.clear();
    show({ vnc });
    informer->window()->orderFront();
    std::string error;
    EXPECT_TRUE(NUiRenderer::closeWindow(informer->window(), error)) << error;
    EXPECT_TRUE(informer->window()->isMiniaturized());
    EXPECT_FALSE(informer->window()->isClosed());

    show({ koba("tok-koba") });
    informer->window()->orderFront();
    driver.answerNextAlert(kNUiAlertAlternateReturn);
    EXPECT_TRUE(NUiRenderer::closeWindow(informer->window(), error)) << error;
    EXPECT_FALSE(informer->window()->isClosed());
    EXPECT_TRUE(agent->m_sessionActions.empty());
    driver.answerNextAlert(kNUiAlertDefaultReturn);
    EXPECT_TRUE(NUiRenderer::closeWindow(informer->window(), error)) << error;
    EXPECT_TRUE(informer->window()->isClosed());
    EXPECT_EQ(agent->m_sessionActions, std::vector<std::string> { "tok-koba:disconnect" });
}

TEST_F(QVAConnectionsInformerTest, WindowSitsBottomRightAndScrollsToTheFirstRows)
{
    NUiWindow* window = informer->window();
    EXPECT_EQ(window->level(), 103);
    EXPECT_EQ(window->collectionBehavior(), 257u);
    EXPECT_EQ(window->styleMask(), kNUiWindowTitled | kNUiWindowClosable | kNUiWindowMiniaturizable);
    NSmartPtr<NString> title;
    window->title(title);
    EXPECT_EQ(text(title), "Active connections");

    show({ koba("a"), koba("b") });
    EXPECT_EQ(window->frame(), (NUiRect { 1620, 70, 300, 118 + 22 }));
    EXPECT_EQ(informer->itemsView()->list()->scrollOriginY(), 0);

    show({ koba("a"), koba("b"), koba("c") });
    // The list's height changes: the window is placed again on the next turn.
    NMainRunLoop::shared()->runFor(0.01);
    NUiListView* list = informer->itemsView()->list();
    EXPECT_EQ(list->contentHeight(), 177);
    EXPECT_EQ(window->frame(), (NUiRect { 1620, 70, 300, 140 + 22 }));
    EXPECT_EQ(list->frame().height, 140);
    EXPECT_EQ(list->scrollOriginY(), 37);
    EXPECT_EQ(list->firstVisibleRowIndex(), 0);
    EXPECT_TRUE(row("a")->haveSeparator());
    EXPECT_TRUE(row("b")->haveSeparator());
    EXPECT_FALSE(row("c")->haveSeparator());
}

TEST_F(QVAConnectionsInformerTest, RowsShowTheGenericIconAndLightColours)
{
    ClientFields withPicture = koba("tok-pic");
    withPicture.withImage = true;
    show({ withPicture, koba("tok-plain") });
    for (const char* id : { "tok-pic", "tok-plain" }) {
        SCOPED_TRACE(id);
        QVAConnectionsInformerItemView* view = row(id);
        ASSERT_TRUE(view);
        NSmartPtr<NString> icon, colour;
        view->iconView()->imageName(icon);
        EXPECT_EQ(text(icon), "CIUser");
        EXPECT_FALSE(view->haveUserImage());
        for (NUiLabel* label : { view->typeLabel(), view->sessionNameLabel(), view->durationLabel() }) {
            label->textColor(colour);
            EXPECT_EQ(text(colour), "darkGrayColor");
        }
        EXPECT_EQ(view->iconView()->frame(), (NUiRect { 9, 13.5, 32, 32 }));
    }
}

TEST_F(QVAConnectionsInformerTest, MiniaturizationCanBeDisallowed)
{
    NSmartPtr<NAppSettings> defaults;
    NAppSettings::sharedInstance(defaults);
    ASSERT_TRUE(defaults);
    defaults->setBoolForKey(true, str("connInformerDisallowMiniaturization"));
    NSmartPtr<QVAConnectionsInformer> other;
    QVAConnectionsInformer::initWithAgent(agent, other);
    EXPECT_EQ(other->window()->styleMask(), kNUiWindowTitled | kNUiWindowClosable);
    defaults->removeObjectForKey(str("connInformerDisallowMiniaturization"));
}

// A client's picture shows cut round and stays through appearance changes;
// rows without one show the generic icon of the appearance, and the
// secondary lines and separators take the appearance's colours at once.
TEST_F(QVAConnectionsInformerTest, PicturesAndThemeColours)
{
    ClientFields withPicture = koba("tok-pic");
    withPicture.picture = pictureFile(48, 48);
    show({ withPicture, koba("tok-plain") });
    QVAConnectionsInformerItemView* pictured = row("tok-pic");
    QVAConnectionsInformerItemView* plain = row("tok-plain");
    ASSERT_TRUE(pictured && plain);
    EXPECT_TRUE(pictured->haveUserImage());
    NSmartPtr<NObject> image;
    pictured->iconView()->image(image);
    NBitmap* bitmap = NCast<NBitmap>(image.get());
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->size().width, 48);
    EXPECT_EQ(bitmap->rowAddress(0)[3], 0);            // a corner: cut away
    EXPECT_EQ(bitmap->rowAddress(24)[24 * 4 + 3], 255); // the middle: kept

    struct Case {
        NUiAppearance appearance;
        const char* icon;
        const char* secondLine;
        double separator;
    };
    const Case cases[] = {
        { NUiAppearance::Dark, "CIUserDark", "lightGrayColor", 99.0 / 255 },
        { NUiAppearance::Light, "CIUser", "darkGrayColor", 219.0 / 255 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icon);
        NUiApplication::shared()->setAppearance(c.appearance);
        NSmartPtr<NString> name, colour;
        plain->iconView()->imageName(name);
        EXPECT_EQ(text(name), c.icon);
        pictured->iconView()->imageName(name);
        EXPECT_FALSE(name);
        pictured->iconView()->image(image);
        EXPECT_EQ(image.get(), bitmap);
        for (QVAConnectionsInformerItemView* view : { pictured, plain }) {
            for (NUiLabel* label : { view->typeLabel(), view->sessionNameLabel(), view->durationLabel() }) {
                label->textColor(colour);
                EXPECT_EQ(text(colour), c.secondLine);
            }
        }
        // Every row but the last draws the separator.
        std::vector<QVAConnectionsInformerItemView::Line> lines;
        pictured->drawRect(300, lines);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].line, (NUiRect { 8, 1, 284, 0 }));
        EXPECT_DOUBLE_EQ(lines[0].color->red(), c.separator);
        plain->drawRect(300, lines);
        EXPECT_TRUE(lines.empty());
    }
}

} // namespace
