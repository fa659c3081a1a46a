// The approval dialog on its own: the name it shows, its titles and
// questions by method, the user's picture, and the answer it sends (to the
// very request it was made for, before it closes, once).
#include "app/QVAAskAuthDialogController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/object/NWeakReference.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiImageView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiWindow.h"
#include "protocol/QVPServerParams.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/AskAuthTestSupport.h"
#include "tests/support/NLogCapture.h"

using namespace apptest;
using namespace asktest;

namespace {

class QVAAskAuthDialogControllerTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        owner = NMakeObject<DialogOwner>();
        answers = NMakeObject<RecordingAskAuth>();
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        QVPServer::create(nullptr, nullptr, nullptr, nullptr, params, QVPServer::ModeQuickConnect, server);
    }
    void TearDown() override
    {
        // An open dialog holds its owner: let the dialogs go first.
        owner->m_open.clear();
        owner = nullptr;
        answers = nullptr;
        server = nullptr;
        AppTest::TearDown();
    }

    QVAAskAuthDialogController* open(int32_t method, NDictionary* info)
    {
        owner->askAuth(answers, server, askCredentials(method, info));
        return owner->m_open.empty() ? nullptr : owner->m_open.back().get();
    }
    std::string title()
    {
        NSmartPtr<NString> value;
        driver.window("AskAuthDialog")->title(value);
        return text(value);
    }
    std::string question()
    {
        NSmartPtr<NString> value;
        driver.controlAs<NUiLabel>("AskAuthDialog", "m_messageLabel")->stringValue(value);
        return text(value);
    }
    std::string buttonTitle(const char* button)
    {
        NSmartPtr<NString> value;
        driver.controlAs<NUiButton>("AskAuthDialog", button)->title(value);
        return text(value);
    }

    NSmartPtr<DialogOwner> owner;
    NSmartPtr<RecordingAskAuth> answers;
    NSmartPtr<QVPServer> server;
    NUiDriver driver;
};

NSmartPtr<NDictionary> infoWithPicture(NObject* picture)
{
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    info->setObjectForKey(str("E9"), str("email"));
    info->setObjectForKey(picture, str("profileimage"));
    return NSmartPtr<NDictionary>(info.get());
}

NSmartPtr<NDictionary> pictureEntry(const std::vector<uint8_t>& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    NSmartPtr<NMutableDictionary> entry;
    NMutableDictionary::create(entry);
    entry->setObjectForKey(data, str("data"));
    return NSmartPtr<NDictionary>(entry.get());
}


TEST_F(QVAAskAuthDialogControllerTest, NamesTitlesAndQuestions)
{
    using Info = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        int32_t method;
        bool hasInfo;
        Info info;
        const char* title;
        const char* question;
    };
    const Case cases[] = {
        { "email and name", 3, true, { { "email", "E1" }, { "name", "Ann" } }, "Share screen request",
            "Ann (E1) would like to access your screen." },
        { "empty name", 3, true, { { "email", "E2" }, { "name", "" } }, "Share screen request",
            "E2 would like to access your screen." },
        { "machine id, no email", 8, true, { { "name", "Bob" }, { "machineuid", "M1" } }, "File transfer request",
            "Bob (Remote user M1) would like to access your files." },
        { "observe", 2, true, { { "email", "E1" } }, "Share screen request", "E1 would like to observe your screen." },
        { "no user information", 3, false, {}, "Share screen request", "Remote user would like to access your screen." },
        { "neither email nor machine id", 2, true, {}, "Share screen request",
            "Remote user (null) would like to observe your screen." },
        { "name alone", 3, true, { { "name", "Bob" } }, "Share screen request",
            "Bob (Remote user (null)) would like to access your screen." },
        // Names are shown as they are, never read as formats.
        { "format characters", 3, true, { { "email", "%@ %N %s" }, { "name", "%n%@" } }, "Share screen request",
            "%n%@ (%@ %N %s) would like to access your screen." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(open(c.method, c.hasInfo ? userInfo(c.info).get() : nullptr));
        EXPECT_EQ(title(), c.title);
        EXPECT_EQ(question(), c.question);
        EXPECT_EQ(buttonTitle("m_allowButton"), "Allow");
        EXPECT_EQ(buttonTitle("m_denyButton"), "Deny");
        EXPECT_TRUE(driver.click("AskAuthDialog", "m_denyButton"));
        EXPECT_EQ(driver.window("AskAuthDialog"), nullptr);
    }
}

// An entry of another type than a text counts as absent.
TEST_F(QVAAskAuthDialogControllerTest, EntriesOfAnotherTypeAreAbsent)
{
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    NSmartPtr<NNumber> number;
    NNumber::withInt64(5, number);
    info->setObjectForKey(number, str("email"));
    info->setObjectForKey(number, str("machineuid"));
    info->setObjectForKey(str("Ann"), str("name"));
    ASSERT_TRUE(open(3, info));
    EXPECT_EQ(question(), "Ann (Remote user (null)) would like to access your screen.");
}

// Other methods set nothing (the window keeps its own texts) but the
// buttons still answer.
TEST_F(QVAAskAuthDialogControllerTest, UnknownMethod)
{
    for (int32_t method : { 0, 5, 9, -1 }) {
        SCOPED_TRACE(method);
        NLogCapture log;
        ASSERT_TRUE(open(method, userInfo({ { "email", "E1" } })));
        EXPECT_NE(log.text().find("[AskAuthDialog") , std::string::npos);
        EXPECT_NE(log.text().find("unknown auth type"), std::string::npos);
        EXPECT_EQ(title(), "");
        EXPECT_EQ(question(), "");
        EXPECT_TRUE(driver.click("AskAuthDialog", "m_allowButton"));
        ASSERT_FALSE(answers->m_answers.empty());
        EXPECT_EQ(answers->m_answers.back().result, 0);
    }
}

