#include "filetransfer/QVAgentUserPBHelperMac.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "filetransfer/MQVClipboardPromiseKeeperDataSource.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVFileContract.h"
#include "filetransfer/QVFileContractRunner.h"
#include "filetransfer/QVPClipboardServer.h"
#include "filetransfer/QVPasteboardHelper.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/pasteboard/Pasteboard.h"
#include "protocol/QVPServerModule.h"
#include "protocol/QVPServerParams.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NString> provText(const std::string& utf8)
{
    NSmartPtr<NString> text;
    NString::withStdString(utf8, kNStringEncodingUTF8, text);
    return text;
}

NSmartPtr<NData> provData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

NSmartPtr<NArray> provTypes(const std::vector<std::string>& types)
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (const std::string& type : types)
        list->addObject(provText(type));
    return NSmartPtr<NArray>(list.get());
}

std::vector<std::string> provStrings(NArray* list)
{
    std::vector<std::string> out;
    for (uint64_t i = 0; list && i < list->count(); ++i) {
        NString* text = NCast<NString>(list->objectAtIndexNoRetain(i));
        out.push_back(text ? text->stdString() : std::string("<not a string>"));
    }
    return out;
}

// Dictionary walks have no fixed order: types read from one are compared sorted.
std::vector<std::string> provSorted(NArray* list)
{
    std::vector<std::string> out = provStrings(list);
    std::sort(out.begin(), out.end());
    return out;
}

// An application on the virtual Mac with its own reference to the general
// clipboard.
struct ProvApplication {
    NSmartPtr<vmac::PasteboardClient> client;

    ProvApplication()
    {
        NSmartPtr<vmac::Pasteboard> pasteboard;
        vmac::Pasteboard::current(pasteboard);
        EXPECT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, client).m_code, 0);
    }
    void copy(const std::vector<std::pair<std::string, std::string>>& flavors)
    {
        ASSERT_EQ(client->clear().m_code, 0);
        for (const auto& [type, bytes] : flavors)
            EXPECT_EQ(client->putItemFlavor(1, provText(type), provData(bytes)).m_code, 0) << type;
    }
    std::vector<std::string> flavors(uint64_t item = 1)
    {
        NSmartPtr<NArray> list;
        if (client->copyItemFlavors(item, list).failed())
            return {};
        return provStrings(list);
    }
    // What a paste of the flavour gives: its bytes or "error <code>".
    std::string paste(const std::string& flavor, uint64_t item = 1)
    {
        NSmartPtr<NData> data;
        int32_t code = client->copyItemFlavorData(item, provText(flavor), data).m_code;
        return code ? "error " + std::to_string(code) : data->byteString();
    }
};

// The clipboard server's side of promise keeping: records what it is asked
// and answers with its clipboard at once, after a delay on a thread of its
// own, or never.
class ProvDataSource : public NObject, public MQVClipboardPromiseKeeperDataSource {
    N_CLASS(ProvDataSource, NObject, MQVClipboardPromiseKeeperDataSource)
public:
    enum class Answer { Immediately, AfterDelay, Never };

    ProvDataSource(QVAgentUserPBHelperMac* provider, Answer answer, double delay = 0)
        : m_provider(provider)
        , m_answer(answer)
        , m_delay(delay)
    {
        QVClipboard::create(m_clipboard);
    }
    ~ProvDataSource() override { joinAnswers(); }

    NResult keepPromise(NString* type, bool isLast, bool notifyUser) override
    {
        {
            std::lock_guard<std::mutex> lock(m_recordMutex);
            m_requests.push_back(type->stdString() + (isLast ? " last" : "") + (notifyUser ? " notify" : ""));
        }
        if (m_answer == Answer::Immediately) {
            m_keepResults.push_back(m_provider->keepPromise(this, m_clipboard).m_code);
        } else if (m_answer == Answer::AfterDelay) {
            NSmartPtr<ProvDataSource> self(this);
            m_threads.emplace_back([self] {
                std::this_thread::sleep_for(std::chrono::duration<double>(self->m_delay));
                int32_t code = self->m_provider->keepPromise(self.get(), self->m_clipboard).m_code;
                std::lock_guard<std::mutex> lock(self->m_recordMutex);
                self->m_keepResults.push_back(code);
            });
        }
        return NResult {};
    }
    NResult promiseKeepingCancelled() override
    {
        ++m_cancelled;
        return NResult {};
    }

    void joinAnswers()
    {
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        return m_requests;
    }
    std::vector<int32_t> keepResults()
    {
        joinAnswers();
        std::lock_guard<std::mutex> lock(m_recordMutex);
        return m_keepResults;
    }

    QVAgentUserPBHelperMac* m_provider;
    Answer m_answer;
    double m_delay;
    NSmartPtr<QVClipboard> m_clipboard;
    std::atomic<int> m_cancelled { 0 };

private:
    std::mutex m_recordMutex;
    std::vector<std::string> m_requests;
    std::vector<int32_t> m_keepResults;
    std::vector<std::thread> m_threads;
};

