// The privacy permissions of the virtual Mac: what the scenario grants,
// what a prompt records and grants, the person's switches in the system's
// settings (accessibility being the event system's trust), and the capture
// calls that prompt for screen recording.

#include "platform/permissions/Permissions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/ScreenStream.h"
#include "platform/capture/Surface.h"
#include "platform/events/EventSystem.h"

namespace {

using vmac::Permission;

class PermissionsTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }

    NSmartPtr<vmac::Permissions> load(const char* json)
    {
        EXPECT_EQ(vmac::Machine::resetForTesting(json).m_code, 0) << json;
        NSmartPtr<vmac::Permissions> permissions;
        vmac::Permissions::current(permissions);
        EXPECT_TRUE(permissions);
        return permissions;
    }

    static std::string granted(vmac::Permissions* permissions)
    {
        std::string flags;
        for (size_t i = 0; i < vmac::kPermissionCount; ++i)
            flags += permissions->isGranted(Permission(i)) ? '1' : '0';
        return flags;
    }
};

TEST_F(PermissionsTest, ScenarioGrantsEachPermissionOnItsOwn)
{
    // Flags in the order screen recording, accessibility, microphone,
    // automation, full disk access.
    struct Case {
        const char* json;
        const char* flags;
    };
    const Case cases[] = {
        { "{}", "11111" },
        { R"({"permissions": {"screenRecording": false}})", "01111" },
        { R"({"events": {"accessibilityTrusted": false}})", "10111" },
        { R"({"permissions": {"microphone": false}})", "11011" },
        { R"({"permissions": {"automation": false}})", "11101" },
        { R"({"permissions": {"fullDiskAccess": false}})", "11110" },
        { R"({"permissions": {"microphone": null, "fullDiskAccess": true}})", "11111" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        NSmartPtr<vmac::Permissions> permissions = load(c.json);
        EXPECT_EQ(granted(permissions), c.flags);
        EXPECT_TRUE(permissions->requests().empty());
    }
    for (const char* bad : { R"({"permissions": {"microphone": "no"}})",
             R"({"permissions": {"grantOnRequest": ["camera"]}})", R"({"permissions": {"grantOnRequest": [1]}})",
             R"({"permissions": {"grantOnRequest": "microphone"}})", R"({"permissions": {"contacts": true}})" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(vmac::Machine::resetForTesting(bad).m_code, -5);
    }
}

TEST_F(PermissionsTest, APromptShowsOnlyForWhatIsMissingAndGrantsWhenTheScenarioSays)
{
    NSmartPtr<vmac::Permissions> permissions = load(R"({"events": {"accessibilityTrusted": false},
        "permissions": {"microphone": false, "automation": false, "screenRecording": false,
        "grantOnRequest": ["accessibility", "automation"]}})");
    // Answered as it stood: the person answers the prompt afterwards.
    EXPECT_FALSE(permissions->promptForAccessibility());
    EXPECT_FALSE(permissions->prompt(Permission::ScreenRecording));
    EXPECT_EQ(permissions->sendAppleEvent("com.apple.finder"), vmac::kAutomationNotPermitted);
    EXPECT_EQ(permissions->sendAppleEvent("com.apple.systemevents"), 0);
    EXPECT_TRUE(permissions->promptForAccessibility());
    EXPECT_EQ(permissions->requests(),
        (std::vector<std::string> { "accessibility", "screenRecording", "automation:com.apple.finder" }));
    EXPECT_EQ(granted(permissions), "01011");
    EXPECT_EQ(permissions->automationStatus("com.apple.systemevents"), 0);

    // Accessibility is the event system's trust, both ways.
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    EXPECT_TRUE(events->isAccessibilityTrusted());
    permissions->setGranted(Permission::Accessibility, false);
    EXPECT_FALSE(events->isAccessibilityTrusted());
    permissions->setGranted(Permission::ScreenRecording, true);
    EXPECT_TRUE(vmac::Permissions::screenRecordingAllowed());
}

TEST_F(PermissionsTest, MicrophoneRequestAnswersOnAnotherThreadLater)
{
    struct Case {
        const char* json;
        bool answer;
        size_t prompts;
    };
    const Case cases[] = {
        { R"({"permissions": {"microphone": false}})", false, 1 },
        { R"({"permissions": {"microphone": false, "grantOnRequest": ["microphone"]}})", true, 1 },
        { "{}", true, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        NSmartPtr<vmac::Permissions> permissions = load(c.json);
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        bool answer = false;
        std::thread::id thread;
        {
            // Held through the call: an answer given inside it would wait here.
            std::unique_lock<std::mutex> lock(mutex);
            permissions->requestMicrophoneAccess([&](bool granted) {
                std::lock_guard<std::mutex> inner(mutex);
                answer = granted;
                thread = std::this_thread::get_id();
                done = true;
                answered.notify_all();
            });
            ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(permissions->requests().size(), c.prompts);
        EXPECT_EQ(permissions->isGranted(Permission::Microphone), c.answer);
    }
}

// Capture calls are what make the system ask for screen recording.
TEST_F(PermissionsTest, CaptureWithoutScreenRecordingPrompts)
{
    NSmartPtr<vmac::Permissions> permissions = load(R"({"device": {"osVersion": "13.1.0"},
        "permissions": {"screenRecording": false, "grantOnRequest": ["screenRecording"]}})");
    NSmartPtr<vmac::DisplayStream> stream;
    vmac::DisplayStream::create(1, 1, 1, vmac::kPixelFormatBGRA, vmac::DisplayStreamProperties {},
        vmac::DispatchQueue::completions(),
        [](vmac::DisplayStreamFrameStatus, uint64_t, vmac::Surface*, vmac::DisplayStreamUpdate*) {}, stream);
    // Refused: the grant comes after the prompt, for the next attempt.
    EXPECT_FALSE(stream);
    EXPECT_EQ(permissions->requests(), std::vector<std::string> { "screenRecording" });
    vmac::DisplayStream::create(1, 1, 1, vmac::kPixelFormatBGRA, vmac::DisplayStreamProperties {},
        vmac::DispatchQueue::completions(),
        [](vmac::DisplayStreamFrameStatus, uint64_t, vmac::Surface*, vmac::DisplayStreamUpdate*) {}, stream);
    EXPECT_TRUE(stream);

    permissions = load(R"({"device": {"osVersion": "13.1.0"}, "permissions": {"screenRecording": false}})");
    std::mutex mutex;
    std::condition_variable answered;
    int32_t error = 0;
    bool done = false;
    vmac::ShareableContent::get([&](vmac::ShareableContent*, int32_t code, const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        error = code;
        done = true;
        answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
    EXPECT_EQ(error, vmac::kScreenStreamErrorUserDeclined);
    EXPECT_EQ(permissions->requests(), std::vector<std::string> { "screenRecording" });
}

} // namespace