// A picture in the attempt replaces the window's own; bytes that are no
// picture clear it; without one the window's own stays.
TEST_F(QVAAskAuthDialogControllerTest, UserPicture)
{
    std::vector<uint8_t> png = pictureFile(40, 30);
    struct Case {
        const char* what;
        NSmartPtr<NDictionary> info;
        bool picture;
        const char* imageName;
    };
    NSmartPtr<NData> bareData;
    NData::withBytes(png.data(), png.size(), bareData);
    const Case cases[] = {
        { "a picture", infoWithPicture(pictureEntry(png)), true, "<null>" },
        { "no picture in the bytes", infoWithPicture(pictureEntry({ 'n', 'o', 'p', 'e' })), false, "<null>" },
        { "data outside a dictionary", infoWithPicture(bareData), false, "CIUser" },
        { "no picture entry", userInfo({ { "email", "E9" } }), false, "CIUser" },
        { "no user information", nullptr, false, "CIUser" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVAAskAuthDialogController* dialog = open(3, c.info);
        ASSERT_TRUE(dialog);
        NSmartPtr<NObject> image;
        dialog->imageView()->image(image);
        NSmartPtr<NString> name;
        dialog->imageView()->imageName(name);
        EXPECT_EQ(text(name), c.imageName);
        NBitmap* bitmap = NCast<NBitmap>(image.get());
        EXPECT_EQ(bitmap != nullptr, c.picture);
        if (bitmap) {
            EXPECT_EQ(bitmap->size().width, 40);
            EXPECT_EQ(bitmap->size().height, 30);
            // Cut round: a corner is transparent, the middle is the picture.
            EXPECT_EQ(bitmap->rowAddress(0)[3], 0);
            EXPECT_EQ(bitmap->rowAddress(15)[20 * 4 + 2], 200);
        }
        EXPECT_TRUE(driver.click("AskAuthDialog", "m_denyButton"));
    }
}

// Allow and Deny answer the agent server with the very server and
// credentials the dialog was given, while the window still shows; then the
// window closes and the owner is told, once. A second click changes
// nothing.
TEST_F(QVAAskAuthDialogControllerTest, AnswersGoToTheirOwnRequest)
{
    struct Case {
        const char* button;
        int32_t result;
        const char* action;
    };
    const Case cases[] = { { "m_allowButton", 0, "action: allow." }, { "m_denyButton", -5, "action: deny." } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        answers->m_answers.clear();
        owner->m_finished = 0;
        NSmartPtr<QVPServerAuthCredentials> credentials = askCredentials(3, userInfo({ { "email", "E1" } }));
        owner->askAuth(answers, server, credentials);
        NSmartPtr<QVAAskAuthDialogController> dialog = owner->m_open.back();
        NSmartPtr<NUiWindow> window(dialog->window());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->isKey());
        EXPECT_EQ(window->level(), kNUiWindowLevelFloating);
        // Only an answer closes the dialog.
        EXPECT_FALSE(driver.closeWindow("AskAuthDialog"));

        NLogCapture log;
        EXPECT_TRUE(driver.click("AskAuthDialog", c.button));
        EXPECT_NE(log.text().find(c.action), std::string::npos);
        ASSERT_EQ(answers->m_answers.size(), 1u);
        EXPECT_EQ(answers->m_answers[0].result, c.result);
        EXPECT_EQ(answers->m_answers[0].server, server.get());
        EXPECT_EQ(answers->m_answers[0].credentials, credentials.get());
        EXPECT_TRUE(answers->m_answers[0].windowShowing);
        EXPECT_TRUE(window->isClosed());
        EXPECT_EQ(owner->m_finished, 1);
        EXPECT_TRUE(owner->m_open.empty());

        dialog->allowButton()->performClick();
        dialog->denyButton()->performClick();
        EXPECT_EQ(answers->m_answers.size(), 1u);
        EXPECT_EQ(owner->m_finished, 1);
    }
}

// The three request objects stay with the controller after its window
// closed and go with the controller.
TEST_F(QVAAskAuthDialogControllerTest, KeepsTheRequestUntilDestroyed)
{
    NSmartPtr<NWeakReference> serverAlive, credentialsAlive, agentAlive, controllerAlive;
    {
        NSmartPtr<QVPServerAuthCredentials> credentials = askCredentials(2, nullptr);
        credentials->weakReference(credentialsAlive);
        server->weakReference(serverAlive);
        answers->weakReference(agentAlive);
        owner->askAuth(answers, server, credentials);
        owner->m_open.back()->weakReference(controllerAlive);
    }
    NSmartPtr<QVAAskAuthDialogController> kept = owner->m_open.back();
    server = nullptr;
    answers = nullptr;
    EXPECT_TRUE(driver.click("AskAuthDialog", "m_allowButton"));
    EXPECT_TRUE(kept->window()->isClosed());
    EXPECT_TRUE(serverAlive->isAlive());
    EXPECT_TRUE(credentialsAlive->isAlive());
    EXPECT_TRUE(agentAlive->isAlive());
    kept = nullptr;
    EXPECT_FALSE(controllerAlive->isAlive());
    EXPECT_FALSE(serverAlive->isAlive());
    EXPECT_FALSE(credentialsAlive->isAlive());
    EXPECT_FALSE(agentAlive->isAlive());
}

} // namespace