class ProvListener : public NObject {
    N_CLASS(ProvListener, NObject)
public:
    void modified()
    {
        ++m_count;
        if (!m_reads)
            return;
        NSmartPtr<QVClipboard> read;
        m_reads->clipboard(read);
        NSmartPtr<NString> text;
        if (read)
            read->text(text);
        m_read = text ? text->stdString() : "<none>";
    }
    // The monitor's notices themselves, as the provider gets them.
    void noticed(NNotification*) { ++m_notices; }
    int m_count = 0;
    int m_notices = 0;
    // When set, the text on the clipboard when told, as a listener reads it.
    QVAgentUserPBHelperMac* m_reads = nullptr;
    std::string m_read;
};

// Other work the main thread is given.
class ProvMainWork : public NObject {
    N_CLASS(ProvMainWork, NObject)
public:
    void run() { m_ran = true; }
    std::atomic<bool> m_ran { false };
};

class ProvRunner : public QVFileContractRunner {
    N_CLASS(ProvRunner, QVFileContractRunner)
public:
    bool isFinished() override { return false; }
    NResult run(QVFileContract* contract) override
    {
        m_ran = contract;
        return NResult { kNResultFail };
    }
    NSmartPtr<QVFileContract> m_ran;
};

class ProvContractSource : public NObject, public MQVClipboardFileContractDataSource {
    N_CLASS(ProvContractSource, NObject, MQVClipboardFileContractDataSource)
public:
    NResult requestBlock(int32_t, int32_t, int32_t, int64_t, int64_t) override { return NResult {}; }
    NResult closeContract(int32_t) override { return NResult {}; }
    void addRunner(QVFileContractRunner* runner) override { m_runners.push_back(runner); }
    std::vector<NSmartPtr<QVFileContractRunner>> m_runners;
};

class ProvContract : public QVFileContract {
    N_CLASS(ProvContract, QVFileContract)
public:
    void contractIdChanged(int32_t) override { }
    void setIndex(NDictionary*) override { }
    NResult receiveBlock(int32_t, int32_t, int64_t, NData*) override { return NResult {}; }
    NResult close() override { return NResult {}; }
    void setDataSource(MQVClipboardFileContractDataSource* source) override { m_source = source; }
    void dataSource(NSmartPtr<MQVClipboardFileContractDataSource>& out) override { out = m_source; }
    void readBlock(int32_t, int64_t, int64_t, NSmartPtr<NData>& out) override { out = nullptr; }
    NSmartPtr<MQVClipboardFileContractDataSource> m_source;
};

class QVAgentUserPBHelperMacTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        m_environment.set("XDG_DATA_HOME", m_data.path().c_str());
        NAppSettingsFile::applicationIdentifier(m_savedIdentifier);
        ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.provider-test")));
    }
    void TearDown() override
    {
        m_provider = nullptr;
        if (m_savedIdentifier)
            (void)NAppSettingsFile::setApplicationIdentifier(m_savedIdentifier);
        EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    }

    // A new provider whose monitor has taken its first look.
    void makeProvider()
    {
        m_provider = NMakeObject<QVAgentUserPBHelperMac>();
        NMainRunLoop::shared()->runFor(0.05);
    }
    void postLocalChange()
    {
        NSmartPtr<NNotificationCenter> center;
        NNotificationCenter::defaultCenter(center);
        NSmartPtr<NNull> null;
        NNull::sharedInstance(null);
        center->postNotificationName(kQVLocalPasteboardModified, null, nullptr);
    }
    std::string filesFolder()
    {
        NSmartPtr<NString> folder;
        m_provider->filesFolder(folder);
        return folder ? folder->stdString() : std::string();
    }
    // Counts the keeper's waits on a clock of its own instead of waiting.
    void countWaits()
    {
        m_provider->setPromiseWaitForTesting([this](double seconds) {
            m_waited += seconds;
            ++m_waits;
        });
    }

    filetest::TemporaryDirectory m_data;
    ScopedEnvironment m_environment;
    NSmartPtr<NString> m_savedIdentifier;
    NSmartPtr<QVAgentUserPBHelperMac> m_provider;
    std::atomic<int> m_waits { 0 };
    double m_waited = 0;
};

TEST_F(QVAgentUserPBHelperMacTest, AvailabilityFollowsMonitorFolderAndEnabled)
{
    makeProvider();
    MQVClipboardProvider* provider = m_provider.get();
    EXPECT_TRUE(provider->isAutoSyncAvailable());
    EXPECT_TRUE(provider->isGetSetAvailable());
    EXPECT_TRUE(provider->supportsPromises());
    EXPECT_TRUE(provider->acceptsEmptyPromiseData());
    EXPECT_TRUE(provider->hasFilesFolder());
    std::string folder = filesFolder();
    EXPECT_EQ(folder.rfind(m_data.path() + "/org.zu.provider-test/qv.", 0), 0u) << folder;
    m_provider->setEnabled(false);
    EXPECT_FALSE(provider->isAutoSyncAvailable());
    EXPECT_FALSE(provider->isGetSetAvailable());
    m_provider = nullptr;
    // The folder of received files goes with the provider.
    EXPECT_FALSE(filetest::exists(folder));

    // Without a pasteboard monitor and without a files folder.
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("pasteboard.create", -4960, 1);
    ASSERT_TRUE(filetest::writeBytes(m_data.join("plain"), "x"));
    m_environment.set("XDG_DATA_HOME", m_data.join("plain").c_str());
    makeProvider();
    EXPECT_FALSE(m_provider->isAutoSyncAvailable());
    EXPECT_TRUE(m_provider->isGetSetAvailable());
    EXPECT_FALSE(m_provider->hasFilesFolder());
}

