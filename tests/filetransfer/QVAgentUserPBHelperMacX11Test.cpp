// GoogleTest first: the X11 desktop's headers may bring in Xlib, whose None
// macro would break GoogleTest's own None type.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "filetransfer/MQVClipboardPromiseKeeperDataSource.h"
#include "filetransfer/QVAgentUserPBHelperMac.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVPasteboardHelper.h"
#include "platform/pasteboard/Pasteboard.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"
#include "tests/platform/x11/X11TestSupport.h"
#include "tests/support/NTestProcess.h"
#include "tests/support/NTestProgramFolder.h"

namespace {

// The clipboard server's side of the promises: never asked here.
class PbxDataSource : public NObject, public MQVClipboardPromiseKeeperDataSource {
    N_CLASS(PbxDataSource, NObject, MQVClipboardPromiseKeeperDataSource)
public:
    NResult keepPromise(NString*, bool, bool) override { return NResult {}; }
    NResult promiseKeepingCancelled() override { return NResult {}; }
};

// Counts the monitor's notices and the provider's calls, and reads the
// clipboard's text when called, as the clipboard server would.
class PbxListener : public NObject {
    N_CLASS(PbxListener, NObject)
public:
    explicit PbxListener(QVAgentUserPBHelperMac* provider)
        : m_provider(provider)
    {
    }
    void modified()
    {
        ++m_count;
        NSmartPtr<QVClipboard> read;
        m_provider->clipboard(read);
        NSmartPtr<NString> text;
        if (read)
            read->text(text);
        m_read = text ? text->stdString() : "<none>";
    }
    void noticed(NNotification*) { ++m_notices; }

    QVAgentUserPBHelperMac* m_provider;
    int m_count = 0;
    int m_notices = 0;
    std::string m_read;
};

class QVAgentUserPBHelperMacX11Test : public X11DesktopFixture {
protected:
    static void SetUpTestSuite() { startServer("640x480x24"); }

    void SetUp() override
    {
        X11DesktopFixture::SetUp();
        if (setUpStopped())
            return;
        m_environment.set("XDG_DATA_HOME", m_data.path().c_str());
        NAppSettingsFile::applicationIdentifier(m_savedIdentifier);
        ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.provider-x11-test")));
        vmac::Pasteboard::current(m_pasteboard);
    }
    void TearDown() override
    {
        if (m_savedIdentifier)
            (void)NAppSettingsFile::setApplicationIdentifier(m_savedIdentifier);
        X11DesktopFixture::TearDown();
    }

    // Waits without turning the main thread's loop (where the monitor
    // looks) until `condition` holds.
    static bool waitOffTheLoop(const std::function<bool()>& condition, double seconds = 10)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    uint64_t changeCount() { return m_pasteboard->changeCount(kVMacPasteboardClipboard); }
    bool boardHasText()
    {
        NSmartPtr<vmac::PasteboardClient> client;
        NSmartPtr<NArray> flavors;
        if (m_pasteboard->createClient(kVMacPasteboardClipboard, client).failed()
            || client->copyItemFlavors(1, flavors).failed())
            return false;
        for (uint64_t i = 0; i < flavors->count(); ++i) {
            NString* flavor = NCast<NString>(flavors->objectAtIndexNoRetain(i));
            if (flavor && flavor->stdString() == "public.utf8-plain-text")
                return true;
        }
        return false;
    }

    filetest::TemporaryDirectory m_data;
    ScopedEnvironment m_environment;
    NSmartPtr<NString> m_savedIdentifier;
    NSmartPtr<vmac::Pasteboard> m_pasteboard;
};

// On the X desktop the provider's write hands the clipboard to the host,
// which is no change of the board; a program that copies after it (xclip),
// before the monitor's next look, changes it, and that copy reaches the
// listeners once, readable. Without such a copy the write stays the
// provider's own.
TEST_F(QVAgentUserPBHelperMacX11Test, AProgramsCopyAfterTheProvidersWriteReachesTheListeners)
{
    struct Case {
        const char* what;
        bool promise; // the viewer's promises rather than its clipboard
        bool copied;
        int heard;
    };
    const Case cases[] = {
        { "setClipboard, then xclip copies", false, true, 1 },
        { "promises, then xclip copies", true, true, 1 },
        { "setClipboard alone", false, false, 0 },
        { "promises alone", true, false, 0 },
    };
    const std::string display = "DISPLAY=" + s_server->name();
    const std::string input = testProgramFolder("zu-provider-x11") + "/copied";
    std::ofstream(input) << "xclip's text";
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<QVAgentUserPBHelperMac> provider = NMakeObject<QVAgentUserPBHelperMac>();
        // The monitor's first look.
        NMainRunLoop::shared()->runFor(0.05);
        NSmartPtr<PbxListener> listener = NMakeObject<PbxListener>(provider.get());
        provider->addClipboardModifiedListener(listener.get(), &PbxListener::modified);
        center->addObserver(NNotificationCallback::createWeak(listener.get(), &PbxListener::noticed),
            kQVLocalPasteboardModified, nullptr);
        NSmartPtr<PbxDataSource> source = NMakeObject<PbxDataSource>();
        if (c.promise) {
            NSmartPtr<NMutableArray> types;
            NMutableArray::withObject(NSTR("public.utf8-plain-text"), types);
            EXPECT_EQ(provider->makePromises(source, types, nullptr, nullptr).m_code, 0);
        } else {
            NSmartPtr<QVClipboard> clipboard;
            QVClipboard::create(clipboard);
            (void)clipboard->setText(NSTR("the viewer's"));
            EXPECT_EQ(provider->setClipboard(clipboard).m_code, 0);
        }
        // The X thread has taken the selection for the write.
        m_desktop->syncForTesting();
        std::unique_ptr<NTestProcess> xclip;
        if (c.copied) {
            uint64_t written = changeCount();
            xclip = std::make_unique<NTestProcess>(
                std::vector<std::string> { "xclip", "-i", "-quiet", "-selection", "clipboard" },
                std::vector<std::string> { display }, input);
            if (!xclip->started())
                ZU_REAL_SERVER_MISSING("xclip is missing");
            // The copy is on the board before the monitor looks again.
            ASSERT_TRUE(waitOffTheLoop([&] { return changeCount() != written && boardHasText(); }));
        }
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return listener->m_notices > 0; }, 5));
        // One more look of the monitor, which finds nothing new.
        NMainRunLoop::shared()->runFor(0.8);
        NMainRunLoop::shared()->runFor(0.8);
        EXPECT_EQ(listener->m_notices, 1);
        EXPECT_EQ(listener->m_count, c.heard);
        EXPECT_EQ(listener->m_read, c.heard ? "xclip's text" : "");
        center->removeObserver(listener.get(), kQVLocalPasteboardModified, nullptr);
        provider->removeClipboardModifiedListeners(listener.get());
        provider->cancel(source);
        provider = nullptr;
        if (xclip)
            xclip->stop();
        NMainRunLoop::shared()->runFor(0.02);
    }
}

} // namespace