// The clipboard servers find the provider by the base class's name.
TEST_F(QVAgentUserPBHelperMacTest, FactoryMakesTheDesktopProvider)
{
    NSmartPtr<QVAgentUserPBHelper> made;
    NClassFactory::newInstanceOf(made);
    ASSERT_TRUE(made);
    EXPECT_TRUE(NCast<QVAgentUserPBHelperMac>(made.get()));
    EXPECT_TRUE(NCast<MQVClipboardProvider>(made.get()));
    made = nullptr;
    NMainRunLoop::shared()->runFor(0.02);
}

// The first notice after the provider's own write is swallowed; a disabled
// provider tells nobody.
TEST_F(QVAgentUserPBHelperMacTest, LocalChangesReachTheListeners)
{
    struct Case {
        const char* what;
        bool enabled;
        const char* ownWrite; // "set", "promise" or none
        int notices;
        int heard;
    };
    const Case cases[] = {
        { "another application copies", true, nullptr, 2, 2 },
        { "after setClipboard", true, "set", 2, 1 },
        { "after makePromises", true, "promise", 2, 1 },
        { "own write, one notice", true, "set", 1, 0 },
        { "disabled", false, nullptr, 2, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeProvider();
        NSmartPtr<ProvListener> listener = NMakeObject<ProvListener>();
        m_provider->addClipboardModifiedListener(listener.get(), &ProvListener::modified);
        m_provider->setEnabled(c.enabled);
        NSmartPtr<ProvDataSource> source
            = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Never);
        if (c.ownWrite && std::string(c.ownWrite) == "set") {
            NSmartPtr<QVClipboard> clipboard;
            QVClipboard::create(clipboard);
            (void)clipboard->setText(NSTR("mine"));
            EXPECT_EQ(m_provider->setClipboard(clipboard).m_code, 0);
        } else if (c.ownWrite) {
            EXPECT_EQ(m_provider->makePromises(source, provTypes({ "public.png" }), nullptr, nullptr).m_code, 0);
        }
        for (int i = 0; i < c.notices; ++i)
            postLocalChange();
        EXPECT_EQ(listener->m_count, c.heard);
        m_provider->removeClipboardModifiedListeners(listener.get());
        postLocalChange();
        EXPECT_EQ(listener->m_count, c.heard);
        m_provider = nullptr;
    }
}

// The real monitor: its first look, at once on the main thread's loop,
// finds what another application copied and the listeners hear of it.
TEST_F(QVAgentUserPBHelperMacTest, MonitorNoticesOtherApplications)
{
    ProvApplication other;
    other.copy({ { "public.utf8-plain-text", "local" } });
    m_provider = NMakeObject<QVAgentUserPBHelperMac>();
    NSmartPtr<ProvListener> listener = NMakeObject<ProvListener>();
    m_provider->addClipboardModifiedListener(listener.get(), &ProvListener::modified);
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return listener->m_count == 1; }, 1));
    m_provider->removeClipboardModifiedListeners(listener.get());
}

// The real monitor looks once per interval, so one notice may stand for
// the provider's own write and a copy of another application after it: that
// copy still reaches the listeners, once, and they read it. A notice for
// which the board still holds the provider's write (another application's
// copy before it was overwritten) stays the provider's own.
TEST_F(QVAgentUserPBHelperMacTest, ACopyAfterTheProvidersOwnWriteIsNotSwallowed)
{
    struct Case {
        const char* what;
        bool copiedBefore;                 // another application copies before the provider writes
        std::vector<const char*> ownWrites; // "set" or "promise", in order
        bool copiedAfter;                  // another application copies after them
        int heard;
    };
    const Case cases[] = {
        { "setClipboard, then a copy", false, { "set" }, true, 1 },
        { "promises, then a copy", false, { "promise" }, true, 1 },
        { "setClipboard and promises, then a copy", false, { "set", "promise" }, true, 1 },
        { "setClipboard alone", false, { "set" }, false, 0 },
        { "promises alone", false, { "promise" }, false, 0 },
        { "a copy the provider's write went over", true, { "set" }, false, 0 },
    };
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeProvider();
        NSmartPtr<ProvListener> listener = NMakeObject<ProvListener>();
        listener->m_reads = m_provider.get();
        m_provider->addClipboardModifiedListener(listener.get(), &ProvListener::modified);
        center->addObserver(NNotificationCallback::createWeak(listener.get(), &ProvListener::noticed),
            kQVLocalPasteboardModified, nullptr);
        NSmartPtr<ProvDataSource> source
            = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Never);
        ProvApplication other;
        // The main thread's loop is not turned from here until all is
        // written: the monitor's next look finds every change at once.
        if (c.copiedBefore)
            other.copy({ { "public.utf8-plain-text", "overwritten" } });
        for (const char* write : c.ownWrites) {
            if (std::string(write) == "set") {
                NSmartPtr<QVClipboard> clipboard;
                QVClipboard::create(clipboard);
                (void)clipboard->setText(NSTR("the viewer's"));
                EXPECT_EQ(m_provider->setClipboard(clipboard).m_code, 0);
            } else {
                EXPECT_EQ(
                    m_provider->makePromises(source, provTypes({ "public.png" }), nullptr, nullptr).m_code, 0);
            }
        }
        if (c.copiedAfter)
            other.copy({ { "public.utf8-plain-text", "the person's" } });
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return listener->m_notices > 0; }, 5));
        // One more look of the monitor, which finds nothing new.
        NMainRunLoop::shared()->runFor(0.8);
        NMainRunLoop::shared()->runFor(0.8);
        EXPECT_EQ(listener->m_notices, 1);
        EXPECT_EQ(listener->m_count, c.heard);
        EXPECT_EQ(listener->m_read, c.heard ? "the person's" : "");
        center->removeObserver(listener.get(), kQVLocalPasteboardModified, nullptr);
        m_provider->removeClipboardModifiedListeners(listener.get());
        m_provider->cancel(source);
        m_provider = nullptr;
    }
}

TEST_F(QVAgentUserPBHelperMacTest, ReadsAndWritesTheGeneralClipboard)
{
    makeProvider();
    ProvApplication other;
    other.copy({ { "public.utf8-plain-text", "hello" }, { "public.png", "png" }, { "public.file-url", "file:///x" } });
    NSmartPtr<QVClipboard> read;
    m_provider->clipboard(read);
    ASSERT_TRUE(read);
    NSmartPtr<NArray> types;
    read->types(types);
    // File URLs are left to the file-contract proposal.
    EXPECT_EQ(provSorted(types), (std::vector<std::string> { "public.png", "public.utf8-plain-text" }));
    NSmartPtr<NString> text;
    read->text(text);
    EXPECT_EQ(text ? text->stdString() : "", "hello");

    m_provider->clipboardWithTypes(provTypes({ "public.png", "com.example.none" }), read);
    ASSERT_TRUE(read);
    read->types(types);
    EXPECT_EQ(provStrings(types), (std::vector<std::string> { "public.png" }));
    m_provider->clipboardWithTypes(provTypes({ "com.example.none" }), read);
    EXPECT_FALSE(read);
    m_provider->clipboardWithTypes(nullptr, read);
    EXPECT_FALSE(read);

    NSmartPtr<QVClipboard> written;
    QVClipboard::create(written);
    (void)written->setHTML(provData("<b>bold</b>"));
    EXPECT_EQ(m_provider->setClipboard(written).m_code, 0);
    EXPECT_EQ(other.paste("public.utf8-plain-text"), "bold");
    EXPECT_EQ(other.paste("public.html"), "<b>bold</b>");

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("pasteboard.create", -4960, 1);
    EXPECT_EQ(m_provider->setClipboard(written).m_code, -1);
}

TEST_F(QVAgentUserPBHelperMacTest, PromisedClipboardProposesCopiedFiles)
{
    ASSERT_TRUE(filetest::writeBytes(m_data.join("a.txt"), "A"));
    ASSERT_EQ(mkdir(m_data.join("folder").c_str(), 0700), 0);
    makeProvider();
    struct Case {
        const char* what;
        std::vector<std::string> urls;
        std::vector<std::string> types;
        std::string proposal; // the proposal list as a description, "" for none
    };
    const std::string root = m_data.path();
    const Case cases[] = {
        { "a file and a folder",
            { "file://" + root + "/a.txt", "file://" + root + "/folder", "file://" + root + "/gone" },
            { "com.tepora.file-contract-proposal" },
            root + "/a.txt|{" + root + "/folder dir}" },
        { "files that no longer exist", { "file://" + root + "/gone" },
            { "public.file-url", "public.utf8-plain-text" }, "" },
        { "no files", {}, { "public.utf8-plain-text" }, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProvApplication other;
        ASSERT_EQ(other.client->clear().m_code, 0);
        ASSERT_EQ(other.client->putItemFlavor(1, NSTR("public.utf8-plain-text"), provData("names")).m_code, 0);
        for (size_t i = 0; i < c.urls.size(); ++i)
            ASSERT_EQ(other.client->putItemFlavor(i + 1, kQVClipboardTypeFileURL, provData(c.urls[i])).m_code, 0);
        NSmartPtr<QVClipboard> promised;
        m_provider->promisedClipboard(promised);
        ASSERT_TRUE(promised);
        NSmartPtr<NArray> types;
        promised->types(types);
        EXPECT_EQ(provSorted(types), c.types);
        EXPECT_TRUE(promised->hasOnlyPromisedTypes() || !c.proposal.empty());
        NSmartPtr<NArray> proposal;
        promised->fileContractProposal(proposal);
        std::string listed;
        for (uint64_t i = 0; proposal && i < proposal->count(); ++i) {
            NObject* entry = proposal->objectAtIndexNoRetain(i);
            if (!listed.empty())
                listed += "|";
            if (NString* path = NCast<NString>(entry)) {
                listed += path->stdString();
            } else if (NDictionary* folder = NCast<NDictionary>(entry)) {
                NSmartPtr<NString> path;
                folder->getString(NSTR("path"), path);
                NSmartPtr<NObject> isDir;
                folder->objectForKey(NSTR("is_dir"), isDir);
                listed += "{" + (path ? path->stdString() : "") + (isDir ? " dir" : "") + "}";
            }
        }
        EXPECT_EQ(listed, c.proposal);
    }
}

// A local application pastes promised types: each request goes to the data
// source once, its answer is put on the pasteboard, and a request for a type
// already answered is not forwarded again.
TEST_F(QVAgentUserPBHelperMacTest, PromisesAreKeptOnDemand)
{
    makeProvider();
    NSmartPtr<ProvDataSource> source
        = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::AfterDelay, 0.05);
    (void)source->m_clipboard->setText(NSTR("remote text"));
    (void)source->m_clipboard->setPNG(provData("remote png"));
    NSmartPtr<NMutableArray> files;
    NMutableArray::create(files);
    for (const char* name : { "one.txt", "../escape.txt" }) {
        NSmartPtr<NMutableDictionary> file;
        NMutableDictionary::withObjectForKey(provText(name), NSTR("name"), file);
        file->setObjectForKey(provData(std::string("contents of ") + name), NSTR("contents"));
        files->addObject(file);
    }
    NSmartPtr<NMutableData> list;
    NPropertyList::binaryData(files, list);
    source->m_clipboard->setDataForType(kQVClipboardTypeFiles, list);

    ASSERT_EQ(m_provider->makePromises(source, provTypes({ "public.utf8-plain-text", "com.tepora.files", "public.png" }),
                  nullptr, nullptr)
                  .m_code,
        0);
    ProvApplication other;
    EXPECT_EQ(other.flavors(), (std::vector<std::string> { "public.utf8-plain-text", "public.file-url", "public.png" }));

    // From another thread, as an application would: the keeper runs on the
    // main thread's loop, which this thread pumps.
    std::string pasted;
    std::atomic<bool> done { false };
    std::thread reader([&] {
        pasted = other.paste("public.utf8-plain-text");
        done = true;
    });
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return done.load(); }, 10));
    reader.join();
    EXPECT_EQ(pasted, "remote text");
    // Already answered: the pasteboard has the data and asks nobody.
    EXPECT_EQ(other.paste("public.utf8-plain-text"), "remote text");

    // "public.file-url" is asked for as the file list; only the plain name
    // is written, into the files folder.
    EXPECT_EQ(other.paste("public.file-url"), "file://" + filesFolder() + "/one.txt");
    EXPECT_EQ(filetest::readBytes(filesFolder() + "/one.txt"), "contents of one.txt");
    EXPECT_FALSE(filetest::exists(m_data.join("org.zu.provider-test/escape.txt")));
    EXPECT_EQ(other.paste("public.png"), "remote png");
    EXPECT_EQ(source->requests(),
        (std::vector<std::string> { "public.utf8-plain-text", "com.tepora.files", "public.png last" }));
    EXPECT_EQ(source->keepResults(), (std::vector<int32_t> { 0, 0, 0 }));

    // The system asking again for a type already answered is not forwarded.
    NLogCapture log;
    m_provider->promiseKeeper(1, NSTR("public.png"), [] { });
    EXPECT_TRUE(log.contains("not in pending, already responded?"));
    EXPECT_EQ(source->requests().size(), 3u);
}

// How long the main thread is held depends on when the data comes: an answer
// at once or after a short delay frees it at once, none holds it 62 waits.
TEST_F(QVAgentUserPBHelperMacTest, KeeperWaitsForTheAnswerUpToItsLimit)
{
    struct Case {
        const char* what;
        ProvDataSource::Answer answer;
        double delay;
        bool counted; // the waits pass on the test's clock
        std::string pasted;
        int waits;
        const char* logged;
    };
    const std::string notKept = "error " + std::to_string(vmac::kPasteboardBadFlavor);
    const Case cases[] = {
        { "immediately", ProvDataSource::Answer::Immediately, 0, true, "remote", 0, "promise keeped." },
        { "after a delay", ProvDataSource::Answer::AfterDelay, 0.1, false, "remote", -1, "promise keeped." },
        { "never", ProvDataSource::Answer::Never, 0, true, notKept, 62, "timed out." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeProvider();
        m_waits = 0;
        m_waited = 0;
        if (c.counted)
            countWaits();
        NSmartPtr<ProvDataSource> source = NMakeObject<ProvDataSource>(m_provider.get(), c.answer, c.delay);
        (void)source->m_clipboard->setText(NSTR("remote"));
        ASSERT_EQ(m_provider->makePromises(source, provTypes({ "public.utf8-plain-text" }), nullptr, nullptr).m_code,
            0);
        ProvApplication other;
        NLogCapture log;
        auto start = std::chrono::steady_clock::now();
        // On the main thread the pasteboard runs the keeper in place.
        EXPECT_EQ(other.paste("public.utf8-plain-text"), c.pasted);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(log.contains(c.logged));
        if (c.waits >= 0) {
            EXPECT_EQ(m_waits, c.waits);
            EXPECT_DOUBLE_EQ(m_waited, 0.5 * c.waits);
        } else {
            // Woken by the answer, not at the end of a half-second wait.
            EXPECT_GE(elapsed, c.delay);
            EXPECT_LT(elapsed, 0.45);
        }
        source->joinAnswers();
        m_provider = nullptr;
    }
}

// While a local reader waits for a viewer's data, the main thread waits for
// nobody: its other work runs, and a second reader's request waits its turn
// (one request is kept at a time), reaching the viewer only once the first
// was answered. Promises replaced meanwhile answer the reader under way at
// once; the next request is then asked of the new promises.
TEST_F(QVAgentUserPBHelperMacTest, ReadersWaitForThePromisedDataAndTheMainThreadDoesNot)
{
    makeProvider();
    NSmartPtr<ProvDataSource> source = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Never);
    (void)source->m_clipboard->setText(NSTR("remote text"));
    (void)source->m_clipboard->setPNG(provData("remote png"));
    ASSERT_EQ(m_provider->makePromises(source, provTypes({ "public.utf8-plain-text", "public.png" }), nullptr, nullptr)
                  .m_code,
        0);
    struct Reader {
        std::string pasted;
        std::atomic<bool> done { false };
        std::thread thread;
        void start(const std::string& flavor)
        {
            thread = std::thread([this, flavor] {
                ProvApplication application;
                pasted = application.paste(flavor);
                done = true;
            });
        }
    };
    Reader first;
    first.start("public.utf8-plain-text");
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return source->requests().size() == 1; }, 60));
    // The main thread takes other work while the viewer has not answered.
    NSmartPtr<ProvMainWork> work = NMakeObject<ProvMainWork>();
    NMainRunLoop::shared()->perform(NSelectorWithTarget::create(work.get(), &ProvMainWork::run), false);
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return work->m_ran.load(); }, 60));
    EXPECT_FALSE(first.done.load());
    // A second reader asks meanwhile: its request waits for the first.
    Reader second;
    second.start("public.png");
    NMainRunLoop::shared()->runFor(0.3);
    EXPECT_EQ(source->requests(), std::vector<std::string> { "public.utf8-plain-text" });
    // The viewer answers the first: the reader has the text, and the second
    // request goes out.
    EXPECT_EQ(m_provider->keepPromise(source, source->m_clipboard).m_code, 0);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return first.done.load(); }, 60));
    first.thread.join();
    EXPECT_EQ(first.pasted, "remote text");
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return source->requests().size() == 2; }, 60));
    EXPECT_EQ(source->requests(), (std::vector<std::string> { "public.utf8-plain-text", "public.png last" }));
    EXPECT_FALSE(second.done.load());
    // Newer promises of another viewer replace these while the second
    // reader waits: it is answered at once, without data.
    NSmartPtr<ProvDataSource> other = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Never);
    ASSERT_EQ(m_provider->makePromises(other, provTypes({ "public.rtf" }), nullptr, nullptr).m_code, 0);
    EXPECT_EQ(source->m_cancelled, 1);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return second.done.load(); }, 60));
    second.thread.join();
    // The board is the new promises' (emptied first): no png either way.
    EXPECT_EQ(second.pasted.rfind("error ", 0), 0u) << second.pasted;
    EXPECT_EQ(source->requests().size(), 2u);
}

// Requests that wait while one is kept are bounded: beyond the bound the
// oldest waiting one is answered at once (without data), and the others
// are still asked in turn.
TEST_F(QVAgentUserPBHelperMacTest, RequestsWaitingForTheKeptOneAreBounded)
{
    makeProvider();
    NSmartPtr<ProvDataSource> source = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Never);
    std::vector<std::string> types;
    for (size_t i = 0; i < QVAgentUserPBHelperMac::kMostWaitingPromiseRequests + 3; ++i)
        types.push_back("org.zu.type-" + std::to_string(i));
    ASSERT_EQ(m_provider->makePromises(source, provTypes(types), nullptr, nullptr).m_code, 0);
    std::vector<int> answered(types.size(), 0);
    for (size_t i = 0; i < types.size(); ++i)
        m_provider->promiseKeeper(1, provText(types[i]), [&answered, i] { ++answered[i]; });
    // The first is asked of the viewer; 64 wait; the two beyond them pushed
    // out the two oldest waiting ones.
    EXPECT_EQ(source->requests(), std::vector<std::string> { types[0] });
    std::vector<int> expected(types.size(), 0);
    expected[1] = expected[2] = 1;
    EXPECT_EQ(answered, expected);
    // Kept: the next waiting one (the fourth) is asked.
    EXPECT_EQ(m_provider->keepPromise(source, source->m_clipboard).m_code, -6);
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return source->requests().size() == 2; }, 60));
    EXPECT_EQ(source->requests().back(), types[3]);
    expected[0] = 1;
    EXPECT_EQ(answered, expected);
    // The provider goes: every waiting reader is answered.
    m_provider = nullptr;
    EXPECT_TRUE(std::all_of(answered.begin(), answered.end(), [](int count) { return count == 1; }));
}

TEST_F(QVAgentUserPBHelperMacTest, KeptPromiseWithoutTheTypeEndsTheWait)
{
    makeProvider();
    countWaits();
    NSmartPtr<ProvDataSource> source = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Immediately);
    (void)source->m_clipboard->setPNG(provData("not what was asked"));
    ASSERT_EQ(m_provider->makePromises(source, provTypes({ "public.rtf" }), nullptr, nullptr).m_code, 0);
    ProvApplication other;
    EXPECT_EQ(other.paste("public.rtf"), "error " + std::to_string(vmac::kPasteboardBadFlavor));
    EXPECT_EQ(source->keepResults(), (std::vector<int32_t> { -6 }));
    EXPECT_EQ(m_waits, 0);
    // Kept without a request: nothing is put, the answer is 0.
    NSmartPtr<QVAgentUserPBHelperMac> fresh = NMakeObject<QVAgentUserPBHelperMac>();
    EXPECT_EQ(fresh->keepPromise(source, source->m_clipboard).m_code, 0);
    NMainRunLoop::shared()->runFor(0.02);
}

TEST_F(QVAgentUserPBHelperMacTest, KeeperOffTheMainThreadAsksNobody)
{
    makeProvider();
    NSmartPtr<ProvDataSource> source = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Immediately);
    (void)source->m_clipboard->setText(NSTR("remote"));
    ASSERT_EQ(m_provider->makePromises(source, provTypes({ "public.utf8-plain-text" }), nullptr, nullptr).m_code, 0);
    NLogCapture log;
    std::thread elsewhere([&] { m_provider->promiseKeeper(1, NSTR("public.utf8-plain-text"), [] { }); });
    elsewhere.join();
    EXPECT_TRUE(log.contains("promise keeper invoked on non-main thread."));
    EXPECT_TRUE(source->requests().empty());
    // The type is still pending: a real paste gets it.
    ProvApplication other;
    EXPECT_EQ(other.paste("public.utf8-plain-text"), "remote");
}

// Promises made without a data source cannot be kept: the first request
// withdraws them.
TEST_F(QVAgentUserPBHelperMacTest, PromisesWithoutADataSourceAreWithdrawn)
{
    makeProvider();
    countWaits();
    ASSERT_EQ(m_provider->makePromises(nullptr, provTypes({ "public.png" }), nullptr, nullptr).m_code, 0);
    ProvApplication other;
    NLogCapture log;
    EXPECT_EQ(other.paste("public.png"), "error " + std::to_string(vmac::kPasteboardBadItem));
    EXPECT_TRUE(log.contains("no dataSource, canceling!"));
    EXPECT_TRUE(other.flavors().empty());
    EXPECT_EQ(m_waits, 0);
}

TEST_F(QVAgentUserPBHelperMacTest, CancelWithdrawsOnlyTheCurrentPromises)
{
    makeProvider();
    NSmartPtr<ProvDataSource> first = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Immediately);
    NSmartPtr<ProvDataSource> second
        = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Immediately);
    ASSERT_EQ(m_provider->makePromises(first, provTypes({ "public.png" }), nullptr, nullptr).m_code, 0);
    ProvApplication other;
    uint64_t changes = 0;
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    changes = pasteboard->changeCount(kVMacPasteboardClipboard);

    // Not the current data source: nothing changes.
    m_provider->cancel(second);
    EXPECT_EQ(other.flavors(), (std::vector<std::string> { "public.png" }));
    EXPECT_EQ(pasteboard->changeCount(kVMacPasteboardClipboard), changes);
    EXPECT_EQ(first->m_cancelled, 0);
    EXPECT_EQ(second->m_cancelled, 0);

    // New promises for another data source cancel the first one's.
    ASSERT_EQ(m_provider->makePromises(second, provTypes({ "public.tiff" }), nullptr, nullptr).m_code, 0);
    EXPECT_EQ(first->m_cancelled, 1);
    EXPECT_EQ(other.flavors(), (std::vector<std::string> { "public.tiff" }));

    m_provider->cancel(second);
    EXPECT_EQ(second->m_cancelled, 1);
    EXPECT_TRUE(other.flavors().empty());
    // Once cancelled there is nothing more to tell.
    m_provider->cancel(second);
    EXPECT_EQ(second->m_cancelled, 1);
}

TEST_F(QVAgentUserPBHelperMacTest, StoppedProviderRefusesRequests)
{
    makeProvider();
    NSmartPtr<ProvDataSource> source = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Immediately);
    (void)source->m_clipboard->setText(NSTR("remote"));
    ASSERT_EQ(m_provider->makePromises(source, provTypes({ "public.utf8-plain-text" }), nullptr, nullptr).m_code, 0);
    m_provider->stopPromiseKeeping();
    EXPECT_EQ(source->m_cancelled, 1);
    ASSERT_EQ(m_provider->makePromises(source, provTypes({ "public.utf8-plain-text" }), nullptr, nullptr).m_code, 0);
    NLogCapture log;
    ProvApplication other;
    EXPECT_EQ(other.paste("public.utf8-plain-text"), "error " + std::to_string(vmac::kPasteboardBadFlavor));
    EXPECT_TRUE(log.contains("already cleaning up, do nothing."));
    EXPECT_TRUE(source->requests().empty());
}

// Promises that outlive their provider can no longer be kept, and a paste
// says so instead of reaching a provider that is gone.
TEST_F(QVAgentUserPBHelperMacTest, PromisesEndWithTheProvider)
{
    makeProvider();
    NSmartPtr<ProvDataSource> source = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Never);
    ASSERT_EQ(m_provider->makePromises(source, provTypes({ "public.png" }), nullptr, nullptr).m_code, 0);
    m_provider = nullptr;
    source = nullptr;
    ProvApplication other;
    EXPECT_EQ(other.paste("public.png"), "error " + std::to_string(vmac::kPasteboardNoPromiseKeeper));
}

TEST_F(QVAgentUserPBHelperMacTest, ReceivingFileContractGoesToARunner)
{
    makeProvider();
    std::vector<NSmartPtr<ProvRunner>> made;
    m_provider->setRunnerFactoryForTesting([&](NSmartPtr<QVFileContractRunner>& out) {
        made.push_back(NMakeObject<ProvRunner>());
        out = made.back().get();
    });
    ProvApplication other;
    other.copy({ { "public.utf8-plain-text", "stays" } });
    NSmartPtr<ProvDataSource> source = NMakeObject<ProvDataSource>(m_provider.get(), ProvDataSource::Answer::Never);
    NSmartPtr<ProvContractSource> contractSource = NMakeObject<ProvContractSource>();
    NSmartPtr<ProvContract> contract = NMakeObject<ProvContract>();
    contract->setDataSource(contractSource);
    NLogCapture log;
    EXPECT_EQ(m_provider->makePromises(source, provTypes({ "com.tepora.file-contract" }), contract, nullptr).m_code, 0);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->m_ran.get(), contract.get());
    ASSERT_EQ(contractSource->m_runners.size(), 1u);
    EXPECT_EQ(contractSource->m_runners[0].get(), made[0].get());
    EXPECT_TRUE(log.contains("Failed to set clipboard: -1"));
    // Nothing is put on the pasteboard.
    EXPECT_EQ(other.paste("public.utf8-plain-text"), "stays");

    // Without a data source the contract cannot run.
    NSmartPtr<ProvContract> orphan = NMakeObject<ProvContract>();
    EXPECT_EQ(m_provider->makePromises(source, nullptr, orphan, nullptr).m_code, 0);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_FALSE(made[1]->m_ran);
    EXPECT_EQ(contractSource->m_runners.size(), 1u);
    // The runner holds the contract, which holds its data source.
    contractSource->m_runners.clear();
    made.clear();
}

// A desktop that records what it is told of the clipboard's watchers.
class WatchedDesktop : public vmac::Desktop {
public:
    const char* kind() const override { return "fake"; }
    std::string name() const override { return "watched"; }
    void copyDisplays(vmac::DesktopDisplays& out) override { out = {}; }
    int32_t applyModes(const std::vector<vmac::DesktopModeChange>&) override { return 0; }
    void watchFramebuffer(uint32_t, vmac::Framebuffer*, bool) override { }
    void postEvent(vmac::Event*) override { }
    void watchClipboard(bool watching) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_told.push_back(watching);
    }
    std::vector<bool> told()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_told;
    }

private:
    std::mutex m_mutex;
    std::vector<bool> m_told;
};

// A viewer's clipboard channel: a clipboard server started with the
// provider, as the host starts one for the channel.
NSmartPtr<QVPClipboardServer> provClipboardChannel(QVAgentUserPBHelperMac* provider, NRunLoop* loop)
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    params->setClipboardProvider(provider);
    NSmartPtr<QVPChannelParams> channel = NMakeObject<QVPChannelParams>(params.get(), 3, nullptr, nullptr, loop);
    NSmartPtr<QVPClipboardServer> server = NMakeObject<QVPClipboardServer>();
    EXPECT_EQ(server->start(channel).m_code, 0);
    return server;
}

// The provider is made once and kept for the host's life: the desktop
// watches its clipboard (GNOME keeps its remote-desktop session open for
// it) from the first viewer's clipboard channel to the last one's close,
// and again for a later viewer's.
TEST_F(QVAgentUserPBHelperMacTest, TheDesktopsClipboardIsWatchedWhileAClipboardChannelIsOpen)
{
    NSmartPtr<WatchedDesktop> desktop = NMakeObject<WatchedDesktop>();
    vmac::Machine::setDesktop(desktop);
    makeProvider();
    NSmartPtr<NRunLoop> loop;
    NRunLoop::newInstance(loop);
    EXPECT_EQ(desktop->told(), std::vector<bool> {});
    NSmartPtr<QVPClipboardServer> first = provClipboardChannel(m_provider.get(), loop.get());
    EXPECT_EQ(desktop->told(), std::vector<bool> { true });
    NSmartPtr<QVPClipboardServer> second = provClipboardChannel(m_provider.get(), loop.get());
    first->stop();
    EXPECT_EQ(desktop->told(), std::vector<bool> { true });
    second->stop();
    EXPECT_EQ(desktop->told(), (std::vector<bool> { true, false }));
    NSmartPtr<QVPClipboardServer> later = provClipboardChannel(m_provider.get(), loop.get());
    EXPECT_EQ(desktop->told(), (std::vector<bool> { true, false, true }));
    later->stop();
    EXPECT_EQ(desktop->told(), (std::vector<bool> { true, false, true, false }));
    m_provider = nullptr;
    EXPECT_EQ(desktop->told().size(), 4u);
    vmac::Machine::setDesktop(nullptr);
}

} // namespace
